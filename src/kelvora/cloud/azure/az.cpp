#include "kelvora/cloud/azure/az.hpp"

#include <fmt/format.h>

#include "kelvora/core/text.hpp"

namespace kelvora::cloud::azure {

namespace {

// Runs this long of token characters are taken for a secret (access tokens, keys, SAS
// signatures) and never quoted back.
constexpr std::size_t SECRET_RUN_LENGTH = 32;

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '+' || c == '/' || c == '=' || c == '%';
}

std::string blank_secret_runs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_token_char(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_token_char(text[end])) ++end;
    if (end - i >= SECRET_RUN_LENGTH) {
      out += "***";
    } else {
      out.append(text.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

// "az vm list" for an error text: the leading words, before the first option.
std::string command_name(const Args& args) {
  std::string name;
  for (const auto& arg : args) {
    if (!arg.empty() && arg[0] == '-') break;
    if (!name.empty()) name += ' ';
    name += arg;
  }
  return name;
}

}  // namespace

Args account_set_args(const std::string& subscription) {
  return {"az", "account", "set", "--subscription", subscription};
}

Args access_token_args(const std::string& subscription) {
  return {"az", "account", "get-access-token", "--subscription", subscription, "--resource", std::string(ARM_RESOURCE)};
}

Args vm_list_args(const std::string& subscription) {
  return {"az", "vm", "list", "--subscription", subscription, "-o", "json"};
}

Args disk_show_args(const std::string& disk, const std::string& resource_group, const std::string& subscription) {
  return {"az",   "disk", "show", "--name", disk, "--resource-group", resource_group, "--subscription", subscription,
          "-o", "json"};
}

Args vm_list_sizes_args(const std::string& location) {
  return {"az", "vm", "list-sizes", "--location", location, "-o", "json"};
}

Args vm_list_sizes_for_pricing_args(const std::string& location) {
  return {"az", "vm", "list-sizes", "--location", location, "--output", "json"};
}

Args account_show_args() { return {"az", "account", "show", "-o", "json"}; }

Args login_args() { return {"az", "login"}; }

Args blob_upload_args(const std::string& account, const std::string& container, const std::string& blob,
                      const std::string& file) {
  return {"az",   "storage",     "blob", "upload", "--account-name", account, "--container-name", container,
          "--name", blob, "--file", file, "--overwrite", "true", "-o", "none"};
}

Args blob_download_args(const std::string& account, const std::string& container, const std::string& blob,
                        const std::string& file) {
  return {"az",   "storage", "blob", "download", "--account-name", account, "--container-name", container,
          "--name", blob, "--file", file, "--overwrite", "-o", "none"};
}

Args blob_list_args(const std::string& account, const std::string& container, const std::string& prefix) {
  return {"az",       "storage", "blob",          "list", "--account-name", account, "--container-name", container,
          "--prefix", prefix,    "--num-results", "*",    "-o",             "json"};
}

std::string quote_stderr(std::string_view stderr_text, std::size_t limit) {
  const std::string cleaned = blank_secret_runs(trim(stderr_text));
  return utf8_prefix(cleaned, limit);
}

AzCli::AzCli(std::shared_ptr<platform::ProcessRunner> runner)
    : runner_(runner ? std::move(runner) : platform::default_process_runner()) {}

std::string AzCli::run_raise(const Args& args) const {
  platform::ProcessResult result = runner_->run(args);
  if (result.exit_code != 0) {
    const std::string quoted = quote_stderr(result.stderr_text);
    std::string message = fmt::format("{} failed with exit status {}", command_name(args), result.exit_code);
    if (!quoted.empty()) message += ": " + quoted;
    throw AzCliError(message, result.exit_code);
  }
  return std::move(result.stdout_text);
}

platform::ProcessResult AzCli::run_status(const Args& args) const { return runner_->run(args); }

int AzCli::run_login() const { return runner_->run_interactive(login_args()); }

bool AzCli::installed() const { return runner_->which("az").has_value(); }

}  // namespace kelvora::cloud::azure
