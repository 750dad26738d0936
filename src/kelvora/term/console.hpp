#pragma once
// The two output streams. Styles are rendered only on a terminal that can show them (not
// TERM=dumb) with NO_COLOR unset; decoration falls back to ASCII outside a UTF-8 locale. The
// words never change.

#include <iosfwd>
#include <string>
#include <string_view>

#include "kelvora/term/charset.hpp"

namespace kelvora::term {

enum class Color { Default, Red, Green, Yellow, Blue, Magenta, Cyan };

struct Style {
  bool bold = false;
  bool dim = false;
  Color color = Color::Default;
};

inline constexpr Style BOLD{.bold = true};
inline constexpr Style DIM{.dim = true};
inline constexpr Style RED{.color = Color::Red};
inline constexpr Style GREEN{.color = Color::Green};
inline constexpr Style YELLOW{.color = Color::Yellow};

/// Terminal width when not on a terminal (and when the terminal does not say).
inline constexpr int DEFAULT_WIDTH = 80;

enum class Styling { Off, On };

class Console {
 public:
  /// `animated`: the stream is a terminal that can redraw a line in place.
  Console(std::ostream& out, Styling styling, int width = DEFAULT_WIDTH, bool animated = false,
          Charset charset = Charset::Utf8);

  /// `text` wrapped in the style's escape codes when styling is on.
  std::string styled(std::string_view text, Style style) const;
  /// `text` as this console shows it: decoration in ASCII when the charset is ASCII.
  std::string in_charset(std::string_view text) const;
  /// Writes `text` and a line break.
  void print(std::string_view text = {});
  /// Writes `text` as it is.
  void write(std::string_view text);
  void flush();

  int width() const { return width_; }
  bool animated() const { return animated_; }
  Charset charset() const { return charset_; }
  bool styling() const { return styling_ == Styling::On; }
  std::ostream& stream() { return out_; }

 private:
  std::ostream& out_;
  Styling styling_;
  int width_;
  bool animated_;
  Charset charset_;
};

/// Standard output (normal output) and standard error (errors, notes, warnings).
Console& console();
Console& err_console();

bool is_terminal(int fd);
/// A terminal that understands no escape codes (TERM=dumb): no styles, no redrawing.
bool dumb_terminal();
bool stdin_is_terminal();
/// Columns of the terminal behind `fd`, else $COLUMNS, else 80.
int terminal_width(int fd);

/// "error: {message}" on the error console, "error:" in red.
void print_error(Console& out, std::string_view message);
/// "note: {message}", "note:" in yellow.
void print_note(Console& out, std::string_view message);
/// "✓ {message}" with a green check mark.
void print_success(Console& out, std::string_view message);

}  // namespace kelvora::term
