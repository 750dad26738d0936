#pragma once
// A sealed environment for the identity tests: the AWS variables and files, the Google
// variables and gcloud folder, the Azure config folder and the search path all point into
// temporary folders, and no metadata service is asked unless a test points one at loopback.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "cloud/aws/sdk/aws_test_support.hpp"
#include "kelvora/core/files.hpp"

namespace kelvora::testing {

/// `text` inside single quotes for a POSIX shell script.
inline std::string sh_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

/// Writes an executable shell script `name` into `dir`.
inline std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name,
                                          const std::string& body) {
  const auto path = dir / name;
  files::write_atomic(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

/// A fake command-line tool that checks its arguments are exactly `expected_args` (joined by
/// spaces), prints `out` and `err` and exits with `status`.
inline std::filesystem::path write_fake_tool(const std::filesystem::path& dir, const std::string& name,
                                             const std::string& expected_args, const std::string& out,
                                             const std::string& err, int status) {
  return write_script(dir, name,
                      "if [ \"$*\" != " + sh_quote(expected_args) + " ]; then echo \"unexpected arguments: $*\" >&2; exit 99; fi\n" +
                          "printf '%s' " + sh_quote(out) + "\n" + "printf '%s' " + sh_quote(err) + " >&2\n" +
                          "exit " + std::to_string(status) + "\n");
}

/// What the real `az account show -o json` prints for a signed-in user.
inline constexpr const char* AZ_ACCOUNT_JSON = R"({
  "environmentName": "AzureCloud",
  "homeTenantId": "9c1e1a4e-3f0b-4a57-9f43-5d6b2f1f7a10",
  "id": "0b1f6471-1bf0-4dda-aec3-cb9272f09590",
  "isDefault": true,
  "managedByTenants": [],
  "name": "Contoso Production",
  "state": "Enabled",
  "tenantId": "9c1e1a4e-3f0b-4a57-9f43-5d6b2f1f7a10",
  "user": {
    "name": "ops@contoso.example",
    "type": "user"
  }
}
)";
/// What the real `az` prints on standard error when nobody is signed in.
inline constexpr const char* AZ_NOT_LOGGED_IN = "ERROR: Please run 'az login' to setup account.\n";

class IdentityEnvTest : public AwsProcessEnvTest {
 protected:
  void SetUp() override {
    AwsProcessEnvTest::SetUp();
    for (const char* name : {"GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_CLOUD_PROJECT", "GCLOUD_PROJECT",
                             "CLOUDSDK_CORE_PROJECT", "CLOUDSDK_ACTIVE_CONFIG_NAME", "GCE_METADATA_HOST",
                             "GCE_METADATA_IP"})
      env.unset(name);
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(home / "azure");
    env.set("NO_GCE_CHECK", "true")
        .set("CLOUDSDK_CONFIG", (home / "gcloud").string())
        .set("AZURE_CONFIG_DIR", (home / "azure").string())
        .set("AWS_MAX_ATTEMPTS", "1")
        .set("PATH", bin().string());
  }

  std::filesystem::path bin() const { return home / "bin"; }

  void fake_az(const std::string& out, const std::string& err, int status) {
    write_fake_tool(bin(), "az", "account show -o json", out, err, status);
  }
};

}  // namespace kelvora::testing
