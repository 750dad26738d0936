#pragma once
// Compute Engine SKU prices from the Cloud Billing Catalog, one raw GCP price record per
// matching SKU and configured region.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/cloud/gcp/sdk/billing.hpp"
#include "kelvora/cloud/gcp/sdk/credentials.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/cloud/gcp/discovery.hpp"

namespace kelvora::cloud::gcp {

/// The Cloud Billing Catalog name of the Compute Engine service.
inline constexpr std::string_view COMPUTE_ENGINE_SERVICE_ID = "services/6F81-5844-456A";
/// Currency assumed for a price that names none.
inline constexpr std::string_view DEFAULT_CURRENCY = "USD";

using ProgressCallback = std::function<void(const std::string& text)>;

struct GcpPricingOptions {
  std::shared_ptr<sdk::CloudCatalogClient> billing_client = nullptr;
  /// Receives "GCP: Processing region R (n/total)" before each region.
  ProgressCallback on_progress = nullptr;
  /// Used only to create the client when none is given; application-default when null.
  std::shared_ptr<sdk::Credentials> credentials = nullptr;
};

/// The records of every configured region in ascending order, each region's in catalogue
/// order. The catalogue is listed once and shared by all regions: when its first page
/// fails, every region logs that error and yields nothing; a later page that fails ends
/// the fetch with its error (a listing that goes round in circles is also a warning in
/// `report`).
Records fetch_gcp_pricing(const GcpScope& scope, StageReport& report, const GcpPricingOptions& options = {});

namespace detail {

/// The record of one SKU in `region`, or none when the SKU is not an on-demand or
/// preemptible Compute price with a positive first tier. Membership of `region` in the
/// SKU's service regions is the caller's check.
std::optional<Value> record_from_sku(const Value& sku, std::string_view region);

}  // namespace detail
}  // namespace kelvora::cloud::gcp
