#include "kelvora/core/redact.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

namespace kelvora::redact {

namespace {

// Shorter registered texts are not masked: they would hide ordinary words.
constexpr std::size_t MIN_SECRET_LENGTH = 8;
// A `Bearer` followed by fewer token characters is prose ("a bearer token is needed").
constexpr std::size_t MIN_BEARER_TOKEN = 16;
// Characters after "1//" before a text counts as a Google refresh token.
constexpr std::size_t MIN_REFRESH_TOKEN = 20;
// Characters of each part of a JSON Web Token's header after "eyJ".
constexpr std::size_t MIN_JWT_HEADER = 8;
constexpr std::size_t AWS_KEY_ID_LENGTH = 20;

struct Registry {
  std::shared_mutex mutex;
  std::set<std::string, std::less<>> secrets;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_token_char(char c) { return is_alnum(c) || c == '-' || c == '_' || c == '.'; }
bool is_bearer_char(char c) {
  return is_token_char(c) || c == '~' || c == '+' || c == '/' || c == '=';
}
bool is_upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// A part of the text to replace with the mask.
struct Span {
  std::size_t begin, end;
};

class Finder {
 public:
  explicit Finder(std::string_view text) : text_(text), lower_(lowered(text)) {}

  void registered(const std::set<std::string, std::less<>>& secrets) {
    for (const std::string& secret : secrets)
      for (std::size_t at = text_.find(secret); at != std::string_view::npos;
           at = text_.find(secret, at + 1))
        spans_.push_back({at, at + secret.size()});
  }

  // A prefix followed by at least `min` characters of `accepts`; everything after the
  // prefix is masked.
  template <typename Accepts>
  void prefixed(std::string_view prefix, std::size_t min, Accepts accepts, bool keep_prefix,
                bool word_start) {
    for (std::size_t at = text_.find(prefix); at != std::string_view::npos;
         at = text_.find(prefix, at + 1)) {
      if (word_start && at > 0 && is_alnum(text_[at - 1])) continue;
      std::size_t end = at + prefix.size();
      while (end < text_.size() && accepts(text_[end])) ++end;
      if (end - at - prefix.size() < min) continue;
      spans_.push_back(keep_prefix ? Span{at + prefix.size(), end} : Span{at, end});
    }
  }

  void bearer() {
    for (std::size_t at = lower_.find("bearer"); at != std::string::npos;
         at = lower_.find("bearer", at + 1)) {
      std::size_t start = at + 6;
      while (start < text_.size() && (text_[start] == ' ' || text_[start] == '\t')) ++start;
      if (start == at + 6) continue;
      std::size_t end = start;
      while (end < text_.size() && is_bearer_char(text_[end])) ++end;
      if (end - start >= MIN_BEARER_TOKEN) spans_.push_back({start, end});
    }
  }

  void aws_key_ids() {
    for (std::string_view prefix : {"AKIA", "ASIA"})
      for (std::size_t at = text_.find(prefix); at != std::string_view::npos;
           at = text_.find(prefix, at + 1)) {
        if (at > 0 && is_alnum(text_[at - 1])) continue;
        std::size_t end = at;
        while (end < text_.size() && is_upper_or_digit(text_[end])) ++end;
        if (end - at == AWS_KEY_ID_LENGTH) spans_.push_back({at + prefix.size(), end});
      }
  }

  // The value after a key that names a secret: `key=value`, `"key": "value"`,
  // `<Key>value</Key>`. Only a `:`, `=` or `>` right after the key (quotes and spaces
  // around it allowed) makes it a key; `to_line_end` values may hold spaces.
  void keyed(std::string_view key, bool to_line_end) {
    for (std::size_t at = lower_.find(key); at != std::string::npos;
         at = lower_.find(key, at + 1)) {
      if (at > 0 && (is_alnum(text_[at - 1]) || text_[at - 1] == '_')) continue;
      std::size_t cursor = at + key.size();
      if (cursor < text_.size() && (is_alnum(text_[cursor]) || text_[cursor] == '_')) continue;
      bool separated = false;
      while (cursor < text_.size()) {
        const char c = text_[cursor];
        if (c == ':' || c == '=' || c == '>')
          separated = true;
        else if (c != '"' && c != '\'' && c != ' ' && c != '\\')
          break;
        ++cursor;
      }
      if (!separated) continue;
      std::size_t end = cursor;
      while (end < text_.size()) {
        const char c = text_[end];
        if (c == '"' || c == '\'' || c == '<' || c == '\n' || c == '\r') break;
        if (!to_line_end && (c == ' ' || c == '\t' || c == ',' || c == '&' || c == '}' || c == ';'))
          break;
        // An escaped quote ends a value inside a quoted JSON text.
        if (c == '\\' && end + 1 < text_.size() && text_[end + 1] == '"') break;
        ++end;
      }
      if (end > cursor) spans_.push_back({cursor, end});
    }
  }

