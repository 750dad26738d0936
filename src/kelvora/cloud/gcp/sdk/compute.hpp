#pragma once
// Compute Engine listings: zones, instances of a zone, regions. Items are the API's JSON
// resources as Google sends them (camelCase names: `name`, `region`, `machineType`,
// `status`, `labels`, `creationTimestamp`; 64-bit numbers such as `id` as decimal text).

#include <memory>
#include <string>
#include <string_view>

#include "kelvora/cloud/gcp/sdk/credentials.hpp"
#include "kelvora/cloud/gcp/sdk/pager.hpp"
#include "kelvora/cloud/gcp/sdk/rest.hpp"
#include "kelvora/platform/http.hpp"

namespace kelvora::cloud::gcp::sdk {

/// Compute Engine API v1.
inline constexpr std::string_view COMPUTE_ENDPOINT = "https://compute.googleapis.com/compute/v1";

class ZonesClient {
 public:
  virtual ~ZonesClient() = default;
  /// zones.list of `project`: every zone, page by page.
  virtual Pager list(const std::string& project) = 0;
};

class InstancesClient {
 public:
  virtual ~InstancesClient() = default;
  /// instances.list of `zone` in `project`: every instance, page by page.
  virtual Pager list(const std::string& project, const std::string& zone) = 0;
};

class RegionsClient {
 public:
  virtual ~RegionsClient() = default;
  /// regions.list of `project`: every region, page by page.
  virtual Pager list(const std::string& project) = 0;
};

class MachineTypesClient {
 public:
  virtual ~MachineTypesClient() = default;
  /// machineTypes.aggregatedList of `project`, page by page. Google answers a map from
  /// "zones/ZONE" to that zone's machine types; each item of the listing is one machine
  /// type with the member `zone` set to the zone's name (a zone with none adds nothing).
  virtual Pager aggregated_list(const std::string& project) = 0;
};

/// REST clients. With no credentials, the application-default ones are looked up now (a
/// `DefaultCredentialsError` propagates); with no HTTP client, the default one is built.
std::shared_ptr<ZonesClient> make_zones_client(std::shared_ptr<Credentials> credentials = nullptr,
                                               std::shared_ptr<platform::HttpClient> http = nullptr,
                                               const ClientOptions& options = {});
std::shared_ptr<InstancesClient> make_instances_client(
    std::shared_ptr<Credentials> credentials = nullptr,
    std::shared_ptr<platform::HttpClient> http = nullptr, const ClientOptions& options = {});
std::shared_ptr<RegionsClient> make_regions_client(
    std::shared_ptr<Credentials> credentials = nullptr,
    std::shared_ptr<platform::HttpClient> http = nullptr, const ClientOptions& options = {});

std::shared_ptr<MachineTypesClient> make_machine_types_client(
    std::shared_ptr<Credentials> credentials = nullptr,
    std::shared_ptr<platform::HttpClient> http = nullptr, const ClientOptions& options = {});

}  // namespace kelvora::cloud::gcp::sdk
