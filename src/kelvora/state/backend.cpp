#include "kelvora/state/backend.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>

#include "kelvora/cloud/aws/sdk/crypto.hpp"
#include "kelvora/cloud/azure/cli/az.hpp"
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

// ---- what a tool's standard error says ------------------------------------------------

/// The level tags `az` and `gcloud` start their log lines with; untagged lines continue
/// the record above them.
constexpr std::string_view LEVEL_TAGS[] = {"WARNING:", "ERROR:", "CRITICAL:", "INFO:", "DEBUG:"};
constexpr std::string_view WARNING_TAG = "WARNING:";

/// How `az` says that nobody is signed in (lower case). Its storage commands say it in a
/// warning and then go on to anonymous requests, retried for a minute and a half.
/// Compared with runs of white space made single spaces.
constexpr std::string_view AZ_SIGNED_OUT_MARKERS[] = {"run 'az login", "run \"az login", "run `az login",
                                                      "please run: az login"};

struct LogRecord {
  bool warning = false;
  std::string raw;      ///< the record's lines as written
  std::string line;     ///< on one line, tag included
  std::string message;  ///< on one line, without the tag
};

std::vector<LogRecord> log_records(std::string_view text) {
  std::vector<LogRecord> records;
  for (const auto& raw_line : split(text, '\n')) {
    const std::string_view line = trim(raw_line);
    const auto tag = std::find_if(std::begin(LEVEL_TAGS), std::end(LEVEL_TAGS),
                                  [&](std::string_view t) { return line.starts_with(t); });
    if (tag != std::end(LEVEL_TAGS) || records.empty()) {
      records.push_back({tag != std::end(LEVEL_TAGS) && *tag == WARNING_TAG, "", "", ""});
      if (tag != std::end(LEVEL_TAGS)) {
        records.back().line = std::string(*tag);
        const std::string_view rest = trim(line.substr(tag->size()));
        if (!rest.empty()) records.back().message = std::string(rest);
      }
    }
    LogRecord& record = records.back();
    record.raw += std::string(raw_line) + "\n";
    if (tag != std::end(LEVEL_TAGS) || line.empty()) continue;
    if (!record.message.empty()) record.message += ' ';
    record.message += line;
  }
  for (auto& record : records) {
    record.line = record.line.empty() ? record.message
                                      : (record.message.empty() ? record.line : record.line + " " + record.message);
  }
  return records;
}

std::string join_lines(const std::vector<LogRecord>& records, bool (*keep)(const LogRecord&)) {
  std::string out;
  for (const auto& record : records) {
    if (record.line.empty() || !keep(record)) continue;
    if (!out.empty()) out += ' ';
    out += record.line;
  }
  return out;
}

/// What is worth quoting of a failed tool's standard error, on one line: its error
/// records, or when it wrote only warnings, those. A leading warning never hides the error.
std::string error_lines(std::string_view stderr_text) {
  const auto records = log_records(stderr_text);
  std::string errors = join_lines(records, [](const LogRecord& r) { return !r.warning; });
  return errors.empty() ? join_lines(records, [](const LogRecord&) { return true; }) : errors;
}

bool az_says_signed_out(std::string_view stderr_text) {
  std::string text;
  text.reserve(stderr_text.size());
  for (const char c : to_lower(stderr_text)) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!blank) {
      text.push_back(c);
    } else if (!text.empty() && text.back() != ' ') {
      text.push_back(' ');
    }
  }
  return std::any_of(std::begin(AZ_SIGNED_OUT_MARKERS), std::end(AZ_SIGNED_OUT_MARKERS),
                     [&](std::string_view marker) { return text.find(marker) != std::string::npos; });
}

/// The quoted detail of a failure, led by the signal that ended the tool, or by its exit
/// status when it wrote nothing.
std::string failure_detail(const platform::ProcessResult& result, std::string quoted) {
  if (result.signal != 0 && !result.stopped) {
    const std::string how = platform::signal_text(result);
    return quoted.empty() ? how : how + ": " + quoted;
  }
  if (quoted.empty() && result.exit_code != 0) return "exit status " + std::to_string(result.exit_code);
  return quoted;
}

/// "az blob list failed: …", quoting az's error lines with secrets blanked.
Error az_failure(std::string_view what, const platform::ProcessResult& result) {
  const std::string head = std::string(what) + " failed: ";
  if (az_says_signed_out(result.stderr_text)) {
    std::string said;
    for (const auto& record : log_records(result.stderr_text)) {
      if (!az_says_signed_out(record.raw)) continue;
      if (!said.empty()) said += ' ';
      said += record.message;
    }
    return Error(head + "not signed in to Azure: " + cloud::azure::quote_stderr(said));
  }
  return Error(head + failure_detail(result, cloud::azure::quote_stderr(error_lines(result.stderr_text))));
}

