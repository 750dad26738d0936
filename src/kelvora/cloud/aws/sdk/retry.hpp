#pragma once
// The AWS SDKs' "standard" retry mode: the shared retry policy (attempts, jittered
// back-off, retry quota) with AWS's own throttling and transient error codes.

#include <string_view>

#include "kelvora/platform/retry.hpp"

namespace kelvora::cloud::aws::sdk {

using platform::BACKOFF_BASE;
using platform::backoff_delay;
using platform::DEFAULT_MAX_ATTEMPTS;
using platform::default_random;
using platform::MAX_BACKOFF;
using platform::RandomSource;
using platform::real_sleeper;
using platform::RETRY_COST;
using platform::RETRY_QUOTA_CAPACITY;
using platform::RetryQuota;
using platform::RetryReason;
using platform::Sleeper;
using platform::TIMEOUT_RETRY_COST;

/// Why an AWS error answer may be retried (None: it may not): the error code first, then
/// the HTTP status.
RetryReason classify_error(int status, std::string_view code);

}  // namespace kelvora::cloud::aws::sdk
