#pragma once
// Cloud Billing Catalog services.skus.list. Items are the API's Sku resources as Google
// sends them (`description`, `category.resourceFamily`/`resourceGroup`/`usageType`,
// `serviceRegions`, `pricingInfo[].pricingExpression.tieredRates[].unitPrice` with
// `units` as decimal text, `nanos` and `currencyCode`).

#include <memory>
#include <string>
#include <string_view>

#include "kelvora/cloud/gcp/sdk/credentials.hpp"
#include "kelvora/cloud/gcp/sdk/pager.hpp"
#include "kelvora/cloud/gcp/sdk/rest.hpp"
#include "kelvora/platform/http.hpp"

namespace kelvora::cloud::gcp::sdk {

/// Cloud Billing API v1.
inline constexpr std::string_view BILLING_ENDPOINT = "https://cloudbilling.googleapis.com/v1";

class CloudCatalogClient {
 public:
  virtual ~CloudCatalogClient() = default;
  /// services.skus.list of `parent` ("services/SERVICE_ID"): every SKU, page by page.
  virtual Pager list_skus(const std::string& parent) = 0;
};

/// The REST client; credentials and HTTP client as for the Compute Engine clients.
std::shared_ptr<CloudCatalogClient> make_cloud_catalog_client(
    std::shared_ptr<Credentials> credentials = nullptr,
    std::shared_ptr<platform::HttpClient> http = nullptr, const ClientOptions& options = {});

}  // namespace kelvora::cloud::gcp::sdk
