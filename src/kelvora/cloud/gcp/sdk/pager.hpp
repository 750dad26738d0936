#pragma once
// Paged listings: the first page is read when the listing starts, later pages while the
// caller walks the items. A failure of the first request therefore surfaces where the
// listing is started, a failure of a later one where the walk reaches it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelvora/core/value.hpp"

namespace kelvora::cloud::gcp::sdk {

/// Bounds of one listing whose tokens never repeat but never end either.
inline constexpr std::size_t MAX_LISTING_PAGES = 10'000;
inline constexpr std::chrono::minutes MAX_LISTING_TIME{30};

struct Page {
  std::vector<Value> items;
  /// Token of the next page; empty on the last page.
  std::string next_page_token;
};

/// Fetches the page with this token (empty: the first page).
using PageFetcher = std::function<Page(const std::string& page_token)>;

class Pager {
 public:
  /// Fetches the first page now; its failure propagates from here. `operation` names the
  /// listing in the log event and the error of a repeated token.
  explicit Pager(PageFetcher fetch, std::string operation = "the listing");
  /// A listing whose items are known already, on one page (fakes in tests).
  static Pager of(std::vector<Value> items);

  /// The next item, fetching the next page when the current one is used up; none at the
  /// end. A page token already used in this walk (A, A… or A, B, A…) is not followed: the
  /// walk ends with `RepeatedPageTokenError`, logged as `gcp_page_token_repeated`, rather
  /// than going round forever. A walk past `MAX_LISTING_PAGES` pages or
  /// `MAX_LISTING_TIME` ends the same way, logged as `gcp_listing_cut_short`. Items handed
  /// out before stay valid.
  std::optional<Value> next();
  /// Every item not yet walked, fetching all remaining pages.
  std::vector<Value> all();
  /// Pages fetched so far.
  std::size_t pages_fetched() const { return pages_fetched_; }

  /// Input iteration: `for (const Value& item : pager)`.
  class iterator {
   public:
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    const Value& operator*() const { return *current_; }
    const Value* operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = pager_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !current_; }

   private:
    friend class Pager;
    explicit iterator(Pager* pager) : pager_(pager), current_(pager->next()) {}
    Pager* pager_ = nullptr;
    std::optional<Value> current_;
  };
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() { return {}; }

 private:
  Pager() = default;
  void load(Page page);

  PageFetcher fetch_;
  std::string operation_;
  std::vector<Value> items_;
  std::size_t position_ = 0;
  std::set<std::string> tokens_used_;
  std::string next_token_;
  std::size_t pages_fetched_ = 0;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + MAX_LISTING_TIME;
};

}  // namespace kelvora::cloud::gcp::sdk
