#include "kelvora/platform/http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kelvora/core/files.hpp"
#include "kelvora/platform/process.hpp"
#include "platform/test_support.hpp"
#include "support/gate.hpp"

namespace kelvora::platform {
namespace {

using kelvora::testing::Gate;
using kelvora::testing::LoopbackServer;
using kelvora::testing::ScopedEnv;
using kelvora::testing::TempDir;

TEST(HttpResponse, HeaderLookupIgnoresCase) {
  HttpResponse response;
  response.headers = {{"Content-Type", "text/plain"}, {"x-amz-request-id", "abc"}, {"X-Amz-Request-Id", "def"}};
  EXPECT_EQ(response.header("content-type"), "text/plain");
  EXPECT_EQ(response.header("X-AMZ-REQUEST-ID"), "abc");
  EXPECT_EQ(response.header("missing"), std::nullopt);
}

TEST(RedactUrl, DropsQueryFragmentAndUserInfo) {
  EXPECT_EQ(redact_url("https://b.s3.amazonaws.com/k?X-Amz-Signature=abc&X-Amz-Security-Token=t"),
            "https://b.s3.amazonaws.com/k");
  EXPECT_EQ(redact_url("https://user:pass@host:8443/path#frag"), "https://host:8443/path");
  EXPECT_EQ(redact_url("http://127.0.0.1:80"), "http://127.0.0.1:80");
}

HttpRequest request_to(std::string url, Headers headers = {},
                       std::chrono::milliseconds timeout = DEFAULT_HTTP_TIMEOUT) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.timeout = timeout;
  return request;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy configured on the developer's machine would otherwise see these requests.
    env_.unset("http_proxy").unset("https_proxy").unset("all_proxy").unset("HTTPS_PROXY").unset("ALL_PROXY");
  }
  ScopedEnv env_;
  std::shared_ptr<HttpClient> client_ = default_http_client();
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyExactly) {
  LoopbackServer loopback;
  std::string seen_method;
  std::string seen_body;
  httplib::Headers seen_headers;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    seen_method = req.method;
    seen_body = req.body;
    seen_headers = req.headers;
    res.status = 201;
    res.set_header("X-Reply", "yes");
    res.set_content("created", "text/plain");
  };
  loopback.server.Put("/thing", record);
  loopback.server.Post("/thing", record);
  loopback.start();

  HttpRequest request;
  request.method = "PUT";
  request.url = loopback.url("/thing");
  request.headers = {{"X-Custom", "v1"}};
  request.body = std::string("bin\0ary", 7);
  const HttpResponse response = client_->send(request);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "created");
  EXPECT_EQ(response.header("x-reply"), "yes");
  EXPECT_EQ(seen_method, "PUT");
  EXPECT_EQ(seen_body, std::string("bin\0ary", 7));
  EXPECT_EQ(seen_headers.find("X-Custom")->second, "v1");
  // No header the caller did not ask for that would change a signed request.
  EXPECT_EQ(seen_headers.count("Content-Type"), 0u);
  EXPECT_EQ(seen_headers.count("Expect"), 0u);

  request.method = "POST";
  request.headers = {{"Content-Type", "application/x-amz-json-1.1"}};
  request.body = "{}";
  client_->send(request);
  EXPECT_EQ(seen_method, "POST");
  EXPECT_EQ(seen_headers.find("Content-Type")->second, "application/x-amz-json-1.1");
}

TEST_F(HttpClientTest, ErrorStatusesAreResponsesAndHeadHasNoBody) {
  LoopbackServer loopback;
  loopback.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<Error/>", "application/xml");
  });
  loopback.server.Get("/head", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ignored", "text/plain");
  });
  loopback.start();
  HttpRequest request = request_to(loopback.url("/missing"));
  const auto missing = client_->send(request);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "<Error/>");
  request.method = "HEAD";
  request.url = loopback.url("/head");
  const auto head = client_->send(request);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(HttpClientTest, AcceptsCompressedAnswers) {
  LoopbackServer loopback;
  std::string accept_encoding;
  const std::string text(20000, 'a');
  loopback.server.Get("/text", [&](const httplib::Request& req, httplib::Response& res) {
    accept_encoding = req.get_header_value("Accept-Encoding");
    res.set_content(text, "text/plain");  // httplib compresses when the client accepts it
  });
  loopback.start();
  const auto response = client_->send(request_to(loopback.url("/text")));
  EXPECT_NE(accept_encoding.find("gzip"), std::string::npos);
  EXPECT_TRUE(response.header("Content-Encoding").has_value());
  EXPECT_EQ(response.body, text);
}

