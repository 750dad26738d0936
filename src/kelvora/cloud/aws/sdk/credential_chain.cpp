#include "kelvora/cloud/aws/sdk/credential_chain.hpp"

#include <fmt/format.h>

#include <set>
#include <system_error>

#include "kelvora/cloud/aws/sdk/crypto.hpp"
#include "kelvora/cloud/aws/sdk/errors.hpp"
#include "kelvora/cloud/aws/sdk/protocols.hpp"
#include "kelvora/cloud/aws/sdk/sts.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::cloud::aws::sdk {

namespace {

const log::Logger logger{"kelvora.cloud.aws.sdk.credentials"};

constexpr const char* IMDS_TOKEN_TTL_SECONDS = "21600";
constexpr int MAX_PROFILE_CHAIN = 16;
constexpr int HTTP_OK = 200;
constexpr int HTTP_NOT_FOUND = 404;
constexpr std::chrono::seconds CONTAINER_RETRY_PAUSE{1};
constexpr std::size_t MAX_DETAIL = 200;
constexpr const char* SSO_EXPIRED =
    "The SSO session associated with this profile has expired or is otherwise invalid. To refresh this SSO "
    "session run aws sso login with the corresponding profile.";

std::string session_name(const SessionContext& context) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(context.clock->now().time_since_epoch());
  return "kelvora-session-" + std::to_string(seconds.count());
}

std::optional<Instant> read_expiration(const Value& value, const std::string& what) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw CredentialRetrievalError(what + " returned an unreadable expiration time");
  std::string text = value.get<std::string>();
  if (text.ends_with("UTC")) text = text.substr(0, text.size() - 3) + "Z";
  try {
    return parse_iso(text);
  } catch (const Error&) {
    throw CredentialRetrievalError(what + " returned an unreadable expiration time");
  }
}

std::string text_field(const Value& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
  return object[key].get<std::string>();
}

Value parse_json_answer(std::string_view body, const std::string& what) {
  try {
    Value value = json::parse(body);
    if (value.is_object()) return value;
  } catch (const Error&) {
  }
  throw CredentialRetrievalError(what + " returned malformed JSON");
}

/// Long-term or session credentials from a key/secret/token triple; nothing when the
/// key is absent; an error when only one half is there.
std::optional<Credentials> static_keys(const std::optional<std::string>& key, const std::optional<std::string>& secret,
                                       const std::optional<std::string>& token, const std::string& source,
                                       const std::string& where) {
  if (!key && !secret) return std::nullopt;
  if (!key || !secret) {
    throw PartialCredentialsError(fmt::format("Partial credentials found in {}, missing: {}", where,
                                              key ? "aws_secret_access_key" : "aws_access_key_id"));
  }
  return Credentials{*key, *secret, token.value_or(""), std::nullopt, source};
}

// ---------------------------------------------------------------------------------------

class EnvironmentProvider final : public CredentialProvider {
 public:
  explicit EnvironmentProvider(platform::EnvironmentReader env) : env_(std::move(env)) {}
  std::string name() const override { return "env"; }
  std::optional<Credentials> load() override {
    const auto key = env_("AWS_ACCESS_KEY_ID");
    const auto secret = env_("AWS_SECRET_ACCESS_KEY");
    if (!key && !secret) return std::nullopt;
    if (!key || !secret) {
      throw PartialCredentialsError(std::string("Partial credentials found in env, missing: ") +
                                    (key ? "AWS_SECRET_ACCESS_KEY" : "AWS_ACCESS_KEY_ID"));
    }
    auto token = env_("AWS_SESSION_TOKEN");
    if (!token) token = env_("AWS_SECURITY_TOKEN");
    Credentials credentials{*key, *secret, token.value_or(""), std::nullopt, "env"};
    if (auto expiration = env_("AWS_CREDENTIAL_EXPIRATION")) {
      credentials.expiration = read_expiration(Value(*expiration), "AWS_CREDENTIAL_EXPIRATION");
    }
    return credentials;
  }

