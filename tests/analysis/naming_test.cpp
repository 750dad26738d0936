/*
 * Pins the text rules used to match instance and region names that are spelled differently. One
 * helper expands an Azure size into candidate spellings, two reduce names to a comparable key, and
 * one maps AWS region codes to location names. The expected values also fix the order of the
 * spellings and the sizes of the two lookup tables.
 */
#include "kelvora/analysis/naming.hpp"

#include <gtest/gtest.h>

namespace kelvora::analysis {
namespace {

using Names = std::vector<std::string>;

TEST(AzureInstanceVariants, SpellingsInOrderWithoutRepeats) {
  struct Case {
    const char* input;
    Names expected;
  };
  // The trimmed input comes first, then the prefix variants, then the forms with spaces for
  // underscores. "D2s v3" yields one entry because each rule gives the same text again.
  const Case cases[] = {
      {"Standard_D2s_v3", {"Standard_D2s_v3", "D2s_v3", "Standard D2s v3", "D2s v3"}},
      {"standard_B2s", {"standard_B2s", "Standard_B2s", "B2s", "standard B2s"}},
      {" Standard_B1s ", {"Standard_B1s", "B1s", "Standard B1s"}},
      {"D2s v3", {"D2s v3"}},
      {"Standard_", {"Standard_", "Standard "}},
      {"   ", {}},
      {"", {}},
      {"Standard_D2s_v5", {"Standard_D2s_v5", "D2s_v5", "Standard D2s v5", "D2s v5"}},
      {"Standard_B2s_v2", {"Standard_B2s_v2", "B2s_v2", "Standard B2s v2", "B2s v2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(azure_instance_variants(c.input), c.expected) << c.input;
}

TEST(NormaliseName, DropsNoiseWordsThenSeparators) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Order matters: "linstandardux" loses "standard" first, which leaves "linux" to be removed in
  // turn. "stan_dard" keeps its word because separators go last. "Low Priority" is not noise, so
  // it stays in the key.
  const Case cases[] = {
      {"Standard_D2s_v3", "d2sv3"},
      {"D2s v3 Spot", "d2sv3"},
      {"D2s_v3", "d2sv3"},
      {"D2s v3 Low Priority", "d2sv3lowpriority"},
      {"DC2s v3 (Promo)", "dc2sv3"},
      {"linstandardux", ""},
      {"", ""},
      {"Windows/Linux [x]-y.z", "xy.z"},
      {"stan_dard", "standard"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_name(c.input), c.expected) << c.input;
}

TEST(Squash, KeepsLowerCaseLettersAndDigitsOfAnyScript) {
  EXPECT_EQ(squash("West Europe"), "westeurope");
  EXPECT_EQ(squash("west-europe"), "westeurope");
  EXPECT_EQ(squash("westeurope"), "westeurope");
  EXPECT_EQ(squash("Standard_D2s_v3"), "standardd2sv3");
  EXPECT_EQ(squash("Zürich (Nord)"), "zürichnord");
  EXPECT_EQ(squash("東京 2"), "東京2");
  EXPECT_EQ(squash(Value(2.5)), "25");
  // Null squashes to the word "none", not to an empty key.
  EXPECT_EQ(squash(Value(nullptr)), "none");
}

TEST(AwsRegionLabel, KnownCodesOnly) {
  EXPECT_EQ(aws_region_label(" eu-west-1 "), "EU (Ireland)");
  EXPECT_EQ(aws_region_label("eu-west-2"), "EU (London)");
  EXPECT_EQ(aws_region_label("eu-central-1"), "EU (Frankfurt)");
  EXPECT_EQ(aws_region_label("eu-north-1"), "EU (Stockholm)");
  // Every default region resolves to the price list's location name.
  EXPECT_EQ(aws_region_label("eu-west-3"), "EU (Paris)");
  EXPECT_EQ(aws_region_label("eu-central-2"), "EU (Zurich)");
  EXPECT_EQ(aws_region_label("\teu-south-1 "), "EU (Milan)");
  EXPECT_EQ(aws_region_label("eu-south-2"), "EU (Spain)");
  // A code without a label comes back trimmed but otherwise unchanged.
  EXPECT_EQ(aws_region_label(" us-east-1"), "us-east-1");
  EXPECT_EQ(AWS_REGION_LABELS.size(), 8u);
  EXPECT_EQ(AZURE_INSTANCE_ALIASES.size(), 6u);
}

}  // namespace
}  // namespace kelvora::analysis
