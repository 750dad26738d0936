#pragma once
// Amazon EC2 DescribeRegions: the regions an account may use.

#include <string>
#include <vector>

#include "kelvora/cloud/aws/sdk/session.hpp"

namespace kelvora::cloud::aws::sdk {

/// Region codes enabled for the signed-in account, ascending: DescribeRegions without
/// AllRegions, less any region the answer marks "not-opted-in". The options need a region
/// (any enabled one answers for all).
std::vector<std::string> describe_enabled_regions(const ClientOptions& options);

}  // namespace kelvora::cloud::aws::sdk
