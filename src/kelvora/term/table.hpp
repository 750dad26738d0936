#pragma once
// Tables and borderless grids for the console.

#include <string>
#include <vector>

#include "kelvora/term/console.hpp"

namespace kelvora::term {

enum class Align { Left, Right };
enum class Overflow { Wrap, Keep };

struct Column {
  std::string header;
  Align align = Align::Left;
  /// Keep: never narrowed below its widest value (only its header wraps), and narrowed
  /// before any wrapping column gives up room.
  Overflow overflow = Overflow::Wrap;
  /// A wrapping column is not narrowed below this (nor below its widest value, if less).
  std::size_t min_width = 0;
};

/// A piece of a cell's text in one style.
struct Span {
  std::string text;
  Style style;
};

/// Shown in place of an empty cell.
inline constexpr const char* EMPTY_CELL = "—";

/// The characters a table's frame is drawn with.
struct TableFrame;

/// A boxed table: bold title centred above, a header row, long values wrapped onto
/// further lines so the table fits the console's width (between words where the width
/// allows; inside a word only when nothing else is left). Outside a UTF-8 locale the box is
/// drawn with + - | and the texts' decoration is ASCII.
class Table {
 public:
  Table(std::string title, std::vector<Column> columns);
  void add_row(std::vector<std::string> cells);
  /// Cells made of styled pieces: they wrap as their plain text does and each piece keeps
  /// its style (an empty cell shows "—" in its first piece's style).
  void add_styled_row(std::vector<std::vector<Span>> cells);
  std::string render(const Console& console) const;

 private:
  /// Column widths that fit `limit` columns where the values allow it.
  std::vector<std::size_t> fit_widths(std::size_t limit) const;
  std::string render_framed(const Console& console, const TableFrame& frame) const;

  std::string title_;
  std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::vector<std::vector<Span>>> spans_;  ///< per row; empty for plain rows
};

/// Two columns without borders or header: labels (dim) and values, two spaces apart.
class Grid {
 public:
  void add_row(std::string label, std::string value);
  std::string render(const Console& console) const;

 private:
  std::vector<std::pair<std::string, std::string>> rows_;
};

/// Splits `text` into lines of at most `width` columns, at spaces where possible.
std::vector<std::string> wrap_text(const std::string& text, std::size_t width);

}  // namespace kelvora::term
