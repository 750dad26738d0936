#include "kelvora/cloud/aws/sdk/s3.hpp"

#include "kelvora/cloud/aws/sdk/crypto.hpp"
#include "kelvora/cloud/aws/sdk/transport.hpp"
#include "kelvora/cloud/aws/sdk/xml.hpp"
#include "kelvora/core/errors.hpp"

namespace kelvora::cloud::aws::sdk {

namespace {

constexpr const char* S3_NAMESPACE = "http://s3.amazonaws.com/doc/2006-03-01/";
constexpr std::size_t MIN_BUCKET_LENGTH = 3;
constexpr std::size_t MAX_BUCKET_LENGTH = 63;

std::string xml_bool(bool value) { return value ? "true" : "false"; }

class RestXmlS3Client final : public S3Client {
 public:
  explicit RestXmlS3Client(TransportConfig config) : transport_(std::move(config)) {}

  void head_bucket(const std::string& bucket, const ExpectedOwner& owner) override {
    AwsRequest request = bucket_request("HEAD", bucket, "");
    add_expected_owner(request, owner);
    transport_.send("HeadBucket", request);
  }

  void create_bucket(const std::string& bucket, const std::optional<std::string>& location_constraint) override {
    AwsRequest request = bucket_request("PUT", bucket, "");
    if (location_constraint && !location_constraint->empty()) {
      request.body = std::string("<CreateBucketConfiguration xmlns=\"") + S3_NAMESPACE + "\"><LocationConstraint>" +
                     xml_escape(*location_constraint) + "</LocationConstraint></CreateBucketConfiguration>";
    }
    transport_.send("CreateBucket", request);
  }

  void put_public_access_block(const std::string& bucket, const PublicAccessBlock& settings,
                               const ExpectedOwner& owner) override {
    send_configuration("PutPublicAccessBlock", bucket, "publicAccessBlock", owner,
                       std::string("<PublicAccessBlockConfiguration xmlns=\"") + S3_NAMESPACE + "\">" +
                           "<BlockPublicAcls>" + xml_bool(settings.block_public_acls) + "</BlockPublicAcls>" +
                           "<IgnorePublicAcls>" + xml_bool(settings.ignore_public_acls) + "</IgnorePublicAcls>" +
                           "<BlockPublicPolicy>" + xml_bool(settings.block_public_policy) + "</BlockPublicPolicy>" +
                           "<RestrictPublicBuckets>" + xml_bool(settings.restrict_public_buckets) +
                           "</RestrictPublicBuckets></PublicAccessBlockConfiguration>");
  }

  void put_bucket_encryption(const std::string& bucket, const std::string& sse_algorithm,
                             const ExpectedOwner& owner) override {
    send_configuration("PutBucketEncryption", bucket, "encryption", owner,
                       std::string("<ServerSideEncryptionConfiguration xmlns=\"") + S3_NAMESPACE +
                           "\"><Rule><ApplyServerSideEncryptionByDefault><SSEAlgorithm>" + xml_escape(sse_algorithm) +
                           "</SSEAlgorithm></ApplyServerSideEncryptionByDefault></Rule>"
                           "</ServerSideEncryptionConfiguration>");
  }

  void put_bucket_versioning(const std::string& bucket, const std::string& status,
                             const ExpectedOwner& owner) override {
    send_configuration("PutBucketVersioning", bucket, "versioning", owner,
                       std::string("<VersioningConfiguration xmlns=\"") + S3_NAMESPACE + "\"><Status>" +
                           xml_escape(status) + "</Status></VersioningConfiguration>");
  }

  Value put_object(const std::string& bucket, const std::string& key, const std::string& body,
                   const std::string& content_type) override {
    AwsRequest request = bucket_request("PUT", bucket, key);
    request.body = body;
    request.headers = {{"Content-Type", content_type}, {"Content-MD5", md5_base64(body)}};
    const auto response = transport_.send("PutObject", request);
    Value out = Value::object();
    if (auto etag = response.header("ETag")) out["ETag"] = *etag;
    return out;
  }

