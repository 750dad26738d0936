#include "kelvora/identity/azure.hpp"

#include <fmt/format.h>

#include <exception>

#include "kelvora/cloud/azure/cli/az.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::identity {

namespace {

const log::Logger logger{"kelvora.identity.azure"};

constexpr int EXIT_NOT_FOUND = 127;
constexpr std::string_view LOGIN_HINT = "Please run 'az login'";
constexpr const char* NOT_LOGGED_IN = "not logged in to Azure (run `az login`)";

CloudIdentity azure_failure(std::string error) { return CloudIdentity::failure("azure", std::move(error)); }

std::string not_installed() {
  return fmt::format("`az` CLI not installed (install: {})", cloud::azure::AZ_INSTALL_URL);
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (const auto& line : split(trim(text), '\n')) {
    std::string_view kept = line;
    if (!kept.empty() && kept.back() == '\r') kept.remove_suffix(1);
    lines.emplace_back(kept);
  }
  return lines;
}

std::string failure_text(std::string_view stderr_text) {
  const auto lines = lines_of(stderr_text);
  const std::string first = lines.empty() || (lines.size() == 1 && lines.front().empty()) ? "az account show failed"
                                                                                           : lines.front();
  if ((first + join(lines, " ")).find(LOGIN_HINT) != std::string::npos) return NOT_LOGGED_IN;
  // The tool may echo a token or key back on failure; such runs never reach the text.
  return cloud::azure::quote_stderr(first, SHORT_ERROR_LIMIT);
}

std::string text_at(const Value& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return json::write(*it);
}

}  // namespace

CloudIdentity identify_azure(std::shared_ptr<platform::ProcessRunner> runner) {
  const bool default_runner = runner == nullptr;
  const cloud::azure::AzCli az(std::move(runner));
  platform::ProcessResult result;
  try {
    if (default_runner && !az.installed()) return azure_failure(not_installed());
    result = az.run_status(cloud::azure::account_show_args());
  } catch (const std::exception& error) {
    logger.info("azure_identify_failed", {{"error", std::string(error.what())}});
    return azure_failure(fmt::format("failed to run az: {}", error.what()));
  } catch (...) {
    logger.info("azure_identify_failed", {{"error", "unknown failure"}});
    return azure_failure("failed to run az: unknown failure");
  }
  if (result.exit_code == EXIT_NOT_FOUND && !az.installed()) return azure_failure(not_installed());
  if (result.exit_code != 0) return azure_failure(failure_text(result.stderr_text));

  Value account;
  try {
    const std::string_view output = trim(result.stdout_text);
    account = json::parse(output.empty() ? std::string_view("{}") : output);
  } catch (const std::exception& error) {
    return azure_failure(fmt::format("unparseable az output: {}", error.what()));
  }
  const std::string subscription = text_at(account, "id");
  if (subscription.empty()) return azure_failure("az returned no subscription id");

  CloudIdentity identity;
  identity.provider = "azure";
  identity.tenant_id = subscription;
  identity.display_name = non_empty(text_at(account, "name"));
  const auto user = account.find("user");
  identity.principal = user != account.end() ? non_empty(text_at(*user, "name")) : std::nullopt;
  return identity;
}

}  // namespace kelvora::identity
