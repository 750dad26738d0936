#include "kelvora/cloud/gcp/sdk/billing.hpp"

#include "kelvora/cloud/gcp/sdk/transport.hpp"

namespace kelvora::cloud::gcp::sdk {

namespace {

class RestCloudCatalogClient final : public CloudCatalogClient {
 public:
  explicit RestCloudCatalogClient(std::shared_ptr<detail::RestSession> session)
      : session_(std::move(session)) {}

  Pager list_skus(const std::string& parent) override {
    if (parent.empty())
      throw InvalidArgumentError("services.skus.list needs a parent such as 'services/SERVICE_ID'");
    return session_->list("/" + detail::resource_path(parent) + "/skus", {}, "skus",
                          "Cloud Billing Catalog services.skus.list");
  }

 private:
  std::shared_ptr<detail::RestSession> session_;
};

}  // namespace

std::shared_ptr<CloudCatalogClient> make_cloud_catalog_client(
    std::shared_ptr<Credentials> credentials, std::shared_ptr<platform::HttpClient> http,
    const ClientOptions& options) {
  return std::make_shared<RestCloudCatalogClient>(std::make_shared<detail::RestSession>(
      std::move(credentials), std::move(http), BILLING_ENDPOINT, options));
}

}  // namespace kelvora::cloud::gcp::sdk