 private:
  platform::EnvironmentReader env_;
};

Credentials web_identity(const std::shared_ptr<SessionContext>& context, const std::string& token_file,
                         const std::string& role_arn, const std::string& role_session_name) {
  std::string token;
  try {
    token = std::string(trim(files::read(token_file)));
  } catch (const Error&) {
    throw CredentialRetrievalError("cannot read the web identity token file '" + token_file + "'");
  }
  Transport sts(make_transport_config(context, sts_service(), std::nullopt, std::nullopt, ErrorFormat::QueryXml, {}));
  return assume_role_with_web_identity(sts, role_arn, role_session_name, token);
}

class WebIdentityEnvironmentProvider final : public CredentialProvider {
 public:
  explicit WebIdentityEnvironmentProvider(std::shared_ptr<SessionContext> context) : context_(std::move(context)) {}
  std::string name() const override { return "assume-role-with-web-identity"; }
  std::optional<Credentials> load() override {
    const auto token_file = context_->environment("AWS_WEB_IDENTITY_TOKEN_FILE");
    const auto role_arn = context_->environment("AWS_ROLE_ARN");
    if (!token_file || !role_arn) return std::nullopt;
    return web_identity(context_, *token_file, *role_arn,
                        context_->environment("AWS_ROLE_SESSION_NAME").value_or(session_name(*context_)));
  }

 private:
  std::shared_ptr<SessionContext> context_;
};

// ---------------------------------------------------------------------------------------

std::optional<Credentials> container_credentials(const SessionContext& context);
std::optional<Credentials> instance_credentials(const SessionContext& context);

class ProfileProvider final : public CredentialProvider {
 public:
  explicit ProfileProvider(std::shared_ptr<SessionContext> context) : context_(std::move(context)) {}
  std::string name() const override { return "profile"; }
  std::optional<Credentials> load() override {
    std::set<std::string> visited;
    return resolve(context_->profile_name, visited);
  }

 private:
  std::optional<Credentials> resolve(const std::string& name, std::set<std::string>& visited) {
    const SharedConfig& config = context_->config;
    if (!config.has_profile(name)) {
      if (visited.empty()) return std::nullopt;  // the default profile need not exist
      throw ProfileNotFoundError(name);
    }
    if (!visited.insert(name).second)
      throw CredentialRetrievalError("infinite loop in the role chain of profile '" + name + "'");
    if (visited.size() > MAX_PROFILE_CHAIN)
      throw CredentialRetrievalError(fmt::format("the role chain reaching profile '{}' is longer than {} profiles",
                                                 name, MAX_PROFILE_CHAIN));
    const ConfigSection profile = config.profile(name);
    if (auto role_arn = profile.get("role_arn")) return assume_role_of(name, profile, *role_arn, visited);
    if (profile.get("sso_session") || profile.get("sso_start_url") || profile.get("sso_account_id")) {
      return sso(name, profile);
    }
    if (auto found = static_of(config.credentials_profiles, name, "shared-credentials-file")) return found;
    if (auto command = profile.get("credential_process")) return process(*command);
    return static_of(config.config_profiles, name, "config-file");
  }

  std::optional<Credentials> static_of(const std::map<std::string, ConfigSection>& sections, const std::string& name,
                                       const std::string& source) {
    const auto found = sections.find(name);
    if (found == sections.end()) return std::nullopt;
    const ConfigSection& section = found->second;
    return static_keys(section.get("aws_access_key_id"), section.get("aws_secret_access_key"),
                       section.get("aws_session_token"), source, "profile '" + found->first + "'");
  }

