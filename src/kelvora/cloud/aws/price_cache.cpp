#include "kelvora/cloud/aws/price_cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "kelvora/cloud/aws/sdk/crypto.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/log.hpp"

namespace kelvora::cloud::aws {

namespace {

const log::Logger logger{"kelvora.cloud.aws.price_cache"};

// An entry is an image of the rows as they are held, so a warm load is one read and a
// few copies: a header (magic, format version, the ARN, three counts), the length of each
// pool text, the pool's bytes, the rows' pool ids, then a checksum of everything before
// it. The byte order is the machine's own: a cache never leaves the machine, and one
// written elsewhere fails the version check. Any mismatch means the entry is not used.
constexpr std::string_view MAGIC = "KVAWSPRC";
// 3: rows of shared hardware, used capacity, no bundled software and the system's own licence
// only; an entry of 2 may hold the others and is read again from the price list.
constexpr std::uint32_t FORMAT_VERSION = 3;
/// How entries of the first, line-based format began; they are dropped without a warning.
constexpr std::string_view TEXT_FORMAT_MAGIC = "kelvora-aws-prices ";
constexpr std::string_view ENTRY_SUFFIX = ".prices";
/// Hex digits of the ARN's digest in an entry's name.
constexpr std::size_t NAME_DIGEST_LENGTH = 32;
/// Bounds that no real price list comes near; a header beyond them is corrupt.
constexpr std::uint64_t MAX_ARN_BYTES = 4096;
constexpr std::uint64_t MAX_ENTRY_ITEMS = std::uint64_t{1} << 32;

// Word-wise so that checking a warm entry costs little beside reading it.
std::uint64_t checksum(std::string_view bytes) {
  constexpr std::uint64_t MULTIPLIER = 0x9E3779B97F4A7C15ULL;
  std::uint64_t hash = 0xcbf29ce484222325ULL ^ bytes.size();
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= bytes.size(); i += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    hash = std::rotl((hash ^ word) * MULTIPLIER, 31);
  }
  for (; i < bytes.size(); ++i) hash = std::rotl((hash ^ static_cast<unsigned char>(bytes[i])) * MULTIPLIER, 31);
  return hash ^ (hash >> 29);
}

template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Reads the entry's parts front to back; every read is bounds-checked.
class EntryReader {
 public:
  explicit EntryReader(std::string_view bytes) : bytes_(bytes) {}
  template <typename T>
  bool get(T& value) {
    if (bytes_.size() - at_ < sizeof value) return false;
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  bool take(std::size_t count, std::string_view& part) {
    if (bytes_.size() - at_ < count) return false;
    part = bytes_.substr(at_, count);
    at_ += count;
    return true;
  }
  bool at_end() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Region codes go into file names; anything but letters, digits and '-' becomes '_'.
std::string safe_name(std::string_view text) {
  std::string out;
  for (const char c : text) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
  return out.empty() ? "_" : out;
}

// The entry's bytes, from a regular file only: a FIFO or a device put in the folder would
// block or never end, and a link could point anywhere. Opened without following a link and
// without waiting, then checked on what was opened, so nothing can be swapped in between.
std::string read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw Error("cannot open " + path.string());
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    throw Error("not a regular file: " + path.string());
  }
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != bytes.size()) throw Error("cannot read " + path.string());
  return bytes;
}

// Whether the entry's place holds something other than a regular file (a link, a FIFO, a
// folder): such an entry is neither read, written through nor removed, only reported.
bool foreign_entry(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  return !error && status.type() != std::filesystem::file_type::not_found &&
         status.type() != std::filesystem::file_type::regular;
}

void report_foreign(const std::string& region_code, const std::filesystem::path& path) {
  logger.warning("aws_price_cache_entry_ignored",
                 {{"region", region_code}, {"path", path.string()}, {"reason", "not a regular file"}});
}

