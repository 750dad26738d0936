// The committed sample scan must be what the pipeline produces from the sample fleet today.

#include <gtest/gtest.h>

#include "kelvora/core/json_io.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace kelvora {
namespace {

// The dump text with the build times of the decision packs blanked.
std::string comparable(const std::filesystem::path& path) {
  Value dump = json::parse_file(path);
  for (auto& pack : dump["decision_packs"]) pack["generated_at"] = "";
  return json::write(dump);
}

TEST(SampleScan, CommittedFileMatchesThePipeline) {
  testing::TempDir dir;
  const auto generated = dir / "sample-scan.json";
  const auto run = testing::run_program({KELVORA_GENERATE_SAMPLE, generated.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto committed = std::filesystem::path(KELVORA_SOURCE_DIR) / "examples/sample-scan.json";
  EXPECT_EQ(comparable(generated), comparable(committed))
      << "examples/sample-scan.json is stale: rebuild it with build/generate_sample examples/sample-scan.json";
  const Value dump = json::parse_file(generated);
  EXPECT_EQ(dump["raw_workloads"].size(), 12u);
  EXPECT_GE(dump["decision_packs"].size(), 6u);
}

}  // namespace
}  // namespace kelvora
