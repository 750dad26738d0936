#pragma once
// The two `az vm` reads (the VM listing and a region's size list), and the same data read
// straight from Azure Resource Manager when `az` cannot load its own compute module, as
// Debian 12's azure-cli 2.45 cannot ("No module named 'azure.mgmt.compute.v2022_11_01'")
// while its sign-in and tokens still work.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/cloud/azure/cli/az.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/platform/http.hpp"

namespace kelvora::cloud::azure {

inline constexpr std::string_view COMPUTE_API_VERSION = "2023-03-01";
inline constexpr std::chrono::seconds ARM_PAGE_TIMEOUT{30};
/// A VM listing pages on through `nextLink`; one that runs past this is not ending.
inline constexpr std::int64_t ARM_MAX_PAGES = 5000;

/// Whether standard error of an `az vm` command says that the tool lacks its compute SDK.
bool lacks_compute_module(std::string_view stderr_text);

/// An Azure Resource Manager token and the subscription it was issued for.
struct ArmToken {
  std::string token;
  std::string subscription;
};

/// `az account get-access-token` for `subscription` (the active session's when empty).
/// The token is never quoted back in an error.
ArmToken access_token(const AzCli& az, const std::string& subscription);

/// The token `args` (one of the `get-access-token` lines) hands out, read the same way.
ArmToken access_token_from(const AzCli& az, const Args& args, const std::string& subscription);

/// The error text of an ARM answer that is not a success: status, ARM's error code and
/// message, anything secret-looking blanked.
std::string arm_error_text(const platform::HttpResponse& response);

/// The VMs of `subscription` from ARM, each shaped as `az vm list` prints it: the
/// resource's `properties` lifted to the top and `resourceGroup` taken from its id.
Value arm_list_vms(platform::HttpClient& http, const std::string& token, const std::string& subscription);

/// The VM sizes of `location` from ARM, as `az vm list-sizes` prints them.
Value arm_list_sizes(platform::HttpClient& http, const std::string& token, const std::string& subscription,
                     const std::string& location);

/// Runs the `az vm` reads; once `az` shows that it lacks its compute module, this and
/// every later read go to ARM with the session's token instead (logged once).
class ComputeReader {
 public:
  /// `http` null: the default client. `subscription` empty: the active session's.
  explicit ComputeReader(AzCli az, std::shared_ptr<platform::HttpClient> http = nullptr,
                         std::string subscription = {});

  /// A token already fetched, so that ARM needs no second one.
  void use_token(ArmToken token) { token_ = std::move(token); }

  /// `az vm list --subscription {sub} -o json`, parsed.
  Value list_vms(const std::string& subscription);
  /// `args` (one of the two `az vm list-sizes` lines) for `location`, parsed.
  Value list_sizes(const Args& args, const std::string& location);

 private:
  Value read(const Args& args, std::string_view command, const std::function<Value(const ArmToken&)>& from_arm);
  const ArmToken& token();

  AzCli az_;
  std::shared_ptr<platform::HttpClient> http_;
  std::string subscription_;
  std::optional<ArmToken> token_;
  bool via_arm_ = false;
};

}  // namespace kelvora::cloud::azure
