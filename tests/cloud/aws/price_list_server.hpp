#pragma once
// A loopback AWS Price List service: JSON 1.1 ListPriceLists (paged), GetPriceListFileUrl
// and GetProducts (paged), and the offer files themselves, generated in the real layout;
// the files are also listed by the public region index, as the public price-list host does.

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvora/core/value.hpp"
#include "platform/test_support.hpp"

namespace kelvora::testing {

/// One product of an offer file and its on-demand terms (each term a list of USD prices;
/// "-" leaves the USD entry out).
struct OfferProduct {
  std::string sku;
  std::string family = "Compute Instance";
  Value attributes = Value::object();  ///< null: no attributes at all
  std::vector<std::vector<std::string>> on_demand;
};

inline OfferProduct compute(const std::string& sku, const std::string& type, const std::string& os,
                            const std::string& location, std::vector<std::vector<std::string>> prices,
                            const std::string& tenancy = "Shared", const std::string& capacity = "Used",
                            const std::string& software = "NA", const std::string& licence = "") {
  OfferProduct product{sku, "Compute Instance", Value::object(), std::move(prices)};
  product.attributes["servicecode"] = "AmazonEC2";
  if (!location.empty()) product.attributes["location"] = location;
  product.attributes["instanceType"] = type;
  product.attributes["vcpu"] = type.find("xlarge") != std::string::npos ? "4" : "2";
  product.attributes["memory"] = type.find("xlarge") != std::string::npos ? "16 GiB" : "8 GiB";
  product.attributes["tenancy"] = tenancy;
  product.attributes["operatingSystem"] = os;
  product.attributes["capacitystatus"] = capacity;
  product.attributes["preInstalledSw"] = software;
  product.attributes["licenseModel"] =
      !licence.empty() ? licence : os == "Windows" ? "License Included" : "No License required";
  return product;
}

/// The offer file: products in the given order, on-demand terms in the reverse order,
/// a reserved term for every product.
inline std::string offer_file(const std::vector<OfferProduct>& products) {
  Value file = {{"formatVersion", "v1.0"}, {"disclaimer", "generated"}, {"offerCode", "AmazonEC2"},
                {"version", "20250501000000"}, {"products", Value::object()}, {"terms", Value::object()}};
  for (const auto& product : products) {
    Value entry = {{"sku", product.sku}, {"productFamily", product.family}};
    if (!product.attributes.is_null()) entry["attributes"] = product.attributes;
    file["products"][product.sku] = entry;
  }
  Value on_demand = Value::object();
  for (auto it = products.rbegin(); it != products.rend(); ++it) {
    Value terms = Value::object();
    for (std::size_t t = 0; t < it->on_demand.size(); ++t) {
      const std::string code = it->sku + ".TERM" + std::to_string(t);
      Value dimensions = Value::object();
      for (std::size_t d = 0; d < it->on_demand[t].size(); ++d) {
        Value per_unit = Value::object();
        if (it->on_demand[t][d] != "-") per_unit["USD"] = it->on_demand[t][d];
        dimensions[code + ".RATE" + std::to_string(d)] = {
            {"rateCode", code + ".RATE" + std::to_string(d)}, {"description", "per hour"}, {"beginRange", "0"},
            {"endRange", "Inf"}, {"unit", "Hrs"}, {"pricePerUnit", per_unit}, {"appliesTo", Value::array()}};
      }
      terms[code] = {{"offerTermCode", "TERM" + std::to_string(t)}, {"sku", it->sku},
                     {"effectiveDate", "2025-05-01T00:00:00Z"}, {"priceDimensions", dimensions},
                     {"termAttributes", Value::object()}};
    }
    on_demand[it->sku] = terms;
  }
  Value reserved = Value::object();
  for (const auto& product : products)
    reserved[product.sku] = {{product.sku + ".RES",
                              {{"priceDimensions",
                                {{"R", {{"unit", "Quantity"}, {"pricePerUnit", {{"USD", "999.0000000000"}}}}}}},
                               {"termAttributes", {{"LeaseContractLength", "1yr"}}}}}};
  file["terms"]["OnDemand"] = on_demand;
  file["terms"]["Reserved"] = reserved;
  return file.dump(1);
}

/// What the bulk path must make of `products`.
inline Records expected_records(const std::vector<OfferProduct>& products, const std::string& region_code) {
  Records out;
  for (const auto& product : products) {
    if (product.family != "Compute Instance" || product.attributes.is_null()) continue;
    const auto& a = product.attributes;
    const std::string os = a.value("operatingSystem", "");
    if (a.value("instanceType", "").empty() || (os != "Linux" && os != "Windows")) continue;
    // Only what a VM of the size is billed when it runs.
    if (a.value("tenancy", "Shared") != "Shared" || a.value("capacitystatus", "Used") != "Used" ||
        a.value("preInstalledSw", "NA") != "NA" ||
        a.value("licenseModel", "") == "Bring your own license")
      continue;
    std::string region = a.value("location", "");
    if (region.empty()) region = region_code;
    for (const auto& term : product.on_demand)
      for (const auto& price : term)
        if (price != "-" && !price.empty())
          out.push_back({{"InstanceType", a["instanceType"]}, {"OS", os}, {"VCpu", a.value("vcpu", "N/A")},
                         {"Memory", a.value("memory", "N/A")}, {"PricePerHour", price}, {"Region", region}});
  }
  return out;
}

/// A varied regional file: every OS, tenancy and capacity status, bundled software and a
/// licence brought along, other families, zero
/// and missing prices, a product without attributes and one without a location.
inline std::vector<OfferProduct> regional_products(const std::string& location, const std::string& prefix) {
  std::vector<OfferProduct> products;
  int n = 0;
  for (const char* type : {"m5.large", "m5.xlarge", "t3.medium"})
    for (const char* os : {"Linux", "Windows", "RHEL", "SUSE"})
      for (const char* tenancy : {"Shared", "Dedicated"}) {
        ++n;
        products.push_back(compute(prefix + std::to_string(n), type, os, location,
                                   {{std::to_string(n) + ".0960000000"}}, tenancy,
                                   n % 3 == 0 ? "UnusedCapacityReservation" : "Used"));
      }
  products.push_back(compute(prefix + "ZERO", "c5.large", "Linux", location, {{"0.0000000000"}}));
  products.push_back(compute(prefix + "SQL", "m5.large", "Windows", location, {{"0.4480000000"}}, "Shared", "Used",
                             "SQL Std"));
  products.push_back(compute(prefix + "BYOL", "m5.large", "Windows", location, {{"0.0960000000"}}, "Shared", "Used",
                             "NA", "Bring your own license"));
  products.push_back(compute(prefix + "EMPTY", "c5.large", "Windows", location, {{""}, {"-"}}));
  products.push_back(compute(prefix + "TWO", "r5.large", "Linux", location, {{"0.1260000000", "0.0010000000"}, {"0.2"}}));
  products.push_back(compute(prefix + "NOLOC", "r5.large", "Windows", "", {{"0.3000000000"}}));
  OfferProduct storage{prefix + "EBS", "Storage", {{"location", location}, {"volumeType", "gp3"}}, {{"0.08"}}};
  products.push_back(storage);
  products.push_back(OfferProduct{prefix + "BARE", "Compute Instance", nullptr, {{"1.0"}}});
  return products;
}

/// The public paths of the EC2 offer files.
inline constexpr const char* REGION_INDEX_PATH = "/offers/v1.0/aws/AmazonEC2/current/region_index.json";

/// The version an ARN of the form …/<version>/<region> names.
inline std::string version_in_arn(const std::string& arn) {
  const auto last = arn.rfind('/');
  const auto before = arn.rfind('/', last - 1);
  return arn.substr(before + 1, last - before - 1);
}

/// The service and the file host in one loopback server.
class PriceListServer {
 public:
  struct PriceList {
    std::string arn;
    std::string region_code;
    std::vector<std::string> formats = {"json", "csv"};
    std::string body;  ///< the offer file
  };
  std::vector<PriceList> lists;
  std::size_t page_size = 2;
  bool loop_tokens = false;
  /// Serves a file request itself when set (errors, truncation, stalls).
  std::function<bool(const std::string& region, httplib::Response&)> file_override;
  /// Answers GetProducts (request body → answer); unset: an empty list.
  std::function<Value(const Value&)> products;

