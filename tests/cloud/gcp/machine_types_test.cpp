// Machine-type shapes from the aggregated listing of loopback Compute Engine: every page,
// one shape per name with the regions whose zones list it, and a failing listing.

#include "kelvora/cloud/gcp/machine_types.hpp"

#include <gtest/gtest.h>

#include "cloud/gcp/fake_google.hpp"
#include "kelvora/cloud/gcp/discovery.hpp"
#include "support/scoped_env.hpp"

namespace kelvora::cloud::gcp {
namespace {

using namespace testing;

class MachineTypeListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    google.machine_types["europe-west1-b"] = {gce_machine_type("n2-standard-4", 4, 16384),
                                              gce_machine_type("e2-micro", 2, 1024, true),
                                              gce_machine_type("a2-highgpu-1g", 12, 87040, false, 1)};
    google.machine_types["europe-west1-c"] = {gce_machine_type("n2-standard-4", 4, 16384)};
    google.machine_types["europe-west4-a"] = {gce_machine_type("n2-standard-4", 4, 16384),
                                              gce_machine_type("f1-micro", 1, 614, true)};
    google.machine_types["us-central1-a"] = {gce_machine_type("n2-standard-4", 4, 16384),
                                             gce_machine_type("t2a-standard-1", 1, 4096)};
    google.page_size = 2;  // four pages
  }

  MachineTypeCatalog list(const std::set<std::string>& regions) {
    google.start();
    env.apply(google.environment());
    const auto options = application_default_options();
    auto client = sdk::make_machine_types_client(options.credentials);
    return list_machine_types(*client, "demo-project", regions);
  }

  FakeGoogle google;
  kelvora::testing::ScopedEnv env;
};

TEST_F(MachineTypeListingTest, OneShapePerNameWithItsRegions) {
  const auto catalog = list({"europe-west1", "europe-west4"});
  std::vector<std::string> names;
  for (const auto& [name, shape] : catalog) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a2-highgpu-1g", "e2-micro", "f1-micro", "n2-standard-4"}));

  const auto& n2 = catalog.at("n2-standard-4");
  EXPECT_EQ(n2.guest_cpus, 4);
  EXPECT_EQ(n2.memory_gib, 16.0);
  EXPECT_FALSE(n2.shared_cpu);
  EXPECT_FALSE(n2.has_accelerators);
  EXPECT_EQ(n2.regions, (std::set<std::string>{"europe-west1", "europe-west4"}));
  EXPECT_TRUE(catalog.at("e2-micro").shared_cpu);
  EXPECT_EQ(catalog.at("e2-micro").regions, (std::set<std::string>{"europe-west1"}));
  EXPECT_TRUE(catalog.at("a2-highgpu-1g").has_accelerators);
  EXPECT_EQ(google.requests_under("/compute/v1/projects/demo-project/aggregated/machineTypes"), 4);
}

TEST_F(MachineTypeListingTest, FailingListingPropagates) {
  google.fail_next("/compute/v1/projects/demo-project/aggregated/machineTypes", 403);
  EXPECT_THROW(list({"europe-west1"}), Error);
}

TEST(ZoneRegion, StripsTheZoneLetter) {
  EXPECT_EQ(zone_region("europe-west1-b"), "europe-west1");
  EXPECT_EQ(zone_region("europe-west12-a"), "europe-west12");
  EXPECT_EQ(zone_region("europe-west1"), "europe-west1");
  EXPECT_EQ(zone_region(""), "");
}

TEST(ListedType, UnusableItemsPassedOver) {
  MachineTypeCatalog catalog;
  const std::set<std::string> regions = {"europe-west1"};
  Value no_size = {{"name", "n2-standard-4"}, {"zone", "europe-west1-b"}};
  Value elsewhere = testing::gce_machine_type("n2-standard-4", 4, 16384);
  elsewhere["zone"] = "us-central1-a";
  Value usable = testing::gce_machine_type("n2-standard-4", 4, 16384);
  usable["zone"] = "europe-west1-b";
  EXPECT_FALSE(detail::add_listed_type(catalog, no_size, regions));
  EXPECT_FALSE(detail::add_listed_type(catalog, elsewhere, regions));
  EXPECT_FALSE(detail::add_listed_type(catalog, Value("text"), regions));
  EXPECT_TRUE(catalog.empty());
  EXPECT_TRUE(detail::add_listed_type(catalog, usable, regions));
  EXPECT_EQ(catalog.size(), 1u);
}

}  // namespace
}  // namespace kelvora::cloud::gcp
