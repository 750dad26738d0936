#pragma once
// A session: the profile, region, endpoints and credentials that clients share, read the
// way the AWS CLI and SDKs read them.

#include <memory>
#include <optional>
#include <string>

#include "kelvora/cloud/aws/sdk/config_file.hpp"
#include "kelvora/cloud/aws/sdk/credentials.hpp"
#include "kelvora/cloud/aws/sdk/retry.hpp"
#include "kelvora/cloud/aws/sdk/service.hpp"
#include "kelvora/cloud/aws/sdk/uri.hpp"
#include "kelvora/core/time.hpp"
#include "kelvora/platform/environment.hpp"
#include "kelvora/platform/http.hpp"
#include "kelvora/platform/process.hpp"

namespace kelvora::cloud::aws::sdk {

/// Default time-out of one API call.
inline constexpr std::chrono::seconds API_CALL_TIMEOUT{60};

/// Every piece may be left empty; the default is then made.
struct SessionOptions {
  std::optional<std::string> profile;                    ///< else AWS_PROFILE, else "default"
  std::shared_ptr<platform::HttpClient> http;            ///< else the libcurl client
  std::shared_ptr<platform::ProcessRunner> runner;       ///< runs `credential_process`
  std::shared_ptr<Sleeper> sleeper;                      ///< back-off waits
  RandomSource random;                                   ///< back-off jitter
  std::shared_ptr<CredentialProvider> credentials;       ///< else the standard chain
  const Clock* clock = nullptr;                          ///< else the process clock
  platform::EnvironmentReader environment;               ///< else the process environment
};

/// The shared pieces, passed to credential providers and transports.
struct SessionContext {
  SharedConfig config;
  std::string profile_name;
  /// The profile was named by the caller (`SessionOptions::profile`), not by AWS_PROFILE:
  /// then its own credentials count, and exported AWS_ACCESS_KEY_ID keys do not, as in the
  /// AWS tools.
  bool profile_named_by_caller = false;
  ConfigSection profile;  ///< the active profile's merged settings
  std::shared_ptr<platform::HttpClient> http;
  std::shared_ptr<platform::ProcessRunner> runner;
  std::shared_ptr<Sleeper> sleeper;
  RandomSource random;
  const Clock* clock = nullptr;
  /// Where every AWS_* variable and HOME are read.
  platform::EnvironmentReader environment = platform::process_environment();
  int max_attempts = DEFAULT_MAX_ATTEMPTS;  ///< AWS_MAX_ATTEMPTS, else the profile's max_attempts

  /// AWS_REGION, else AWS_DEFAULT_REGION, else the profile's `region`.
  std::optional<std::string> region() const;
  /// The endpoint override for `service`: AWS_ENDPOINT_URL_<SERVICE>, AWS_ENDPOINT_URL,
  /// the profile's `services` section, the profile's `endpoint_url` (all ignored when
  /// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is true).
  std::optional<std::string> endpoint_override(const ServiceInfo& service) const;
};

/// The DNS suffix of a region's partition ("amazonaws.com", "amazonaws.com.cn").
std::string dns_suffix(const std::string& region);

/// Reads both files and the environment (the options' reader). Throws `ProfileNotFoundError` when a profile
/// named by option or variable is defined nowhere.
std::shared_ptr<SessionContext> make_session_context(const SessionOptions& options = {});

/// A context plus the credentials resolved for it (once, then renewed before expiry).
class Session {
 public:
  explicit Session(SessionOptions options = {});
  const SessionContext& context() const { return *context_; }
  std::shared_ptr<SessionContext> shared_context() const { return context_; }
  /// Resolves (or returns the kept) credentials; throws `NoCredentialsError` when the chain
  /// finds none.
  Credentials credentials();
  std::shared_ptr<CredentialCache> credential_cache() const { return cache_; }

 private:
  std::shared_ptr<SessionContext> context_;
  std::shared_ptr<CredentialCache> cache_;
};

/// How clients are made: a session to share (else a new one on the default chain), a
/// region (else the session's), an endpoint (else the configured override, else AWS's).
struct ClientOptions {
  std::shared_ptr<Session> session;
  std::optional<std::string> region;
  std::optional<std::string> endpoint_url;
  std::chrono::milliseconds timeout = API_CALL_TIMEOUT;  ///< per attempt
};

}  // namespace kelvora::cloud::aws::sdk
