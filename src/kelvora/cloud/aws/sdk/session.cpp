#include "kelvora/cloud/aws/sdk/session.hpp"

#include <charconv>

#include "kelvora/cloud/aws/sdk/credential_chain.hpp"
#include "kelvora/cloud/aws/sdk/errors.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::cloud::aws::sdk {

namespace {

std::optional<int> parse_attempts(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value < 1) {
    throw InvalidArgumentError("max_attempts must be a positive integer, got " + kelvora::quoted(*text));
  }
  return value;
}

}  // namespace

std::optional<std::string> SessionContext::region() const {
  if (auto region = environment("AWS_REGION")) return region;
  if (auto region = environment("AWS_DEFAULT_REGION")) return region;
  return profile.get("region");
}

std::optional<std::string> SessionContext::endpoint_override(const ServiceInfo& service) const {
  const auto ignore = environment("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS").value_or(
      profile.get("ignore_configured_endpoint_urls").value_or("false"));
  if (to_lower(ignore) == "true") return std::nullopt;
  const std::string service_variable = "AWS_ENDPOINT_URL_" + service.env_suffix;
  if (auto url = environment(service_variable)) return url;
  if (auto url = environment("AWS_ENDPOINT_URL")) return url;
  if (auto services_name = profile.get("services")) {
    const auto section = config.services.find(*services_name);
    if (section != config.services.end()) {
      const auto nested = section->second.nested.find(service.config_key);
      if (nested != section->second.nested.end()) {
        const auto url = nested->second.find("endpoint_url");
        if (url != nested->second.end() && !url->second.empty()) return url->second;
      }
    }
  }
  return profile.get("endpoint_url");
}

std::shared_ptr<SessionContext> make_session_context(const SessionOptions& options) {
  auto context = std::make_shared<SessionContext>();
  context->environment = platform::environment_or_process(options.environment);
  context->config = load_shared_config(context->environment);
  ProfileChoice choice = options.profile ? ProfileChoice{*options.profile, true} : active_profile(context->environment);
  if (choice.explicitly_set && !context->config.has_profile(choice.name)) throw ProfileNotFoundError(choice.name);
  context->profile_name = choice.name;
  context->profile_named_by_caller = options.profile.has_value();
  context->profile = context->config.profile(choice.name);
  context->http = options.http ? options.http : platform::default_http_client();
  context->runner = options.runner ? options.runner : platform::default_process_runner();
  context->sleeper = options.sleeper ? options.sleeper : real_sleeper();
  context->random = options.random ? options.random : default_random();
  context->clock = options.clock != nullptr ? options.clock : &default_clock();
  const auto attempts = parse_attempts(context->environment("AWS_MAX_ATTEMPTS"));
  context->max_attempts = attempts ? *attempts : parse_attempts(context->profile.get("max_attempts")).value_or(DEFAULT_MAX_ATTEMPTS);
  return context;
}

Session::Session(SessionOptions options) : context_(make_session_context(options)) {
  auto provider = options.credentials ? options.credentials : default_credential_chain(context_);
  cache_ = std::make_shared<CredentialCache>(std::move(provider), *context_->clock);
}

Credentials Session::credentials() { return cache_->get(); }

}  // namespace kelvora::cloud::aws::sdk
