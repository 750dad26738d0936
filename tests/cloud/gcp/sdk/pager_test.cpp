#include "kelvora/cloud/gcp/sdk/pager.hpp"

#include <gtest/gtest.h>

#include "kelvora/cloud/gcp/sdk/errors.hpp"
#include "kelvora/core/log.hpp"

namespace kelvora::cloud::gcp::sdk {
namespace {

// Every page brings a new token and never an end: the walk stops at the page bound with
// the error a looping listing gives, after handing out every item it read.
TEST(Pager, AListingThatNeverEndsStopsAtThePageBound) {
  std::size_t served = 0;
  Pager pager(
      [&](const std::string&) {
        ++served;
        return Page{{Value{{"n", served}}}, "token-" + std::to_string(served)};
      },
      "Compute Engine machineTypes.aggregatedList");
  log::Capture capture;
  std::size_t walked = 0;
  try {
    while (pager.next()) ++walked;
    ADD_FAILURE() << "the walk never ended";
  } catch (const RepeatedPageTokenError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Compute Engine machineTypes.aggregatedList did not end after " +
                  std::to_string(MAX_LISTING_PAGES) + " pages");
  }
  EXPECT_EQ(served, MAX_LISTING_PAGES);
  EXPECT_EQ(walked, MAX_LISTING_PAGES);
  EXPECT_EQ(capture.field("gcp_listing_cut_short", "pages"), MAX_LISTING_PAGES);
}

}  // namespace
}  // namespace kelvora::cloud::gcp::sdk
