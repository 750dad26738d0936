#pragma once
// AWS credentials and the sources that yield them.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kelvora/core/time.hpp"

namespace kelvora::cloud::aws::sdk {

/// A set of AWS credentials. Never print one: the type has no formatter on purpose, and
/// every message about credentials names only `source`.
struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;          ///< empty for long-term keys
  std::optional<Instant> expiration;  ///< set for temporary credentials
  std::string source;                 ///< which provider yielded them ("env", "sso", …)
};

/// One source of the credential chain.
class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  /// The credentials, or nothing when this source is not configured. Throws when the
  /// source is configured but fails (the chain then stops: a broken configuration is
  /// reported rather than skipped, as the AWS SDKs do).
  virtual std::optional<Credentials> load() = 0;
  virtual std::string name() const = 0;
};

/// Temporary credentials are renewed when they expire within this window…
inline constexpr std::chrono::minutes CREDENTIAL_REFRESH_WINDOW{15};
/// …and must be renewed (a failed renewal is an error) within this one.
inline constexpr std::chrono::minutes CREDENTIAL_MANDATORY_REFRESH_WINDOW{10};

/// Resolves credentials from a provider on first use and keeps them, renewing temporary
/// credentials before they expire. Throws `NoCredentialsError` when the provider yields
/// nothing. Not thread-safe: one per client or per thread.
class CredentialCache {
 public:
  explicit CredentialCache(std::shared_ptr<CredentialProvider> provider, const Clock& clock = default_clock());
  Credentials get();
  /// Forgets the kept credentials, so the next `get` asks the provider again.
  void invalidate() {
    std::lock_guard guard(mutex_);
    cached_.reset();
  }

 private:
  std::shared_ptr<CredentialProvider> provider_;
  const Clock& clock_;
  std::optional<Credentials> cached_;
  std::mutex mutex_;  // clients of several regions sign with one session at once
};

}  // namespace kelvora::cloud::aws::sdk
