#include "kelvora/cloud/azure/arm_compute.hpp"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>

#include "kelvora/cloud/azure/az_json.hpp"
#include "kelvora/cloud/azure/discovery.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/redact.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::cloud::azure {

namespace {

const log::Logger logger{"kelvora.cloud.azure.compute"};

constexpr std::string_view MODULE_ERROR = "No module named 'azure.mgmt.compute";

bool success(int status) { return status >= 200 && status < 300; }

// The ARM root without its trailing slash: "https://management.azure.com".
std::string arm_root() {
  std::string_view root = ARM_RESOURCE;
  if (root.ends_with('/')) root.remove_suffix(1);
  return std::string(root);
}

// Whether a `nextLink` stays on Azure Resource Manager: the token goes with it.
bool on_arm(std::string_view url) {
  const std::string lower = to_lower(url);
  const std::string root = arm_root();
  return lower.starts_with(root + "/") || lower.starts_with(root + ":443/");
}

// The line of standard error that names the missing module.
std::string module_error_line(std::string_view stderr_text) {
  const auto start = stderr_text.find(MODULE_ERROR);
  const auto end = stderr_text.find('\n', start);
  return quote_stderr(stderr_text.substr(start, end == std::string_view::npos ? end : end - start));
}

// The resource group named in an ARM resource id, as written there.
std::string resource_group_of(std::string_view id) {
  constexpr std::string_view SEGMENT = "/resourcegroups/";
  const auto at = to_lower(id).find(SEGMENT);
  if (at == std::string::npos) return {};
  const auto start = at + SEGMENT.size();
  return std::string(id.substr(start, id.find('/', start) - start));
}

// An ARM VM resource in the shape `az vm list` prints: the SDK flattens `properties`.
Value az_shaped_vm(const Value& resource) {
  if (!resource.is_object()) return resource;
  Value vm = Value::object();
  for (const auto& [key, value] : resource.items())
    if (key != "properties") vm[key] = value;
  if (const Value* id = member(resource, "id"); id != nullptr && id->is_string()) {
    std::string group = resource_group_of(id->get_ref<const std::string&>());
    if (!group.empty()) vm["resourceGroup"] = std::move(group);
  }
  if (const Value* properties = member(resource, "properties"); properties != nullptr && properties->is_object())
    for (const auto& [key, value] : properties->items())
      if (!vm.contains(key)) vm[key] = value;
  return vm;
}

// Every element of `value` over all pages, following `nextLink` on ARM only.
Value arm_list(platform::HttpClient& http, const std::string& token, std::string url, const std::string& what) {
  Value all = Value::array();
  std::unordered_set<std::string> seen{url};
  for (std::int64_t pages = 1;; ++pages) {
    platform::HttpRequest request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
    request.timeout = ARM_PAGE_TIMEOUT;
    const platform::HttpResponse response = http.send(request);
    if (!success(response.status)) throw Error(fmt::format("{}: {}", what, arm_error_text(response)), "HTTPError");
    Value page;
    try {
      page = json::parse(response.body);
    } catch (const std::exception&) {
      throw Error(what + ": the answer is not JSON", "JSONDecodeError");
    }
    const Value* items = member(page, "value");
    if (items == nullptr || !items->is_array()) throw Error(what + ": the answer has no 'value' list", "TypeError");
    for (const Value& item : *items) all.push_back(item);

    const Value* link = member(page, "nextLink");
    if (link == nullptr || !link->is_string() || link->get_ref<const std::string&>().empty()) return all;
    url = link->get<std::string>();
    if (!on_arm(url)) throw Error(what + ": nextLink leaves Azure Resource Manager", "ValueError");
    if (!seen.insert(url).second) throw Error(what + ": nextLink repeats an earlier page", "ValueError");
    if (pages >= ARM_MAX_PAGES)
      throw Error(fmt::format("{}: more than {} pages; the listing is not ending", what, ARM_MAX_PAGES), "ValueError");
  }
}

}  // namespace

bool lacks_compute_module(std::string_view stderr_text) { return stderr_text.find(MODULE_ERROR) != std::string_view::npos; }

