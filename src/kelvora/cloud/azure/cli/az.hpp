#pragma once
// The `az` command lines this tool runs, in one place. Each builder returns the whole
// argument list ("az" first); the runner starts it without a shell and with no time-out.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/core/errors.hpp"
#include "kelvora/platform/process.hpp"

namespace kelvora::cloud::azure {

/// Azure Resource Manager root, the audience of the access token.
inline constexpr std::string_view ARM_RESOURCE = "https://management.azure.com/";

/// Azure Monitor's metrics data plane, the audience of the token its batch endpoint takes.
inline constexpr std::string_view METRICS_MONITOR_RESOURCE = "https://metrics.monitor.azure.com";

/// Where the Azure CLI install instructions are published.
inline constexpr std::string_view AZ_INSTALL_URL = "https://learn.microsoft.com/cli/azure/install-azure-cli";

/// How many characters of the tool's standard error an error text quotes.
inline constexpr std::size_t AZ_STDERR_QUOTE_LIMIT = 200;

using Args = std::vector<std::string>;

Args account_set_args(const std::string& subscription);
Args access_token_args(const std::string& subscription);
/// The token of the active `az` session's subscription (its answer names that subscription).
Args access_token_active_args();
/// The token for Azure Monitor's metrics batch endpoint (`METRICS_MONITOR_RESOURCE`).
Args metrics_token_args(const std::string& subscription);
Args vm_list_args(const std::string& subscription);
Args disk_show_args(const std::string& disk, const std::string& resource_group, const std::string& subscription);
/// Size list as discovery asks for it (`-o json`).
Args vm_list_sizes_args(const std::string& location);
/// Size list of `location` in `subscription`, for a scan of several subscriptions that
/// never switches the session's active one.
Args vm_list_sizes_args(const std::string& location, const std::string& subscription);
/// Size list as the price enrichment asks for it (`--output json`).
Args vm_list_sizes_for_pricing_args(const std::string& location);
Args account_show_args();
/// Every subscription the signed-in session knows, with its `id`, `name` and `state`.
Args account_list_args();
Args login_args();
Args blob_upload_args(const std::string& account, const std::string& container, const std::string& blob,
                      const std::string& file);
Args blob_download_args(const std::string& account, const std::string& container, const std::string& blob,
                        const std::string& file);
/// Lists every blob under `prefix`: `--num-results "*"` lifts the tool's 5,000-blob cap.
Args blob_list_args(const std::string& account, const std::string& container, const std::string& prefix);

/// A non-zero exit of `az` in mode *raise*. The message names the command (never its
/// values) and quotes standard error, trimmed, cut to 200 characters, with anything
/// shaped like a token blanked out.
class AzCliError : public Error {
 public:
  AzCliError(const std::string& message, int exit_code) : Error(message, "AzCliError"), exit_code_(exit_code) {}
  int exit_code() const noexcept { return exit_code_; }

 private:
  int exit_code_;
};

/// The `AzCliError` of a run that ended with a non-zero exit status.
AzCliError az_failure(const Args& args, const platform::ProcessResult& result);

/// Standard error as an error text may quote it: trimmed, bearer tokens and other long
/// secret-looking runs replaced by "***", cut to `limit` characters.
std::string quote_stderr(std::string_view stderr_text, std::size_t limit = AZ_STDERR_QUOTE_LIMIT);

/// Runs `az` command lines through a process runner.
class AzCli {
 public:
  /// Uses the default process runner when `runner` is null.
  explicit AzCli(std::shared_ptr<platform::ProcessRunner> runner = nullptr);

  /// Mode *raise*: standard output on exit 0; `AzCliError` otherwise.
  std::string run_raise(const Args& args) const;
  /// Mode *status*: the caller reads the exit code.
  platform::ProcessResult run_status(const Args& args) const;
  /// `az login` with the terminal handed over; 127 when `az` is missing.
  int run_login() const;
  /// Whether `az` is on the search path.
  bool installed() const;

  platform::ProcessRunner& runner() const { return *runner_; }

 private:
  std::shared_ptr<platform::ProcessRunner> runner_;
};

}  // namespace kelvora::cloud::azure
