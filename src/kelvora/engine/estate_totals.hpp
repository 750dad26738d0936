#pragma once
// Monthly cost now, after the recommendation, and the saving, per account and per cloud:
// what a scan of several accounts, subscriptions or projects owes each owner. The
// recommendation is the best offer the summary and the report name everywhere else.

#include <cstdint>
#include <string>
#include <vector>

#include "kelvora/engine/result.hpp"

namespace kelvora::engine {

struct EstateTotals {
  std::string cloud{};       ///< "aws", "azure", "gcp": the cloud the workloads run in now
  std::string account{};     ///< the workloads' `account`; empty in a cloud's total
  std::string account_name{};  ///< the workloads' `account_name`
  std::int64_t workloads = 0;  ///< decision packs
  /// Packs whose current cost and best-offer price are both known; only they add to the sums.
  std::int64_t priced = 0;
  double current_monthly_usd = 0.0;
  double recommended_monthly_usd = 0.0;

  double monthly_saving_usd() const { return current_monthly_usd - recommended_monthly_usd; }
};

/// One entry per account (cloud and `account` of the raw workload behind each pack), in
/// order of first appearance among the packs; packs whose workload has no `account` share
/// one entry with an empty account.
std::vector<EstateTotals> account_totals(const ScanResult& result);

/// One entry per cloud, in order of first appearance, summing its accounts.
std::vector<EstateTotals> cloud_totals(const std::vector<EstateTotals>& accounts);

}  // namespace kelvora::engine
