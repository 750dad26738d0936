#include "kelvora/state/backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kelvora/cloud/azure/az.hpp"
#include "kelvora/cloud/aws/sdk/paging.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::state {

namespace {

const log::Logger LOG("kelvora.state.backend");

constexpr std::string_view S3_SCHEME = "s3://";
constexpr std::string_view GCS_SCHEME = "gs://";
constexpr std::string_view HTTPS_SCHEME = "https://";
constexpr std::string_view JSON_CONTENT_TYPE = "application/json";
/// How many characters of a tool's standard error an error text quotes.
constexpr std::size_t TOOL_STDERR_LIMIT = 200;

struct ParsedUri {
  std::string authority;
  std::string path;
};

// Splits "scheme://authority/path?query#fragment"; query and fragment are dropped.
ParsedUri split_uri(std::string_view uri, std::string_view scheme) {
  std::string_view rest = uri.substr(scheme.size());
  const auto end_of_path = rest.find_first_of("?#");
  if (end_of_path != std::string_view::npos) rest = rest.substr(0, end_of_path);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(rest), ""};
  return {std::string(rest.substr(0, slash)), std::string(rest.substr(slash))};
}

std::string strip_leading_slashes(std::string_view path) {
  const auto first = path.find_first_not_of('/');
  return first == std::string_view::npos ? std::string() : std::string(path.substr(first));
}

std::string as_folder(std::string path) {
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path;
}

std::string relative_to(std::string name, const std::string& prefix) {
  if (!prefix.empty() && name.starts_with(prefix)) name.erase(0, prefix.size());
  return name;
}

std::string tool_detail(std::string_view stderr_text) { return utf8_prefix(trim(stderr_text), TOOL_STDERR_LIMIT); }

[[noreturn]] void os_error(std::string_view what, const std::filesystem::path& path, int err) {
  throw Error(std::string(what) + " " + kelvora::quoted(path.string()) + ": " + std::strerror(err), "OSError");
}

void create_parent_folders(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) os_error("cannot create folder", parent, ec.value());
}

/// A download target for an outside tool: the tool writes a temporary file next to the
/// target, which replaces the target only on `commit()`. Uncommitted, it is removed, so a
/// failed download never leaves a truncated scan where a good one was.
class PendingDownload {
 public:
  explicit PendingDownload(std::filesystem::path target) : target_(std::move(target)) {
    create_parent_folders(target_);
    const auto parent = target_.parent_path();
    std::string pattern =
        ((parent.empty() ? std::filesystem::path(".") : parent) / ("." + target_.filename().string() + ".part-XXXXXX"))
            .string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) os_error("cannot write", target_, errno);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    temp_ = pattern;
  }
  ~PendingDownload() {
    if (!committed_) ::unlink(temp_.c_str());
  }
  PendingDownload(const PendingDownload&) = delete;
  PendingDownload& operator=(const PendingDownload&) = delete;

  const std::filesystem::path& path() const { return temp_; }

  void commit() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) os_error("cannot write", target_, errno);
    committed_ = true;
  }

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  bool committed_ = false;
};

platform::ProcessRunner& runner_or_default(std::shared_ptr<platform::ProcessRunner>& runner) {
  if (!runner) runner = platform::default_process_runner();
  return *runner;
}

}  // namespace

// ---- S3 -------------------------------------------------------------------------------

std::unique_ptr<S3Backend> S3Backend::from_uri(const std::string& uri,
                                               std::shared_ptr<cloud::aws::sdk::S3Client> client) {
  if (!uri.starts_with(S3_SCHEME)) throw InvalidArgumentError("expected s3:// URI, got " + kelvora::quoted(uri));
  const auto parsed = split_uri(uri, S3_SCHEME);
  return std::make_unique<S3Backend>(parsed.authority, as_folder(strip_leading_slashes(parsed.path)),
                                     std::move(client));
}

S3Backend::S3Backend(std::string bucket, std::string prefix, std::shared_ptr<cloud::aws::sdk::S3Client> client)
    : bucket_(std::move(bucket)), prefix_(std::move(prefix)), client_(std::move(client)) {}

cloud::aws::sdk::S3Client& S3Backend::client() {
  if (!client_) client_ = cloud::aws::sdk::make_s3_client();
  return *client_;
}