Error gcloud_failure(std::string_view what, const platform::ProcessResult& result) {
  return Error(std::string(what) + " failed: " + failure_detail(result, tool_detail(error_lines(result.stderr_text))));
}

// ---- checks of a download before it replaces the local file ----------------------------

[[noreturn]] void refuse_download(const std::string& key, const std::filesystem::path& target, const std::string& why) {
  throw DownloadError("download of " + kelvora::quoted(key) + " " + why + "; " + kelvora::quoted(target.string()) +
                      " was not replaced");
}

void check_size(const std::string& key, const std::filesystem::path& target, std::uint64_t got,
                std::optional<std::uint64_t> expected, std::string_view whose) {
  if (!expected || *expected == got) return;
  if (got < *expected) {
    refuse_download(key, target,
                    fmt::format("is incomplete ({} of the {} bytes {})", got, *expected, whose));
  }
  refuse_download(key, target, fmt::format("has {} bytes where {} were {}", got, *expected, whose));
}

/// A scan dump is one JSON object; a cut-off one does not parse.
void check_scan_dump(const std::string& key, const std::filesystem::path& target, const std::function<Value()>& parse) {
  Value dump;
  try {
    dump = parse();
  } catch (const JsonParseError& error) {
    refuse_download(key, target, "is not a scan dump (" + short_error(error) + ")");
  }
  if (!dump.is_object()) refuse_download(key, target, "is not a scan dump (not a JSON object)");
}

std::optional<std::string> header_value(const platform::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (to_lower(key) == name) return std::string(trim(value));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> as_size(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> listed_size(const Value& value) {
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value.get<std::int64_t>());
}

bool body_was_decoded(const platform::Headers& headers) {
  const auto encoding = header_value(headers, "content-encoding");
  return encoding && !encoding->empty() && to_lower(*encoding) != "identity";
}

/// The length the server announced for the body as it was received.
std::optional<std::uint64_t> announced_length(const platform::Headers& headers) {
  if (body_was_decoded(headers)) return std::nullopt;
  const auto length = header_value(headers, "content-length");
  return length ? as_size(*length) : std::nullopt;
}

constexpr std::size_t MD5_HEX_LENGTH = 32;

/// The MD5 (hex) an ETag stands for: only that of an object uploaded in one part, stored
/// without KMS or customer-key encryption and received as stored.
std::optional<std::string> etag_md5(const cloud::aws::sdk::S3Object& object) {
  std::string etag(trim(object.etag));
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  etag = to_lower(etag);
  if (etag.size() != MD5_HEX_LENGTH ||
      etag.find_first_not_of("0123456789abcdef") != std::string::npos || body_was_decoded(object.headers)) {
    return std::nullopt;
  }
  const auto encryption = header_value(object.headers, "x-amz-server-side-encryption");
  if (encryption && to_lower(*encryption).starts_with("aws:kms")) return std::nullopt;
  if (header_value(object.headers, "x-amz-server-side-encryption-customer-algorithm")) return std::nullopt;
  return etag;
}

/// The Content-MD5 form (base64 of the digest) of an MD5 written in hex.
std::string md5_hex_as_base64(std::string_view hex) {
  std::string raw;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned byte = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
    raw.push_back(static_cast<char>(byte));
  }
  return cloud::aws::sdk::base64_encode(raw);
}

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

  /// Refuses a download that is not the listed size or is no scan dump.
  void check(const std::string& key, const ListedObject& listed) const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(temp_, ec);
    if (ec) os_error("cannot read", temp_, ec.value());
    check_size(key, target_, size, listed.size, "listed");
    check_scan_dump(key, target_, [&] { return json::parse_file(temp_); });
  }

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

/// Runs an `az` command line, stopped as soon as az says nobody is signed in.
platform::ProcessResult run_az(std::shared_ptr<platform::ProcessRunner>& runner, const cloud::azure::Args& args) {
  return runner_or_default(runner).run_until(args, az_says_signed_out);
}

}  // namespace

