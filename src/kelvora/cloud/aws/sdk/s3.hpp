#pragma once
// Amazon S3 (REST-XML): the bucket set-up and object calls of the state bucket.
//
// Addressing: virtual-hosted ("https://{bucket}.s3.{region}.amazonaws.com/{key}") for
// DNS-compatible bucket names on AWS's endpoints; path-style ("{endpoint}/{bucket}/{key}")
// for an overridden endpoint and for names that cannot be host names.

#include <memory>
#include <optional>
#include <string>

#include "kelvora/cloud/aws/sdk/session.hpp"
#include "kelvora/core/value.hpp"

namespace kelvora::cloud::aws::sdk {

struct PublicAccessBlock {
  bool block_public_acls = true;
  bool ignore_public_acls = true;
  bool block_public_policy = true;
  bool restrict_public_buckets = true;
};

/// The account that must own a bucket for a bucket call to go through
/// (x-amz-expected-bucket-owner); S3 answers 403 for a bucket of another account.
using ExpectedOwner = std::optional<std::string>;

struct S3Object {
  std::string body;
  std::string content_type;
  std::string etag;
  platform::Headers headers;  ///< every header of the answer, for checks of the body against them
};

struct ListObjectsV2Request {
  std::string bucket;
  std::string prefix;
  std::optional<std::string> continuation_token;
  std::optional<int> max_keys;
};

class S3Client {
 public:
  virtual ~S3Client() = default;
  /// Succeeds when the bucket exists and is reachable; otherwise throws `AwsError` (kind
  /// "404" when missing, "403" when forbidden or owned by another account than `owner`:
  /// HEAD answers have no body).
  virtual void head_bucket(const std::string& bucket, const ExpectedOwner& owner = std::nullopt) = 0;
  /// Without a location constraint no configuration is sent (us-east-1).
  virtual void create_bucket(const std::string& bucket, const std::optional<std::string>& location_constraint) = 0;
  virtual void put_public_access_block(const std::string& bucket, const PublicAccessBlock& settings,
                                       const ExpectedOwner& owner = std::nullopt) = 0;
  /// Default encryption with one rule of `sse_algorithm` ("AES256").
  virtual void put_bucket_encryption(const std::string& bucket, const std::string& sse_algorithm,
                                     const ExpectedOwner& owner = std::nullopt) = 0;
  /// `status`: "Enabled" or "Suspended".
  virtual void put_bucket_versioning(const std::string& bucket, const std::string& status,
                                     const ExpectedOwner& owner = std::nullopt) = 0;
  /// Uploads `body` whole, replacing an existing object; returns {"ETag": text}.
  virtual Value put_object(const std::string& bucket, const std::string& key, const std::string& body,
                           const std::string& content_type) = 0;
  /// The whole object; a missing key throws `AwsError` of kind "NoSuchKey".
  virtual S3Object get_object(const std::string& bucket, const std::string& key) = 0;
  /// One page: {"Name", "Prefix", "KeyCount": int, "MaxKeys": int, "IsTruncated": bool,
  /// "Contents": [{"Key", "LastModified" (ISO 8601), "ETag", "Size": int, "StorageClass"}]
  /// (absent when the page is empty), "NextContinuationToken" (when truncated)}.
  virtual Value list_objects_v2(const ListObjectsV2Request& request) = 0;
  /// The configured region; nothing when none was (the client then uses us-east-1).
  virtual std::optional<std::string> region() const = 0;
};

std::shared_ptr<S3Client> make_s3_client(const ClientOptions& options = {});

/// True when `bucket` can be the first label of a host name (virtual-hosted addressing).
bool is_virtual_hostable_bucket(const std::string& bucket);

}  // namespace kelvora::cloud::aws::sdk