  S3Object get_object(const std::string& bucket, const std::string& key) override {
    AwsRequest request = bucket_request("GET", bucket, key);
    // A scan dump holds every price row of a scan: far larger than an API answer.
    request.max_response_bytes = platform::UNBOUNDED_BODY_BYTES;
    auto response = transport_.send("GetObject", request);
    S3Object object;
    object.content_type = response.header("Content-Type").value_or("");
    object.etag = response.header("ETag").value_or("");
    object.headers = std::move(response.headers);
    object.body = std::move(response.body);
    return object;
  }

  Value list_objects_v2(const ListObjectsV2Request& request) override {
    AwsRequest http = bucket_request("GET", request.bucket, "");
    http.query = {{"list-type", "2"}};
    if (request.continuation_token) http.query.emplace_back("continuation-token", *request.continuation_token);
    if (request.max_keys) http.query.emplace_back("max-keys", std::to_string(*request.max_keys));
    http.query.emplace_back("prefix", request.prefix);
    const auto response = transport_.send("ListObjectsV2", http);
    const auto document = parse_xml(response.body, "S3 ListObjectsV2");
    const auto root = document->document_element();
    Value out = Value::object();
    copy_text(out, "Name", root, "Name");
    copy_text(out, "Prefix", root, "Prefix");
    copy_int(out, "KeyCount", root, "KeyCount");
    copy_int(out, "MaxKeys", root, "MaxKeys");
    copy_bool(out, "IsTruncated", root, "IsTruncated");
    Value contents = Value::array();
    for (const auto& node : root.children()) {
      if (std::string_view(node.name()) != "Contents") continue;
      Value entry = Value::object();
      copy_text(entry, "Key", node, "Key");
      copy_time(entry, "LastModified", node, "LastModified");
      copy_text(entry, "ETag", node, "ETag");
      copy_int(entry, "Size", node, "Size");
      copy_text(entry, "StorageClass", node, "StorageClass");
      contents.push_back(entry);
    }
    if (!contents.empty()) out["Contents"] = contents;
    if (auto token = child_text(root, "NextContinuationToken"); token && !token->empty()) {
      out["NextContinuationToken"] = *token;
    }
    return out;
  }

  std::optional<std::string> region() const override { return transport_.config().region; }

 private:
  AwsRequest bucket_request(const std::string& method, const std::string& bucket, const std::string& key) {
    if (bucket.empty()) throw InvalidArgumentError("an S3 bucket name must not be empty");
    AwsRequest request;
    request.method = method;
    const bool virtual_host = !transport_.config().endpoint_overridden && is_virtual_hostable_bucket(bucket);
    const std::string encoded_key = uri_encode(key, Slash::Keep);
    if (virtual_host) {
      request.host_prefix = bucket + ".";
      request.path = "/" + encoded_key;
    } else {
      request.path = "/" + uri_encode(bucket) + (key.empty() ? "" : "/" + encoded_key);
    }
    return request;
  }

  /// Bucket configuration calls, for which S3 requires a checksum of the body.
  void send_configuration(const std::string& operation, const std::string& bucket, const std::string& subresource,
                          const ExpectedOwner& owner, std::string body) {
    AwsRequest request = bucket_request("PUT", bucket, "");
    request.query = {{subresource, ""}};
    request.headers = {{"Content-Type", "application/xml"}, {"Content-MD5", md5_base64(body)}};
    add_expected_owner(request, owner);
    request.body = std::move(body);
    transport_.send(operation, request);
  }

  static void add_expected_owner(AwsRequest& request, const ExpectedOwner& owner) {
    if (owner && !owner->empty()) request.headers.emplace_back("x-amz-expected-bucket-owner", *owner);
  }

  Transport transport_;
};

}  // namespace

bool is_virtual_hostable_bucket(const std::string& bucket) {
  if (bucket.size() < MIN_BUCKET_LENGTH || bucket.size() > MAX_BUCKET_LENGTH) return false;
  if (bucket.front() == '-' || bucket.back() == '-') return false;
  for (const char c : bucket) {
    // Dots would break the wildcard TLS certificate of the S3 host names.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::shared_ptr<S3Client> make_s3_client(const ClientOptions& options) {
  return std::make_shared<RestXmlS3Client>(make_transport_config(options, s3_service(), ErrorFormat::RestXml));
}

}  // namespace kelvora::cloud::aws::sdk
