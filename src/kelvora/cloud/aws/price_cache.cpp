#include "kelvora/cloud/aws/price_cache.hpp"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "kelvora/cloud/aws/sdk/crypto.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/log.hpp"

namespace kelvora::cloud::aws {

namespace {

const log::Logger logger{"kelvora.cloud.aws.price_cache"};

// Entry layout: a header line, one line per row (six tab-separated fields, with tab,
// newline and backslash escaped), and a trailer with the row count and a checksum of
// everything before it. Any mismatch means the entry is not used.
constexpr std::string_view MAGIC = "kelvora-aws-prices 1";
constexpr std::string_view TRAILER = "end";
constexpr std::string_view ENTRY_SUFFIX = ".prices";
/// Hex digits of the ARN's digest in an entry's name.
constexpr std::size_t NAME_DIGEST_LENGTH = 32;

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

// `view` is the field's text: `text` itself when it holds no escape (the usual case, and
// no copy), else `out` with the escapes undone.
bool unescape(std::string_view text, std::string& out, std::string_view& view) {
  if (text.find('\\') == std::string_view::npos) {
    view = text;
    return true;
  }
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      default: return false;
    }
  }
  view = out;
  return true;
}

// Region codes go into file names; anything but letters, digits and '-' becomes '_'.
std::string safe_name(std::string_view text) {
  std::string out;
  for (const char c : text) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
  return out.empty() ? "_" : out;
}

std::optional<PriceRows> parse_entry(std::string_view text, const std::string& arn) {
  const auto trailer_at = text.rfind(fmt::format("\n{}\t", TRAILER));
  if (trailer_at == std::string_view::npos || text.empty() || text.back() != '\n') return std::nullopt;
  const std::string_view body = text.substr(0, trailer_at + 1);
  const std::string_view trailer = text.substr(trailer_at + 1, text.size() - trailer_at - 2);
  std::size_t rows_expected = 0;
  std::uint64_t checksum = 0;
  {
    const auto first_tab = trailer.find('\t');
    const auto second_tab = trailer.find('\t', first_tab + 1);
    if (second_tab == std::string_view::npos) return std::nullopt;
    try {
      rows_expected = std::stoull(std::string(trailer.substr(first_tab + 1, second_tab - first_tab - 1)));
      checksum = std::stoull(std::string(trailer.substr(second_tab + 1)), nullptr, 16);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (fnv1a(body) != checksum) return std::nullopt;

  std::size_t pos = body.find('\n');
  if (pos == std::string_view::npos || body.substr(0, pos) != fmt::format("{}\t{}", MAGIC, arn)) return std::nullopt;
  ++pos;
  PriceRows rows;
  std::array<std::string, PRICE_FIELDS> unescaped;
  std::array<std::string_view, PRICE_FIELDS> fields;
  while (pos < body.size()) {
    const auto end = body.find('\n', pos);
    const std::string_view line = body.substr(pos, end - pos);
    pos = end + 1;
    std::size_t start = 0;
    for (std::size_t i = 0; i < PRICE_FIELDS; ++i) {
      const auto tab = i + 1 < PRICE_FIELDS ? line.find('\t', start) : line.size();
      if (tab == std::string_view::npos || !unescape(line.substr(start, tab - start), unescaped[i], fields[i]))
        return std::nullopt;
      start = tab + 1;
    }
    if (start != line.size() + 1) return std::nullopt;
    rows.add(fields);
  }
  if (rows.size() != rows_expected) return std::nullopt;
  return rows;
}

}  // namespace

std::optional<std::filesystem::path> default_price_cache_folder(const platform::EnvironmentReader& env) {
  if (auto xdg = env("XDG_CACHE_HOME")) return std::filesystem::path(*xdg) / "kelvora" / "aws-prices";
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".cache" / "kelvora" / "aws-prices";
  return std::nullopt;
}

std::filesystem::path PriceCache::entry_path(const std::string& region_code, const std::string& arn) const {
  return folder_ / fmt::format("{}.{}{}", safe_name(region_code), sdk::sha256_hex(arn).substr(0, NAME_DIGEST_LENGTH),
                               ENTRY_SUFFIX);
}

std::optional<PriceRows> PriceCache::load(const std::string& region_code, const std::string& arn) const {
  const auto path = entry_path(region_code, arn);
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  std::optional<PriceRows> rows;
  try {
    rows = parse_entry(files::read(path), arn);
  } catch (const std::exception&) {
    rows.reset();
  }
  if (!rows) {
    logger.warning("aws_price_cache_entry_dropped", {{"region", region_code}, {"path", path.string()}});
    std::filesystem::remove(path, error);
  }
  return rows;
}

void PriceCache::store(const std::string& region_code, const std::string& arn, const PriceRows& rows) const {
  std::string text = fmt::format("{}\t{}\n", MAGIC, arn);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t i = 0; i < PRICE_FIELDS; ++i) {
      if (i > 0) text += '\t';
      append_escaped(text, rows.get(r, static_cast<PriceField>(i)));
    }
    text += '\n';
  }
  text += fmt::format("{}\t{}\t{:x}\n", TRAILER, rows.size(), fnv1a(text));
  try {
    files::write_atomic(entry_path(region_code, arn), text);
  } catch (const std::exception& failure) {
    logger.warning("aws_price_cache_write_failed", {{"region", region_code}, {"error", failure.what()}});
  }
}

void PriceCache::prune(const std::string& region_code, const std::string& current_arn) const {
  const std::string prefix = safe_name(region_code) + ".";
  const std::string keep = entry_path(region_code, current_arn).filename().string();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == prefix.size() + NAME_DIGEST_LENGTH + ENTRY_SUFFIX.size() && name.rfind(prefix, 0) == 0 &&
        name != keep && name.ends_with(ENTRY_SUFFIX)) {
      std::error_code ignored;
      std::filesystem::remove(entry.path(), ignored);
    }
  }
}

}  // namespace kelvora::cloud::aws