void S3Backend::push(const std::filesystem::path& local_path, const std::string& key) {
  const std::string body = files::read(local_path);
  client().put_object(bucket_, full_key(key), body, std::string(JSON_CONTENT_TYPE));
  LOG.info("s3_push_ok", {{"bucket", bucket_}, {"key", full_key(key)}, {"bytes", body.size()}});
}

void S3Backend::pull(const std::string& key, const std::filesystem::path& local_path) {
  const auto object = client().get_object(bucket_, full_key(key));
  files::write_atomic(local_path, object.body);
  LOG.info("s3_pull_ok", {{"bucket", bucket_}, {"key", full_key(key)}, {"bytes", object.body.size()}});
}

std::vector<std::string> S3Backend::list_keys(const std::string& prefix) {
  std::vector<std::string> keys;
  cloud::aws::sdk::ListObjectsV2Request request{bucket_, prefix_ + prefix, std::nullopt, std::nullopt};
  // A partial key list could make `sync pull` take an older scan for the newest: a listing
  // that goes round in circles fails instead.
  cloud::aws::sdk::PageTokens tokens("ListObjectsV2");
  while (true) {
    const Value page = client().list_objects_v2(request);
    if (const auto contents = page.find("Contents"); contents != page.end() && contents->is_array()) {
      for (const auto& entry : *contents) {
        const auto key = entry.find("Key");
        if (key == entry.end() || !key->is_string() || key->get<std::string>().empty()) continue;
        keys.push_back(relative_to(key->get<std::string>(), prefix_));
      }
    }
    const auto token = page.find("NextContinuationToken");
    const bool truncated = page.value("IsTruncated", false);
    if (!truncated || token == page.end() || !token->is_string()) break;
    request.continuation_token = tokens.next(token->get<std::string>());
    if (tokens.state() == cloud::aws::sdk::PageWalk::Repeated)
      throw Error(fmt::format("S3 ListObjectsV2 of {} returned a continuation token it had returned before, "
                              "after {} pages",
                              kelvora::quoted(bucket_), tokens.pages()),
                  "PaginationError");
    if (!request.continuation_token) break;
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// ---- Azure Blob -----------------------------------------------------------------------

std::unique_ptr<AzureBlobBackend> AzureBlobBackend::from_uri(const std::string& uri,
                                                             std::shared_ptr<platform::ProcessRunner> runner) {
  if (!uri.starts_with(HTTPS_SCHEME)) {
    throw InvalidArgumentError("expected https:// blob URI, got " + kelvora::quoted(uri));
  }
  const auto parsed = split_uri(uri, HTTPS_SCHEME);
  const std::string& host = parsed.authority;
  if (!host.ends_with(AZURE_BLOB_HOST_SUFFIX)) {
    throw InvalidArgumentError("expected *" + std::string(AZURE_BLOB_HOST_SUFFIX) + " host, got " +
                               kelvora::quoted(host));
  }
  const std::string account = host.substr(0, host.find('.'));
  const std::string path = strip_leading_slashes(parsed.path);
  const auto slash = path.find('/');
  const std::string container = path.substr(0, slash);
  const std::string prefix = slash == std::string::npos ? std::string() : as_folder(path.substr(slash + 1));
  return std::make_unique<AzureBlobBackend>(account, container, prefix, std::move(runner));
}

AzureBlobBackend::AzureBlobBackend(std::string account, std::string container, std::string prefix,
                                   std::shared_ptr<platform::ProcessRunner> runner)
    : account_(std::move(account)),
      container_(std::move(container)),
      prefix_(std::move(prefix)),
      runner_(std::move(runner)) {}

void AzureBlobBackend::push(const std::filesystem::path& local_path, const std::string& key) {
  const auto result = cloud::azure::AzCli(runner_).run_status(
      cloud::azure::blob_upload_args(account_, container_, full_name(key), local_path.string()));
  if (result.exit_code != 0) throw Error("az blob upload failed: " + cloud::azure::quote_stderr(result.stderr_text));
  LOG.info("azure_blob_push_ok", {{"account", account_}, {"container", container_}, {"key", full_name(key)}});
}

void AzureBlobBackend::pull(const std::string& key, const std::filesystem::path& local_path) {
  PendingDownload download(local_path);
  const auto result = cloud::azure::AzCli(runner_).run_status(
      cloud::azure::blob_download_args(account_, container_, full_name(key), download.path().string()));
  if (result.exit_code != 0) {
    throw Error("az blob download failed: " + cloud::azure::quote_stderr(result.stderr_text));
  }
  download.commit();
  LOG.info("azure_blob_pull_ok", {{"account", account_}, {"container", container_}, {"key", full_name(key)}});
}

std::vector<std::string> AzureBlobBackend::list_keys(const std::string& prefix) {
  const auto result =
      cloud::azure::AzCli(runner_).run_status(cloud::azure::blob_list_args(account_, container_, prefix_ + prefix));
  if (result.exit_code != 0) throw Error("az blob list failed: " + cloud::azure::quote_stderr(result.stderr_text));
  Value blobs;
  try {
    blobs = trim(result.stdout_text).empty() ? Value::array() : json::parse(result.stdout_text);
  } catch (const JsonParseError& error) {
    throw Error(std::string("unparseable az output: ") + error.what());
  }
  if (!blobs.is_array()) throw Error("unparseable az output: expected a JSON array of blobs");
  std::vector<std::string> keys;
  keys.reserve(blobs.size());
  for (const auto& blob : blobs) {
    if (!blob.is_object()) continue;
    const auto name = blob.find("name");
    if (name == blob.end() || !name->is_string() || name->get<std::string>().empty()) continue;
    keys.push_back(relative_to(name->get<std::string>(), prefix_));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// ---- Google Cloud Storage -------------------------------------------------------------

std::unique_ptr<GcsBackend> GcsBackend::from_uri(const std::string& uri,
                                                 std::shared_ptr<platform::ProcessRunner> runner) {
  if (!uri.starts_with(GCS_SCHEME)) throw InvalidArgumentError("expected gs:// URI, got " + kelvora::quoted(uri));
  const auto parsed = split_uri(uri, GCS_SCHEME);
  return std::make_unique<GcsBackend>(parsed.authority, as_folder(strip_leading_slashes(parsed.path)),
                                      std::move(runner));
}

GcsBackend::GcsBackend(std::string bucket, std::string prefix, std::shared_ptr<platform::ProcessRunner> runner)
    : bucket_(std::move(bucket)), prefix_(std::move(prefix)), runner_(std::move(runner)) {}

void GcsBackend::push(const std::filesystem::path& local_path, const std::string& key) {
  const auto result = runner_or_default(runner_).run({"gcloud", "storage", "cp", local_path.string(), full_uri(key)});
  if (result.exit_code != 0) throw Error("gcloud storage cp failed: " + tool_detail(result.stderr_text));
  LOG.info("gcs_push_ok", {{"bucket", bucket_}, {"key", key}});
}

void GcsBackend::pull(const std::string& key, const std::filesystem::path& local_path) {
  PendingDownload download(local_path);
  const auto result =
      runner_or_default(runner_).run({"gcloud", "storage", "cp", full_uri(key), download.path().string()});
  if (result.exit_code != 0) throw Error("gcloud storage cp failed: " + tool_detail(result.stderr_text));
  download.commit();
  LOG.info("gcs_pull_ok", {{"bucket", bucket_}, {"key", key}});
}

std::vector<std::string> GcsBackend::list_keys(const std::string& prefix) {
  const auto result =
      runner_or_default(runner_).run({"gcloud", "storage", "ls", "--recursive", full_uri(prefix) + "**"});
  if (result.exit_code != 0) {
    // An empty folder and a missing bucket both mean "no scans yet".
    const std::string detail = to_lower(trim(result.stderr_text));
    if (detail.find("matched no objects") != std::string::npos || detail.find("not found") != std::string::npos) {
      return {};
    }
    throw Error("gcloud storage ls failed: " + tool_detail(result.stderr_text));
  }
  const std::string start = "gs://" + bucket_ + "/";
  std::vector<std::string> keys;
  for (const auto& raw : split(result.stdout_text, '\n')) {
    const std::string_view line = trim(raw);
    if (!line.starts_with(start)) continue;
    std::string key = relative_to(std::string(line.substr(start.size())), prefix_);
    if (!key.empty()) keys.push_back(std::move(key));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::unique_ptr<StorageBackend> backend_for_location(const BucketLocation& location) {
  if (location.provider == "aws") return S3Backend::from_uri(location.uri);
  if (location.provider == "azure") return AzureBlobBackend::from_uri(location.uri);
  if (location.provider == "gcp") return GcsBackend::from_uri(location.uri);
  throw InvalidArgumentError("unknown provider " + kelvora::quoted(location.provider) + " in BucketLocation");
}

}  // namespace kelvora::state