  /// Answers the region index with this status instead (0: serve it).
  int index_status = 0;

  std::atomic<int> file_downloads{0};
  std::atomic<int> url_requests{0};
  std::atomic<int> index_requests{0};
  std::mutex mutex;
  std::vector<std::string> targets;  ///< X-Amz-Target of every API call

  void start() {
    loopback.server.Post("/", [this](const httplib::Request& req, httplib::Response& res) { api(req, res); });
    loopback.server.Get(R"(/files/([^/]+)\.json)", [this](const httplib::Request& req, httplib::Response& res) {
      serve_file(req.matches[1], std::nullopt, res);
    });
    loopback.server.Get(REGION_INDEX_PATH, [this](const httplib::Request&, httplib::Response& res) {
      ++index_requests;
      if (index_status != 0) {
        res.status = index_status;
        return;
      }
      // Written the way the public host writes it: region code → code and relative link.
      Value regions = Value::object();
      for (const auto& list : lists) {
        if (std::find(list.formats.begin(), list.formats.end(), "json") == list.formats.end()) continue;
        regions[list.region_code] = {{"regionCode", list.region_code},
                                     {"currentVersionUrl", "/offers/v1.0/aws/AmazonEC2/" + version_in_arn(list.arn) +
                                                               "/" + list.region_code + "/index.json"}};
      }
      const Value index = {{"formatVersion", "v1.0"}, {"disclaimer", "generated"},
                           {"publicationDate", "2025-05-01T00:00:00Z"}, {"regions", regions}};
      res.set_content(index.dump(), "application/json");
    });
    loopback.server.Get(R"(/offers/v1\.0/aws/AmazonEC2/([0-9]+)/([^/]+)/index\.json)",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          serve_file(req.matches[2], std::string(req.matches[1]), res);
                        });
    loopback.start();
  }
  std::string url() const { return loopback.url(); }

