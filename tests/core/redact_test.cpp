#include "kelvora/core/redact.hpp"

#include <gtest/gtest.h>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/stage_report.hpp"

namespace kelvora::redact {
namespace {

// Each secret as a service might quote it back, and what must be left of the text.
TEST(Redact, MasksSecretShapesWhereverTheyAppear) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"Request had invalid authentication credentials: ya29.a0AfB_byC-x.y_z9 expired",
       "Request had invalid authentication credentials: ya29.*** expired"},
      {"Authorization: Bearer abc.def-ghi\nnext line", "Authorization: ***\nnext line"},
      {R"({"headers": {"Authorization": "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/x, Signature=ab"}})",
       R"({"headers": {"Authorization": "***"}})"},
      {"token eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl rejected", "token *** rejected"},
      {"The security token included in the request is invalid: ASIAQWERTYUIOPASDFGH",
       "The security token included in the request is invalid: ASIA***"},
      {"<SecretAccessKey>wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY</SecretAccessKey>",
       "<SecretAccessKey>***</SecretAccessKey>"},
      {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG and more",
       "aws_secret_access_key = *** and more"},
      {R"({"refresh_token": "1//0gAbCdEfGhIjKlMnOpQrStUv", "client_secret": "shh-shh-shh"})",
       R"({"refresh_token": "***", "client_secret": "***"})"},
      {"stray refresh token 1//0gAbCdEfGhIjKlMnOpQrStUvWx here", "stray refresh token 1//*** here"},
      {"key -----BEGIN PRIVATE KEY-----\\nMIIEvQIBADANBg\\n-----END PRIVATE KEY-----\\n",
       "key -----BEGIN PRIVATE KEY-----***-----END PRIVATE KEY-----\\n"},
      {"https://acct.blob.core.windows.net/c?sv=2021&sig=AbCd%2Bef&se=1",
       "https://acct.blob.core.windows.net/c?sv=2021&sig=***&se=1"},
      {"x-amz-security-token: IQoJb3JpZ2luX2VjEJr", "x-amz-security-token: ***"},
      // Prose and ordinary values stay as they are.
      {"a bearer token is needed; Authorization failed",
       "a bearer token is needed; Authorization failed"},
      {"password authentication failed for user", "password authentication failed for user"},
      {"instance i-0abc in eu-west-1: 2025-05-01T09:31:00+00:00",
       "instance i-0abc in eu-west-1: 2025-05-01T09:31:00+00:00"},
      {"design=signature ASIAN AKIAX", "design=signature ASIAN AKIAX"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.expected) << c.text;
}

// The live secrets of a run are masked in every text that leaves: error messages, one-line
// errors, log fields (nested too), scan warnings and coverage.
TEST(Redact, LiveSecretsAreMaskedInEveryOutput) {
  const std::string secret = "Zm9vYmFyYmF6cXV4LiveSecret42";
  register_secret(secret);
  register_secret("short");  // too short to mask: ordinary words would vanish
  EXPECT_EQ(redact("the key " + secret + " was refused, short"), "the key *** was refused, short");

  const Error error("STS said: " + secret);
  EXPECT_EQ(std::string(error.what()), "STS said: ***");
  EXPECT_EQ(short_error(std::runtime_error("quoted " + secret)), "RuntimeError: quoted ***");

  log::Capture capture;
  log::emit(log::Level::Warning, "test", "quoted",
            {{"error", secret}, {"nested", {{"list", {secret, 1}}}}});
  EXPECT_EQ(capture.field("quoted", "error"), "***");
  EXPECT_EQ(capture.field("quoted", "nested"), (Value{{"list", {"***", 1}}}));

  StageReport report;
  report.warn({.cloud = "aws", .stage = "pricing", .what = "stopped: " + secret, .kept = 1});
  EXPECT_EQ(report.warnings().front().what, "stopped: ***");
  report.cover({.cloud = "aws", .regions = {}, .scopes = {{.id = "1", .name = "", .error = "Denied " + secret}}});
  EXPECT_EQ(report.coverage().front().scopes.front().error, "Denied ***");
}

}  // namespace
}  // namespace kelvora::redact
