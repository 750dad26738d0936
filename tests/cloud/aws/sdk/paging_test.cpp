#include "kelvora/cloud/aws/sdk/paging.hpp"

#include <gtest/gtest.h>

#include "kelvora/core/log.hpp"

namespace kelvora::cloud::aws::sdk {
namespace {

// A service that hands out a new token on every page, for ever, is stopped at the page
// bound or the time bound, whichever comes first, and says so.
TEST(PageTokens, AListingThatNeverEndsIsCutShortAndSaysSo) {
  struct Case {
    const char* name;
    std::size_t max_pages;
    std::chrono::steady_clock::duration max_time;
    std::size_t pages;  ///< read before the walk stops
  };
  const std::vector<Case> cases = {
      {"default page bound", MAX_LISTING_PAGES, MAX_LISTING_TIME, MAX_LISTING_PAGES},
      {"time spent", MAX_LISTING_PAGES, std::chrono::seconds(0), 1},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    PageTokens tokens("ListAccounts", c.max_pages, c.max_time);
    std::size_t page = 0;
    while (tokens.next("token-" + std::to_string(page))) ++page;
    EXPECT_EQ(tokens.state(), PageWalk::TooLong) << c.name;
    EXPECT_EQ(tokens.pages(), c.pages) << c.name;
    EXPECT_EQ(capture.field("aws_listing_cut_short", "operation"), "ListAccounts") << c.name;
    EXPECT_EQ(tokens.stop_reason(), "no end after " + std::to_string(c.pages) + " pages") << c.name;
  }

  PageTokens finished("DescribeInstances");
  EXPECT_EQ(finished.next("a"), "a");
  EXPECT_EQ(finished.next(std::nullopt), std::nullopt);
  EXPECT_EQ(finished.state(), PageWalk::Finished);
}

}  // namespace
}  // namespace kelvora::cloud::aws::sdk
