#include "kelvora/cloud/gcp/credentials.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kelvora/cloud/gcp/sdk/compute.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::cloud::gcp {

namespace {

constexpr std::string_view SERVICE_ACCOUNT_TYPE = "service_account";

bool present(const Value& key, std::string_view field) {
  const auto it = key.find(field);
  if (it == key.end() || it->is_null()) return false;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return true;
}

std::string text_field(const Value& key, std::string_view field) {
  const auto it = key.find(field);
  return it != key.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

Value check(Value key) {
  if (!key.is_object()) throw GcpCredentialError("Service account JSON must be a JSON object");
  const auto type = key.find("type");
  if (type == key.end() || !type->is_string() || *type != SERVICE_ACCOUNT_TYPE)
    throw GcpCredentialError("Service account JSON must have type='service_account'");
  std::vector<std::string> missing;
  for (const auto field : REQUIRED_FIELDS)
    if (!present(key, field)) missing.emplace_back(field);
  if (!missing.empty())
    throw GcpCredentialError("Service account JSON is missing required fields: " +
                             join(missing, ", "));
  return key;
}

Value run_test(const Value& key, const CredentialTestOptions& options) {
  auto credentials = build_credentials(key, options.credentials);
  try {
    auto regions =
        sdk::make_regions_client(credentials, options.credentials.http, options.compute);
    for (auto listing = regions->list(text_field(key, "project_id")); listing.next();) {
    }
  } catch (const std::exception& e) {
    throw GcpCredentialError(fmt::format("GCP credential test failed: {}", e.what()));
  }
  Value result = Value::object();
  result["status"] = "ok";
  result["project"] = text_field(key, "project_id");
  result["service_account"] = text_field(key, "client_email");
  return result;
}

}  // namespace

Value parse_service_account_json(const Value& key) {
  if (!key.is_string()) return check(key);
  Value parsed;
  try {
    parsed = json::parse(key.get_ref<const std::string&>());
  } catch (const std::exception& e) {
    throw GcpCredentialError(fmt::format("Service account JSON is not valid JSON: {}", e.what()));
  }
  return check(std::move(parsed));
}

std::shared_ptr<sdk::ServiceAccountCredentials> build_credentials(const Value& info,
                                                                  sdk::CredentialOptions options) {
  options.scopes = {std::string{sdk::CLOUD_PLATFORM_SCOPE}};
  return sdk::ServiceAccountCredentials::from_info(info, std::move(options));
}

Value test_gcp_credentials(const Value& key, const CredentialTestOptions& options) {
  return run_test(parse_service_account_json(key), options);
}

}  // namespace kelvora::cloud::gcp
