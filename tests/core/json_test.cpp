/*
 * Tests the JSON layer: number formatting, the writer, the document parser, the event parser and
 * the binding of object members to struct fields. Python's json module and the document parser
 * serve as references, so several tests compare two results and not a fixed text. For the event
 * parser, a source hands out the input in small pieces and a handler turns the events into one
 * string, which is then compared. Damaged, truncated and deeply nested input has to end in
 * JsonParseError.
 */
#include "kelvora/core/json_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/value_access.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace kelvora {
namespace {

TEST(FormatReal, MatchesPythonRepr) {
  // The pairs sit on both sides of each switch of notation: 0.0001 stays plain but 1e-05 does not,
  // and 9999999999999998.0 stays plain but 1e16 does not. A whole number keeps its ".0", and the
  // digits are the fewest that read back as the same double.
  const std::vector<std::pair<double, std::string>> cases = {
      {730.0, "730.0"},       {0.1, "0.1"},          {1e-05, "1e-05"},           {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},    {9999999999999998.0, "9999999999999998.0"},      {0.0001, "0.0001"},
      {-0.0, "-0.0"},         {0.0, "0.0"},          {123456.789, "123456.789"}, {1e100, "1e+100"},
      {5e-324, "5e-324"},     {-2.5, "-2.5"},        {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(json::format_real(number), text) << text;
}

TEST(JsonWriter, LayoutAndEscapes) {
  Value v = Value::object();
  v["name"] = "Zürich \"prod\"\n\x01\x7f";
  v["emoji"] = "\xF0\x9F\x98\x80";  // beyond the Basic Multilingual Plane
  v["empty_list"] = Value::array();
  v["empty_map"] = Value::object();
  // 2.0 must come out as 2.0, or it would read back as an integer.
  v["list"] = Value::array({1, 2.0, nullptr, true});
  v["nested"] = {{"a", -3}};
  EXPECT_EQ(json::write(v),
            "{\n"
            "  \"name\": \"Z\\u00fcrich \\\"prod\\\"\\n\\u0001\\u007f\",\n"
            "  \"emoji\": \"\\ud83d\\ude00\",\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"list\": [\n    1,\n    2.0,\n    null,\n    true\n  ],\n"
            "  \"nested\": {\n    \"a\": -3\n  }\n"
            "}");
  // Decision-pack files keep non-ASCII as it is.
  EXPECT_EQ(json::write(Value("Zürich\x7f"), {json::Escape::Utf8}), "\"Zürich\x7f\"");
}

TEST(JsonReader, KeepsOrderTypesAndSpecialTokens) {
  const Value v = json::parse(R"({"z": 1, "a": 1.0, "n": NaN, "i": Infinity, "m": -Infinity, "s": "\u00e9\ud83d\ude00", "z": 2})");
  ASSERT_TRUE(v.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : v.items()) keys.push_back(key);
  // Seven members but six keys, since "z" occurs twice.
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "n", "i", "m", "s"}));
  EXPECT_TRUE(v["z"].is_number_integer());
  EXPECT_EQ(v["z"].get<int>(), 2);  // a repeated key keeps its place and takes the last value
  EXPECT_TRUE(v["a"].is_number_float());
  EXPECT_TRUE(std::isnan(v["n"].get<double>()));
  EXPECT_EQ(v["i"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v["m"].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(v["s"].get<std::string>(), "é\xF0\x9F\x98\x80");
}

TEST(JsonReader, ErrorsNamePosition) {
  try {
    json::parse("{\n  \"a\": 1,\n  \"b\" 2\n}");
    FAIL() << "no error";
  } catch (const JsonParseError& error) {
    // Lines and columns count from 1: in the third line, two spaces, "b" in quotes and a space
    // fill columns 1 to 6, so the 2 that stands where a colon belongs is at 7.
    EXPECT_NE(std::string(error.what()).find("line 3, column 7"), std::string::npos) << error.what();
  }
  // In turn: empty, unclosed, a trailing comma, text after the end, a byte that is not UTF-8, half
  // a literal and a malformed number.
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "\"\xff\"", "nul", "[1e999999x]"})
    EXPECT_THROW(json::parse(bad), JsonParseError) << bad;
  // Unlimited recursion, one call for each bracket, could exhaust the stack here; the parser has
  // to throw instead.
  EXPECT_THROW(json::parse(std::string(100000, '[')), JsonParseError);
}

