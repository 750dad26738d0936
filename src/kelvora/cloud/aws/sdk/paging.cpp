#include "kelvora/cloud/aws/sdk/paging.hpp"

#include <fmt/format.h>

#include <utility>

#include "kelvora/core/log.hpp"

namespace kelvora::cloud::aws::sdk {

namespace {

const log::Logger logger{"kelvora.cloud.aws.paging"};

}  // namespace

PageTokens::PageTokens(std::string operation, std::size_t max_pages, std::chrono::steady_clock::duration max_time)
    : operation_(std::move(operation)), max_pages_(max_pages), deadline_(std::chrono::steady_clock::now() + max_time) {}

std::optional<std::string> PageTokens::next(const std::optional<std::string>& token) {
  ++pages_;
  if (!token || token->empty()) {
    state_ = PageWalk::Finished;
    return std::nullopt;
  }
  if (!seen_.insert(*token).second) {
    state_ = PageWalk::Repeated;
    logger.warning("aws_page_token_repeated", {{"operation", operation_}, {"pages", pages_}});
    return std::nullopt;
  }
  if (pages_ >= max_pages_ || std::chrono::steady_clock::now() >= deadline_) {
    state_ = PageWalk::TooLong;
    logger.warning("aws_listing_cut_short", {{"operation", operation_}, {"pages", pages_}});
    return std::nullopt;
  }
  return token;
}

std::string PageTokens::stop_reason() const {
  switch (state_) {
    case PageWalk::Repeated:
      return fmt::format("NextToken repeated after {} pages", pages_);
    case PageWalk::TooLong:
      return fmt::format("no end after {} pages", pages_);
    case PageWalk::Going:
    case PageWalk::Finished:
      break;
  }
  return "";
}

}  // namespace kelvora::cloud::aws::sdk
