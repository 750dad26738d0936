#include "kelvora/cloud/azure/cli/az.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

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

bool is_guid(std::string_view text) {
  constexpr std::size_t GUID_LENGTH = 36;
  if (text.size() != GUID_LENGTH) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place != (text[i] == '-') || (!dash_place && std::isxdigit(static_cast<unsigned char>(text[i])) == 0))
      return false;
  }
  return true;
}

// A piece of an ARM path or URL that reads as a name: a GUID, or short and not mixing
// upper case, lower case and digits the way encoded keys and signatures do.
bool is_name_like(std::string_view segment) {
  if (is_guid(segment)) return true;
  if (segment.size() >= SECRET_RUN_LENGTH || segment.find_first_of("+=%") != std::string_view::npos) return false;
  bool upper = false, lower = false, digit = false;
  for (const char c : segment) {
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return !(upper && lower && digit);
}

// Subscription ids, resource paths and action names help the reader and are kept; any
// other long run is taken for a secret.
bool is_readable_run(std::string_view run) {
  if (is_guid(run)) return true;
  if (run.find('/') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= run.size()) {
    const std::size_t slash = std::min(run.find('/', start), run.size());
    const std::string_view segment = run.substr(start, slash - start);
    // "https:" before the "//" of a URL.
    if (!(start == 0 && (segment == "https:" || segment == "http:")) && !is_name_like(segment)) return false;
    start = slash + 1;
  }
  return true;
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
    if (end - i >= SECRET_RUN_LENGTH && !is_readable_run(text.substr(i, end - i))) {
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

Args access_token_active_args() {
  return {"az", "account", "get-access-token", "--resource", std::string(ARM_RESOURCE)};
}

Args metrics_token_args(const std::string& subscription) {
  return {"az", "account", "get-access-token", "--subscription", subscription, "--resource",
          std::string(METRICS_MONITOR_RESOURCE)};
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

Args vm_list_sizes_args(const std::string& location, const std::string& subscription) {
  return {"az", "vm", "list-sizes", "--location", location, "--subscription", subscription, "-o", "json"};
}

Args vm_list_sizes_for_pricing_args(const std::string& location) {
  return {"az", "vm", "list-sizes", "--location", location, "--output", "json"};
}

Args account_show_args() { return {"az", "account", "show", "-o", "json"}; }

Args account_list_args() { return {"az", "account", "list", "-o", "json"}; }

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

AzCliError az_failure(const Args& args, const platform::ProcessResult& result) {
  const std::string quoted = quote_stderr(result.stderr_text);
  std::string message = fmt::format("{} failed with exit status {}", command_name(args), result.exit_code);
  if (!quoted.empty()) message += ": " + quoted;
  return AzCliError(message, result.exit_code);
}

std::string AzCli::run_raise(const Args& args) const {
  platform::ProcessResult result = runner_->run(args);
  if (result.exit_code != 0) throw az_failure(args, result);
  return std::move(result.stdout_text);
}

platform::ProcessResult AzCli::run_status(const Args& args) const { return runner_->run(args); }

int AzCli::run_login() const { return runner_->run_interactive(login_args()); }

bool AzCli::installed() const { return runner_->which("az").has_value(); }

}  // namespace kelvora::cloud::azure