TEST(JsonRoundTrip, AgreesWithPython) {
  Value v = Value::object();
  v["provider"] = "all";
  v["rows"] = Value::array();
  const double reals[] = {730.0, 1e-05, 1e16, 0.1, 2.675, 1.0 / 3.0, -0.0, 12345678.9, 1e-7, 0.5};
  for (double r : reals) v["rows"].push_back({{"real", r}, {"int", static_cast<std::int64_t>(r * 1000)}});
  v["nan"] = std::numeric_limits<double>::quiet_NaN();
  v["text"] = "Café \xF0\x9F\x8C\x8D tab\t \\ / \"q\"";
  // 2^53 + 1, which a double can't hold: a detour through one would give 9007199254740992.
  v["big"] = std::int64_t{9007199254740993};
  const std::string ours = json::write(v);
  // Writing what was parsed must give the same bytes, so no value may change its type or its
  // digits on the way.
  EXPECT_EQ(json::write(json::parse(ours)), ours);

  testing::TempDir dir;
  files::write_atomic(dir / "in.json", ours);
  // Python parses our text and writes it again with indent 2 and its default ASCII escapes. As our
  // text is pure ASCII too, open() reads it alike under the usual locale encodings. The test needs
  // python3 on the path.
  const auto python = testing::run_program(
      {"python3", "-c",
       "import json,sys; sys.stdout.write(json.dumps(json.loads(open(sys.argv[1]).read()), indent=2))",
       (dir / "in.json").string()});
  // Checked before the output, so a Python that failed shows its own error and not a long text
  // difference.
  ASSERT_EQ(python.status, 0) << python.err;
  EXPECT_EQ(python.out, ours);
}

TEST(JsonReader, ParsesFilesAndSurvivesDamage) {
  testing::TempDir dir;
  const std::string sample =
      R"({"provider": "aws", "started_at": "2025-05-01T09:30:00+00:00", "rows": [{"a": NaN, "b": [1, 2.5, "x\u00e9"]}, {}]})";
  files::write_atomic(dir / "ok.json", sample);
  EXPECT_EQ(json::write(json::parse_file(dir / "ok.json")), json::write(json::parse(sample)));
  EXPECT_THROW(json::parse_file(dir / "missing.json"), Error);

  // The sample is one object whose last byte closes it, so each shorter prefix is incomplete, down
  // to the empty file at cut 0.
  for (std::size_t cut = 0; cut < sample.size(); ++cut) {
    files::write_atomic(dir / "cut.json", sample.substr(0, cut));
    EXPECT_THROW(json::parse_file(dir / "cut.json"), JsonParseError) << cut;
  }
  // A fixed seed gives the same damage on every run, so a failure can be repeated.
  std::mt19937 random(42);
  for (int round = 0; round < 2000; ++round) {
    std::string damaged = sample;
    const int flips = 1 + static_cast<int>(random() % 3);
    // A byte may be replaced by itself or by another that is still valid there, so damaged text
    // can parse; the loop accepts that as well as a JsonParseError. An exception of another type
    // would fail the test.
    for (int i = 0; i < flips; ++i) damaged[random() % damaged.size()] = static_cast<char>(random() % 256);
    try {
      json::parse(damaged);
    } catch (const JsonParseError&) {
    }
  }
}

}  // namespace
}  // namespace kelvora

// ---------------------------------------------------------------------------------------
// The event parser over a pull source

