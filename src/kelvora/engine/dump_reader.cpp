// Reading a scan dump: one streaming pass, price rows straight into their table. A large
// dump's price rows are read in two halves at once: a second thread parses the later half
// while this one reads up to it, then jumps over it.

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/engine/pricing_section.hpp"
#include "kelvora/engine/result.hpp"

namespace kelvora::engine {
namespace {

// No price row of a dump kelvora writes takes fewer bytes than this (its eight keys, their
// quotes, separators and indentation), so the rest of a file over it bounds the rows left:
// the table is sized once instead of growing by copies through a worldwide price list.
// Only the rows written fill pages; the rest of the reserve stays untouched.
constexpr std::size_t SMALLEST_PRICE_ROW_TEXT = 160;
constexpr std::size_t MOST_ROWS_RESERVED = std::size_t{1} << 26;

std::size_t rows_reserved(std::size_t bytes_left) {
  return std::min(bytes_left / SMALLEST_PRICE_ROW_TEXT, MOST_ROWS_RESERVED);
}

// Where, in a dump kelvora wrote, one price row ends and the next begins. A raw line break
// is never inside a JSON text, so this can only be layout between two maps in a list;
// whether they are price rows is checked when the first half has been read up to it.
constexpr std::string_view ROW_BOUNDARY = "\n    },\n    {\n      \"Provider\": ";
constexpr std::size_t COMMA_IN_BOUNDARY = 6;
// How far past the middle of the file a boundary is looked for.
constexpr std::size_t BOUNDARY_SEARCH_BYTES = std::size_t{4} << 20;

// A second descriptor of the file the first thread reads: the same file even if the path
// is replaced meanwhile (a dump is rewritten by renaming a new file over it).
class Descriptor {
 public:
  explicit Descriptor(FILE* file) : fd_(::fcntl(::fileno(file), F_DUPFD_CLOEXEC, 0)) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::size_t read_at(int fd, char* buffer, std::size_t capacity, std::size_t offset) {
  ssize_t got = 0;
  do got = ::pread(fd, buffer, capacity, static_cast<off_t>(offset));
  while (got < 0 && errno == EINTR);
  if (got < 0) throw Error("read error", "OSError");
  return static_cast<std::size_t>(got);
}

/// The offset of the comma between two price rows near the middle of the file, if found.
std::optional<std::size_t> find_row_boundary(int fd, std::size_t size) {
  const std::size_t from = size / 2;
  std::string window(std::min(BOUNDARY_SEARCH_BYTES + ROW_BOUNDARY.size(), size - from), '\0');
  window.resize(read_at(fd, window.data(), window.size(), from));
  const std::size_t found = std::string_view(window).find(ROW_BOUNDARY);
  if (found == std::string_view::npos) return std::nullopt;
  return from + found + COMMA_IN_BOUNDARY;
}

// The later rows as a list of their own: "[" standing in for the comma, then the file.
class LaterRowsSource : public json::ByteSource {
 public:
  LaterRowsSource(int fd, std::size_t from, const std::atomic<bool>& abandoned)
      : fd_(fd), offset_(from), abandoned_(abandoned) {}
  std::size_t read(char* buffer, std::size_t capacity) override {
    if (abandoned_.load(std::memory_order_relaxed) || capacity == 0) return 0;  // ends the parse
    if (!opened_) {
      opened_ = true;
      buffer[0] = '[';
      return 1;
    }
    const std::size_t got = read_at(fd_, buffer, capacity, offset_);
    offset_ += got;
    return got;
  }

