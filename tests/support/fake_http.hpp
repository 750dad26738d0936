#pragma once
// Test helper: an `HttpClient` that answers from a script (or a handler) and records every
// request, for code that must be tested without any server.
//
//   auto http = std::make_shared<kelvora::testing::FakeHttpClient>();
//   http->reply(200, R"({"items": []})");
//   http->fail("connection reset", /*timed_out=*/false);
//   ... code under test ...;  then check http->requests

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/platform/http.hpp"

namespace kelvora::testing {

/// An HTTP client that answers from a handler and remembers every request.
class FakeHttpClient : public platform::HttpClient {
 public:
  using Handler = std::function<platform::HttpResponse(const platform::HttpRequest&)>;

  explicit FakeHttpClient(Handler handler = nullptr) : handler_(std::move(handler)) {}

  /// Queues an answer for the next request that the handler does not take.
  void reply(int status, std::string body, platform::Headers headers = {}) {
    platform::HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers = std::move(headers);
    queue_.push_back([response](const platform::HttpRequest&) { return response; });
  }
  /// Queues a transport failure.
  void fail(std::string message, bool timed_out) {
    queue_.push_back([message, timed_out](const platform::HttpRequest&) -> platform::HttpResponse {
      throw platform::HttpError(message, timed_out);
    });
  }

  platform::HttpResponse send(const platform::HttpRequest& request) override {
    requests.push_back(request);
    if (!queue_.empty()) {
      auto next = std::move(queue_.front());
      queue_.pop_front();
      return next(request);
    }
    if (handler_) return handler_(request);
    ADD_FAILURE() << "unexpected request " << request.method << " " << request.url;
    throw platform::HttpError("no answer scripted for " + request.url);
  }
  platform::HttpResponse stream(const platform::HttpRequest& request,
                                const std::function<void(std::string_view)>& on_chunk) override {
    auto response = send(request);
    on_chunk(response.body);
    response.body.clear();
    return response;
  }

  std::vector<platform::HttpRequest> requests;

 private:
  Handler handler_;
  std::deque<Handler> queue_;
};

inline platform::HttpResponse answer(int status, std::string body, platform::Headers headers = {}) {
  platform::HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

inline std::string header_of(const platform::HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers)
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return value;
  return {};
}

}  // namespace kelvora::testing