namespace kelvora {
namespace {

// Hands the text out in pieces of 1 to 7 bytes, so tokens straddle every refill.
class TricklingSource final : public json::ByteSource {
 public:
  /// Pieces of 1 to `widest` bytes in turn; as much as is asked for when `widest` is 0.
  explicit TricklingSource(std::string text, std::size_t widest = 7) : text_(std::move(text)), widest_(widest) {}
  std::size_t read(char* buffer, std::size_t capacity) override {
    // With widest 7 the pieces run 1, 2, up to 7, then 1 again. The test for 0 also keeps the
    // remainder from dividing by zero.
    const std::size_t piece = widest_ == 0 ? capacity : 1 + (calls_++ % widest_);
    // Once the text is used up this is 0, which tells the parser that the input has ended.
    const std::size_t n = std::min({capacity, text_.size() - pos_, piece});
    std::memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t widest_;
  std::size_t pos_ = 0;
  std::size_t calls_ = 0;
};

// Writes every event back as compact text, so a sequence of events compares as one string.
class EventText final : public json::EventHandler {
 public:
  std::string text;
  // The number of events to take before asking the parser to stop. It must be at least 1, as add()
  // lowers it before the test and 0 would wrap round.
  std::size_t stop_after = SIZE_MAX;

  bool null() override { return add("null"); }
  bool boolean(bool value) override { return add(value ? "true" : "false"); }
  // The letters i, u and r record which callback was used, so 1 and 1.0 don't compare equal: they
  // give "i1" and "r1.0".
  bool integer(std::int64_t value) override { return add("i" + std::to_string(value)); }
  bool unsigned_integer(std::uint64_t value) override { return add("u" + std::to_string(value)); }
  bool real(double value) override { return add("r" + json::format_real(value)); }
  bool string(std::string_view value) override { return add("s:" + std::string(value)); }
  bool key(std::string_view value) override { return add("k:" + std::string(value)); }
  bool start_object() override { return add("{"); }
  bool end_object() override { return add("}"); }
  bool start_array() override { return add("["); }
  bool end_array() override { return add("]"); }