 private:
  int fd_;
  std::size_t offset_;
  const std::atomic<bool>& abandoned_;
  bool opened_ = false;
};

struct LaterRows {
  models::PricingRecords rows;
  std::size_t end = 0;  ///< the offset just past the price list's closing bracket
};

// Runs on the second thread. Any failure leaves the rows to the first thread, which then
// reads them itself and reports what is wrong with them as it always would.
std::optional<LaterRows> read_later_rows(int fd, std::size_t size, std::size_t comma,
                                         const std::atomic<bool>& abandoned) {
  try {
    LaterRows later;
    later.rows.reserve(rows_reserved(size - comma));
    LaterRowsSource source(fd, comma + 1, abandoned);
    PricingSectionReader reader(later.rows);
    const std::size_t taken = json::parse_leading_value(source, reader);
    if (!reader.finished()) return std::nullopt;
    later.end = comma + taken;  // the "[" took the comma's place
    return later;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The second thread's share of a large dump, from the comma between two price rows on.
class Split {
 public:
  Split(std::unique_ptr<Descriptor> file, std::size_t size, std::size_t comma)
      : file_(std::move(file)),
        comma_(comma),
        later_(std::async(std::launch::async, read_later_rows, file_->get(), size, comma,
                          std::cref(abandoned_))) {}
  ~Split() { abandon(); }  // the future's own destructor then waits for the thread
  Split(const Split&) = delete;
  Split& operator=(const Split&) = delete;

  std::size_t comma() const { return comma_; }
  std::optional<LaterRows> wait() { return later_.get(); }
  void abandon() { abandoned_.store(true, std::memory_order_relaxed); }

 private:
  std::unique_ptr<Descriptor> file_;
  std::size_t comma_;
  std::atomic<bool> abandoned_{false};
  std::future<std::optional<LaterRows>> later_;
};

std::unique_ptr<Split> start_split(FILE* opened, std::size_t size) {
  auto file = std::make_unique<Descriptor>(opened);
  if (file->get() < 0) return nullptr;
  try {
    const auto comma = find_row_boundary(file->get(), size);
    return comma ? std::make_unique<Split>(std::move(file), size, *comma) : nullptr;
  } catch (const std::exception&) {
    return nullptr;  // the first thread meets the same trouble and reports it
  }
}

// Reads a dump file for the event parser. With a split, it hands out the file up to the
// comma, then waits for the second thread: when that one read the later rows, it goes on
// from the price list's closing bracket, so the parser never sees them.
class FileSource : public json::ByteSource {
 public:
  FileSource(FILE* file, std::size_t size, std::size_t start, Split* split)
      : file_(file), size_(size), position_(start), split_(split) {}
  std::size_t read(char* buffer, std::size_t capacity) override {
    if (split_ != nullptr) {
      if (position_ == split_->comma())
        take_split();
      else
        capacity = std::min(capacity, split_->comma() - position_);
    }
    const std::size_t got = std::fread(buffer, 1, capacity, file_);
    if (got == 0 && std::ferror(file_)) throw Error("read error", "OSError");
    position_ += got;
    return got;
  }
  /// Bytes not yet read, as far as the file's size said when it was opened.
  std::size_t unread() const { return size_ > position_ ? size_ - position_ : 0; }
  /// True once the source went past rows the second thread read.
  bool jumped() const { return later_.has_value(); }
  models::PricingRecords& later_rows() { return later_->rows; }

 private:
  void take_split() {
    auto later = split_->wait();
    split_ = nullptr;
    if (!later || std::fseek(file_, static_cast<long>(later->end - 1), SEEK_SET) != 0) return;
    position_ = later->end - 1;
    later_ = std::move(later);
  }

  FILE* file_;
  std::size_t size_;
  std::size_t position_;
  Split* split_;
  std::optional<LaterRows> later_;
};

// The dump's events: the price rows go straight into their table, every other member
// becomes a value (a repeated key keeps its first position and takes the last value, as
// the whole-document reader does), and a document that is no map is kept whole for the
// reader of values to refuse.
class DumpEvents : public json::EventHandler {
 public:
  explicit DumpEvents(FileSource& source) : source_(source) {}

  bool null() override {
    if (in_prices()) return prices_->null();
    return scalar([](json::EventHandler& h) { return h.null(); });
  }
  bool boolean(bool value) override {
    if (in_prices()) return prices_->boolean(value);
    return scalar([value](json::EventHandler& h) { return h.boolean(value); });
  }
  bool integer(std::int64_t value) override {
    if (in_prices()) return prices_->integer(value);
    return scalar([value](json::EventHandler& h) { return h.integer(value); });
  }
  bool unsigned_integer(std::uint64_t value) override {
    if (in_prices()) return prices_->unsigned_integer(value);
    return scalar([value](json::EventHandler& h) { return h.unsigned_integer(value); });
  }
  bool real(double value) override {
    if (in_prices()) return prices_->real(value);
    return scalar([value](json::EventHandler& h) { return h.real(value); });
  }
  bool string(std::string_view text) override {
    if (in_prices()) return prices_->string(text);
    return scalar([text](json::EventHandler& h) { return h.string(text); });
  }
  bool key(std::string_view text) override {
    if (in_prices()) return prices_->key(text);
    if (in_member()) return member_.key(text);
    key_.assign(text);
    return true;
  }
  bool start_object() override {
    if (in_prices()) return prices_->start_object();
    if (!started_) {
      started_ = true;
      is_map_ = true;
      return true;
    }
    return open_member([](json::EventHandler& h) { return h.start_object(); });
  }
  bool end_object() override {
    if (checking_jump()) return row_ended_at_jump();
    if (in_prices()) return prices_->end_object();
    if (in_member()) return close_member([](json::EventHandler& h) { return h.end_object(); });
    return true;  // the dump's own map
  }
  bool start_array() override {
    if (in_prices()) return prices_->start_array();
    if (started_ && is_map_ && !in_member() && key_ == "pricing_records") {
      result_prices_.clear();
      result_prices_.reserve(rows_reserved(source_.unread()));
      prices_.emplace(result_prices_);
      return prices_->start_array();
    }
    return open_member([](json::EventHandler& h) { return h.start_array(); });
  }
  bool end_array() override {
    if (checking_jump()) return list_ended_at_jump();
    if (in_prices()) {
      const bool ok = prices_->end_array();
      if (prices_->finished()) prices_.reset();
      return ok;
    }
    return close_member([](json::EventHandler& h) { return h.end_array(); });
  }

  /// The dump without its price rows (or the whole document when it is no map).
  Value take_rest() { return is_map_ ? std::move(rest_) : member_.take(); }
  models::PricingRecords& prices() { return result_prices_; }
  /// False when the source jumped from anywhere but between two price rows.
  bool jump_held() const { return !source_.jumped() || jump_events_ == 2; }

 private:
  bool in_prices() const { return prices_.has_value(); }
  bool in_member() const { return member_depth_ > 0; }

  // The source jumps right after a '}' to a ']', so the next two events close a map and
  // then a list; the jump held only when they are a price row and the price list.
  bool checking_jump() const { return jump_events_ < 2 && source_.jumped(); }
  bool row_ended_at_jump() {
    if (jump_events_ != 0 || !in_prices() || !prices_->end_object() || !prices_->between_rows())
      return false;
    jump_events_ = 1;
    return true;
  }
  bool list_ended_at_jump() {
    if (jump_events_ != 1 || !in_prices() || !prices_->end_array() || !prices_->finished())
      return false;
    jump_events_ = 2;
    result_prices_.append(source_.later_rows());
    source_.later_rows() = {};
    prices_.reset();
    return true;
  }

  template <typename Event>
  bool scalar(Event event) {
    if (in_member()) return event(member_);
    if (!started_) {
      started_ = true;
      return event(member_);  // a document that is a single value
    }
    note_member();
    if (!event(member_)) return false;
    store(member_.take());
    return true;
  }
  template <typename Event>
  bool open_member(Event event) {
    if (!started_)
      started_ = true;  // a document that is a list
    else if (!in_member())
      note_member();
    ++member_depth_;
    return event(member_);
  }
  template <typename Event>
  bool close_member(Event event) {
    --member_depth_;
    if (!event(member_)) return false;
    if (member_depth_ == 0 && is_map_) store(member_.take());
    return true;
  }
  // A member other than a list of price rows; a price section given again as anything
  // but a list leaves no rows.
  void note_member() {
    if (key_ == "pricing_records") result_prices_.clear();
  }
  void store(Value value) {
    if (key_ == "pricing_records") return;
    rest_[key_] = std::move(value);
  }

  FileSource& source_;
  bool started_ = false;
  bool is_map_ = false;
  std::string key_;
  Value rest_ = Value::object();
  json::ValueBuilder member_;
  int member_depth_ = 0;
  models::PricingRecords result_prices_;
  std::optional<PricingSectionReader> prices_;
  int jump_events_ = 0;
};

}  // namespace

ScanResult read_scan_dump(const std::filesystem::path& path, const DumpReadOptions& options,
                          bool* read_in_two_parts) {
  if (read_in_two_parts != nullptr) *read_in_two_parts = false;
  const bool standard_input = path == STANDARD_INPUT_ARGUMENT;
  std::error_code ec;
  std::unique_ptr<FILE, int (*)(FILE*)> file(
      standard_input                            ? ::fdopen(::dup(STDIN_FILENO), "rb")
      : std::filesystem::is_directory(path, ec) ? nullptr
                                                : std::fopen(path.c_str(), "rb"),
      &std::fclose);
  if (!file && standard_input)
    throw Error(fmt::format("cannot read standard input: {}", std::strerror(errno)), "OSError");
  // Whatever cannot be streamed is left to the whole-document reader, whose errors (an
  // unreadable file, malformed JSON with its line and column) are the reader's own.
  if (!file) return scan_result_from_dump(json::parse_file(path));
  struct stat status {};
  if (::fstat(::fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode)) {
    // A pipe, a FIFO or standard input is read once, whole: it can be neither sought in (for
    // the byte order mark or the second thread) nor opened again after a failure.
    const std::string name = standard_input ? "standard input" : path.string();
    return scan_result_from_dump(json::parse_read(json::read_stream(file.get(), name), name));
  }
  char head[3] = {};
  const std::size_t head_size = std::fread(head, 1, sizeof head, file.get());
  const bool marked = std::string_view(head, head_size) == "\xEF\xBB\xBF";
  if (!marked) std::fseek(file.get(), 0, SEEK_SET);
  const auto size = static_cast<std::size_t>(status.st_size);
  const std::unique_ptr<Split> split = size >= options.two_threads_from_bytes ? start_split(file.get(), size) : nullptr;
  FileSource source(file.get(), size, marked ? sizeof head : 0, split.get());
  DumpEvents events(source);
  try {
    json::parse_events(source, events);
  } catch (const std::exception&) {
    if (split) split->abandon();
    file.reset();
    if (source.jumped())
      return read_scan_dump(path, {.two_threads_from_bytes = SIZE_MAX}, read_in_two_parts);
    return scan_result_from_dump(json::parse_file(path));
  }
  if (!events.jump_held()) {
    file.reset();
    return read_scan_dump(path, {.two_threads_from_bytes = SIZE_MAX}, read_in_two_parts);
  }
  if (read_in_two_parts != nullptr) *read_in_two_parts = source.jumped();
  ScanResult result = scan_result_from_dump(events.take_rest());
  result.pricing_records = std::move(events.prices());
  return result;
}

}  // namespace kelvora::engine