  Credentials assume_role_of(const std::string& name, const ConfigSection& profile, const std::string& role_arn,
                             std::set<std::string>& visited) {
    const std::string role_session = profile.get("role_session_name").value_or(session_name(*context_));
    if (auto token_file = profile.get("web_identity_token_file")) {
      return web_identity(context_, *token_file, role_arn, role_session);
    }
    if (profile.get("mfa_serial")) {
      throw CredentialRetrievalError("profile '" + name + "' asks for an MFA code (mfa_serial), which kelvora cannot prompt for");
    }
    std::optional<Credentials> source;
    if (auto source_profile = profile.get("source_profile")) {
      if (*source_profile == name) {
        // A profile may name itself to take its own static keys as the source.
        source = static_keys(profile.get("aws_access_key_id"), profile.get("aws_secret_access_key"),
                             profile.get("aws_session_token"), "shared-credentials-file", "profile '" + name + "'");
      } else {
        source = resolve(*source_profile, visited);
      }
      if (!source) throw CredentialRetrievalError("source profile '" + *source_profile + "' of profile '" + name + "' has no credentials");
    } else if (auto credential_source = profile.get("credential_source")) {
      if (*credential_source == "Environment") source = EnvironmentProvider(context_->environment).load();
      else if (*credential_source == "EcsContainer") source = container_credentials(*context_);
      else if (*credential_source == "Ec2InstanceMetadata") source = instance_credentials(*context_);
      else throw CredentialRetrievalError("unsupported credential_source '" + *credential_source + "' in profile '" + name + "'");
      if (!source) throw CredentialRetrievalError("credential_source " + *credential_source + " of profile '" + name + "' yielded no credentials");
    } else {
      throw CredentialRetrievalError("profile '" + name + "' has role_arn but neither source_profile nor credential_source");
    }
    AssumeRoleRequest request{role_arn, role_session, profile.get("external_id"), std::nullopt};
    if (auto duration = profile.get("duration_seconds")) {
      try {
        request.duration_seconds = std::stoi(*duration);
      } catch (const std::exception&) {
        throw CredentialRetrievalError("duration_seconds of profile '" + name + "' is not a number");
      }
    }
    const Credentials source_credentials = *source;
    Transport sts(make_transport_config(context_, sts_service(), profile.get("region"), std::nullopt,
                                        ErrorFormat::QueryXml, [source_credentials] { return source_credentials; }));
    return assume_role(sts, request);
  }

  Credentials sso(const std::string& name, const ConfigSection& profile) {
    std::optional<std::string> start_url = profile.get("sso_start_url");
    std::optional<std::string> sso_region = profile.get("sso_region");
    std::string cache_key;
    if (auto session = profile.get("sso_session")) {
      const auto found = context_->config.sso_sessions.find(*session);
      if (found == context_->config.sso_sessions.end()) {
        throw CredentialRetrievalError("sso-session '" + *session + "' of profile '" + name + "' is not defined");
      }
      start_url = found->second.get("sso_start_url");
      sso_region = found->second.get("sso_region");
      cache_key = *session;
    } else if (start_url) {
      cache_key = *start_url;
    }
    const auto account = profile.get("sso_account_id");
    const auto role = profile.get("sso_role_name");
    if (!start_url || !sso_region || !account || !role) {
      throw CredentialRetrievalError("profile '" + name + "' lacks one of sso_start_url, sso_region, sso_account_id, sso_role_name");
    }
    const auto token_path = sso_cache_folder(context_->environment) / (sha1_hex(cache_key) + ".json");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(token_path, ec)) {
      throw SsoTokenError("Error loading SSO Token: the SSO token for profile '" + name +
                          "' does not exist; run aws sso login");
    }
    Value cached;
    try {
      cached = json::parse(files::read(token_path));
    } catch (const Error&) {
      throw SsoTokenError("Error loading SSO Token: the cached SSO token of profile '" + name + "' is unreadable");
    }
    const std::string token = text_field(cached, "accessToken");
    const auto expires = read_expiration(cached.is_object() && cached.contains("expiresAt") ? cached["expiresAt"] : Value(),
                                         "the SSO token cache");
    if (token.empty() || !expires) {
      throw SsoTokenError("Error loading SSO Token: the cached SSO token of profile '" + name + "' is incomplete");
    }
    if (*expires <= context_->clock->now()) throw SsoTokenError(SSO_EXPIRED);

