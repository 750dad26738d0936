#pragma once
// Which accounts, subscriptions and projects a scan read, and which it could not. Adapters
// put a cloud's coverage in their stage's report (core/stage_report); the engine collects it into
// the scan result, so the summary, the dump and the report never present a partial estate
// as the whole.

#include <string>
#include <vector>

namespace kelvora {

/// One scope of a cloud: an AWS account, an Azure subscription or a Google project.
struct ScopeOutcome {
  std::string id{};   ///< account id, subscription id or project id
  std::string name{}; ///< account alias, subscription name or project name; may be empty
  std::string error{};  ///< why it was not read ("AccessDenied"); empty when it was

  bool covered() const { return error.empty(); }
  bool operator==(const ScopeOutcome&) const = default;
};

struct CloudCoverage {
  std::string cloud{};               ///< "aws", "azure" or "gcp"
  std::vector<std::string> regions{};  ///< regions read in each scope; empty: every location
  std::vector<ScopeOutcome> scopes{};  ///< in the order they were listed

  bool operator==(const CloudCoverage&) const = default;
};

/// "accounts", "subscriptions" or "projects".
std::string scope_kind(const std::string& cloud);

/// The one line a person reads: "AWS: 12 of 14 accounts, 8 regions each; 2 not covered:
/// 111122223333 (AccessDenied), 444455556666 (AccessDenied)".
std::string coverage_line(const CloudCoverage& coverage);

}  // namespace kelvora
