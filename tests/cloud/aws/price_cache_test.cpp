// The price cache keeps each price-list version's rows as an image read back in one go;
// whatever is wrong with an entry makes it a miss, never rows to trust.

#include "kelvora/cloud/aws/price_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "kelvora/core/files.hpp"
#include "kelvora/core/log.hpp"
#include "support/temp_dir.hpp"

namespace kelvora::cloud::aws {
namespace {

constexpr const char* REGION = "eu-west-1";
constexpr const char* ARN = "arn:aws:pricing:::price-list/aws/AmazonEC2/USD/20250501000000/eu-west-1";

PriceRows sample_rows() {
  PriceRows rows;
  rows.add({"m5.large", "Linux", "2", "8 GiB", "0.0960000000", "EU (Ireland)"});
  rows.add({"m5.large", "Windows", "2", "8 GiB", "0.1880000000", "EU (Ireland)"});
  rows.add({"a\tb", "line\nbreak", "back\\slash", "", "N/A", "Zürich \xF0\x9F\x8C\x8D"});
  rows.add({std::string(5000, 'x'), "Linux", "N/A", "N/A", "0", ""});
  return rows;
}

std::vector<std::vector<std::string>> cells_of(const PriceRows& rows) {
  std::vector<std::vector<std::string>> out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    auto& row = out.emplace_back();
    for (std::size_t f = 0; f < PRICE_FIELDS; ++f) row.emplace_back(rows.get(r, static_cast<PriceField>(f)));
  }
  return out;
}

std::size_t dropped_events(const log::Capture& events) {
  std::size_t count = 0;
  for (const auto& event : events.events()) count += event.name == "aws_price_cache_entry_dropped";
  return count;
}

TEST(PriceCache, AnEntryGivesBackTheRowsItKeptAndTakesNewRowsAfterwards) {
  testing::TempDir dir;
  PriceCache cache(dir.path());
  const PriceRows rows = sample_rows();
  cache.store(REGION, ARN, rows);
  auto loaded = cache.load(REGION, ARN);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(cells_of(*loaded), cells_of(rows));
  EXPECT_EQ(loaded->text_count(), rows.text_count());

  // A table read back still pools what is added to it.
  loaded->add({"m5.large", "Linux", "2", "8 GiB", "0.0970000000", "EU (Ireland)"});
  EXPECT_EQ(loaded->text_count(), rows.text_count() + 1);
  EXPECT_EQ(loaded->id(4, PriceField::InstanceType), loaded->id(0, PriceField::InstanceType));
  EXPECT_EQ(loaded->get(4, PriceField::PricePerHour), "0.0970000000");

  // An empty list is an entry like any other.
  cache.store("eu-south-1", ARN, PriceRows{});
  const auto empty = cache.load("eu-south-1", ARN);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 0u);
}

TEST(PriceCache, TruncatedOrAlteredEntriesAreDroppedAndReported) {
  testing::TempDir dir;
  PriceCache cache(dir.path());
  cache.store(REGION, ARN, sample_rows());
  const auto path = cache.entry_path(REGION, ARN);
  const std::string image = files::read(path);
  ASSERT_GT(image.size(), 64u);

  std::vector<std::pair<std::string, std::string>> damaged;
  for (std::size_t length = 0; length < image.size(); length += 1 + length / 3)
    damaged.emplace_back("cut at " + std::to_string(length), image.substr(0, length));
  for (std::size_t at = 0; at < image.size(); at += 1 + at / 2) {
    std::string flipped = image;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
    damaged.emplace_back("byte " + std::to_string(at) + " flipped", flipped);
  }
  damaged.emplace_back("byte added", image + '\0');
  for (const auto& [what, bytes] : damaged) {
    files::write_atomic(path, bytes);
    log::Capture events;
    EXPECT_FALSE(cache.load(REGION, ARN).has_value()) << what;
    EXPECT_FALSE(std::filesystem::exists(path)) << what;
    EXPECT_EQ(dropped_events(events), 1u) << what;
  }
}

TEST(PriceCache, AnEntryOfAnotherArnIsNeverTrusted) {
  testing::TempDir dir;
  PriceCache cache(dir.path());
  cache.store(REGION, ARN, sample_rows());
  const std::string other = std::string(ARN) + "-next";
  // The other version's name with this version's content, as a renamed file would hold it.
  std::filesystem::copy_file(cache.entry_path(REGION, ARN), cache.entry_path(REGION, other));
  log::Capture events;
  EXPECT_FALSE(cache.load(REGION, other).has_value());
  EXPECT_FALSE(std::filesystem::exists(cache.entry_path(REGION, other)));
  EXPECT_EQ(dropped_events(events), 1u);
  EXPECT_TRUE(cache.load(REGION, ARN).has_value());
}

TEST(PriceCache, AnEntryOfTheEarlierLineFormatIsAQuietMiss) {
  testing::TempDir dir;
  PriceCache cache(dir.path());
  const auto path = cache.entry_path(REGION, ARN);
  files::write_atomic(path, std::string("kelvora-aws-prices 1\t") + ARN +
                                "\nm5.large\tLinux\t2\t8 GiB\t0.0960000000\tEU (Ireland)\nend\t1\t3a1f\n");
  log::Capture events;
  EXPECT_FALSE(cache.load(REGION, ARN).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(dropped_events(events), 0u);
  for (const auto& event : events.events()) EXPECT_LT(event.level, log::Level::Warning) << event.name;
}

// Whatever else sits where an entry belongs (a FIFO, a link, a dangling link, a folder) is
// neither read nor written through nor removed: the scan goes on as with no entry, and says
// so. A FIFO read or written would block the scan for good.
TEST(PriceCache, PlacesHoldingSomethingOtherThanAFileAreLeftAlone) {
  testing::TempDir dir;
  PriceCache cache(dir.path());
  const auto path = cache.entry_path(REGION, ARN);
  const auto elsewhere = dir / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"dangling link", [&] { std::filesystem::create_symlink(elsewhere, path); }},
      {"link to an entry", [&] {
         cache.store(REGION, ARN, sample_rows());
         std::filesystem::rename(path, elsewhere);
         std::filesystem::create_symlink(elsewhere, path);
       }},
      {"folder", [&] { std::filesystem::create_directory(path); }},
  };
  for (const auto& c : cases) {
    c.make();
    const auto type = std::filesystem::symlink_status(path).type();
    log::Capture events;
    EXPECT_FALSE(cache.load(REGION, ARN).has_value()) << c.name;
    cache.store(REGION, ARN, sample_rows());
    cache.prune(REGION, "another version");
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), type) << c.name;
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(elsewhere)), std::string(c.name) == "link to an entry")
        << c.name << ": nothing written through the link";
    std::size_t ignored = 0;
    for (const auto& event : events.events()) ignored += event.name == "aws_price_cache_entry_ignored";
    EXPECT_EQ(ignored, 2u) << c.name;
    std::filesystem::remove_all(path);
    std::filesystem::remove(elsewhere);
  }
}

}  // namespace
}  // namespace kelvora::cloud::aws
