#include "kelvora/settings/settings.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <vector>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/text.hpp"

extern char** environ;

namespace kelvora::settings {

namespace {

[[noreturn]] void bad_value(const std::string& variable, std::string_view text, std::string_view expected) {
  throw InvalidArgumentError(fmt::format("invalid value for {}: {} is not {}", variable, kelvora::quoted(text), expected));
}

std::int64_t to_integer(const std::string& variable, std::string_view text) {
  const std::string_view t = trim(text);
  std::int64_t value = 0;
  const auto result = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || result.ec != std::errc() || result.ptr != t.data() + t.size()) bad_value(variable, text, "an integer");
  return value;
}

double to_real(const std::string& variable, std::string_view text) {
  const std::string_view t = trim(text);
  double value = 0;
  const auto result = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || result.ec != std::errc() || result.ptr != t.data() + t.size() || !std::isfinite(value))
    bad_value(variable, text, "a number");
  return value;
}

engine::RegionSet to_set(const std::string& variable, std::string_view text) {
  engine::RegionSet out;
  const std::string_view t = trim(text);
  if (!t.empty() && t.front() == '[') {
    Value parsed;
    try {
      parsed = json::parse(t);
    } catch (const JsonParseError&) {
      bad_value(variable, text, "a JSON array of texts");
    }
    for (const auto& item : parsed) {
      if (!item.is_string()) bad_value(variable, text, "a JSON array of texts");
      out.insert(item.get<std::string>());
    }
    return out;
  }
  for (const auto& part : split(t, ',')) {
    const std::string_view item = trim(part);
    if (!item.empty()) out.emplace(item);
  }
  return out;
}

using Setter = std::function<void(Settings&, const std::string& variable, const std::string& text)>;

const std::vector<std::pair<std::string, Setter>>& fields() {
  static const std::vector<std::pair<std::string, Setter>> table = {
      {"environment", [](Settings& s, auto&, auto& t) { s.environment = t; }},
      {"azure_subscription_id", [](Settings& s, auto&, auto& t) { s.azure_subscription_id = t; }},
      {"azure_reference_region", [](Settings& s, auto&, auto& t) { s.azure_reference_region = t; }},
      {"azure_eu_regions", [](Settings& s, auto& v, auto& t) { s.azure_eu_regions = to_set(v, t); }},
      {"aws_pricing_region", [](Settings& s, auto&, auto& t) { s.aws_pricing_region = t; }},
      {"aws_eu_region_codes", [](Settings& s, auto& v, auto& t) { s.aws_eu_region_codes = to_set(v, t); }},
      {"gcp_eu_region_codes", [](Settings& s, auto& v, auto& t) { s.gcp_eu_region_codes = to_set(v, t); }},
      {"data_dir", [](Settings& s, auto&, auto& t) { s.data_dir = t; }},
      {"output_dir", [](Settings& s, auto&, auto& t) { s.output_dir = t; }},
      {"observation_hours", [](Settings& s, auto& v, auto& t) { s.observation_hours = to_integer(v, t); }},
      {"candidate_top_n", [](Settings& s, auto& v, auto& t) { s.candidate_top_n = to_integer(v, t); }},
      {"requests_in_flight", [](Settings& s, auto& v, auto& t) { s.requests_in_flight = to_integer(v, t); }},
      {"assumed_hours_per_month", [](Settings& s, auto& v, auto& t) { s.assumed_hours_per_month = to_integer(v, t); }},
      {"cpu_light_threshold", [](Settings& s, auto& v, auto& t) { s.cpu_light_threshold = to_real(v, t); }},
      {"cpu_heavy_threshold", [](Settings& s, auto& v, auto& t) { s.cpu_heavy_threshold = to_real(v, t); }},
      {"burstiness_low_threshold", [](Settings& s, auto& v, auto& t) { s.burstiness_low_threshold = to_real(v, t); }},
      {"burstiness_high_threshold", [](Settings& s, auto& v, auto& t) { s.burstiness_high_threshold = to_real(v, t); }},
      {"log_level", [](Settings& s, auto&, auto& t) { s.log_level = t; }},
      {"log_format", [](Settings& s, auto&, auto& t) { s.log_format = t; }},
  };
  return table;
}

Environment process_environment() {
  Environment out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq != std::string_view::npos) out.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  return out;
}

// The value of `KELVORA_<field>` in `source`, matching names without letter case.
const std::string* lookup(const Environment& source, const std::string& field, std::string& variable) {
  const std::string wanted = to_upper(std::string(ENV_PREFIX) + field);
  for (const auto& [name, value] : source)
    if (to_upper(name) == wanted) {
      variable = name;
      return &value;
    }
  return nullptr;
}

}  // namespace

Environment parse_dotenv(const std::string& text) {
  Environment out;
  for (const auto& raw_line : split(text, '\n')) {
    std::string_view line = trim(raw_line);
    if (line.empty() || line.front() == '#') continue;
    if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    } else if (const auto hash = value.find(" #"); hash != std::string_view::npos) {
      value = trim(value.substr(0, hash));
    }
    out[std::string(key)] = std::string(value);
  }
  return out;
}

Settings load_settings(const Environment& given, const std::optional<Environment>& environment,
                       const std::filesystem::path& dotenv) {
  const Environment env = environment ? *environment : process_environment();
  Environment file_values;
  if (std::filesystem::is_regular_file(dotenv)) file_values = parse_dotenv(files::read(dotenv));

  Settings settings;
  for (const auto& [field, set] : fields()) {
    if (const auto it = given.find(field); it != given.end()) {
      set(settings, field, it->second);
      continue;
    }
    std::string variable;
    if (const std::string* value = lookup(env, field, variable)) {
      set(settings, variable, *value);
    } else if (const std::string* from_file = lookup(file_values, field, variable)) {
      set(settings, variable + " (in " + dotenv.string() + ")", *from_file);
    }
  }
  return settings;
}

}  // namespace kelvora::settings
