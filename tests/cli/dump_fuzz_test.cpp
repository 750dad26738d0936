// Damaged scan dumps, made from the sample with a fixed seed, fed to what `scan --replay`
// and `report --from` do with them: in process for the many, through the binary for a few.
// Whatever the damage, a dump is read, analysed and shown, or refused with one error line
// and status 2; never a crash.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <sstream>

#include "cli_support.hpp"
#include "kelvora/cli/summary.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/engine/scan.hpp"
#include "kelvora/report/render.hpp"
#include "support/temp_dir.hpp"

namespace kelvora {
namespace {

const std::string SAMPLE = std::string(KELVORA_SOURCE_DIR) + "/examples/sample-scan.json";

constexpr unsigned SEED = 20250501;
constexpr int ROUNDS_PER_KIND = 12;
constexpr std::size_t HUGE_TEXT = 2 << 20;
constexpr std::size_t DEEP = 600;  // beyond what the reader accepts
constexpr std::size_t DEEP_ENOUGH = 400;  // within it

struct Mutation {
  std::string kind;
  std::string text;
};

class Mutator {
 public:
  explicit Mutator(std::string base) : base_(std::move(base)), parsed_(json::parse(base_)) {}

  std::string truncated() { return base_.substr(0, pick(base_.size())); }
  std::string byte_flipped() {
    std::string text = base_;
    text[pick(text.size())] = static_cast<char>(random_() % 256);
    return text;
  }
  std::string with_nul() {
    std::string text = base_;
    text.insert(pick(text.size()), 1, '\0');
    return text;
  }
  // Bytes that are no UTF-8, or an escaped NUL or lone surrogate, inside a text.
  std::string bad_text() {
    static const std::string inserts[] = {"\xC3\x28", "\xFF", "\xED\xA0\x80", "\\u0000", "\\ud800", "\xF4\x90\x80\x80"};
    std::string text = base_;
    text.insert(string_start(), inserts[pick(std::size(inserts))]);
    return text;
  }
  std::string deep(std::size_t depth) {
    std::string nested = std::string(depth, '[') + "1" + std::string(depth, ']');
    return with_value(Value(nullptr), nested);
  }
  std::string huge_text() {
    return with_value(Value(std::string(HUGE_TEXT, 'w') + "\xC3\xA9"), {});
  }
  std::string wrong_type() {
    static const Value replacements[] = {
        Value(1), Value(-1), Value(1.5), Value("x"), Value(""), Value(nullptr), Value(true),
        Value::array(), Value::object(), Value(std::numeric_limits<double>::quiet_NaN()),
        Value(std::numeric_limits<double>::infinity()), Value(1e308),
        Value(std::numeric_limits<std::uint64_t>::max()), Value::array({Value(1), Value("x")})};
    return with_value(replacements[pick(std::size(replacements))], {});
  }

 private:
  std::size_t pick(std::size_t bound) { return bound == 0 ? 0 : random_() % bound; }
  std::size_t string_start() {
    while (true) {
      const std::size_t at = pick(base_.size());
      if (base_[at] == '"') return at + 1;
    }
  }
  // The dump with one value replaced: a top-level member, a record, or a record's member.
  // `raw` (when given) is spliced in as text, for shapes the writer cannot make.
  std::string with_value(const Value& value, const std::string& raw) {
    static const char* const MARK = "\"__kelvora_fuzz_mark__\"";
    Value dump = parsed_;
    static const char* const keys[] = {"provider", "started_at", "completed_at", "pricing_records",
                                       "raw_workloads", "profiles", "candidate_sets", "decision_packs"};
    Value* slot = &dump[keys[pick(std::size(keys))]];
    while ((slot->is_array() || slot->is_object()) && !slot->empty() && pick(4) != 0) {
      auto it = slot->begin();
      std::advance(it, static_cast<std::ptrdiff_t>(pick(slot->size())));
      slot = &*it;
    }
    *slot = raw.empty() ? value : Value("__kelvora_fuzz_mark__");
    std::string text = json::write(dump);
    if (!raw.empty()) text.replace(text.find(MARK), std::string_view(MARK).size(), raw);
    return text;
  }

  std::string base_;
  Value parsed_;
  std::mt19937 random_{SEED};
};

std::vector<Mutation> mutations() {
  Mutator mutator(files::read(SAMPLE));
  std::vector<Mutation> all;
  for (int round = 0; round < ROUNDS_PER_KIND; ++round) {
    all.push_back({"truncated", mutator.truncated()});
    all.push_back({"byte flipped", mutator.byte_flipped()});
    all.push_back({"NUL byte", mutator.with_nul()});
    all.push_back({"bad text", mutator.bad_text()});
    all.push_back({"wrong type", mutator.wrong_type()});
    all.push_back({"wrong type", mutator.wrong_type()});
    all.push_back({"wrong type", mutator.wrong_type()});
  }
  for (int round = 0; round < 2; ++round) {
    all.push_back({"too deep", mutator.deep(DEEP)});
    all.push_back({"deep", mutator.deep(DEEP_ENOUGH)});
    all.push_back({"huge text", mutator.huge_text()});
  }
  return all;
}

// What the two commands do with a dump, in process. A refusal must be an error of the
// kinds the commands turn into status 2.
void read_analyse_and_show(const std::filesystem::path& path) {
  const log::Capture quiet;
  engine::ScanResult dump;
  try {
    dump = engine::read_scan_dump(path);
  } catch (const Error&) {
    return;  // refused: one error line, status 2
  }
  // report --from
  EXPECT_NO_THROW(report::render_html_page(dump, "fuzz"));
  // scan --replay
  std::ostringstream shown;
  term::Console console(shown, term::Styling::Off);
  try {
    const auto result = engine::analyse_records("all", dump.raw_workloads, dump.pricing_records, engine::EngineConfig{});
    cli::print_scan_summary(result, console);
    EXPECT_NE(shown.str().find("pricing rows"), std::string::npos);
  } catch (const InvalidArgumentError&) {
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), "TypeError") << error.what();
  }
}

TEST(DumpFuzz, EveryDamagedDumpIsShownOrRefusedInProcess) {
  testing::TempDir dir;
  for (const auto& mutation : mutations()) {
    SCOPED_TRACE(mutation.kind);
    files::write_atomic(dir / "dump.json", mutation.text);
    read_analyse_and_show(dir / "dump.json");
  }
}

TEST(DumpFuzz, TheBinaryEndsWithZeroOrWithOneErrorLineAndTwo) {
  testing::KelvoraRunner kelvora;
  std::vector<Mutation> chosen;
  for (const auto& mutation : mutations()) {
    const bool seen = std::any_of(chosen.begin(), chosen.end(), [&](const Mutation& m) { return m.kind == mutation.kind; });
    if (!seen) chosen.push_back(mutation);
  }
  for (const auto& mutation : chosen) {
    SCOPED_TRACE(mutation.kind);
    files::write_atomic(kelvora.dir() / "dump.json", mutation.text);
    for (const auto& args : {std::vector<std::string>{"scan", "--replay", "dump.json"},
                             std::vector<std::string>{"report", "--from", "dump.json", "-o", "report.html"}}) {
      const auto result = kelvora.run(args);
      EXPECT_TRUE(result.status == 0 || result.status == 2) << args[0] << " ended with " << result.status << ": " << result.err;
      if (result.status != 0) {
        EXPECT_EQ(testing::error_lines(result.err).size(), 1u) << result.err;
      }
    }
  }
}

}  // namespace
}  // namespace kelvora
