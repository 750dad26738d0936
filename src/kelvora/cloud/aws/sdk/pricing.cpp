#include "kelvora/cloud/aws/sdk/pricing.hpp"

#include "kelvora/cloud/aws/sdk/protocols.hpp"

namespace kelvora::cloud::aws::sdk {

namespace {

class JsonPricingClient final : public PricingClient {
 public:
  explicit JsonPricingClient(TransportConfig config) : transport_(std::move(config)) {}

  Value list_price_lists(const ListPriceListsRequest& request) override {
    Value body = Value::object();
    body["ServiceCode"] = request.service_code;
    body["EffectiveDate"] = json_timestamp(request.effective_date);
    if (request.region_code) body["RegionCode"] = *request.region_code;
    body["CurrencyCode"] = request.currency_code;
    if (request.next_token) body["NextToken"] = *request.next_token;
    if (request.max_results) body["MaxResults"] = *request.max_results;
    return json_call(transport_, "ListPriceLists", body);
  }

  Value get_price_list_file_url(const std::string& price_list_arn, const std::string& file_format) override {
    Value body = Value::object();
    body["PriceListArn"] = price_list_arn;
    body["FileFormat"] = file_format;
    return json_call(transport_, "GetPriceListFileUrl", body);
  }

  Value get_products(const GetProductsRequest& request) override {
    Value body = Value::object();
    body["ServiceCode"] = request.service_code;
    Value filters = Value::array();
    for (const auto& filter : request.filters) {
      filters.push_back(Value{{"Type", filter.type}, {"Field", filter.field}, {"Value", filter.value}});
    }
    body["Filters"] = filters;
    body["FormatVersion"] = request.format_version;
    if (request.next_token) body["NextToken"] = *request.next_token;
    if (request.max_results) body["MaxResults"] = *request.max_results;
    return json_call(transport_, "GetProducts", body);
  }

  std::optional<std::string> region() const override { return transport_.config().region; }

  std::optional<std::string> endpoint_override() const override {
    const TransportConfig& config = transport_.config();
    if (!config.endpoint_overridden) return std::nullopt;
    return config.endpoint.origin() + config.endpoint.path;
  }

 private:
  Transport transport_;
};

}  // namespace

std::shared_ptr<PricingClient> make_pricing_client(const ClientOptions& options) {
  return std::make_shared<JsonPricingClient>(make_transport_config(options, pricing_service(), ErrorFormat::Json));
}

}  // namespace kelvora::cloud::aws::sdk
