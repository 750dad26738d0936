#include "kelvora/cloud/aws/sdk/ec2.hpp"

#include "kelvora/cloud/aws/sdk/protocols.hpp"
#include "kelvora/cloud/aws/sdk/xml.hpp"

namespace kelvora::cloud::aws::sdk {

namespace {

/// The <item> children of a list element.
template <class Visit>
void for_items(const pugi::xml_node& list, Visit visit) {
  for (const auto& item : list.children()) {
    if (item.type() == pugi::node_element && std::string_view(item.name()) == "item") visit(item);
  }
}

Value instance_of(const pugi::xml_node& node) {
  Value out = Value::object();
  copy_text(out, "InstanceId", node, "instanceId");
  copy_text(out, "InstanceType", node, "instanceType");
  copy_text(out, "ImageId", node, "imageId");
  if (const auto state = child(node, "instanceState")) {
    Value value = Value::object();
    copy_int(value, "Code", state, "code");
    copy_text(value, "Name", state, "name");
    out["State"] = value;
  }
  if (const auto placement = child(node, "placement")) {
    Value value = Value::object();
    copy_text(value, "AvailabilityZone", placement, "availabilityZone");
    copy_text(value, "Tenancy", placement, "tenancy");
    out["Placement"] = value;
  }
  copy_time(out, "LaunchTime", node, "launchTime");
  copy_text(out, "Platform", node, "platform");
  copy_text(out, "PlatformDetails", node, "platformDetails");
  copy_text(out, "Architecture", node, "architecture");
  copy_text(out, "PrivateIpAddress", node, "privateIpAddress");
  copy_text(out, "PublicIpAddress", node, "ipAddress");
  if (const auto cpu = child(node, "cpuOptions")) {
    Value value = Value::object();
    copy_int(value, "CoreCount", cpu, "coreCount");
    copy_int(value, "ThreadsPerCore", cpu, "threadsPerCore");
    out["CpuOptions"] = value;
  }
  if (const auto tags = child(node, "tagSet")) {
    Value list = Value::array();
    for_items(tags, [&](const pugi::xml_node& tag) {
      Value value = Value::object();
      copy_text(value, "Key", tag, "key");
      copy_text(value, "Value", tag, "value");
      list.push_back(value);
    });
    out["Tags"] = list;
  }
  return out;
}

class QueryEc2Client final : public Ec2Client {
 public:
  explicit QueryEc2Client(TransportConfig config) : transport_(std::move(config)) {}

  Value describe_instances(const std::optional<std::string>& next_token) override {
    QueryParams params;
    if (next_token) params.emplace_back("NextToken", *next_token);
    const auto answer = query_call(transport_, "DescribeInstances", params);
    Value out = Value::object();
    Value reservations = Value::array();
    for_items(child(answer.result, "reservationSet"), [&](const pugi::xml_node& node) {
      Value reservation = Value::object();
      copy_text(reservation, "ReservationId", node, "reservationId");
      copy_text(reservation, "OwnerId", node, "ownerId");
      Value instances = Value::array();
      for_items(child(node, "instancesSet"), [&](const pugi::xml_node& instance) { instances.push_back(instance_of(instance)); });
      reservation["Instances"] = instances;
      reservations.push_back(reservation);
    });
    out["Reservations"] = reservations;
    if (auto token = child_text(answer.result, "nextToken"); token && !token->empty()) out["NextToken"] = *token;
    return out;
  }

  std::optional<std::string> region() const override { return transport_.config().region; }

 private:
  Transport transport_;
};

}  // namespace

std::shared_ptr<Ec2Client> make_ec2_client(const ClientOptions& options) {
  return std::make_shared<QueryEc2Client>(make_transport_config(options, ec2_service(), ErrorFormat::Ec2Xml));
}

}  // namespace kelvora::cloud::aws::sdk
