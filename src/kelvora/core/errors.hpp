#pragma once
// Error types with kind names, and the one-line short form built from them.

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvora {

/// `text` with every NUL written as the two characters "\0": an error text is read as a C
/// string, which would end at the first NUL and hide what follows it.
std::string escape_nul(std::string_view text);

/// Base of every error the system raises on purpose. `kind()` is the name shown in
/// one-line error texts ("kind: message"). The message is kept with its secrets masked: it
/// may quote a service's answer, and error texts reach logs, the summary and the dump.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::string kind = "RuntimeError");
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

/// Input that a caller should not have passed (bad provider, unparsable date, …).
class InvalidArgumentError : public Error {
 public:
  explicit InvalidArgumentError(const std::string& message) : Error(message, "ValueError") {}

 protected:
  /// For invalid-input errors that carry a more specific kind name.
  InvalidArgumentError(const std::string& message, std::string kind) : Error(message, std::move(kind)) {}
};

/// Malformed JSON text; the message carries line, column and offset.
class JsonParseError : public Error {
 public:
  explicit JsonParseError(const std::string& message) : Error(message, "JSONDecodeError") {}
};

/// The kind name of any exception: `Error::kind()`, or a stable name for standard ones.
std::string error_kind(const std::exception& error);

/// Upper bound of a one-line error text, counted in characters.
inline constexpr std::size_t SHORT_ERROR_LIMIT = 200;

/// "kind: first line of the trimmed text", cut to 200 characters; the kind alone when the
/// text is empty. A NUL in the text is shown as "\0".
std::string short_error(std::string_view kind, std::string_view message);
std::string short_error(const std::exception& error);

}  // namespace kelvora
