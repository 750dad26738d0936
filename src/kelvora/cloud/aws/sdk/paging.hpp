#pragma once
// Following a paged AWS listing through its `NextToken`s. A service that hands back a token
// it gave before in the same listing is going round in circles (A, A… or A, B, A, B…):
// following it would never end, so the walk stops there and the caller decides whether
// what it read so far is kept or the listing fails.

#include <cstddef>
#include <limits>
#include <optional>
#include <set>
#include <string>

namespace kelvora::cloud::aws::sdk {

enum class PageWalk {
  Going,     ///< another page follows
  Finished,  ///< the last page was read
  Repeated,  ///< stopped: the token was seen before in this listing
  TooLong,   ///< stopped: the page bound was reached
};

class PageTokens {
 public:
  /// `operation` names the call in the log event; `max_pages` bounds a listing whose
  /// tokens never repeat.
  explicit PageTokens(std::string operation, std::size_t max_pages = std::numeric_limits<std::size_t>::max());

  /// Takes the `NextToken` of the page just read (nothing or empty on the last page) and
  /// returns the token to send for the next page, or nothing when the walk ends. A repeated
  /// token is refused and logged as `aws_page_token_repeated` (warning).
  std::optional<std::string> next(const std::optional<std::string>& token);

  PageWalk state() const { return state_; }
  /// Pages read so far.
  std::size_t pages() const { return pages_; }
  /// Why the walk stopped early, for messages ("NextToken repeated after 3 pages").
  std::string stop_reason() const;

 private:
  std::string operation_;
  std::size_t max_pages_;
  std::size_t pages_ = 0;
  PageWalk state_ = PageWalk::Going;
  std::set<std::string> seen_;
};

}  // namespace kelvora::cloud::aws::sdk
