#pragma once
// What a bootstrap run did or would do, step by step.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::bootstrap {

/// Region of a new bucket when neither the option nor the session names one.
inline constexpr std::string_view DEFAULT_REGION = "us-east-1";
inline constexpr std::string_view DEFAULT_BUCKET_PREFIX = "kelvora-state-";
inline constexpr std::array<std::string_view, 3> VALID_PROVIDERS = {"aws", "azure", "gcp"};

inline constexpr std::string_view STATUS_OK = "ok";
inline constexpr std::string_view STATUS_SKIPPED = "skipped";
inline constexpr std::string_view STATUS_PLANNED = "planned";
inline constexpr std::string_view STATUS_FAILED = "failed";

struct BootstrapStep {
  std::string name;
  std::string status;  ///< "ok", "skipped", "planned" or "failed"
  std::string detail;

  bool operator==(const BootstrapStep&) const = default;
};

struct BootstrapResult {
  std::string provider;
  std::string bucket_uri;
  std::vector<BootstrapStep> steps;
  bool dry_run = false;

  /// No step failed (so also an empty run and every dry run).
  bool ok() const {
    return std::none_of(steps.begin(), steps.end(), [](const BootstrapStep& s) { return s.status == STATUS_FAILED; });
  }
};

}  // namespace kelvora::bootstrap