ListedObject StorageBackend::listed_object(const std::string& key) {
  if (const auto found = listed_.find(key); found != listed_.end()) return found->second;
  try {
    list_keys(key);
  } catch (const std::exception& error) {
    // The download itself then says what is wrong, or succeeds where listing is not allowed.
    LOG.debug("state_pull_listing_failed", {{"key", key}, {"error", short_error(error)}});
  }
  const auto found = listed_.find(key);
  return found == listed_.end() ? ListedObject{} : found->second;
}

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
  const ListedObject listed = listed_object(key);
  const auto object = client().get_object(bucket_, full_key(key));
  // A body cut short on a cleanly closed connection looks complete to the client.
  check_size(key, local_path, object.body.size(), announced_length(object.headers), "announced");
  check_size(key, local_path, object.body.size(), listed.size, "listed");
  if (const auto md5 = etag_md5(object);
      md5 && md5_hex_as_base64(*md5) != cloud::aws::sdk::md5_base64(object.body)) {
    refuse_download(key, local_path, "is damaged (its MD5 differs from the ETag " + object.etag + ")");
  }
  check_scan_dump(key, local_path, [&] { return json::parse(object.body); });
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
        if (const auto size = entry.find("Size"); size != entry.end()) remember(keys.back(), {listed_size(*size)});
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
  const auto result =
      run_az(runner_, cloud::azure::blob_upload_args(account_, container_, full_name(key), local_path.string()));
  if (result.exit_code != 0) throw az_failure("az blob upload", result);
  LOG.info("azure_blob_push_ok", {{"account", account_}, {"container", container_}, {"key", full_name(key)}});
}

void AzureBlobBackend::pull(const std::string& key, const std::filesystem::path& local_path) {
  const ListedObject listed = listed_object(key);
  PendingDownload download(local_path);
  const auto result =
      run_az(runner_, cloud::azure::blob_download_args(account_, container_, full_name(key), download.path().string()));
  if (result.exit_code != 0) throw az_failure("az blob download", result);
  download.check(key, listed);
  download.commit();
  LOG.info("azure_blob_pull_ok", {{"account", account_}, {"container", container_}, {"key", full_name(key)}});
}

std::vector<std::string> AzureBlobBackend::list_keys(const std::string& prefix) {
  const auto result = run_az(runner_, cloud::azure::blob_list_args(account_, container_, prefix_ + prefix));
  if (result.exit_code != 0) throw az_failure("az blob list", result);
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
    const auto properties = blob.find("properties");
    if (properties == blob.end() || !properties->is_object()) continue;
    if (const auto length = properties->find("contentLength"); length != properties->end()) {
      remember(keys.back(), {listed_size(*length)});
    }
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
  if (result.exit_code != 0) throw gcloud_failure("gcloud storage cp", result);
  LOG.info("gcs_push_ok", {{"bucket", bucket_}, {"key", key}});
}

void GcsBackend::pull(const std::string& key, const std::filesystem::path& local_path) {
  const ListedObject listed = listed_object(key);
  PendingDownload download(local_path);
  const auto result =
      runner_or_default(runner_).run({"gcloud", "storage", "cp", full_uri(key), download.path().string()});
  if (result.exit_code != 0) throw gcloud_failure("gcloud storage cp", result);
  download.check(key, listed);
  download.commit();
  LOG.info("gcs_pull_ok", {{"bucket", bucket_}, {"key", key}});
}

std::vector<std::string> GcsBackend::list_keys(const std::string& prefix) {
  const auto result =
      runner_or_default(runner_).run({"gcloud", "storage", "ls", "--long", "--recursive", full_uri(prefix) + "**"});
  if (result.exit_code != 0) {
    // An empty folder and a missing bucket both mean "no scans yet".
    const std::string detail = to_lower(trim(result.stderr_text));
    if (detail.find("matched no objects") != std::string::npos || detail.find("not found") != std::string::npos) {
      return {};
    }
    throw gcloud_failure("gcloud storage ls", result);
  }
  const std::string start = "gs://" + bucket_ + "/";
  std::vector<std::string> keys;
  for (const auto& raw : split(result.stdout_text, '\n')) {
    // A long listing puts the size and the time before each URL.
    std::string_view line = trim(raw);
    std::optional<std::uint64_t> size;
    if (const auto url = line.find(start); url != std::string_view::npos && url > 0) {
      const std::string_view before = trim(line.substr(0, url));
      size = as_size(before.substr(0, before.find_first_of(" \t")));
      line = line.substr(url);
    }
    if (!line.starts_with(start)) continue;
    std::string key = relative_to(std::string(line.substr(start.size())), prefix_);
    if (key.empty()) continue;
    if (size) remember(key, {size});
    keys.push_back(std::move(key));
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
