// The Cloud Storage backend through the real `gcloud` tool, pointed at a loopback server
// that answers the Cloud Storage JSON API calls `gcloud storage` makes (object lookup,
// listing, multipart upload, media download) through CLOUDSDK_API_ENDPOINT_OVERRIDES_STORAGE.

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>

#include "kelvora/cloud/aws/sdk/crypto.hpp"
#include "kelvora/cloud/aws/sdk/uri.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/platform/process.hpp"
#include "kelvora/state/backend.hpp"
#include "platform/test_support.hpp"
#include "support/peers.hpp"

namespace kelvora::state {
namespace {

using kelvora::testing::LoopbackServer;
using kelvora::testing::ScopedEnv;
using kelvora::testing::TempDir;

// The one bucket that exists on the fake server; known() answers 404 for other names.
constexpr const char* BUCKET = "kelvora-gcs";

/// One bucket's objects, served the way the JSON API serves them.
class FakeCloudStorage {
 public:
  // Installs the four routes and only then starts the server. The handlers run on the server's
  // threads and capture this, so they take mutex_ before touching objects_.
  FakeCloudStorage() {
    server_.server.Get(R"(/storage/v1/b/([^/]+)/o)", [this](const httplib::Request& q, httplib::Response& r) {
      if (!known(q.matches[1], r)) return;
      const std::string prefix = q.has_param("prefix") ? q.get_param_value("prefix") : "";
      Value items = Value::array();
      std::lock_guard lock(mutex_);
      // The map iterates in name order, so the listing comes back sorted, as the real service
      // lists it.
      for (const auto& [name, body] : objects_) {
        if (name.starts_with(prefix)) items.push_back(resource(name, body));
      }
      Value page{{"kind", "storage#objects"}};
      // With no match the page carries no "items" member at all, which is the answer an empty
      // folder has to cope with. There is no page token either, so a listing is always one page.
      if (!items.empty()) page["items"] = items;
      r.set_content(json::write(page, {.indent = -1}), "application/json");
    });
    server_.server.Get(R"(/storage/v1/b/([^/]+)/o/(.+))", [this](const httplib::Request& q, httplib::Response& r) {
      if (!known(q.matches[1], r)) return;
      std::lock_guard lock(mutex_);
      // Object names contain slashes and colons that the client percent-encodes in the path. The
      // false argument keeps a "+" as it is instead of turning it into a space.
      const auto found = objects_.find(httplib::detail::decode_url(q.matches[2], false));
      if (found == objects_.end()) return not_found(r, "No such object: " + std::string(BUCKET) + "/" + std::string(q.matches[2]));
      r.set_content(json::write(resource(found->first, found->second), {.indent = -1}), "application/json");
    });
    server_.server.Get(R"(/download/storage/v1/b/([^/]+)/o/(.+))", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lock(mutex_);
      const auto found = objects_.find(httplib::detail::decode_url(q.matches[2], false));
      if (found == objects_.end()) return not_found(r, "No such object");
      r.set_content(found->second, "application/octet-stream");
    });
    server_.server.Post(R"(/upload/storage/v1/b/([^/]+)/o)", [this](const httplib::Request& q, httplib::Response& r) {
      if (!known(q.matches[1], r)) return;
      // multipart/related: the metadata part, then the media part.
      const std::string type = q.get_header_value("Content-Type");
      // 9 is the length of "boundary=". The header may put the value in quotes while the body uses
      // it bare, so both kinds of quote are removed next.
      std::string boundary = type.substr(type.find("boundary=") + 9);
      std::erase(boundary, '\'');
      std::erase(boundary, '"');
      const std::string delimiter = "--" + boundary;
      std::vector<std::string> parts;
      // A part is the text between two neighbouring delimiters. Two parts need three of them, the
      // last being the start of the closing "--boundary--"; after it no further delimiter is found
      // and the loop ends.
      for (std::size_t at = q.body.find(delimiter); at != std::string::npos;) {
        const std::size_t next = q.body.find(delimiter, at + delimiter.size());
        if (next == std::string::npos) break;
        parts.push_back(q.body.substr(at + delimiter.size(), next - at - delimiter.size()));
        at = next;
      }
      // The cast to void lets the handler set the status and leave in one statement.
      if (parts.size() != 2) return void(r.status = 400);
      // Drops the part's headers, which end at the first blank line, and the line break before the
      // next delimiter. "\nContent-Type: application/json\n\n{}\n" gives "{}". Only one newline is
      // removed, so a newline that belongs to the content stays. It expects bare "\n" line ends.
      const auto payload = [](const std::string& part) {
        const auto start = part.find("\n\n");
        std::string body = part.substr(start + 2);
        if (body.ends_with("\n")) body.pop_back();
        return body;
      };
      const Value meta = json::parse(payload(parts[0]));
      // The object's name comes from the metadata part, not from the URL, which names only the
      // bucket.
      const std::string name = meta.at("name").get<std::string>();
      std::lock_guard lock(mutex_);
      objects_[name] = payload(parts[1]);
      r.set_content(json::write(resource(name, objects_[name]), {.indent = -1}), "application/json");
    });
    server_.start();
  }