  void private_keys() {
    constexpr std::string_view begin_mark = "-----begin";
    constexpr std::string_view end_mark = "-----end";
    for (std::size_t at = lower_.find(begin_mark); at != std::string::npos;
         at = lower_.find(begin_mark, at + 1)) {
      const std::size_t header_end = lower_.find("-----", at + begin_mark.size());
      if (header_end == std::string::npos) continue;
      const std::string_view header(lower_.data() + at, header_end - at);
      if (header.find("private key") == std::string_view::npos) continue;
      const std::size_t body = header_end + 5;
      const std::size_t close = lower_.find(end_mark, body);
      spans_.push_back({body, close == std::string::npos ? text_.size() : close});
    }
  }

  std::string result() {
    if (spans_.empty()) return std::string(text_);
    std::sort(spans_.begin(), spans_.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text_.size());
    std::size_t written = 0;
    for (std::size_t i = 0; i < spans_.size();) {
      std::size_t begin = spans_[i].begin, end = spans_[i].end;
      for (++i; i < spans_.size() && spans_[i].begin <= end; ++i)
        end = std::max(end, spans_[i].end);
      if (begin < written) begin = written;
      out.append(text_.substr(written, begin - written));
      out.append(MASK);
      written = end;
    }
    out.append(text_.substr(written));
    return out;
  }

 private:
  std::string_view text_;
  std::string lower_;
  std::vector<Span> spans_;
};

// Key names (lower case) whose value is a secret.
constexpr std::array<std::string_view, 15> SECRET_KEYS = {"aws_secret_access_key",
                                                          "secretaccesskey",
                                                          "secret_access_key",
                                                          "aws_session_token",
                                                          "sessiontoken",
                                                          "session_token",
                                                          "x-amz-security-token",
                                                          "refresh_token",
                                                          "access_token",
                                                          "client_secret",
                                                          "private_key",
                                                          "password",
                                                          "accountkey",
                                                          "sig",
                                                          "id_token"};

// Cheap look for anything that could need masking, so most texts are copied once and left.
bool has_secret_shape(std::string_view text) {
  return text.find("ya29.") != std::string_view::npos || text.find("eyJ") != std::string_view::npos ||
         text.find("AKIA") != std::string_view::npos || text.find("ASIA") != std::string_view::npos ||
         text.find("1//") != std::string_view::npos || text.find("-----") != std::string_view::npos ||
         text.find(':') != std::string_view::npos || text.find('=') != std::string_view::npos ||
         text.find('>') != std::string_view::npos || text.find("earer") != std::string_view::npos ||
         text.find("EARER") != std::string_view::npos;
}

// Set once a secret is registered: until then (a replay, most log fields) a text without a
// secret's shape is known clean without taking the lock.
std::atomic<bool> any_registered{false};

bool may_hold_secret(std::string_view text) {
  return !text.empty() && (has_secret_shape(text) || any_registered.load(std::memory_order_acquire));
}

bool holds_registered(std::string_view text, const std::set<std::string, std::less<>>& secrets) {
  return std::any_of(secrets.begin(), secrets.end(),
                     [&](const std::string& secret) { return text.find(secret) != std::string_view::npos; });
}

}  // namespace

void register_secret(std::string_view secret) {
  if (secret.size() < MIN_SECRET_LENGTH) return;
  Registry& shared = registry();
  const std::unique_lock lock(shared.mutex);
  shared.secrets.emplace(secret);
  any_registered.store(true, std::memory_order_release);
}

std::string redact(std::string_view text) {
  if (!may_hold_secret(text)) return std::string(text);
  Registry& shared = registry();
  const std::shared_lock lock(shared.mutex);
  if (!has_secret_shape(text) && !holds_registered(text, shared.secrets)) return std::string(text);
  Finder finder(text);
  finder.registered(shared.secrets);
  finder.prefixed("ya29.", 1, is_token_char, true, true);
  finder.prefixed("1//", MIN_REFRESH_TOKEN, is_token_char, true, false);
  finder.prefixed("eyJ", MIN_JWT_HEADER, is_token_char, false, true);
  finder.bearer();
  finder.aws_key_ids();
  finder.keyed("authorization", true);
  for (std::string_view key : SECRET_KEYS) finder.keyed(key, false);
  finder.private_keys();
  return finder.result();
}

void redact_value(Value& value) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    if (!may_hold_secret(text)) return;
    std::string masked = redact(text);
    if (masked != text) text = std::move(masked);
  } else if (value.is_structured()) {
    for (auto& item : value) redact_value(item);
  }
}

}  // namespace kelvora::redact
