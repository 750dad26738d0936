#include "kelvora/term/console.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "kelvora/core/redact.hpp"

namespace kelvora::term {

namespace {

std::string_view color_code(Color color) {
  switch (color) {
    case Color::Red: return "31";
    case Color::Green: return "32";
    case Color::Yellow: return "33";
    case Color::Blue: return "34";
    case Color::Magenta: return "35";
    case Color::Cyan: return "36";
    case Color::Default: return "";
  }
  return "";
}

constexpr std::string_view DUMB_TERMINAL = "dumb";

bool styles_wanted(int fd) {
  const char* no_color = std::getenv("NO_COLOR");
  return is_terminal(fd) && !dumb_terminal() && (no_color == nullptr || *no_color == '\0');
}

Console make_console(std::ostream& out, int fd) {
  return Console(out, styles_wanted(fd) ? Styling::On : Styling::Off, terminal_width(fd),
                 is_terminal(fd) && !dumb_terminal(), locale_charset());
}

}  // namespace

Console::Console(std::ostream& out, Styling styling, int width, bool animated, Charset charset)
    : out_(out), styling_(styling), width_(width > 0 ? width : DEFAULT_WIDTH), animated_(animated), charset_(charset) {}

std::string Console::styled(std::string_view text, Style style) const {
  if (styling_ == Styling::Off || text.empty()) return std::string(text);
  std::string codes;
  const auto add = [&codes](std::string_view code) {
    if (!codes.empty()) codes += ';';
    codes += code;
  };
  if (style.bold) add("1");
  if (style.dim) add("2");
  if (style.color != Color::Default) add(color_code(style.color));
  if (codes.empty()) return std::string(text);
  return "\x1b[" + codes + "m" + std::string(text) + "\x1b[0m";
}

std::string Console::in_charset(std::string_view text) const {
  return charset_ == Charset::Ascii ? ascii_decoration(text) : std::string(text);
}

void Console::print(std::string_view text) {
  write(text);
  out_ << '\n';
  out_.flush();
}

void Console::write(std::string_view text) {
  if (charset_ == Charset::Ascii)
    out_ << ascii_decoration(text);
  else
    out_ << text;
}

void Console::flush() { out_.flush(); }

Console& console() {
  static Console instance = make_console(std::cout, STDOUT_FILENO);
  return instance;
}

Console& err_console() {
  static Console instance = make_console(std::cerr, STDERR_FILENO);
  return instance;
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

bool dumb_terminal() {
  const char* term = std::getenv("TERM");
  return term != nullptr && term == DUMB_TERMINAL;
}

bool stdin_is_terminal() { return is_terminal(STDIN_FILENO); }

int terminal_width(int fd) {
  winsize size{};
  if (is_terminal(fd) && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    const int value = std::atoi(columns);
    if (value > 0) return value;
  }
  return DEFAULT_WIDTH;
}

void print_error(Console& out, std::string_view message) {
  out.print(out.styled("error:", RED) + " " + redact::redact(message));
}

void print_note(Console& out, std::string_view message) {
  out.print(out.styled("note:", YELLOW) + " " + redact::redact(message));
}

void print_success(Console& out, std::string_view message) {
  out.print(out.styled("✓", GREEN) + " " + std::string(message));
}

}  // namespace kelvora::term
