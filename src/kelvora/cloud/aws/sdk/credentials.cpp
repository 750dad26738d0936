#include "kelvora/cloud/aws/sdk/credentials.hpp"

#include "kelvora/cloud/aws/sdk/errors.hpp"
#include "kelvora/core/log.hpp"

namespace kelvora::cloud::aws::sdk {

namespace {
const log::Logger logger{"kelvora.cloud.aws.sdk.credentials"};
}

CredentialCache::CredentialCache(std::shared_ptr<CredentialProvider> provider, const Clock& clock)
    : provider_(std::move(provider)), clock_(clock) {}

Credentials CredentialCache::get() {
  std::lock_guard guard(mutex_);
  const Instant now = clock_.now();
  if (cached_ && (!cached_->expiration || *cached_->expiration - now > CREDENTIAL_REFRESH_WINDOW)) return *cached_;
  const bool must_refresh = !cached_ || *cached_->expiration - now <= CREDENTIAL_MANDATORY_REFRESH_WINDOW;
  try {
    auto fresh = provider_->load();
    if (!fresh) {
      if (!must_refresh) return *cached_;
      throw NoCredentialsError();
    }
    if (cached_) logger.debug("aws_credentials_refreshed", {{"source", fresh->source}});
    cached_ = std::move(fresh);
    return *cached_;
  } catch (const std::exception& error) {
    // Inside the advisory window the old credentials are still good: keep them.
    if (must_refresh) throw;
    logger.warning("aws_credentials_refresh_failed", {{"source", cached_->source}, {"error", error.what()}});
    return *cached_;
  }
}

}  // namespace kelvora::cloud::aws::sdk