  // The base that gcloud puts in front of its API paths; SetUp passes it on as the storage
  // endpoint override.
  std::string url() const { return server_.url("/storage/v1/"); }
  // Returns a copy made under the lock, in name order, so a test can inspect it while the server
  // keeps running.
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : objects_) out.push_back(entry.first);
    return out;
  }
  // Stores an object directly, without gcloud, to stand for something that another client
  // uploaded.
  void put(const std::string& name, const std::string& body) {
    std::lock_guard lock(mutex_);
    objects_[name] = body;
  }

 private:
  // On false the 404 answer is already written, so the calling handler only has to return.
  bool known(const std::string& bucket, httplib::Response& r) {
    if (bucket == BUCKET) return true;
    r.status = 404;
    r.set_content(R"({"error":{"code":404,"message":"The specified bucket does not exist."}})", "application/json");
    return false;
  }
  static void not_found(httplib::Response& r, const std::string& message) {
    r.status = 404;
    r.set_content(json::write(Value{{"error", {{"code", 404}, {"message", message}}}}, {.indent = -1}),
                  "application/json");
  }
  // Builds the metadata gcloud expects for one object. It takes no lock itself because its callers
  // already hold mutex_. The MD5 is computed from the actual body so that it agrees with the bytes
  // transferred, the size is a string as in the JSON API, and mediaLink leads back to this
  // server's download route.
  Value resource(const std::string& name, const std::string& body) const {
    return {{"kind", "storage#object"},
            {"name", name},
            {"bucket", BUCKET},
            {"size", std::to_string(body.size())},
            {"generation", "1"},
            {"metageneration", "1"},
            {"contentType", "application/json"},
            {"md5Hash", cloud::aws::sdk::md5_base64(body)},
            {"etag", "CAE="},
            {"timeCreated", "2026-01-01T00:00:00Z"},
            {"updated", "2026-01-01T00:00:00Z"},
            {"mediaLink", server_.url("/download/storage/v1/b/" + std::string(BUCKET) + "/o/" +
                                      cloud::aws::sdk::uri_encode(name) + "?generation=1&alt=media")}};
  }

  LoopbackServer server_;
  // Guards objects_, which server threads and the test's own thread both use.
  std::mutex mutex_;
  std::map<std::string, std::string> objects_;
};

// Runs the real gcloud against the fake server, with its settings, token and project all supplied
// through the environment.
class GcloudStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVORA_REQUIRE_PEER(kelvora::testing::Peer::Gcloud);
    // A token file spares gcloud a login. The fake server never looks at the token, so its text is
    // arbitrary.
    files::write_atomic(dir / "token", "loopback-test-token");
    // A private configuration folder keeps the user's own gcloud accounts and settings out of the
    // test, and disabled prompts keep it from waiting for input.
    env.set("CLOUDSDK_CONFIG", (dir / "gcloud").string())
        .set("CLOUDSDK_AUTH_ACCESS_TOKEN_FILE", (dir / "token").string())
        .set("CLOUDSDK_CORE_PROJECT", "kelvora-test")
        .set("CLOUDSDK_CORE_DISABLE_PROMPTS", "1")
        .set("CLOUDSDK_API_ENDPOINT_OVERRIDES_STORAGE", storage.url());
  }

  TempDir dir;
  ScopedEnv env;
  FakeCloudStorage storage;
};

TEST_F(GcloudStorageTest, PushListPullUnderAPrefix) {
  auto team = GcsBackend::from_uri(std::string("gs://") + BUCKET + "/team");
  files::write_atomic(dir / "scan.json", "{\"provider\": \"gcp\"}");
  team->push(dir / "scan.json", "scans/2026-01-02T03:04:05Z-gcp.json");
  // Two objects the backend did not push: one under its prefix, which the listing must include,
  // and one outside, which it must leave out.
  storage.put("team/scans/2026-01-01T00:00:00Z-aws.json", "{\"provider\": \"aws\"}");
  storage.put("elsewhere/scans/x.json", "{}");
  // Sorted names put "elsewhere/..." at 0 and the two "team/..." objects at 1 and 2, so index 2 is
  // the pushed one, stored with the prefix in front of its key.
  EXPECT_EQ(storage.names()[2], "team/scans/2026-01-02T03:04:05Z-gcp.json");

  // Listed keys come back without "team/", so they can be handed straight to pull.
  EXPECT_EQ(team->list_keys(),
            (std::vector<std::string>{"scans/2026-01-01T00:00:00Z-aws.json", "scans/2026-01-02T03:04:05Z-gcp.json"}));
  // The "out" folder does not exist yet; pull has to create it.
  team->pull("scans/2026-01-02T03:04:05Z-gcp.json", dir / "out" / "kelvora-scan.json");
  EXPECT_EQ(files::read(dir / "out" / "kelvora-scan.json"), "{\"provider\": \"gcp\"}");

  // gcloud's own text for a missing object; the earlier download stays.
  try {
    team->pull("scans/none.json", dir / "out" / "kelvora-scan.json");
    FAIL() << "a missing object was pulled";
  } catch (const Error& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("gcloud storage cp failed: ")) << error.what();
  }
  EXPECT_EQ(files::read(dir / "out" / "kelvora-scan.json"), "{\"provider\": \"gcp\"}");
  // One entry means that the failed pull left no partial or temporary file beside the earlier
  // download.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), {}), 1);
}

TEST_F(GcloudStorageTest, EmptyFolderAndMissingBucketListAsEmpty) {
  // The bucket exists but nothing matches, so the server sends a page without items. The next line
  // gets a 404 instead, and both must read as an empty list and not as an error.
  EXPECT_TRUE(GcsBackend::from_uri(std::string("gs://") + BUCKET + "/nothing-here")->list_keys().empty());
  EXPECT_TRUE(GcsBackend::from_uri("gs://no-such-bucket")->list_keys().empty());
}

}  // namespace
}  // namespace kelvora::state