std::optional<PriceRows> parse_entry(std::string_view bytes, const std::string& arn) {
  if (bytes.size() < sizeof(std::uint64_t)) return std::nullopt;
  const std::string_view body = bytes.substr(0, bytes.size() - sizeof(std::uint64_t));
  std::uint64_t stored_checksum = 0;
  std::memcpy(&stored_checksum, bytes.data() + body.size(), sizeof stored_checksum);
  if (checksum(body) != stored_checksum) return std::nullopt;

  EntryReader reader(body);
  std::string_view magic;
  std::uint32_t version = 0;
  std::uint64_t arn_bytes = 0;
  std::string_view stored_arn;
  if (!reader.take(MAGIC.size(), magic) || magic != MAGIC || !reader.get(version) || version != FORMAT_VERSION ||
      !reader.get(arn_bytes) || arn_bytes > MAX_ARN_BYTES || !reader.take(arn_bytes, stored_arn) || stored_arn != arn)
    return std::nullopt;
  std::uint64_t text_count = 0, row_count = 0, pool_bytes = 0;
  if (!reader.get(text_count) || !reader.get(row_count) || !reader.get(pool_bytes) || text_count > MAX_ENTRY_ITEMS ||
      row_count > MAX_ENTRY_ITEMS || pool_bytes > body.size())
    return std::nullopt;
  std::string_view lengths, pool, ids;
  if (!reader.take(text_count * sizeof(std::uint32_t), lengths) || !reader.take(pool_bytes, pool) ||
      !reader.take(row_count * sizeof(PriceRows::Row), ids) || !reader.at_end())
    return std::nullopt;

  std::vector<std::string> texts;
  texts.reserve(text_count);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < text_count; ++i) {
    std::uint32_t length = 0;
    std::memcpy(&length, lengths.data() + i * sizeof length, sizeof length);
    if (pool.size() - offset < length) return std::nullopt;
    texts.emplace_back(pool.substr(offset, length));
    offset += length;
  }
  if (offset != pool.size()) return std::nullopt;
  std::vector<PriceRows::Row> rows(row_count);
  if (!ids.empty()) std::memcpy(rows.data(), ids.data(), ids.size());  // an empty table has no buffer to copy into
  for (const auto& row : rows)
    for (const std::uint32_t id : row)
      if (id >= text_count) return std::nullopt;
  return PriceRows(std::move(texts), std::move(rows));
}

std::string entry_image(const std::string& arn, const PriceRows& rows) {
  std::size_t pool_bytes = 0;
  for (const auto& text : rows.texts()) pool_bytes += text.size();
  std::string out;
  out.reserve(MAGIC.size() + 64 + arn.size() + rows.text_count() * sizeof(std::uint32_t) + pool_bytes +
              rows.size() * sizeof(PriceRows::Row));
  out += MAGIC;
  put(out, FORMAT_VERSION);
  put(out, std::uint64_t{arn.size()});
  out += arn;
  put(out, std::uint64_t{rows.text_count()});
  put(out, std::uint64_t{rows.size()});
  put(out, std::uint64_t{pool_bytes});
  for (const auto& text : rows.texts()) put(out, static_cast<std::uint32_t>(text.size()));
  for (const auto& text : rows.texts()) out += text;
  if (rows.size() > 0)
    out.append(reinterpret_cast<const char*>(rows.rows().data()), rows.size() * sizeof(PriceRows::Row));
  put(out, checksum(out));
  return out;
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
  if (foreign_entry(path)) {
    report_foreign(region_code, path);
    return std::nullopt;
  }
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  std::optional<PriceRows> rows;
  bool earlier_format = false;
  try {
    const std::string bytes = read_whole(path);
    earlier_format = bytes.starts_with(TEXT_FORMAT_MAGIC);
    if (!earlier_format) rows = parse_entry(bytes, arn);
  } catch (const std::exception&) {
    rows.reset();
  }
  if (!rows) {
    // An entry of the earlier format is merely out of date: read again, nothing to report.
    if (!earlier_format)
      logger.warning("aws_price_cache_entry_dropped", {{"region", region_code}, {"path", path.string()}});
    std::filesystem::remove(path, error);
  }
  return rows;
}

void PriceCache::store(const std::string& region_code, const std::string& arn, const PriceRows& rows) const {
  const auto path = entry_path(region_code, arn);
  if (foreign_entry(path)) {
    report_foreign(region_code, path);
    return;
  }
  try {
    files::write_atomic(path, entry_image(arn, rows));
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
        name != keep && name.ends_with(ENTRY_SUFFIX) && !foreign_entry(entry.path())) {
      std::error_code ignored;
      std::filesystem::remove(entry.path(), ignored);
    }
  }
}

}  // namespace kelvora::cloud::aws
