// A download parsed while it arrives: the JSON event parser reading from the transfer
// through a bounded buffer.

#include "kelvora/platform/http_source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "kelvora/core/errors.hpp"
#include "platform/test_support.hpp"
#include "support/gate.hpp"

namespace kelvora::platform {
namespace {

using kelvora::testing::Gate;
using kelvora::testing::LoopbackServer;

// A generated document: {"items": [{"id": i, "name": "item-i", "price": "0.0960000000",
// "ratio": i + 0.5, "tags": ["a", "b"], "ok": true, "none": null}, …]}. Item texts are made
// on demand, so neither the server nor the check keeps the document.
std::string item_text(std::size_t i) {
  return "{\"id\": " + std::to_string(i) + ", \"name\": \"item-" + std::to_string(i) +
         "\", \"price\": \"0.0960000000\", \"ratio\": " + std::to_string(i) +
         ".5, \"tags\": [\"a\", \"b\"], \"ok\": " + (i % 2 == 0 ? "true" : "false") + ", \"none\": null}";
}

// The events one item must produce, in the event text form of the checker below.
std::string item_events(std::size_t i) {
  return "{ k:id i" + std::to_string(i) + " k:name s:item-" + std::to_string(i) +
         " k:price s:0.0960000000 k:ratio r" + json::format_real(static_cast<double>(i) + 0.5) +
         " k:tags [ s:a s:b ] k:ok " + (i % 2 == 0 ? "true" : "false") + " k:none null } ";
}

constexpr const char* HEAD = "{\"items\": [";
constexpr const char* TAIL = "]}";

// Serves the document piece by piece, each made when the connection can take it.
void serve_items(httplib::Server& server, std::size_t count, std::atomic<bool>* cancelled = nullptr) {
  std::size_t length = std::string(HEAD).size() + std::string(TAIL).size() + 2 * (count - 1);
  for (std::size_t i = 0; i < count; ++i) length += item_text(i).size();
  server.Get("/doc.json", [count, length, cancelled](const httplib::Request&, httplib::Response& res) {
    auto next = std::make_shared<std::size_t>(0);
    res.set_content_provider(length, "application/json", [count, cancelled, next](std::size_t, std::size_t, httplib::DataSink& sink) {
      std::string piece = *next == 0 ? HEAD : "";
      while (*next < count && piece.size() < 16384) {
        if (*next > 0) piece += ", ";
        piece += item_text((*next)++);
      }
      if (*next == count) piece += TAIL;
      if (!sink.write(piece.data(), piece.size())) {
        if (cancelled) *cancelled = true;
        return false;
      }
      return true;
    });
  });
}

// Compares each event with the one expected at its place, holding only the current item.
class ItemChecker final : public json::EventHandler {
 public:
  std::size_t items = 0;
  std::size_t mismatches = 0;
  std::size_t events = 0;

  bool null() override { return add("null"); }
  bool boolean(bool value) override { return add(value ? "true" : "false"); }
  bool integer(std::int64_t value) override { return add("i" + std::to_string(value)); }
  bool unsigned_integer(std::uint64_t value) override { return add("u" + std::to_string(value)); }
  bool real(double value) override { return add("r" + json::format_real(value)); }
  bool string(std::string_view value) override { return add("s:" + std::string(value)); }
  bool key(std::string_view value) override { return add("k:" + std::string(value)); }
  bool start_object() override {
    ++depth_;
    return add("{");
  }
  bool end_object() override {
    --depth_;
    const bool ok = add("}");
    if (depth_ == 1) {  // one item closed
      if (current_ != item_events(items)) ++mismatches;
      ++items;
      current_.clear();
    }
    return ok;
  }
  bool start_array() override { return add("["); }
  bool end_array() override { return add("]"); }

