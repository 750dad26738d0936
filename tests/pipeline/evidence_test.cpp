/*
 * Checks the rules that decide how far a recommendation can be relied on. A raw row is first read
 * into a memory history, which may be absent, capped or marked with a fault. That history then
 * feeds two separate results: the evidence grade with its reasons, and the smallest memory size a
 * candidate may have. The cases sit on both sides of each limit, so moving a limit makes a named
 * case fail.
 */
#include "kelvora/pipeline/evidence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelvora/core/json_io.hpp"

namespace kelvora::pipeline {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Goes through read_memory_history rather than filling the struct, so the range rules apply here
// too: 400 is capped at 100, and -3 yields an absent history with a fault.
MemoryHistory measured(double p99) {
  return read_memory_history(Value{{MEMORY_SOURCE_KEY, "cloudwatch_agent"}, {P99_MEMORY_KEY, p99}});
}

TEST(GradeEvidence, BoundariesOfEachGrade) {
  struct Case {
    const char* name;
    double hours, completeness;
    bool memory;
    std::vector<std::optional<double>> candidate_memory;
    const char* grade;
  };
  // Measured against the current 8 GB. The first list has nothing smaller, since an equal size is
  // no cut; the second has two smaller sizes, 4 and 1.
  const std::vector<std::optional<double>> same{8.0, 16.0};
  const std::vector<std::optional<double>> cut{16.0, 4.0, 1.0};
  // High needs 168 hours, 90 percent completeness and memory history together; missing one of them
  // gives medium. Medium needs 24 hours and 75 percent. A memory cut without history forces low
  // even over a complete week, while the same cut with history costs nothing.
  const Case cases[] = {
      {"a week, 90 %, memory known", 168, 0.90, true, same, "high"},
      {"an hour short of a week", 167, 1.00, true, same, "medium"},
      {"a week at 89 %", 168, 0.89, true, same, "medium"},
      {"a week without memory", 168, 1.00, false, same, "medium"},
      {"a day at 75 %", 24, 0.75, false, same, "medium"},
      {"a day at 74 %", 24, 0.74, true, same, "low"},
      {"23 hours", 23, 1.00, true, same, "low"},
      {"memory cut, not measured", 168, 1.00, false, cut, "low"},
      {"memory cut, measured", 168, 1.00, true, cut, "high"},
  };
  for (const auto& c : cases) {
    EvidenceInputs in{.provider = "AWS",
                      .completeness = c.completeness,
                      .window_hours = c.hours,
                      .memory = c.memory ? measured(40) : MemoryHistory{},
                      .baseline_price_found = true,
                      .current_memory_gb = 8.0,
                      .candidate_memory_gb = c.candidate_memory};
    const models::Evidence e = grade_evidence(in);
    EXPECT_EQ(e.grade, c.grade) << c.name;
    EXPECT_EQ(e.memory_history, c.memory) << c.name;
    // The count covers unmeasured cuts, so it is zero for the same candidates once memory history
    // is present.
    EXPECT_EQ(e.unmeasured_memory_cuts, !c.memory && c.candidate_memory == cut ? 2 : 0) << c.name;
  }
}

TEST(GradeEvidence, ReasonsSayWhatIsMissingInTheCloudsOwnTerms) {
  struct Case {
    const char* provider;
    double hours, completeness;
    std::vector<std::optional<double>> candidate_memory;
    bool price_found;
    std::vector<std::string> reasons;
  };
  // The order of the reasons matters, because whole lists are compared: window, missing samples,
  // memory history, memory cut, price. A completeness of 22 / 24 is reported back as 2 hours
  // missing. In the GCP case the unknown size is passed over and the smallest known one, 0.5, is
  // named.
  const Case cases[] = {
      {"AWS", 24, 22.0 / 24, {8.0}, true,
       {"24 hours observed, under the 7 days a high grade needs", "2 of 24 hours missing",
        "no memory history: install the CloudWatch agent to include memory"}},
      {"GCP", 12, 1.0, {1.0, 0.5, std::nullopt}, false,
       {"12 hours observed, under the 24 a medium grade needs",
        "no memory history: install the Ops Agent to include memory", "memory 8 → 0.5 GiB, not measured",
        "current price not found, so no saving is known"}},
      {"Azure", 720, 1.0, {8.0}, true,
       {"no memory history: the Available Memory Bytes metric is absent for this VM"}},
  };
  for (const auto& c : cases) {
    const models::Evidence e = grade_evidence({.provider = c.provider,
                                               .completeness = c.completeness,
                                               .window_hours = c.hours,
                                               .baseline_price_found = c.price_found,
                                               .current_memory_gb = 8.0,
                                               .candidate_memory_gb = c.candidate_memory});
    EXPECT_EQ(e.reasons, c.reasons) << c.provider;
  }
  // Measured over a full week with every sample: nothing to say.
  const models::Evidence full = grade_evidence({.provider = "AWS", .completeness = 1.0, .window_hours = 168,
                                                .memory = measured(40), .baseline_price_found = true});
  EXPECT_EQ(full.grade, "high");
  EXPECT_TRUE(full.reasons.empty());
  // Nothing known about the window: low, and said so.
  const models::Evidence blank = grade_evidence({.provider = "AWS"});
  EXPECT_EQ(blank.grade, "low");
  EXPECT_EQ(blank.reasons.front(), "observation window unknown");
}

TEST(ReadMemoryHistory, PresentOnlyWithASourceAndAUsablePercentile) {
  struct Case {
    const char* name;
    Value row;
    bool present;
    double p99;
    MemoryHistory::Fault fault;
  };
  using Fault = MemoryHistory::Fault;
  // The fault separates a value that is out of range from one that is missing or unusable. Text is
  // not converted, so "50" counts as no percentile. A negative value drops the history, whereas
  // 180 keeps it and is capped at 100.
  const Case cases[] = {
      {"measured", {{"memory_source", "agent"}, {"p99_memory_util", 62.5}}, true, 62.5, Fault::None},
      {"integer percent", {{"memory_source", "agent"}, {"p99_memory_util", 40}}, true, 40, Fault::None},
      {"no keys", Value::object(), false, 0, Fault::None},
      {"null source", {{"memory_source", nullptr}, {"p99_memory_util", 50.0}}, false, 0, Fault::None},
      {"empty source", {{"memory_source", ""}, {"p99_memory_util", 50.0}}, false, 0, Fault::None},
      {"no percentile", {{"memory_source", "agent"}}, false, 0, Fault::None},
      {"percentile as text", {{"memory_source", "agent"}, {"p99_memory_util", "50"}}, false, 0, Fault::None},
      {"NaN percentile", {{"memory_source", "agent"}, {"p99_memory_util", NaN}}, false, 0, Fault::None},
      {"negative", {{"memory_source", "agent"}, {"p99_memory_util", -3.0}}, false, 0, Fault::Negative},
      {"over full", {{"memory_source", "agent"}, {"p99_memory_util", 180.0}}, true, 100, Fault::OverFull},
  };
  for (const auto& c : cases) {
    const MemoryHistory history = read_memory_history(c.row);
    EXPECT_EQ(history.present, c.present) << c.name;
    EXPECT_EQ(history.fault, c.fault) << c.name;
    // The percentile has no meaning when the history is absent, so it is compared just for the
    // present cases.
    if (c.present) {
      EXPECT_DOUBLE_EQ(history.p99_percent, c.p99) << c.name;
    }
  }
  const models::Evidence ignored =
      grade_evidence({.provider = "AWS", .completeness = 1.0, .window_hours = 168, .memory = measured(-3),
                      .baseline_price_found = true});
  // The fault travels inside the history, so the reason can quote the rejected value even though
  // the history counts as absent.
  EXPECT_EQ(ignored.reasons.back(), "memory history ignored: its 99th percentile -3 % is out of range");
}

TEST(MemoryFloor, HistoryWithHeadroomElseTheProvisionedSize) {
  struct Case {
    const char* name;
    double provisioned;
    MemoryHistory history;
    MemoryRule rule;
    std::optional<double> floor;
  };
  // History gives size × percentile × 1.25: 8 GB at 50 percent is 4, plus a quarter is 5. At the
  // cap of 100 percent the floor is 10, above the current size. A percentile of 0 is still a
  // measurement and gives a floor of 0. A size that is not a positive finite number gives no
  // floor, even when history exists.
  const Case cases[] = {
      {"history", 8.0, measured(50), MemoryRule::History, 5.0},
      {"idle memory", 8.0, measured(0), MemoryRule::History, 0.0},
      {"capped history", 8.0, measured(400), MemoryRule::History, 10.0},
      {"no history", 8.0, {}, MemoryRule::Provisioned, 8.0},
      {"unknown size", NaN, measured(50), MemoryRule::None, std::nullopt},
      {"zero size", 0.0, {}, MemoryRule::None, std::nullopt},
      {"negative size", -4.0, {}, MemoryRule::None, std::nullopt},
      {"infinite size", std::numeric_limits<double>::infinity(), {}, MemoryRule::None, std::nullopt},
  };
  for (const auto& c : cases) {
    const MemoryFloor floor = memory_floor(c.provisioned, c.history);
    EXPECT_EQ(floor.rule, c.rule) << c.name;
    // Compares optionals, so a floor of 0.0 and no floor at all are different results.
    EXPECT_EQ(floor.floor_gb, c.floor) << c.name;
  }
  // These names appear as memory_rule in the evidence section of a pack, so changing one changes
  // the pack's output.
  EXPECT_EQ(memory_rule_name(MemoryRule::History), "history");
  EXPECT_EQ(memory_rule_name(MemoryRule::Provisioned), "provisioned");
  EXPECT_EQ(memory_rule_name(MemoryRule::None), "none");
}

}  // namespace
}  // namespace kelvora::pipeline
