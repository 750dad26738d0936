#pragma once
// Amazon EC2: DescribeInstances, one page per call.

#include <memory>
#include <optional>
#include <string>

#include "kelvora/cloud/aws/sdk/session.hpp"
#include "kelvora/core/value.hpp"

namespace kelvora::cloud::aws::sdk {

class Ec2Client {
 public:
  virtual ~Ec2Client() = default;
  /// One page of DescribeInstances (no filters, no ids, no page size), from `next_token`
  /// on. The answer has the boto3 shape:
  ///   {"Reservations": [{"ReservationId", "OwnerId", "Instances": [instance, …]}, …],
  ///    "NextToken": text (only when another page follows)}
  /// where an instance holds, when EC2 sent them: "InstanceId", "InstanceType", "ImageId",
  /// "State": {"Code": int, "Name"}, "Placement": {"AvailabilityZone", "Tenancy"},
  /// "LaunchTime" (ISO 8601 with "+00:00"), "Platform", "PlatformDetails", "Architecture",
  /// "PrivateIpAddress", "PublicIpAddress", "CpuOptions": {"CoreCount": int,
  /// "ThreadsPerCore": int}, "Tags": [{"Key", "Value"}] (absent without tags).
  virtual Value describe_instances(const std::optional<std::string>& next_token = std::nullopt) = 0;
  virtual std::optional<std::string> region() const = 0;
};

std::shared_ptr<Ec2Client> make_ec2_client(const ClientOptions& options = {});

}  // namespace kelvora::cloud::aws::sdk