ArmToken access_token(const AzCli& az, const std::string& subscription) {
  return access_token_from(az, subscription.empty() ? access_token_active_args() : access_token_args(subscription),
                           subscription);
}

ArmToken access_token_from(const AzCli& az, const Args& args, const std::string& subscription) {
  // The answer holds the token: never quote it back.
  const std::string answer = az.run_raise(args);
  Value parsed;
  try {
    parsed = json::parse(answer);
  } catch (const std::exception&) {
    throw Error("az account get-access-token: the answer is not JSON", "ValueError");
  }
  const Value* token = member(parsed, "accessToken");
  if (token == nullptr || !token->is_string() || token->get_ref<const std::string&>().empty())
    throw Error("az account get-access-token: the answer has no accessToken", "KeyError");
  ArmToken result{.token = token->get<std::string>(), .subscription = subscription};
  redact::register_secret(result.token);
  if (const Value* named = member(parsed, "subscription");
      result.subscription.empty() && named != nullptr && named->is_string())
    result.subscription = named->get<std::string>();
  if (result.subscription.empty())
    throw Error("az account get-access-token: the answer names no subscription", "KeyError");
  return result;
}

std::string arm_error_text(const platform::HttpResponse& response) {
  std::string text = fmt::format("HTTP {}", response.status);
  try {
    const Value body = json::parse(response.body);
    const Value* error = member(body, "error");
    if (error != nullptr) {
      const Value* code = member(*error, "code");
      const Value* message = member(*error, "message");
      if (code != nullptr && code->is_string()) text += " " + code->get<std::string>();
      if (message != nullptr && message->is_string()) text += ": " + message->get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return quote_stderr(text);
}

Value arm_list_vms(platform::HttpClient& http, const std::string& token, const std::string& subscription) {
  const std::string url = fmt::format("{}/subscriptions/{}/providers/Microsoft.Compute/virtualMachines?api-version={}",
                                      arm_root(), detail::percent_encode(subscription),
                                      detail::percent_encode(COMPUTE_API_VERSION));
  Value vms = Value::array();
  for (const Value& resource : arm_list(http, token, url, "Azure Resource Manager VM listing"))
    vms.push_back(az_shaped_vm(resource));
  return vms;
}

Value arm_list_sizes(platform::HttpClient& http, const std::string& token, const std::string& subscription,
                     const std::string& location) {
  const std::string url =
      fmt::format("{}/subscriptions/{}/providers/Microsoft.Compute/locations/{}/vmSizes?api-version={}", arm_root(),
                  detail::percent_encode(subscription), detail::percent_encode(location),
                  detail::percent_encode(COMPUTE_API_VERSION));
  return arm_list(http, token, url, fmt::format("Azure Resource Manager size list of {}", kelvora::quoted(location)));
}

ComputeReader::ComputeReader(AzCli az, std::shared_ptr<platform::HttpClient> http, std::string subscription)
    : az_(std::move(az)),
      http_(http ? std::move(http) : platform::default_http_client()),
      subscription_(std::move(subscription)) {}

Value ComputeReader::list_vms(const std::string& subscription) {
  return read(vm_list_args(subscription), "az vm list",
              [&](const ArmToken& arm) { return arm_list_vms(*http_, arm.token, subscription); });
}

Value ComputeReader::list_sizes(const Args& args, const std::string& location) {
  return read(args, "az vm list-sizes",
              [&](const ArmToken& arm) { return arm_list_sizes(*http_, arm.token, arm.subscription, location); });
}

Value ComputeReader::read(const Args& args, std::string_view command,
                          const std::function<Value(const ArmToken&)>& from_arm) {
  if (!via_arm_) {
    const platform::ProcessResult result = az_.run_status(args);
    if (result.exit_code == 0) return parse_az_json(result.stdout_text, command);
    if (!lacks_compute_module(result.stderr_text)) throw az_failure(args, result);
    via_arm_ = true;
    logger.warning("azure_compute_via_arm", {{"command", std::string(command)},
                                             {"error", module_error_line(result.stderr_text)}});
  }
  return from_arm(token());
}

const ArmToken& ComputeReader::token() {
  if (!token_) token_ = access_token(az_, subscription_);
  return *token_;
}

}  // namespace kelvora::cloud::azure
