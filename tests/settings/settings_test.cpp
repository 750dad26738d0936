/*
 * Checks how settings are merged from given values, an environment map and a .env file, how a bad
 * value is reported, and how logging follows a level and a format. The settings cases hand
 * load_settings their own inputs and a .env path in a fresh temporary folder, so a case starts
 * without a .env file unless it writes one. The logging case replaces the process-wide log sink,
 * so it has to put the earlier one back before it ends.
 */
#include "kelvora/settings/settings.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/settings/logging.hpp"
#include "support/temp_dir.hpp"

namespace kelvora::settings {
namespace {

TEST(Settings, DefaultsMatchTheEngineConfiguration) {
  testing::TempDir dir;
  const Settings s = load_settings({}, Environment{}, dir / ".env");
  EXPECT_EQ(s, Settings{});
  EXPECT_EQ(s.engine_config(), engine::EngineConfig{});
  EXPECT_EQ(s.environment, "dev");
  EXPECT_EQ(s.log_format, "text");
}

TEST(Settings, PrecedenceGivenThenEnvironmentThenDotenvThenDefaults) {
  testing::TempDir dir;
  // Names are matched without regard to case, and an export prefix, quotes and a trailing comment
  // are stripped. KELVORA_TOP names no setting and must not stop the load.
  files::write_atomic(dir / ".env",
                      "# local overrides\n"
                      "export KELVORA_OBSERVATION_HOURS=48\n"
                      "KELVORA_TOP=ignored\n"
                      "kelvora_candidate_top_n='7'\n"
                      "KELVORA_AWS_EU_REGION_CODES=eu-west-1, eu-west-2 # two regions\n"
                      "KELVORA_ENVIRONMENT=staging\n");
  // The observation hours are also in .env: 72 from here must beat 48 from there, whatever the
  // case of the name.
  const Environment env = {{"Kelvora_Observation_Hours", "72"}, {"KELVORA_GCP_EU_REGION_CODES", "[\"europe-west1\"]"},
                           {"KELVORA_UNKNOWN", "x"}, {"HOME", "/root"}};
  const Settings s = load_settings({{"environment", "prod"}}, env, dir / ".env");
  EXPECT_EQ(s.environment, "prod");                                                    // given
  EXPECT_EQ(s.observation_hours, 72);                                                  // environment
  EXPECT_EQ(s.candidate_top_n, 7);                                                     // .env
  EXPECT_EQ(s.aws_eu_region_codes, (engine::RegionSet{"eu-west-1", "eu-west-2"}));      // .env, comma list
  EXPECT_EQ(s.gcp_eu_region_codes, (engine::RegionSet{"europe-west1"}));               // JSON array
  EXPECT_EQ(s.assumed_hours_per_month, 730);                                           // default
}

TEST(Settings, BadValueNamesTheVariable) {
  testing::TempDir dir;
  const std::vector<std::pair<Environment, std::string>> cases = {
      {{{"KELVORA_OBSERVATION_HOURS", "a day"}}, "invalid value for KELVORA_OBSERVATION_HOURS: 'a day' is not an integer"},
      {{{"kelvora_cpu_light_threshold", "low"}}, "invalid value for kelvora_cpu_light_threshold: 'low' is not a number"},
      {{{"KELVORA_AWS_EU_REGION_CODES", "[1]"}}, "invalid value for KELVORA_AWS_EU_REGION_CODES: '[1]' is not a JSON array of texts"},
  };
  // The message repeats the name as the variable spells it, so a lower-case variable is reported
  // in lower case.
  for (const auto& [env, message] : cases) {
    try {
      load_settings({}, env, dir / ".env");
      ADD_FAILURE() << message;
    } catch (const InvalidArgumentError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

TEST(SetupLogging, ThresholdAndJsonLines) {
  std::ostringstream out;
  const auto previous = log::set_sink(nullptr);
  setup_logging("warning", "json", out);
  const log::Logger logger{"kelvora.test"};
  logger.info("dropped");
  logger.warning("kept", {{"n", 1}});
  logger.error("also_kept");
  const std::string text = out.str();
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  // A backward search limited to position 0 succeeds only if the text starts with this line, so
  // nothing was logged before it.
  EXPECT_EQ(text.rfind("{\"event\": \"kept\", \"n\": 1, \"level\": \"warning\", \"logger\": \"kelvora.test\"", 0), 0u);
  EXPECT_NE(text.find("\n{\"event\": \"also_kept\""), std::string::npos);

  std::ostringstream verbose;
  setup_logging("verbose", "text", verbose);  // unknown level behaves as INFO
  logger.debug("hidden");
  logger.info("shown", {{"provider", "aws"}});
  EXPECT_EQ(verbose.str(), "[info] shown provider=aws\n");
  log::set_sink(previous);
}

}  // namespace
}  // namespace kelvora::settings
