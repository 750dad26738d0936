#include "kelvora/cloud/aws/sdk/ec2_regions.hpp"

#include <algorithm>

#include "kelvora/cloud/aws/sdk/protocols.hpp"
#include "kelvora/cloud/aws/sdk/xml.hpp"

namespace kelvora::cloud::aws::sdk {

std::vector<std::string> describe_enabled_regions(const ClientOptions& options) {
  Transport transport(make_transport_config(options, ec2_service(), ErrorFormat::Ec2Xml));
  const auto answer = query_call(transport, "DescribeRegions", {});
  std::vector<std::string> regions;
  for (const auto& item : child(answer.result, "regionInfo").children()) {
    if (item.type() != pugi::node_element || std::string_view(item.name()) != "item") continue;
    const auto name = child_text(item, "regionName");
    if (!name || name->empty() || child_text(item, "optInStatus") == "not-opted-in") continue;
    regions.push_back(*name);
  }
  std::sort(regions.begin(), regions.end());
  regions.erase(std::unique(regions.begin(), regions.end()), regions.end());
  return regions;
}

}  // namespace kelvora::cloud::aws::sdk
