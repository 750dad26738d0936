#pragma once
// The two output streams. Styles are rendered only on a terminal with NO_COLOR unset;
// the words never change.

#include <iosfwd>
#include <string>
#include <string_view>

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
  Console(std::ostream& out, Styling styling, int width = DEFAULT_WIDTH, bool terminal = false);

  /// `text` wrapped in the style's escape codes when styling is on.
  std::string styled(std::string_view text, Style style) const;
  /// Writes `text` and a line break.
  void print(std::string_view text = {});
  /// Writes `text` as it is.
  void write(std::string_view text);
  void flush();

  int width() const { return width_; }
  bool is_terminal() const { return terminal_; }
  bool styling() const { return styling_ == Styling::On; }
  std::ostream& stream() { return out_; }

 private:
  std::ostream& out_;
  Styling styling_;
  int width_;
  bool terminal_;
};

/// Standard output (normal output) and standard error (errors, notes, warnings).
Console& console();
Console& err_console();

bool is_terminal(int fd);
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
