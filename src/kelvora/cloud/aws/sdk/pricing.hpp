#pragma once
// The AWS Price List service: ListPriceLists, GetPriceListFileUrl, GetProducts.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvora/cloud/aws/sdk/session.hpp"
#include "kelvora/core/time.hpp"
#include "kelvora/core/value.hpp"

namespace kelvora::cloud::aws::sdk {

struct ListPriceListsRequest {
  std::string service_code;   ///< "AmazonEC2"
  std::string currency_code;  ///< "USD"
  Instant effective_date;
  std::optional<std::string> region_code;
  std::optional<std::string> next_token;
  std::optional<int> max_results;
};

struct PricingFilter {
  std::string type = "TERM_MATCH";
  std::string field;
  std::string value;
};

struct GetProductsRequest {
  std::string service_code;
  std::vector<PricingFilter> filters;  ///< sent in this order
  std::string format_version = "aws_v1";
  std::optional<std::string> next_token;
  std::optional<int> max_results;
};

class PricingClient {
 public:
  virtual ~PricingClient() = default;
  /// {"PriceLists": [{"PriceListArn", "RegionCode", "CurrencyCode", "FileFormats": [text]}],
  ///  "NextToken" (only when another page follows)}
  virtual Value list_price_lists(const ListPriceListsRequest& request) = 0;
  /// {"Url": text}
  virtual Value get_price_list_file_url(const std::string& price_list_arn, const std::string& file_format) = 0;
  /// {"FormatVersion", "PriceList": [JSON text of one product, …], "NextToken" (when more)}
  virtual Value get_products(const GetProductsRequest& request) = 0;
  virtual std::optional<std::string> region() const = 0;
  /// The endpoint configured in place of AWS's (AWS_ENDPOINT_URL_PRICING, AWS_ENDPOINT_URL,
  /// the profile, or the client's options), as scheme://host[:port][/path]; nothing when
  /// the client talks to AWS itself.
  virtual std::optional<std::string> endpoint_override() const { return std::nullopt; }
};

std::shared_ptr<PricingClient> make_pricing_client(const ClientOptions& options = {});

}  // namespace kelvora::cloud::aws::sdk
