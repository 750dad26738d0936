#include "kelvora/engine/config.hpp"

#include <gtest/gtest.h>

#include "kelvora/core/errors.hpp"

namespace kelvora::engine {
namespace {

TEST(EngineConfig, DefaultsAndOverrides) {
  const EngineConfig config;
  EXPECT_EQ(config.fields().aws_eu_region_codes.size(), 8u);
  EXPECT_EQ(config.fields().azure_eu_regions.size(), 11u);
  EXPECT_EQ(config.fields().gcp_eu_region_codes.size(), 12u);
  EXPECT_EQ(*config.fields().gcp_eu_region_codes.begin(), "europe-central2");
  EXPECT_EQ(config.fields().aws_pricing_region, "us-east-1");
  EXPECT_EQ(config.fields().azure_reference_region, "northeurope");
  EXPECT_EQ(config.fields().azure_subscription_id, "");
  EXPECT_EQ(config.fields().observation_hours, 24);
  EXPECT_EQ(config.fields().candidate_top_n, 25);
  EXPECT_EQ(config.fields().assumed_hours_per_month, 730);
  EXPECT_EQ(config.fields().cpu_light_threshold, 20.0);
  EXPECT_EQ(config.fields().cpu_heavy_threshold, 60.0);
  EXPECT_EQ(config.fields().burstiness_low_threshold, 0.3);
  EXPECT_EQ(config.fields().burstiness_high_threshold, 0.7);

  const EngineConfig custom = with_azure_subscription("sub-1", EngineConfig({.observation_hours = 48}));
  EXPECT_EQ(custom.fields().azure_subscription_id, "sub-1");
  EXPECT_EQ(custom.fields().observation_hours, 48);
  EXPECT_EQ(custom, EngineConfig({.azure_subscription_id = "sub-1", .observation_hours = 48}));
  EXPECT_NE(custom, config);
  EXPECT_THROW(with_azure_subscription("a", EngineConfig({.azure_subscription_id = "b"})), InvalidArgumentError);
}

TEST(EngineConfig, EachStageReadsItsOwnFields) {
  const EngineConfig config({.candidate_top_n = 7,
                             .assumed_hours_per_month = 720,
                             .cpu_light_threshold = 11.0,
                             .cpu_heavy_threshold = 66.0,
                             .burstiness_low_threshold = 0.2,
                             .burstiness_high_threshold = 0.9});
  EXPECT_EQ(config.classification_thresholds(),
            (analysis::ClassificationThresholds{
                .cpu_light = 11.0, .cpu_heavy = 66.0, .burstiness_low = 0.2, .burstiness_high = 0.9}));
  EXPECT_EQ(config.candidate_options(), pipeline::CandidateOptions{.top_n_per_band = 7});
  EXPECT_EQ(config.decision_pack_options(), pipeline::DecisionPackOptions{.assumed_hours_per_month = 720});
  EXPECT_EQ(config.analysis_options(),
            (pipeline::AnalysisOptions{.candidates = {.top_n_per_band = 7},
                                       .decision_packs = {.assumed_hours_per_month = 720}}));
  // The defaults are the stages' own.
  const EngineConfig defaults;
  EXPECT_EQ(defaults.classification_thresholds(), analysis::ClassificationThresholds{});
  EXPECT_EQ(defaults.analysis_options(), pipeline::AnalysisOptions{});
}

}  // namespace
}  // namespace kelvora::engine