 private:
  bool add(const std::string& event) {
    ++events;
    if (depth_ >= 2 || (depth_ == 1 && event == "}")) current_ += event + " ";
    return true;
  }
  int depth_ = 0;
  std::string current_;
};

HttpRequest get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::seconds(30);
  return request;
}

TEST(HttpStreamSource, ParsesAMultiMegabyteDocumentWhileItDownloadsThroughABoundedBuffer) {
  constexpr std::size_t items = 60000;  // about 7.5 MB
  constexpr std::size_t buffer = 64 * 1024;
  LoopbackServer loopback;
  serve_items(loopback.server, items);
  loopback.start();

  HttpStreamSource source(default_http_client(), get(loopback.url("/doc.json")), buffer);
  ItemChecker checker;
  json::parse_events(source, checker);
  EXPECT_EQ(checker.items, items);
  EXPECT_EQ(checker.mismatches, 0u);
  // Per item: 2 bounds, 7 keys, 6 plain values, the tags array (2 bounds, 2 texts); plus the frame.
  EXPECT_EQ(checker.events, items * 19 + 5);
  EXPECT_GT(source.bytes_read(), 7'000'000u);
  EXPECT_GT(source.peak_buffered(), 0u);
  EXPECT_LE(source.peak_buffered(), buffer);
}

TEST(HttpStreamSource, ASlowReaderHoldsTheTransferBackInsteadOfBuffering) {
  constexpr std::size_t buffer = 16 * 1024;
  LoopbackServer loopback;
  serve_items(loopback.server, 5000);
  loopback.start();
  HttpStreamSource source(default_http_client(), get(loopback.url("/doc.json")), buffer);
  // The transfer runs ahead of a reader that has not started until the buffer is full.
  constexpr auto fill_bound = std::chrono::seconds(10);
  const auto deadline = std::chrono::steady_clock::now() + fill_bound;
  while (source.peak_buffered() < buffer && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  char window[1000];
  std::size_t total = 0;
  while (const std::size_t n = source.read(window, sizeof window)) total += n;
  EXPECT_GT(total, 500'000u);
  EXPECT_EQ(source.peak_buffered(), buffer);  // filled up, never beyond
}

TEST(HttpStreamSource, DroppingTheSourceMidwayAbortsTheTransfer) {
  LoopbackServer loopback;
  std::atomic<bool> cancelled{false};
  serve_items(loopback.server, 200000, &cancelled);
  loopback.start();
  {
    HttpStreamSource source(default_http_client(), get(loopback.url("/doc.json")), 8 * 1024);
    char window[100];
    ASSERT_GT(source.read(window, sizeof window), 0u);
  }
  for (int i = 0; i < 200 && !cancelled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(cancelled);
}

TEST(HttpStreamSource, FailuresReachTheReaderWithoutTheQuery) {
  LoopbackServer loopback;
  loopback.server.Get("/denied", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content("<Error><SignatureProvided>abc123sig</SignatureProvided></Error>", "application/xml");
  });
  loopback.server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000000, "application/json", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // the connection drops after the first piece
      const std::string piece = "{\"products\": {";
      sink.write(piece.data(), piece.size());
      return true;
    });
  });
  Gate stalled;  // the line stays silent until the reader has timed out
  loopback.server.Get("/stall", [hold = stalled.holder()](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [hold](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("{\"a\": ", 6);
        return true;
      }
      hold();
      return false;
    });
  });
  loopback.start();

  {
    HttpStreamSource source(default_http_client(), get(loopback.url("/denied?X-Amz-Signature=abc123sig")));
    char window[64];
    try {
      source.read(window, sizeof window);
      ADD_FAILURE() << "an error status was read as a body";
    } catch (const HttpStatusError& error) {
      EXPECT_EQ(error.status(), 403);
      EXPECT_EQ(std::string(error.what()), "GET " + loopback.url("/denied") + " answered HTTP 403");
    }
  }
  {
    HttpStreamSource source(default_http_client(), get(loopback.url("/cut")));
    char window[64];
    std::size_t total = 0;
    EXPECT_THROW(
        {
          while (const std::size_t n = source.read(window, sizeof window)) total += n;
        },
        HttpError);
    EXPECT_EQ(total, 14u);
  }
  {
    HttpRequest request = get(loopback.url("/stall"));
    request.stall_timeout = std::chrono::seconds(1);
    HttpStreamSource source(default_http_client(), request);
    char window[64];
    try {
      while (source.read(window, sizeof window) > 0) {
      }
      ADD_FAILURE() << "a stalled transfer ended normally";
    } catch (const HttpError& error) {
      EXPECT_TRUE(error.timed_out()) << error.what();  // the server would drop the line later
    }
    stalled.open();
  }
}

}  // namespace
}  // namespace kelvora::platform
