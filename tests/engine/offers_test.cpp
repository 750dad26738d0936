#include "kelvora/engine/offers.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "kelvora/core/log.hpp"
#include "kelvora/pipeline/analysis.hpp"
#include "support/candidates_reference.hpp"

namespace kelvora::engine {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

Value offer(const char* type, Value savings, Value monthly = nullptr, const char* provider = "AWS") {
  return {{"provider", provider},
          {"instance_type", type},
          {"cost_comparison", {{"savings_percent", std::move(savings)}, {"candidate_price_per_month_usd", std::move(monthly)}}}};
}

Value pack_of(Value candidates, Value current_monthly = nullptr, const char* provider = "AWS") {
  return {{"workload", {{"current_vm", {{"provider", provider}}},
                        {"current_cost", current_monthly.is_null() ? Value(nullptr)
                                                                   : Value{{"price_per_month_usd", current_monthly}}}}},
          {"candidates", std::move(candidates)}};
}

TEST(BestOffer, HighestNumericSavingFirstOfEquals) {
  struct Case {
    const char* name;
    Value candidates;
    const char* expected;  // instance type, or nullptr for no best offer
  };
  const Value no_comparison = {{"instance_type", "bare"}};
  const std::vector<Case> cases = {
      {"no candidates", Value::array(), nullptr},
      {"not a list", "text", nullptr},
      {"ties keep the first", Value::array({offer("a", 12.5), offer("b", 12.5)}), "a"},
      {"later higher wins", Value::array({offer("a", -4.0), offer("b", 0), offer("c", 3)}), "c"},
      {"NaN never wins", Value::array({offer("a", NaN), offer("b", -80.0), offer("c", NaN)}), "b"},
      {"text and bools are not numbers", Value::array({offer("a", "50"), offer("b", true), offer("c", 1)}), "c"},
      {"entries that are not maps are skipped", Value::array({1, "x", offer("b", 2)}), "b"},
      {"no savings at all", Value::array({no_comparison, offer("a", nullptr)}), nullptr},
      {"a saving of minus infinity is not above the start", Value::array({offer("a", -INF)}), nullptr},
      {"a saving of infinity wins", Value::array({offer("a", 99.0), offer("b", INF)}), "b"},
  };
  for (const auto& c : cases) {
    const Value pack = {{"candidates", c.candidates}};
    const Value* best = best_offer(pack);
    if (c.expected == nullptr) {
      EXPECT_EQ(best, nullptr) << c.name;
    } else {
      ASSERT_NE(best, nullptr) << c.name;
      EXPECT_EQ((*best)["instance_type"], c.expected) << c.name;
      // The offer is the pack's own member, not a copy.
      EXPECT_GE(best, &pack["candidates"].front()) << c.name;
      EXPECT_LE(best, &pack["candidates"].back()) << c.name;
    }
  }
}

TEST(OfferTotals, SumsPricedPacksAndCountsCrossCloudMoves) {
  const Records records = {
      // priced, same cloud (case differs)
      pack_of(Value::array({offer("a", 10.0, 90.0, "aws")}), 100.0, "AWS"),
      // priced, cross-cloud
      pack_of(Value::array({offer("b", 5.0, 190.0, "Azure"), offer("c", 1.0, 10.0)}), 200.0, "AWS"),
      // no current cost: counts as a move but adds no money
      pack_of(Value::array({offer("d", 3.0, 50.0, "Azure")}), nullptr, "AWS"),
      // no best offer: nothing at all
      pack_of(Value::array({offer("e", nullptr, 1.0, "Azure")}), 40.0, "AWS"),
      // empty provider never counts as a move
      pack_of(Value::array({offer("f", 1.0, 30.0, "")}), 20.0, "AWS"),
  };
  std::vector<models::DecisionPack> packs;
  for (const auto& record : records) packs.push_back(models::DecisionPack::read(record));
  const OfferTotals totals = offer_totals(packs);
  EXPECT_EQ(totals.priced_packs, 3);
  EXPECT_DOUBLE_EQ(totals.current_monthly_usd, 320.0);
  EXPECT_DOUBLE_EQ(totals.best_monthly_usd, 310.0);
  EXPECT_DOUBLE_EQ(totals.monthly_saving_usd(), 10.0);
  EXPECT_EQ(totals.cross_cloud, 2);

  const OfferTotals none = offer_totals({});
  EXPECT_EQ(none.priced_packs, 0);
  EXPECT_EQ(none.cross_cloud, 0);
}

// Typed packs are summed by their fields and kept ones by their records: over a generated
// fleet both readings give the same totals to the last bit.
TEST(OfferTotals, TypedPacksSumAsTheirRecordsDo) {
  const log::Capture quiet;
  const kelvora::testing::Fleet fleet = kelvora::testing::generate_fleet(4000, 300, 5);
  const pipeline::AnalysisOutput out = pipeline::analyse(
      fleet.workloads, models::PricingRecords::from_records(fleet.pricing), {}, default_clock());
  ASSERT_GT(out.decision_packs.size(), 100u);
  std::vector<models::DecisionPack> kept;
  for (const auto& pack : out.decision_packs) {
    ASSERT_FALSE(pack.kept.has_value());
    models::DecisionPack copy;
    copy.kept = pack.to_record();
    kept.push_back(std::move(copy));
  }
  const OfferTotals typed = offer_totals(out.decision_packs);
  const OfferTotals records = offer_totals(kept);
  EXPECT_GT(typed.priced_packs, 0);
  EXPECT_GT(typed.cross_cloud, 0);
  EXPECT_EQ(typed.priced_packs, records.priced_packs);
  EXPECT_EQ(typed.cross_cloud, records.cross_cloud);
  EXPECT_EQ(typed.current_monthly_usd, records.current_monthly_usd);
  EXPECT_EQ(typed.best_monthly_usd, records.best_monthly_usd);
}

}  // namespace
}  // namespace kelvora::engine
