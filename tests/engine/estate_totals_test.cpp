#include "kelvora/engine/estate_totals.hpp"

#include <gtest/gtest.h>

namespace kelvora::engine {
namespace {

// A pack as a dump holds it; these few keys are not a whole pack, so it is read as kept.
models::DecisionPack pack(const char* id, const char* provider, Value current, Value offered,
                          double savings = 10.0) {
  return models::DecisionPack::read(Value{
      {"workload",
       {{"workload_id", id},
        {"current_vm", {{"provider", provider}}},
        {"current_cost", {{"price_per_month_usd", std::move(current)}}}}},
      {"candidates", Value::array({{{"provider", "AWS"},
                                    {"cost_comparison",
                                     {{"savings_percent", savings},
                                      {"candidate_price_per_month_usd", std::move(offered)}}}}})}});
}

TEST(EstateTotals, PerAccountFromTheWorkloadsThenPerCloud) {
  ScanResult result;
  result.raw_workloads = {
      {{"provider", "Azure"}, {"vm_name", "web"}, {"account", "sub-a"}, {"account_name", "Prod"}},
      {{"provider", "Azure"}, {"vm_name", "db"}, {"account", "sub-b"}, {"account_name", "Test"}},
      {{"provider", "GCP"}, {"instance_id", "42"}, {"account", "shop-1"}, {"account_name", "Shop"}},
      {{"provider", "Azure"}, {"vm_name", "api"}, {"account", "sub-a"}, {"account_name", "Prod"}},
      // The same id in another cloud belongs to its own account.
      {{"provider", "GCP"}, {"instance_id", "web"}, {"account", "shop-2"}, {"account_name", ""}},
  };
  result.decision_packs = {
      pack("web", "Azure", 100.0, 60.0),
      pack("42", "GCP", 50.0, 55.0, -10.0),
      pack("db", "Azure", 80.0, nullptr),  // no offer price: counted, not summed
      pack("api", "Azure", 20.0, 10.0),
      pack("lonely", "AWS", 30.0, 20.0),   // no account key on its workload
  };
  const auto accounts = account_totals(result);
  struct Expected {
    const char* cloud;
    const char* account;
    const char* name;
    std::int64_t workloads, priced;
    double current, recommended, saving;
  };
  const std::vector<Expected> expected = {
      {"azure", "sub-a", "Prod", 2, 2, 120.0, 70.0, 50.0},
      {"gcp", "shop-1", "Shop", 1, 1, 50.0, 55.0, -5.0},
      {"azure", "sub-b", "Test", 1, 0, 0.0, 0.0, 0.0},
      {"aws", "", "", 1, 1, 30.0, 20.0, 10.0},
  };
  ASSERT_EQ(accounts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(accounts[i].cloud, expected[i].cloud);
    EXPECT_EQ(accounts[i].account, expected[i].account);
    EXPECT_EQ(accounts[i].account_name, expected[i].name);
    EXPECT_EQ(accounts[i].workloads, expected[i].workloads);
    EXPECT_EQ(accounts[i].priced, expected[i].priced);
    EXPECT_DOUBLE_EQ(accounts[i].current_monthly_usd, expected[i].current);
    EXPECT_DOUBLE_EQ(accounts[i].recommended_monthly_usd, expected[i].recommended);
    EXPECT_DOUBLE_EQ(accounts[i].monthly_saving_usd(), expected[i].saving);
  }
  const auto clouds = cloud_totals(accounts);
  ASSERT_EQ(clouds.size(), 3U);
  EXPECT_EQ(clouds[0].cloud, "azure");
  EXPECT_EQ(clouds[0].workloads, 3);
  EXPECT_DOUBLE_EQ(clouds[0].monthly_saving_usd(), 50.0);
  EXPECT_EQ(clouds[1].cloud, "gcp");
  EXPECT_EQ(clouds[2].cloud, "aws");
  EXPECT_TRUE(clouds[2].account.empty());
}

}  // namespace
}  // namespace kelvora::engine
