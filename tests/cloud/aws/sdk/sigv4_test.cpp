#include "kelvora/cloud/aws/sdk/sigv4.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "kelvora/cloud/aws/sdk/crypto.hpp"
#include "kelvora/cloud/aws/sdk/uri.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::cloud::aws::sdk {
namespace {

namespace fs = std::filesystem;

const fs::path SUITE = fs::path(KELVORA_SOURCE_DIR) / "tests/fixtures/aws-sigv4-test-suite/aws-sig-v4-test-suite";

Credentials suite_credentials() {
  return Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", std::nullopt, "test"};
}

SigningScope suite_scope() {
  return SigningScope{"us-east-1", "service", parse_iso("2015-08-30T12:36:00Z"), PathMode::Normalize,
                      ContentHashHeader::Omit};
}

/// Reads a raw request of the suite: request line, headers (a folded line continues the
/// header above it as one more value), blank line, body.
CanonicalInput read_request(const fs::path& file) {
  const std::string text = files::read(file);
  CanonicalInput input;
  const auto head_end = text.find("\n\n");
  const std::string head = text.substr(0, head_end);
  const std::string body = head_end == std::string::npos ? "" : text.substr(head_end + 2);
  std::vector<std::string> lines = split(head, '\n');
  const std::string& request_line = lines.front();
  const auto first_space = request_line.find(' ');
  const auto last_space = request_line.rfind(' ');
  input.method = request_line.substr(0, first_space);
  const std::string target = request_line.substr(first_space + 1, last_space - first_space - 1);
  const auto question = target.find('?');
  input.path = target.substr(0, question);
  input.query = question == std::string::npos ? "" : target.substr(question + 1);
  std::string last_name;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      input.headers.emplace_back(last_name, std::string(trim(line)));
      continue;
    }
    const auto colon = line.find(':');
    last_name = line.substr(0, colon);
    input.headers.emplace_back(last_name, line.substr(colon + 1));
  }
  input.payload_hash = sha256_hex(body);
  return input;
}

std::vector<fs::path> suite_cases() {
  std::vector<fs::path> cases;
  for (const auto& entry : fs::recursive_directory_iterator(SUITE)) {
    if (entry.path().extension() == ".req") cases.push_back(entry.path());
  }
  std::sort(cases.begin(), cases.end());
  return cases;
}

TEST(SigV4, TestSuiteVectorsMatchByteForByte) {
  const auto cases = suite_cases();
  ASSERT_GE(cases.size(), 29u) << "vectors missing under " << SUITE;
  for (const auto& request_file : cases) {
    SCOPED_TRACE(request_file.stem().string());
    const CanonicalInput input = read_request(request_file);
    const auto parts = compute_signature(input, suite_credentials(), suite_scope());
    const auto expected = [&](const char* extension) {
      return files::read(fs::path(request_file).replace_extension(extension));
    };
    EXPECT_EQ(parts.canonical_request, expected(".creq"));
    // Errata of the published suite: the two form-urlencoded vectors sign a request other
    // than the one they show. Their canonical requests (checked above) sign Content-Length,
    // while their string to sign and signature were made without it, and for
    // "-parameters" with the content type "…; charset=utf8"; its .authz even lists
    // content-length among the signed headers of a signature made without it (its .sreq
    // carries the consistent header). The other half is checked against that input.
    const std::string name = request_file.stem().string();
    CanonicalInput signed_input = input;
    std::string authorization = expected(".authz");
    if (name.starts_with("post-x-www-form-urlencoded")) {
      std::erase_if(signed_input.headers, [](const auto& h) { return equals_icase(h.first, "content-length"); });
    }
    if (name == "post-x-www-form-urlencoded-parameters") {
      for (auto& [header, value] : signed_input.headers) {
        if (equals_icase(header, "content-type")) value = "application/x-www-form-urlencoded; charset=utf8";
      }
      const std::string sreq = expected(".sreq");
      const auto start = sreq.find("Authorization: ") + 15;
      authorization = sreq.substr(start, sreq.find('\n', start) - start);
    }
    const auto signed_parts = compute_signature(signed_input, suite_credentials(), suite_scope());
    EXPECT_EQ(signed_parts.string_to_sign, expected(".sts"));
    EXPECT_EQ(signed_parts.authorization, authorization);
  }
}

