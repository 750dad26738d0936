#include "kelvora/cloud/gcp/sdk/pager.hpp"

#include <fmt/format.h>

#include "kelvora/cloud/gcp/sdk/errors.hpp"

namespace kelvora::cloud::gcp::sdk {

Pager::Pager(PageFetcher fetch) : fetch_(std::move(fetch)) { load(fetch_("")); }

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
    if (next_token_ == token_used_)
      throw MalformedResponseError(fmt::format(
          "the listing returned the same page token twice after {} pages", pages_fetched_));
    token_used_ = next_token_;
    load(fetch_(token_used_));
  }
  return std::move(items_[position_++]);
}

std::vector<Value> Pager::all() {
  std::vector<Value> out;
  while (auto item = next()) out.push_back(std::move(*item));
  return out;
}

}  // namespace kelvora::cloud::gcp::sdk
