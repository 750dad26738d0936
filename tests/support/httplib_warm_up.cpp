/*
 * Runs a temporary HTTP server on loopback, sends it one GET and two POSTs, and shuts it down
 * before returning. The caller's thread acts as the client, and a once-flag lets later calls
 * return at once.
 */
#include "support/httplib_warm_up.hpp"

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace kelvora::testing {
namespace {

void serve_each_kind_once() {
  httplib::Server server;
  const auto answer = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body.empty() ? std::string("{}") : req.body, "application/json");
  };
  server.Get(R"(/warm/([^/]+))", answer);
  server.Post(R"(/warm/([^/]+))", answer);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("cannot bind a loopback port");
  // The lambda borrows the local server by reference, so the thread must be joined before this
  // function returns.
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  httplib::Client client("127.0.0.1", port);
  client.Get("/warm/get?filter=a%20b&pageToken=1", {{"Accept-Encoding", "gzip, deflate"}});
  client.Post("/warm/form", "Action=AssumeRole&RoleArn=arn%3Aaws%3Aiam", "application/x-www-form-urlencoded");
  client.Post("/warm/json", {{"Expect", "100-continue"}}, std::string(2048, ' ') + "{}", "application/json");

  server.stop();
  listener.join();
}

}  // namespace

void warm_up_httplib() {
  // If the run throws, the flag stays unset and the next call tries again.
  static std::once_flag once;
  std::call_once(once, serve_each_kind_once);
}

}  // namespace kelvora::testing
