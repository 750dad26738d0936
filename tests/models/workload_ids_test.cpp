#include "kelvora/models/workload_ids.hpp"

#include <gtest/gtest.h>

#include "kelvora/core/log.hpp"

namespace kelvora::models {
namespace {

Value azure(const char* subscription, const char* group, const char* name) {
  return {{"provider", "Azure"},
          {"subscription_id", subscription},
          {"resource_group", group},
          {"vm_name", name}};
}

Value gcp(const char* project, const char* zone, Value id, const char* name) {
  Value v = {
      {"provider", "GCP"}, {"zone", zone}, {"instance_id", std::move(id)}, {"instance_name", name}};
  if (*project != '\0') v["account"] = project;
  return v;
}

Value aws(const char* account, const char* region, Value id) {
  Value v = {{"provider", "AWS"}, {"region", region}, {"instance_id", std::move(id)}};
  if (*account != '\0') v["account"] = account;
  return v;
}

TEST(WorkloadIds, UniqueWithinTheScanAndOwnIdsKeptWhereTheyDoNotRepeat) {
  struct Case {
    const char* name;
    Records records;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"own ids kept",
       {aws("", "eu-west-1", "i-1"), azure("s", "rg", "web"),
        gcp("", "europe-west1-b", "42", "db")},
       {"i-1", "web", "42"}},
      {"azure names repeat across resource groups",
       {azure("s", "rg-a", "vm-web-01"), azure("s", "rg-b", "vm-web-01"),
        azure("s", "rg-a", "other")},
       {"rg-a/vm-web-01", "rg-b/vm-web-01", "other"}},
      {"azure names repeat across subscriptions",
       {azure("sub-1", "rg", "vm"), azure("sub-2", "rg", "vm"), azure("sub-2", "rg-x", "vm")},
       {"sub-1/rg/vm", "sub-2/rg/vm", "rg-x/vm"}},
      {"google ids repeat across projects",
       {gcp("p1", "europe-west1-b", "7", "a"), gcp("p2", "europe-west1-b", "7", "b")},
       {"p1/europe-west1-b/a", "p2/europe-west1-b/b"}},
      {"google without an id takes its name", {gcp("", "z", "", "named")}, {"named"}},
      {"aws ids repeat across accounts",
       {aws("111", "eu-west-1", "i-1"), aws("222", "eu-west-1", "i-1")},
       {"111/eu-west-1/i-1", "222/eu-west-1/i-1"}},
      {"one id in two clouds",
       {azure("s", "rg", "web"), gcp("", "z", "web", "")},
       {"rg/web", "z/web"}},
      {"the same vm twice",
       {azure("s", "rg", "vm"), azure("s", "rg", "vm")},
       {"s/rg/vm#1", "s/rg/vm#2"}},
      {"no id at all",
       {aws("", "eu-west-1", ""), Value{{"provider", "AWS"}}, aws("", "eu-west-1", nullptr)},
       {"workload-1", "workload-2", "workload-3"}},
      {"a positional id that a vm already has",
       {aws("", "r", "workload-2"), aws("", "r", "")},
       {"r/workload-2", "workload-2"}},
      {"numeric ids", {aws("", "r", 12345), aws("", "r", 67890)}, {"12345", "67890"}},
  };
  for (const auto& c : cases) {
    const WorkloadIds ids = assign_workload_ids(c.records);
    EXPECT_EQ(ids.texts, c.expected) << c.name;
    ASSERT_EQ(ids.values.size(), c.records.size()) << c.name;
  }
}

TEST(WorkloadIds, AnIdKeptKeepsItsValueAndChangesAreWarnedOnce) {
  const Records records = {aws("", "r", 12345), azure("s", "a", "vm"), azure("s", "b", "vm"),
                           aws("", "r", "")};
  log::Capture capture;
  const WorkloadIds ids = assign_workload_ids(records);
  log_workload_id_changes(ids);
  EXPECT_EQ(ids.values[0], Value(12345)) << "a dump's number stays a number";
  EXPECT_EQ(ids.values[1], Value("a/vm"));
  EXPECT_EQ(ids.repeated, (std::vector<std::string>{"vm"}));
  EXPECT_EQ(ids.positional, (std::vector<std::size_t>{4}));
  EXPECT_EQ(capture.field("workload_ids_qualified", "ids"), "vm");
  EXPECT_EQ(capture.field("workload_ids_positional", "ids"), "workload-4");
  EXPECT_EQ(capture.find("workload_ids_qualified")->level, log::Level::Warning);

  log::Capture none;
  log_workload_id_changes(assign_workload_ids({aws("", "r", "i-1")}));
  EXPECT_TRUE(none.names().empty());
}

}  // namespace
}  // namespace kelvora::models
