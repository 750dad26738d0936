#include "kelvora/cloud/gcp/sdk/pager.hpp"

#include <fmt/format.h>

#include "kelvora/cloud/gcp/sdk/errors.hpp"
#include "kelvora/core/log.hpp"

namespace kelvora::cloud::gcp::sdk {

namespace {

const log::Logger logger{"kelvora.cloud.gcp.pager"};

}  // namespace

Pager::Pager(PageFetcher fetch, std::string operation) : fetch_(std::move(fetch)), operation_(std::move(operation)) {
  load(fetch_(""));
}

Pager Pager::of(std::vector<Value> items) {
  Pager pager;
  pager.load(Page{std::move(items), ""});
  return pager;
}

void Pager::load(Page page) {
  items_ = std::move(page.items);
  position_ = 0;
  next_token_ = std::move(page.next_page_token);
  ++pages_fetched_;
}

std::optional<Value> Pager::next() {
  // Pages may come back empty with a token (Compute Engine does this), so keep fetching.
  while (position_ >= items_.size()) {
    if (next_token_.empty() || !fetch_) return std::nullopt;
    if (!tokens_used_.insert(next_token_).second) {
      logger.warning("gcp_page_token_repeated", {{"operation", operation_}, {"pages", pages_fetched_}});
      throw RepeatedPageTokenError(
          fmt::format("{} returned a page token it had returned before, after {} pages", operation_, pages_fetched_),
          operation_, pages_fetched_);
    }
    if (pages_fetched_ >= MAX_LISTING_PAGES || std::chrono::steady_clock::now() >= deadline_) {
      logger.warning("gcp_listing_cut_short", {{"operation", operation_}, {"pages", pages_fetched_}});
      throw RepeatedPageTokenError(
          fmt::format("{} did not end after {} pages", operation_, pages_fetched_), operation_, pages_fetched_);
    }
    load(fetch_(next_token_));
  }
  return std::move(items_[position_++]);
}

std::vector<Value> Pager::all() {
  std::vector<Value> out;
  while (auto item = next()) out.push_back(std::move(*item));
  return out;
}

}  // namespace kelvora::cloud::gcp::sdk
