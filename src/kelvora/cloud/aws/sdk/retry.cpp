#include "kelvora/cloud/aws/sdk/retry.hpp"

#include <algorithm>
#include <array>

namespace kelvora::cloud::aws::sdk {

namespace {

constexpr std::array<std::string_view, 15> THROTTLING_CODES = {
    "Throttling",          "ThrottlingException", "ThrottledException",   "RequestThrottledException",
    "TooManyRequestsException", "ProvisionedThroughputExceededException", "TransactionInProgressException",
    "RequestLimitExceeded", "BandwidthLimitExceeded", "LimitExceededException", "RequestThrottled",
    "SlowDown",            "PriorRequestNotComplete", "EC2ThrottledException", "ThrottlingError"};
constexpr std::array<std::string_view, 4> TRANSIENT_CODES = {"RequestTimeout", "RequestTimeoutException",
                                                             "PriorRequestNotComplete", "InternalError"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

RetryReason classify_error(int status, std::string_view code) {
  const RetryReason by_status = platform::classify_status(status);
  if (contains(THROTTLING_CODES, code) || by_status == RetryReason::Throttling) return RetryReason::Throttling;
  if (contains(TRANSIENT_CODES, code)) return RetryReason::Transient;
  return by_status;
}

}  // namespace kelvora::cloud::aws::sdk