TEST(SigV4, SignRequestAddsHeadersAndKeepsS3PathsAsSent) {
  platform::HttpRequest request;
  request.method = "PUT";
  request.url = "http://127.0.0.1:4568/bucket/a%20b//c.json?x-id=PutObject";
  request.body = "{}";
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "stale"}};
  Credentials credentials = suite_credentials();
  credentials.session_token = "session-token-value";
  SigningScope scope = suite_scope();
  scope.service = "s3";
  scope.path_mode = PathMode::AsIs;
  scope.content_hash = ContentHashHeader::Send;
  sign_request(request, credentials, scope);

  platform::HttpResponse view;
  view.headers = request.headers;
  EXPECT_EQ(view.header("host"), "127.0.0.1:4568");
  EXPECT_EQ(view.header("x-amz-date"), "20150830T123600Z");
  EXPECT_EQ(view.header("x-amz-security-token"), "session-token-value");
  EXPECT_EQ(view.header("x-amz-content-sha256"), sha256_hex("{}"));
  const auto authorization = view.header("authorization").value();
  EXPECT_EQ(std::count_if(request.headers.begin(), request.headers.end(),
                          [](const auto& h) { return equals_icase(h.first, "authorization"); }),
            1);
  EXPECT_NE(authorization.find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token"),
            std::string::npos)
      << authorization;
  // The same request computed by hand: the S3 path is not normalised or encoded again.
  CanonicalInput input{"PUT", "/bucket/a%20b//c.json", "x-id=PutObject", {}, sha256_hex("{}")};
  for (const auto& header : request.headers) {
    if (!equals_icase(header.first, "authorization")) input.headers.push_back(header);
  }
  const auto parts = compute_signature(input, credentials, scope);
  EXPECT_NE(parts.canonical_request.find("\n/bucket/a%20b//c.json\n"), std::string::npos);
  EXPECT_EQ(parts.authorization, authorization);
}

TEST(SigV4, MatchesBotocoreForAnS3Request) {
  // Reference computed with botocore's S3SigV4Auth for the same request and time.
  platform::HttpRequest request;
  request.method = "GET";
  request.url = "https://examplebucket.s3.amazonaws.com/test.txt";
  request.headers = {{"Range", "bytes=0-9"}};
  SigningScope scope{"us-east-1", "s3", parse_iso("2013-05-24T00:00:00Z"), PathMode::AsIs, ContentHashHeader::Send};
  sign_request(request, Credentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", {}, "t"},
               scope);
  platform::HttpResponse view;
  view.headers = request.headers;
  EXPECT_EQ(view.header("authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(UriEncode, FollowsSigV4Rules) {
  EXPECT_EQ(uri_encode("a b/c~d*e+f=é"), "a%20b%2Fc~d%2Ae%2Bf%3D%C3%A9");
  EXPECT_EQ(uri_encode("a b/c", Slash::Keep), "a%20b/c");
  EXPECT_EQ(percent_decode("a%20b%2fc%zz%4"), "a b/c%zz%4");
  EXPECT_EQ(form_encode({{"Action", "DescribeInstances"}, {"NextToken", "a+b/c="}}),
            "Action=DescribeInstances&NextToken=a%2Bb%2Fc%3D");
}

TEST(ParseUrl, SplitsAndRejects) {
  const Url url = parse_url("HTTPS://Bucket.s3.eu-west-1.amazonaws.com:443/a/b?x=1#f");
  EXPECT_EQ(url.scheme, "https");
  EXPECT_EQ(url.host, "Bucket.s3.eu-west-1.amazonaws.com");
  EXPECT_EQ(url.authority(), "Bucket.s3.eu-west-1.amazonaws.com");
  EXPECT_EQ(url.path, "/a/b");
  EXPECT_EQ(url.query, "x=1");
  EXPECT_EQ(parse_url("http://127.0.0.1:4568").authority(), "127.0.0.1:4568");
  EXPECT_EQ(parse_url("http://[::1]:9000/x").origin(), "http://[::1]:9000");
  for (const char* bad : {"ftp://x", "http://", "http://h:0", "http://h:99999", "http://u:p@h/", "nohost", "http://h:x"}) {
    EXPECT_THROW(parse_url(bad), InvalidArgumentError) << bad;
  }
}

}  // namespace
}  // namespace kelvora::cloud::aws::sdk
