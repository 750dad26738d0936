#pragma once
// Storage backends: move scan dumps between a local file and a state bucket, and list the
// stored keys. Keys are relative to the prefix of the bucket URI.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvora/cloud/aws/sdk/s3.hpp"
#include "kelvora/platform/process.hpp"
#include "kelvora/state/discovery.hpp"
#include "kelvora/state/naming.hpp"

namespace kelvora::state {

/// What a bucket listing tells of one object: a download is checked against it.
struct ListedObject {
  std::optional<std::uint64_t> size;
};

/// A downloaded object that did not arrive whole, or is no scan dump; the local file it
/// was to replace is left as it was.
class DownloadError : public Error {
 public:
  explicit DownloadError(const std::string& message) : Error(message, "DownloadError") {}
};

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  /// Uploads the file's bytes under `key`, replacing an existing object.
  virtual void push(const std::filesystem::path& local_path, const std::string& key) = 0;
  /// Downloads `key` into `local_path`, creating its parent folders. The file is replaced
  /// only once the whole object has arrived: its size matches the bucket listing (and, on
  /// S3, the announced length and a single-part ETag), and it reads as a JSON object.
  /// Otherwise `DownloadError`; a failed pull leaves an existing file as it was.
  virtual void pull(const std::string& key, const std::filesystem::path& local_path) = 0;
  /// Keys of every object under the backend prefix + `prefix`, relative to the backend
  /// prefix, in ascending order (oldest scan first).
  virtual std::vector<std::string> list_keys(const std::string& prefix = std::string(SCAN_PREFIX)) = 0;

 protected:
  /// What the listings so far said of `key`; when none named it, the key is listed first.
  ListedObject listed_object(const std::string& key);
  void remember(const std::string& key, ListedObject object) { listed_[key] = object; }

 private:
  std::map<std::string, ListedObject> listed_;
};

class S3Backend final : public StorageBackend {
 public:
  /// "s3://bucket[/prefix]". The client is made from the default chain on first use when null.
  static std::unique_ptr<S3Backend> from_uri(const std::string& uri,
                                             std::shared_ptr<cloud::aws::sdk::S3Client> client = nullptr);
  S3Backend(std::string bucket, std::string prefix, std::shared_ptr<cloud::aws::sdk::S3Client> client = nullptr);

  void push(const std::filesystem::path& local_path, const std::string& key) override;
  void pull(const std::string& key, const std::filesystem::path& local_path) override;
  std::vector<std::string> list_keys(const std::string& prefix = std::string(SCAN_PREFIX)) override;

  const std::string& bucket() const { return bucket_; }
  const std::string& prefix() const { return prefix_; }

 private:
  cloud::aws::sdk::S3Client& client();
  std::string full_key(const std::string& key) const { return prefix_ + key; }

  std::string bucket_;
  std::string prefix_;
  std::shared_ptr<cloud::aws::sdk::S3Client> client_;
};

/// Azure Blob Storage through `az storage blob`. No key or connection string is ever put
/// on the command line: `az` authenticates the way its own settings say.
class AzureBlobBackend final : public StorageBackend {
 public:
  /// "https://<account>.blob.core.windows.net/<container>[/prefix]".
  static std::unique_ptr<AzureBlobBackend> from_uri(const std::string& uri,
                                                    std::shared_ptr<platform::ProcessRunner> runner = nullptr);
  AzureBlobBackend(std::string account, std::string container, std::string prefix,
                   std::shared_ptr<platform::ProcessRunner> runner = nullptr);

  void push(const std::filesystem::path& local_path, const std::string& key) override;
  void pull(const std::string& key, const std::filesystem::path& local_path) override;
  std::vector<std::string> list_keys(const std::string& prefix = std::string(SCAN_PREFIX)) override;

  const std::string& account() const { return account_; }
  const std::string& container() const { return container_; }
  const std::string& prefix() const { return prefix_; }

 private:
  std::string full_name(const std::string& key) const { return prefix_ + key; }

  std::string account_;
  std::string container_;
  std::string prefix_;
  std::shared_ptr<platform::ProcessRunner> runner_;
};

/// Google Cloud Storage through `gcloud storage`.
class GcsBackend final : public StorageBackend {
 public:
  /// "gs://bucket[/prefix]".
  static std::unique_ptr<GcsBackend> from_uri(const std::string& uri,
                                              std::shared_ptr<platform::ProcessRunner> runner = nullptr);
  GcsBackend(std::string bucket, std::string prefix, std::shared_ptr<platform::ProcessRunner> runner = nullptr);

  void push(const std::filesystem::path& local_path, const std::string& key) override;
  void pull(const std::string& key, const std::filesystem::path& local_path) override;
  std::vector<std::string> list_keys(const std::string& prefix = std::string(SCAN_PREFIX)) override;

  const std::string& bucket() const { return bucket_; }
  const std::string& prefix() const { return prefix_; }

 private:
  std::string full_uri(const std::string& key) const { return "gs://" + bucket_ + "/" + prefix_ + key; }

  std::string bucket_;
  std::string prefix_;
  std::shared_ptr<platform::ProcessRunner> runner_;
};

/// The backend of the location's cloud; `InvalidArgumentError` for an unknown provider.
std::unique_ptr<StorageBackend> backend_for_location(const BucketLocation& location);

}  // namespace kelvora::state