TEST_F(HttpClientTest, StreamsLargeBodiesInChunksAndKeepsErrorBodies) {
  LoopbackServer loopback;
  constexpr std::size_t total = 8 * 1024 * 1024;
  loopback.server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(total, "application/octet-stream",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               const std::string block(std::min<std::size_t>(length, 65536), 'x');
                               (void)offset;
                               sink.write(block.data(), block.size());
                               return true;
                             });
  });
  loopback.server.Get("/denied", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content("<Error><Code>AccessDenied</Code></Error>", "application/xml");
  });
  loopback.start();

  std::size_t received = 0;
  std::size_t chunks = 0;
  const auto response = client_->stream(request_to(loopback.url("/big")), [&](std::string_view chunk) {
    received += chunk.size();
    ++chunks;
  });
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(received, total);
  EXPECT_GT(chunks, 10u);

  bool called = false;
  const auto denied = client_->stream(request_to(loopback.url("/denied")),
                                      [&](std::string_view) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(denied.status, 403);
  EXPECT_NE(denied.body.find("AccessDenied"), std::string::npos);

  // A failing consumer stops the download and its error reaches the caller unchanged.
  EXPECT_THROW(client_->stream(request_to(loopback.url("/big")),
                               [](std::string_view) { throw std::length_error("consumer gave up"); }),
               std::length_error);
}

TEST_F(HttpClientTest, TransportFailuresRaiseHttpErrorWithoutSecrets) {
  LoopbackServer loopback;
  Gate late;  // the reply comes only after the client has given up
  loopback.server.Get("/slow", [hold = late.holder()](const httplib::Request&, httplib::Response& res) {
    hold();
    res.set_content("late", "text/plain");
  });
  loopback.start();
  const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const HttpRequest slow = request_to(loopback.url("/slow?X-Amz-Signature=" + secret), {{"Authorization", secret}},
                                      std::chrono::milliseconds(200));
  try {
    client_->send(slow);
    FAIL() << "expected a time-out";
  } catch (const HttpError& error) {
    EXPECT_TRUE(error.timed_out());
    EXPECT_EQ(error.kind(), "TimeoutError");
    EXPECT_EQ(std::string(error.what()).find(secret), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("/slow"), std::string::npos) << error.what();
  }
  late.open();

  const int closed_port = loopback.port();
  loopback.stop();
  const HttpRequest refused = request_to("http://127.0.0.1:" + std::to_string(closed_port) + "/?token=" + secret,
                                        {{"X-Amz-Security-Token", secret}});
  try {
    client_->send(refused);
    FAIL() << "expected a connection failure";
  } catch (const HttpError& error) {
    EXPECT_FALSE(error.timed_out());
    EXPECT_EQ(error.kind(), "ConnectionError");
    EXPECT_EQ(std::string(error.what()).find(secret), std::string::npos) << error.what();
  }
}

// A buffered answer past its request's bound fails, naming the bound and the host only,
// whether the server announced the length or not; the same size under `stream` is read.
TEST_F(HttpClientTest, BufferedAnswersStopAtTheirBound) {
  LoopbackServer loopback;
  constexpr std::size_t bound = 4096;
  const std::string body(bound + 1, 'x');
  loopback.server.Get("/sized", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  loopback.server.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= body.size()) {
        sink.done();
        return true;
      }
      const std::size_t piece = std::min<std::size_t>(1000, body.size() - offset);
      return sink.write(body.data() + offset, piece);
    });
  });
  loopback.server.Get("/exact", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(bound, 'y'), "application/json");
  });
  loopback.start();

  const std::string secret = "sig-0123456789abcdef";
  for (const std::string path : {"/sized", "/chunked"}) {
    HttpRequest request = request_to(loopback.url(path + "?X-Amz-Signature=" + secret));
    request.max_body_bytes = bound;
    try {
      client_->send(request);
      ADD_FAILURE() << path << ": an answer past the bound was held";
    } catch (const ResponseTooLargeError& error) {
      EXPECT_EQ(std::string(error.what()),
                fmt::format("the answer from 127.0.0.1:{} is larger than the 4096 bytes limit for one response",
                            loopback.port()));
      EXPECT_EQ(error.kind(), "ResponseTooLargeError");
    }
  }

  HttpRequest exact = request_to(loopback.url("/exact"));
  exact.max_body_bytes = bound;
  EXPECT_EQ(client_->send(exact).body.size(), bound);

  HttpRequest streamed = request_to(loopback.url("/sized"));
  streamed.max_body_bytes = bound;
  std::size_t received = 0;
  client_->stream(streamed, [&](std::string_view chunk) { received += chunk.size(); });
  EXPECT_EQ(received, body.size());
}