    Transport portal(make_transport_config(context_, sso_service(), *sso_region, std::nullopt, ErrorFormat::Json, {}));
    AwsRequest request;
    request.method = "GET";
    request.path = "/federation/credentials";
    request.query = {{"role_name", *role}, {"account_id", *account}};
    request.headers = {{"x-amz-sso_bearer_token", token}};
    platform::HttpResponse response;
    try {
      response = portal.send("GetRoleCredentials", request);
    } catch (const AwsError& error) {
      if (error.status() == 401 || error.code() == "UnauthorizedException") throw SsoTokenError(SSO_EXPIRED);
      throw;
    }
    const Value answer = parse_json_answer(response.body, "SSO GetRoleCredentials");
    const Value role_credentials = answer.contains("roleCredentials") ? answer["roleCredentials"] : Value();
    Credentials credentials{text_field(role_credentials, "accessKeyId"), text_field(role_credentials, "secretAccessKey"),
                            text_field(role_credentials, "sessionToken"), std::nullopt, "sso"};
    if (credentials.access_key_id.empty() || credentials.secret_access_key.empty()) {
      throw CredentialRetrievalError("SSO GetRoleCredentials returned no credentials");
    }
    if (role_credentials.contains("expiration") && role_credentials["expiration"].is_number()) {
      credentials.expiration =
          Instant(std::chrono::milliseconds(role_credentials["expiration"].get<long long>()));
    }
    return credentials;
  }

  Credentials process(const std::string& command) {
    const auto argv = split_command_line(command);
    if (argv.empty()) throw CredentialRetrievalError("credential_process is empty");
    const auto result = context_->runner->run(argv, CREDENTIAL_PROCESS_TIMEOUT);
    if (result.exit_code != 0) {
      throw CredentialRetrievalError(
          fmt::format("Error when retrieving credentials from custom-process: {} exited with {}: {}", kelvora::quoted(argv.front()),
                      result.exit_code, utf8_prefix(first_line(trim(result.stderr_text)), MAX_DETAIL)));
    }
    const Value answer = parse_json_answer(result.stdout_text, "credential_process");
    if (!answer.contains("Version") || answer["Version"] != 1) {
      throw CredentialRetrievalError("credential_process returned an unsupported Version (expected 1)");
    }
    Credentials credentials{text_field(answer, "AccessKeyId"), text_field(answer, "SecretAccessKey"),
                            text_field(answer, "SessionToken"), std::nullopt, "custom-process"};
    if (credentials.access_key_id.empty() || credentials.secret_access_key.empty()) {
      throw CredentialRetrievalError("credential_process returned no AccessKeyId or SecretAccessKey");
    }
    credentials.expiration =
        read_expiration(answer.contains("Expiration") ? answer["Expiration"] : Value(), "credential_process");
    return credentials;
  }

  std::shared_ptr<SessionContext> context_;
};

// ---------------------------------------------------------------------------------------

bool allowed_container_host(const Url& url) {
  if (url.scheme == "https") return true;
  const std::string& host = url.host;
  return host.starts_with("127.") || host == "localhost" || host == "::1" || host == "169.254.170.2" ||
         host == "169.254.170.23" || host == "fd00:ec2::23";
}

Credentials credentials_from_metadata(const Value& answer, const std::string& source, const std::string& what) {
  Credentials credentials{text_field(answer, "AccessKeyId"), text_field(answer, "SecretAccessKey"),
                          text_field(answer, "Token"), std::nullopt, source};
  if (credentials.access_key_id.empty() || credentials.secret_access_key.empty()) {
    throw CredentialRetrievalError(what + " returned no credentials");
  }
  credentials.expiration = read_expiration(answer.contains("Expiration") ? answer["Expiration"] : Value(), what);
  return credentials;
}

