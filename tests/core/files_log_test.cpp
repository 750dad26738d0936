/*
 * Checks the atomic file writer on a real temporary folder, then the rendering and capture of log
 * events. The file tests look at the folder after each write as well as at the content, because a
 * replace goes through a temporary file that must vanish on success and on failure. The log tests
 * fix the exact text of both output forms and read events back through a capture.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/log.hpp"
#include "support/temp_dir.hpp"

namespace kelvora {
namespace {

TEST(Files, WritesWholeAndCreatesFolders) {
  testing::TempDir dir;
  // Neither out nor out/sub exists yet, so the first write has to create both; the second then
  // replaces an existing file.
  const auto target = dir / "out/sub/scan.json";
  files::write_atomic(target, "first");
  files::write_atomic(target, "second");
  EXPECT_EQ(files::read(target), "second");
  // No temporary file is left beside the target.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Files, FailedReplaceKeepsWhatWasThereAndNamesThePath) {
  testing::TempDir dir;
  // A folder in the target's place cannot be replaced by a file.
  const auto target = dir / "scan.json";
  std::filesystem::create_directories(target);
  // Gives the folder some content, so the test can show that the failed replace left it untouched.
  files::write_atomic(target / "inner", "kept");
  try {
    files::write_atomic(target, "lost");
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), "OSError");
    // The message must name the target, so that a reader of the error knows which write failed.
    EXPECT_NE(std::string(error.what()).find("scan.json"), std::string::npos);
  }
  EXPECT_EQ(files::read(target / "inner"), "kept");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);  // the temporary file is gone
}

TEST(Files, WriteIntoAFileAsFolderFails) {
  testing::TempDir dir;
  files::write_atomic(dir / "plain", "x");
  // "plain" is a file, so it can't serve as the parent folder and the write has to throw.
  EXPECT_THROW(files::write_atomic(dir / "plain/scan.json", "y"), Error);
}

TEST(Log, RendersNameAndEveryField) {
  // One field of each sort: a text with spaces, an integer, a real and a null.
  log::Event event{"kelvora.engine", log::Level::Warning, "engine_aws_pricing_failed",
                   {{"error", "no route to host"}, {"count", 3}, {"ratio", 0.5}, {"none", nullptr}},
                   parse_iso("2025-05-01T09:30:00Z")};
  // The text form quotes the value that has spaces and leaves out the logger's name and the time.
  EXPECT_EQ(log::render_text(event),
            "[warning] engine_aws_pricing_failed error=\"no route to host\" count=3 ratio=0.5 none=null");
  // The JSON form puts the event first, then the fields in the order given, then level, logger and
  // timestamp; the Z of the input comes out as +00:00.
  EXPECT_EQ(log::render_json(event),
            "{\"event\": \"engine_aws_pricing_failed\", \"error\": \"no route to host\", \"count\": 3, "
            "\"ratio\": 0.5, \"none\": null, \"level\": \"warning\", \"logger\": \"kelvora.engine\", "
            "\"timestamp\": \"2025-05-01T09:30:00+00:00\"}");
}

TEST(Log, CaptureSeesEventsInOrder) {
  // Must be alive before the first event is logged; the logger isn't told about it.
  log::Capture capture;
  const log::Logger logger{"test"};
  logger.info("first", {{"provider", "aws"}});
  logger.warning("second");
  EXPECT_EQ(capture.names(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(capture.field("first", "provider"), "aws");
  // A field the event doesn't have reads as null and doesn't throw.
  EXPECT_TRUE(capture.field("second", "missing").is_null());
}

}  // namespace
}  // namespace kelvora
