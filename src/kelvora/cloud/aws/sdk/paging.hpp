#pragma once
// Following a paged AWS listing through its `NextToken`s. A service that hands back a token
// it gave before in the same listing is going round in circles (A, A… or A, B, A, B…):
// following it would never end, so the walk stops there and the caller decides whether
// what it read so far is kept or the listing fails.

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>

namespace kelvora::cloud::aws::sdk {

/// Bounds of one listing whose tokens never repeat but never end either: far beyond any
/// real estate (10,000 pages are 10 million instances of DescribeInstances), and far less
/// than forever.
inline constexpr std::size_t MAX_LISTING_PAGES = 10'000;
inline constexpr std::chrono::minutes MAX_LISTING_TIME{30};

enum class PageWalk {
  Going,     ///< another page follows
  Finished,  ///< the last page was read
  Repeated,  ///< stopped: the token was seen before in this listing
  TooLong,   ///< stopped: the page bound was reached
};

class PageTokens {
 public:
  /// `operation` names the call in the log event; `max_pages` and `max_time` bound a
  /// listing whose tokens never repeat.
  explicit PageTokens(std::string operation, std::size_t max_pages = MAX_LISTING_PAGES,
                      std::chrono::steady_clock::duration max_time = MAX_LISTING_TIME);

  /// Takes the `NextToken` of the page just read (nothing or empty on the last page) and
  /// returns the token to send for the next page, or nothing when the walk ends. A repeated
  /// token is refused and logged as `aws_page_token_repeated` (warning); a walk past its
  /// bounds stops as `TooLong`, logged as `aws_listing_cut_short` (warning).
  std::optional<std::string> next(const std::optional<std::string>& token);

  PageWalk state() const { return state_; }
  /// Pages read so far.
  std::size_t pages() const { return pages_; }
  /// Why the walk stopped early, for messages ("NextToken repeated after 3 pages").
  std::string stop_reason() const;

 private:
  std::string operation_;
  std::size_t max_pages_;
  std::chrono::steady_clock::time_point deadline_;
  std::size_t pages_ = 0;
  PageWalk state_ = PageWalk::Going;
  std::set<std::string> seen_;
};

}  // namespace kelvora::cloud::aws::sdk