std::optional<Credentials> container_credentials(const SessionContext& context) {
  std::string url;
  if (auto relative = context.environment("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    url = std::string(CONTAINER_DEFAULT_HOST) + *relative;
  } else if (auto full = context.environment("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    url = *full;
    if (!allowed_container_host(parse_url(url))) {
      throw CredentialRetrievalError("unsupported host in AWS_CONTAINER_CREDENTIALS_FULL_URI: only loopback, the "
                                     "ECS and EKS link-local addresses, or https are allowed");
    }
  } else {
    return std::nullopt;
  }
  platform::HttpRequest request;
  request.url = url;
  request.timeout = CONTAINER_TIMEOUT;
  std::optional<std::string> token;
  if (auto token_file = context.environment("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    try {
      token = std::string(trim(files::read(*token_file)));
    } catch (const Error&) {
      throw CredentialRetrievalError("cannot read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE '" + *token_file + "'");
    }
  } else {
    token = context.environment("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (token) {
    if (token->find_first_of("\r\n") != std::string::npos) {
      throw CredentialRetrievalError("the container authorization token holds a line break");
    }
    request.headers.emplace_back("Authorization", *token);
  }
  std::string failure;
  for (int attempt = 1; attempt <= CONTAINER_ATTEMPTS; ++attempt) {
    try {
      const auto response = context.http->send(request);
      if (response.status == HTTP_OK) {
        return credentials_from_metadata(parse_json_answer(response.body, "the container credential endpoint"),
                                         "container-role", "the container credential endpoint");
      }
      failure = "HTTP " + std::to_string(response.status);
      if (response.status < 500) break;  // a refusal will not change on retry
    } catch (const platform::HttpError& error) {
      failure = error.what();
    }
    if (attempt < CONTAINER_ATTEMPTS) context.sleeper->sleep(CONTAINER_RETRY_PAUSE);
  }
  throw CredentialRetrievalError("Error retrieving credentials from the container credential endpoint (" +
                                 platform::redact_url(url) + "): " + failure);
}

std::optional<Credentials> instance_credentials(const SessionContext& context) {
  if (to_lower(context.environment("AWS_EC2_METADATA_DISABLED").value_or("false")) == "true") return std::nullopt;
  std::string endpoint;
  if (auto configured = context.environment("AWS_EC2_METADATA_SERVICE_ENDPOINT")) endpoint = *configured;
  else if (auto in_profile = context.profile.get("ec2_metadata_service_endpoint")) endpoint = *in_profile;
  else {
    const auto mode = context.environment("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE")
                          .value_or(context.profile.get("ec2_metadata_service_endpoint_mode").value_or("IPv4"));
    endpoint = to_lower(mode) == "ipv6" ? IMDS_IPV6_ENDPOINT : IMDS_DEFAULT_ENDPOINT;
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  const auto call = [&](const std::string& method, const std::string& path, const platform::Headers& headers) {
    platform::HttpRequest request;
    request.method = method;
    request.url = endpoint + path;
    request.headers = headers;
    request.timeout = IMDS_TIMEOUT;
    return context.http->send(request);
  };
  platform::HttpResponse token;
  try {
    token = call("PUT", "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", IMDS_TOKEN_TTL_SECONDS}});
  } catch (const platform::HttpError& error) {
    // Not on EC2 (or the service is unreachable): this source has nothing.
    logger.debug("aws_imds_unavailable", {{"error", error.what()}});
    return std::nullopt;
  }
  if (token.status != HTTP_OK || token.body.empty()) {
    logger.debug("aws_imds_unavailable", {{"error", "token request answered HTTP " + std::to_string(token.status)}});
    return std::nullopt;
  }
  const platform::Headers auth{{"X-aws-ec2-metadata-token", token.body}};
  try {
    const auto roles = call("GET", "/latest/meta-data/iam/security-credentials/", auth);
    if (roles.status == HTTP_NOT_FOUND) return std::nullopt;  // an instance without a role
    if (roles.status != HTTP_OK) {
      throw CredentialRetrievalError("instance metadata answered HTTP " + std::to_string(roles.status) +
                                     " for the role name");
    }
    const std::string role{trim(first_line(roles.body))};
    if (role.empty()) return std::nullopt;
    const auto answer = call("GET", "/latest/meta-data/iam/security-credentials/" + role, auth);
    if (answer.status != HTTP_OK) {
      throw CredentialRetrievalError("instance metadata answered HTTP " + std::to_string(answer.status) +
                                     " for the role credentials");
    }
    const Value body = parse_json_answer(answer.body, "instance metadata");
    if (body.contains("Code") && body["Code"] != "Success") {
      throw CredentialRetrievalError("instance metadata refused the role credentials: " + text_field(body, "Code"));
    }
    return credentials_from_metadata(body, "iam-role", "instance metadata");
  } catch (const platform::HttpError& error) {
    throw CredentialRetrievalError(std::string("Error retrieving credentials from instance metadata: ") + error.what());
  }
}

class ContainerProvider final : public CredentialProvider {
 public:
  explicit ContainerProvider(std::shared_ptr<SessionContext> context) : context_(std::move(context)) {}
  std::string name() const override { return "container-role"; }
  std::optional<Credentials> load() override { return container_credentials(*context_); }

 private:
  std::shared_ptr<SessionContext> context_;
};

class InstanceMetadataProvider final : public CredentialProvider {
 public:
  explicit InstanceMetadataProvider(std::shared_ptr<SessionContext> context) : context_(std::move(context)) {}
  std::string name() const override { return "iam-role"; }
  std::optional<Credentials> load() override { return instance_credentials(*context_); }

 private:
  std::shared_ptr<SessionContext> context_;
};

class ChainProvider final : public CredentialProvider {
 public:
  explicit ChainProvider(std::vector<std::shared_ptr<CredentialProvider>> providers) : providers_(std::move(providers)) {}
  std::string name() const override { return "chain"; }
  std::optional<Credentials> load() override {
    for (const auto& provider : providers_) {
      if (auto credentials = provider->load()) {
        logger.debug("aws_credentials_found", {{"source", credentials->source}});
        return credentials;
      }
    }
    return std::nullopt;
  }

 private:
  std::vector<std::shared_ptr<CredentialProvider>> providers_;
};

}  // namespace

std::vector<std::string> split_command_line(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\' && i + 1 < command.size()) {
      word.push_back(command[++i]);
    } else if (c == '\'') {
      const auto close = command.find('\'', i + 1);
      if (close == std::string::npos) throw CredentialRetrievalError("credential_process has an unclosed quote");
      word += command.substr(i + 1, close - i - 1);
      i = close;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= command.size()) throw CredentialRetrievalError("credential_process has an unclosed quote");
        if (command[i] == '"') break;
        if (command[i] == '\\' && i + 1 < command.size() && std::string_view("\"\\$`").find(command[i + 1]) != std::string_view::npos) ++i;
        word.push_back(command[i]);
      }
    } else {
      word.push_back(c);
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

std::shared_ptr<CredentialProvider> default_credential_chain(std::shared_ptr<SessionContext> context) {
  std::vector<std::shared_ptr<CredentialProvider>> providers;
  // A profile the caller named is what it wants read, whatever keys the shell exports.
  if (!context->profile_named_by_caller) providers.push_back(std::make_shared<EnvironmentProvider>(context->environment));
  providers.push_back(std::make_shared<WebIdentityEnvironmentProvider>(context));
  providers.push_back(std::make_shared<ProfileProvider>(context));
  providers.push_back(std::make_shared<ContainerProvider>(context));
  providers.push_back(std::make_shared<InstanceMetadataProvider>(context));
  return std::make_shared<ChainProvider>(std::move(providers));
}

}  // namespace kelvora::cloud::aws::sdk