 private:
  bool add(const std::string& event) {
    text += event + " ";
    // The event is written before the count is tested, so the one that stops the parse still shows
    // in the text.
    return --stop_after > 0;
  }
};

TEST(JsonEvents, EveryKindOfEventInDocumentOrder) {
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, so it has to arrive
  // through unsigned_integer().
  TricklingSource source(
      R"({"a": [1, -2, 18446744073709551615, 2.5, NaN, -Infinity], "b\n": {"c": null, "d": true, "e": false},)"
      R"( "long": "abcdefghijklmnopqrstuvwxyz0123456789", "u": "\u00e9"})");
  EventText events;
  json::parse_events(source, events);
  // Keys and strings arrive decoded: the \n in the key is a real line break here. Each event is
  // followed by a space, the last one too.
  EXPECT_EQ(events.text,
            "{ k:a [ i1 i-2 u18446744073709551615 r2.5 rNaN r-Infinity ] k:b\n { k:c null k:d true k:e false } "
            "k:long s:abcdefghijklmnopqrstuvwxyz0123456789 k:u s:\u00e9 } ");
}

TEST(JsonEvents, TruncatedAndMalformedInputThrowsWithTheOffset) {
  const std::string whole = R"({"products": {"A": {"sku": "A", "attributes": {"vcpu": "2"}}}, "terms": [1, 2]})";
  // No proper prefix of an object is complete, so each cut has to throw wherever it falls, inside
  // a key, a string or between tokens.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    TricklingSource source(whole.substr(0, cut));
    EventText events;
    EXPECT_THROW(json::parse_events(source, events), JsonParseError) << "cut at " << cut;
  }
  for (const std::string bad : {"<html>busy</html>", "{\"a\": 1,}", "{\"a\": 1} trailing", "[\"\xff\"]"}) {
    TricklingSource source(bad);
    EventText events;
    try {
      json::parse_events(source, events);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const JsonParseError& error) {
      // This parser reports a character offset, where the document parser test above looks for
      // line and column.
      EXPECT_NE(std::string(error.what()).find("(char "), std::string::npos) << error.what();
    }
  }
}

// The event parser checks UTF-8 on its own: it must accept and refuse exactly what the
// document parser does, in values and in keys, wherever the byte falls in a long text.
TEST(JsonEvents, TextsAreCheckedForUtf8LikeTheDocumentParser) {
  // Put before or after the bytes under test, so they also occur well inside a text and not just
  // at its edges.
  const std::string long_ascii = "abcdefghijklmnopqrstuvwxyz";
  const struct {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"ascii", long_ascii, true},
      {"two bytes", "caf\xc3\xa9", true},
      {"three bytes", "\xe2\x82\xac" + long_ascii, true},
      {"four bytes", long_ascii + "\xf0\x9f\x98\x80", true},
      {"last code point", "\xf4\x8f\xbf\xbf", true},
      {"stray continuation", long_ascii + "\x80" + long_ascii, false},
      {"overlong two", "\xc0\x80", false},
      {"overlong three", "\xe0\x80\x80", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"cut short", long_ascii + "\xe2\x82", false},
      {"bad lead", "\xff", false},
  };
  for (const auto& c : cases) {
    // The same bytes once as a string value and once as a key.
    for (const std::string& document : {"[\"" + c.text + "\"]", "{\"" + c.text + "\": 1}"}) {
      bool document_parser_accepts = true;
      try {
        (void)json::parse(document);
      } catch (const JsonParseError&) {
        document_parser_accepts = false;
      }
      // Ties the document parser to the table first; the event parser is then held to the same
      // column, so the two can't drift apart unnoticed.
      EXPECT_EQ(document_parser_accepts, c.valid) << c.name;
      TricklingSource source(document);
      EventText events;
      try {
        json::parse_events(source, events);
        EXPECT_TRUE(c.valid) << c.name << ": accepted " << document;
      } catch (const JsonParseError& error) {
        EXPECT_FALSE(c.valid) << c.name << ": " << error.what();
        // The refusal must be about the encoding. A document refused for another reason would
        // otherwise pass as a correct result.
        EXPECT_NE(std::string(error.what()).find("Invalid encoding"), std::string::npos) << error.what();
      }
    }
  }
}

// Plain runs are copied in pieces: an escape, a multi-byte character or a control
// character at any place of a text of any length, read in tiny windows or one wide one,
// gives what the document parser gives (or is refused as it is).
TEST(JsonEvents, TextsWithEscapesAnywhereReadAsTheDocumentParserReadsThem) {
  // In order: nothing, an escaped quote, an escaped backslash, a line break, é as an escape, é as
  // two raw bytes, and a raw control character, which JSON does not allow in a string.
  const char* const specials[] = {"", "\\\"", "\\\\", "\\n", "\\u00e9", "\xc3\xa9", "\x01"};
  for (const char* special : specials) {
    for (std::size_t length = 0; length <= 40; ++length) {
      // Each length is tried with the special at each place, both ends included: 861 pairs of
      // length and place for each special.
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string text = std::string(at, 'a') + special + std::string(length - at, 'b');
        // The text stands as a value and then as a key, so one document takes both paths.
        const std::string document = "[\"" + text + "\", {\"" + text + "\": 1}]";
        std::string expected;
        try {
          // The expected events are built from the document parser's decoded text, so the test
          // holds no decoding rules of its own.
          const std::string decoded = json::parse(document)[0].get<std::string>();
          expected = "[ s:" + decoded + " { k:" + decoded + " i1 } ] ";
        } catch (const JsonParseError&) {
          expected = "refused";
        }
        TricklingSource trickle(document);
        // Width 0 fills whatever buffer the parser offers, the opposite of the 1 to 7 bytes above.
        TricklingSource whole(document, 0);
        for (json::ByteSource* source : {static_cast<json::ByteSource*>(&trickle), static_cast<json::ByteSource*>(&whole)}) {
          EventText events;
          try {
            json::parse_events(*source, events);
          } catch (const JsonParseError&) {
            // Replaces the events collected before the error, since how far a parser got before
            // refusing is not compared.
            events.text = "refused";
          }
          ASSERT_EQ(events.text, expected) << document;
        }
      }
    }
  }
}