TEST(ByteLimitText, WholeMebibytesReadAsMegabytes) {
  EXPECT_EQ(format_byte_limit(MAX_BUFFERED_RESPONSE_BYTES), "64 MB");
  EXPECT_EQ(format_byte_limit(1500), "1500 bytes");
  EXPECT_EQ(url_host("https://user:pw@prices.example.com:8443/api/retail?$skip=100&sig=s"), "prices.example.com:8443");
  EXPECT_EQ(url_host("http://127.0.0.1"), "127.0.0.1");
}

// A body that keeps arriving, but below the floor rate, fails as a time-out once the
// window has passed; the same floor lets a body served at once through.
TEST_F(HttpClientTest, TrickleBelowTheFloorRateTimesOut) {
  LoopbackServer loopback;
  constexpr int most_bytes = 100;  // bounds the server if the client never gives up
  loopback.server.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= static_cast<std::size_t>(most_bytes)) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return sink.write("x", 1);
    });
  });
  loopback.server.Get("/fast", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(256 * 1024, 'z'), "application/json");
  });
  loopback.start();

  const auto slow_floor = [&](const std::string& path) {
    HttpRequest request = request_to(loopback.url(path));
    request.stall_timeout = std::chrono::seconds(1);
    request.min_bytes_per_second = 10 * 1024;
    return request;
  };
  std::size_t trickled = 0;
  try {
    client_->stream(slow_floor("/trickle"), [&](std::string_view chunk) { trickled += chunk.size(); });
    ADD_FAILURE() << "a trickle below the floor was read to its end";
  } catch (const HttpError& error) {
    EXPECT_TRUE(error.timed_out()) << error.what();
  }
  EXPECT_LT(trickled, static_cast<std::size_t>(most_bytes));

  std::size_t fast = 0;
  client_->stream(slow_floor("/fast"), [&](std::string_view chunk) { fast += chunk.size(); });
  EXPECT_EQ(fast, 256u * 1024);
}

TEST_F(HttpClientTest, HonoursProxyVariables) {
  LoopbackServer proxy;
  std::string target;
  proxy.server.set_error_handler([&](const httplib::Request& req, httplib::Response& res) {
    target = req.target;
    res.status = 200;
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();
  env_.set("http_proxy", proxy.url()).unset("no_proxy").unset("NO_PROXY");
  const auto response = client_->send(request_to("http://kelvora-proxy-check.invalid/item"));
  EXPECT_EQ(response.body, "via proxy");
  EXPECT_EQ(target, "http://kelvora-proxy-check.invalid/item");
}

TEST_F(HttpClientTest, RefusesUntrustedCertificates) {
  TempDir dir;
  const auto key = (dir / "key.pem").string();
  const auto cert = (dir / "cert.pem").string();
  const auto made = default_process_runner()->run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                                   "-keyout", key, "-out", cert, "-days", "1", "-subj",
                                                   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  httplib::SSLServer server(cert.c_str(), key.c_str());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  kelvora::testing::wait_until_running(server);
  try {
    client_->send(request_to("https://127.0.0.1:" + std::to_string(port) + "/"));
    ADD_FAILURE() << "a self-signed certificate was accepted";
  } catch (const HttpError& error) {
    EXPECT_NE(std::string(error.what()).find("certificate"), std::string::npos) << error.what();
  }
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace kelvora::platform