 private:
  void api(const httplib::Request& req, httplib::Response& res) {
    const std::string target = req.get_header_value("X-Amz-Target");
    {
      std::lock_guard lock(mutex);
      targets.push_back(target);
    }
    const Value body = Value::parse(req.body);
    Value answer = Value::object();
    if (target == "AWSPriceListService.ListPriceLists") {
      const std::size_t start = body.contains("NextToken") ? std::stoul(body["NextToken"].get<std::string>()) : 0;
      answer["PriceLists"] = Value::array();
      for (std::size_t i = start; i < std::min(lists.size(), start + page_size); ++i) {
        Value entry = {{"PriceListArn", lists[i].arn}, {"CurrencyCode", "USD"}, {"FileFormats", lists[i].formats}};
        if (!lists[i].region_code.empty()) entry["RegionCode"] = lists[i].region_code;
        answer["PriceLists"].push_back(entry);
      }
      if (loop_tokens) answer["NextToken"] = "0";
      else if (start + page_size < lists.size()) answer["NextToken"] = std::to_string(start + page_size);
    } else if (target == "AWSPriceListService.GetPriceListFileUrl") {
      ++url_requests;
      for (const auto& list : lists)
        if (list.arn == body["PriceListArn"])
          answer["Url"] = loopback.url("/files/" + list.region_code + ".json?X-Amz-Signature=presignedsecret42");
    } else if (target == "AWSPriceListService.GetProducts") {
      answer = products ? products(body) : Value{{"FormatVersion", "aws_v1"}, {"PriceList", Value::array()}};
    } else {
      res.status = 400;
      res.set_content(R"({"__type": "UnknownOperationException"})", "application/x-amz-json-1.1");
      return;
    }
    res.set_content(answer.dump(), "application/x-amz-json-1.1");
  }

  // The offer file of `region` (and of `version`, when the path names one).
  void serve_file(const std::string& region, const std::optional<std::string>& version, httplib::Response& res) {
    ++file_downloads;
    if (file_override && file_override(region, res)) return;
    for (const auto& list : lists)
      if (list.region_code == region && (!version || version_in_arn(list.arn) == *version)) {
        const auto body = std::make_shared<std::string>(list.body);
        res.set_content_provider(body->size(), "application/json",
                                 [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                   sink.write(body->data() + offset, std::min<std::size_t>(length, 65536));
                                   return true;
                                 });
        return;
      }
    res.status = 404;
  }

  LoopbackServer loopback;
};

}  // namespace kelvora::testing