TEST(JsonEvents, AHandlerCanStopTheParse) {
  TricklingSource source(R"({"a": [1, 2, 3]})");
  EventText events;
  // The third event is the opening of the array, so the parse must end before the first number.
  events.stop_after = 3;
  try {
    json::parse_events(source, events);
    ADD_FAILURE() << "the parse went on";
  } catch (const JsonParseError& error) {
    // A stop asked for by the handler also surfaces as a JsonParseError, so only the message sets
    // it apart from bad input.
    EXPECT_NE(std::string(error.what()).find("stopped by its consumer"), std::string::npos) << error.what();
  }
  EXPECT_EQ(events.text, "{ k:a [ ");
}

TEST(JsonEvents, DeepNestingIsRefused) {
  TricklingSource source(std::string(100000, '['));
  EventText events;
  EXPECT_THROW(json::parse_events(source, events), JsonParseError);
}

}  // namespace
}  // namespace kelvora

namespace {
// The pointers refer to cells inside the bound record and own nothing, so the record must outlive
// the view. Null means the member was absent.
struct TwoFields {
  const kelvora::Value* id = nullptr;
  const kelvora::Value* size = nullptr;
};
// Pairs each key with the struct member that receives its cell.
constexpr kelvora::MemberField<TwoFields> TWO_FIELDS[] = {{"id", &TwoFields::id}, {"size", &TwoFields::size}};
}  // namespace

TEST(MemberFields, BindTheCellsThatFindWouldFind) {
  struct Case {
    const char* record;
    bool has_id, has_size;
  };
  // The first record has its keys in another order than the table, with a stranger between them.
  // The array and the plain string "id" have no members, so both pointers stay null.
  for (const Case& c : {Case{R"({"size": 4, "x": null, "id": "i-1"})", true, true},
                        Case{R"({"other": 1})", false, false}, Case{R"([1, 2])", false, false},
                        Case{R"("id")", false, false}}) {
    SCOPED_TRACE(c.record);
    const kelvora::Value record = kelvora::json::parse(c.record);
    TwoFields view;
    kelvora::bind_members<TwoFields>(record, view, TWO_FIELDS);
    ASSERT_EQ(view.id != nullptr, c.has_id);
    ASSERT_EQ(view.size != nullptr, c.has_size);
    if (c.has_id) {
      // Addresses are compared, not values: the view must point at the record's own cell and not
      // at a copy.
      EXPECT_EQ(view.id, &*record.find("id"));
    }
    if (c.has_size) {
      EXPECT_EQ(view.size, &*record.find("size"));
    }
  }
  // A record built member by member can hold a key twice: the first counts, as with find.
  kelvora::Value twice = kelvora::Value::object();
  // Appending to the underlying container skips the key check, which is how the same key gets in
  // twice. json::parse would have merged the two.
  twice.get_ref<kelvora::Value::object_t&>().emplace_back("id", 7);
  twice.get_ref<kelvora::Value::object_t&>().emplace_back("id", "second");
  TwoFields view;
  kelvora::bind_members<TwoFields>(twice, view, TWO_FIELDS);
  // Stops the test here if nothing was bound, as the last check dereferences the pointer.
  ASSERT_NE(view.id, nullptr);
  EXPECT_EQ(view.id, &*twice.find("id"));
  // The first value counts here, unlike in parsed text, where a repeated key takes the last one.
  EXPECT_EQ(*view.id, 7);
}
