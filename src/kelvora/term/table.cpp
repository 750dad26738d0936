/*
 * Lays out text tables and label/value grids as strings for a console of a given width. A table
 * keeps each row twice, as plain text for measuring and wrapping and as styled spans for colour,
 * and the two lists must stay the same length. Rendering first settles the column widths, then
 * wraps each cell to its column, pads it, and only then applies styles. In an ASCII locale it
 * works on a converted copy.
 */
#include "kelvora/term/table.hpp"

#include <algorithm>
#include <numeric>

#include "kelvora/core/text.hpp"
#include "kelvora/term/charset.hpp"

namespace kelvora::term {

namespace {

constexpr std::size_t MIN_WRAP_WIDTH = 4;

// Text already wider than `width` comes back unpadded; the comparison keeps the unsigned
// subtraction from wrapping round.
std::string pad(const std::string& text, std::size_t width, Align align) {
  const std::size_t used = display_width(text);
  const std::string fill(width > used ? width - used : 0, ' ');
  return align == Align::Right ? fill + text : text + fill;
}

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Appends whole characters of `word` to lines no wider than `width`.
void break_word(std::string_view word, std::size_t width, std::vector<std::string>& lines) {
  std::string current;
  std::size_t used = 0, pos = 0;
  while (pos < word.size()) {
    const std::size_t start = pos;
    const int w = char_width(next_code_point(word, pos));
    // A character wider than the whole line still goes on a line of its own: the check on current
    // avoids pushing an empty line before it. With width 3, "abcdefg" gives "abc", "def" and "g".
    if (used + static_cast<std::size_t>(w) > width && !current.empty()) {
      lines.push_back(current);
      current.clear();
      used = 0;
    }
    current.append(word.substr(start, pos - start));
    used += static_cast<std::size_t>(w);
  }
  if (!current.empty()) lines.push_back(current);
}

// `line`, a piece of the cell's plain text found from `cursor` on, with the styles of the
// spans it overlaps.
std::string style_line(const Console& console, const std::vector<Span>& spans, const std::string& plain,
                       const std::string& line, std::size_t& cursor) {
  if (line.empty()) return line;
  // Wrapping drops the spaces at line ends, so the line may begin a little after the cursor.
  // Searching from the cursor, not from 0, makes a repeated word match its own occurrence and take
  // that one's style.
  const std::size_t start = plain.find(line, cursor);
  if (start == std::string::npos) return line;
  const std::size_t end = start + line.size();
  cursor = end;
  std::string out;
  std::size_t offset = 0;
  // Each span covers a byte range of the plain text, and the part shared with the line gets its
  // style. For spans "ab" and "cdef" and the line "bcd" (bytes 1 to 4), "b" takes the first style
  // and "cd" the second.
  for (const auto& span : spans) {
    const std::size_t span_end = offset + span.text.size();
    const std::size_t from = std::max(offset, start), to = std::min(span_end, end);
    if (from < to) out += console.styled(std::string_view(plain).substr(from, to - from), span.style);
    offset = span_end;
  }
  return out;
}

}  // namespace

// Defined outside the unnamed namespace because the header declares this type and Table's private
// method takes it.
struct TableFrame {
  std::string_view top_left, top_fill, top_mid, top_right, header_bar;
  std::string_view header_left, header_fill, header_mid, header_right, bar;
  std::string_view bottom_left, bottom_fill, bottom_mid, bottom_right;
};

namespace {

constexpr TableFrame BOX_FRAME{"┏", "━", "┳", "┓", "┃", "┡", "━", "╇", "┩", "│", "└", "─", "┴", "┘"};
constexpr TableFrame ASCII_FRAME{"+", "-", "+", "+", "|", "+", "=", "+", "+", "|", "+", "-", "+", "+"};

}  // namespace

// Fills lines greedily, measuring in display columns rather than bytes. With width 5, "aa bb
// cccccc" gives "aa bb", "ccccc" and "c". Runs of spaces shrink to one, and a paragraph without
// words still gives one empty line.
std::vector<std::string> wrap_text(const std::string& text, std::size_t width) {
  std::vector<std::string> lines;
  // A width of 0 is treated as 1.
  width = std::max<std::size_t>(width, 1);
  for (const auto& paragraph : split(text, '\n')) {
    std::string current;
    for (const auto& word : split(paragraph, ' ')) {
      if (word.empty()) continue;
      const std::size_t word_width = display_width(word);
      const std::size_t current_width = display_width(current);
      if (!current.empty() && current_width + 1 + word_width <= width) {
        current += ' ' + word;
        continue;
      }
      if (!current.empty()) lines.push_back(current);
      current.clear();
      if (word_width <= width) {
        current = word;
      } else {
        break_word(word, width, lines);
        // The last piece of a broken word becomes the line in progress, so the words after it can
        // still join it. The word is not empty here, so there is a piece to take back.
        current = lines.back();
        lines.pop_back();
      }
    }
    lines.push_back(current);
  }
  return lines;
}

Table::Table(std::string title, std::vector<Column> columns)
    : title_(std::move(title)), columns_(std::move(columns)) {}

void Table::add_row(std::vector<std::string> cells) {
  // Missing cells are filled in and surplus ones cut, because measuring and drawing index every
  // row by column number.
  cells.resize(columns_.size());
  for (auto& cell : cells)
    if (cell.empty()) cell = EMPTY_CELL;
  rows_.push_back(std::move(cells));
  // An empty entry keeps spans_ in step with rows_ and marks the row as plain.
  spans_.emplace_back();
}

void Table::add_styled_row(std::vector<std::vector<Span>> cells) {
  cells.resize(columns_.size());
  std::vector<std::string> plain;
  for (auto& cell : cells) {
    std::string text;
    // The plain text must be exactly the spans joined in order, since style_line finds each span
    // by adding up their lengths.
    for (const auto& span : cell) text += span.text;
    if (text.empty()) {
      const Style style = cell.empty() ? Style{} : cell.front().style;
      // The placeholder goes into the spans as well as the plain text, so both still agree.
      cell = {Span{EMPTY_CELL, style}};
      text = EMPTY_CELL;
    }
    plain.push_back(std::move(text));
  }
  rows_.push_back(std::move(plain));
  spans_.push_back(std::move(cells));
}

// Starts from each column's natural width and shrinks one column at a time. The result can still
// exceed `limit` when every column has reached its floor, so callers must not assume that it fits.
std::vector<std::size_t> Table::fit_widths(std::size_t limit) const {
  const std::size_t n = columns_.size();
  // Each column gives up room in three rounds until the table fits: kept columns (money,
  // counts) first, down to their widest value with the header wrapped at its spaces; then
  // wrapping columns down to their longest word, so values break only between words; only
  // then wrapping columns inside words, down to their floor.
  std::vector<std::size_t> widths(n), kept(n), whole_words(n), floors(n);
  for (std::size_t c = 0; c < n; ++c) {
    const Column& column = columns_[c];
    std::size_t widest_value = 0, longest_word = 0, longest_header_word = 0;
    for (const auto& row : rows_) {
      widest_value = std::max(widest_value, display_width(row[c]));
      for (const auto& word : split(row[c], ' ')) longest_word = std::max(longest_word, display_width(word));
    }
    for (const auto& word : split(column.header, ' '))
      longest_header_word = std::max(longest_header_word, display_width(word));
    widths[c] = std::max(widest_value, display_width(column.header));
    if (column.overflow == Overflow::Keep) {
      // All three targets are equal, so a kept column gives up its room in the first round and has
      // none left for the later ones.
      kept[c] = whole_words[c] = floors[c] = std::max(widest_value, longest_header_word);
      continue;
    }
    kept[c] = widths[c];
    // The outer min keeps a target from lying above the starting width. With header "Name", a
    // widest value of 30, a longest word of 12 and no min_width, this column stops at 12 in the
    // second round and at 4 in the third.
    whole_words[c] = std::min(widths[c], std::max({MIN_WRAP_WIDTH, column.min_width, longest_word, longest_header_word}));
    floors[c] = std::min(widths[c], std::max({MIN_WRAP_WIDTH, column.min_width,
                                              std::min(longest_word, display_width(column.header))}));
  }
  // Two columns need 7 characters beyond their contents: three bars and four spaces.
  const std::size_t frame = 3 * n + 1;
  const auto total = [&] { return std::accumulate(widths.begin(), widths.end(), frame); };
  for (const auto* round : {&kept, &whole_words, &floors}) {
    while (total() > limit) {
      // Narrow the widest column that can still give room in this round.
      std::size_t pick = n;
      for (std::size_t c = 0; c < n; ++c)
        if (widths[c] > (*round)[c] && (pick == n || widths[c] > widths[pick])) pick = c;
      // No column can give more in this round, so the next, harsher round takes over. For two
      // wrapping columns of 30 and 10 with a limit of 40, the total is 47, and the first drops to
      // 23 if its longest word allows.
      if (pick == n) break;
      --widths[pick];
    }
  }
  return widths;
}

std::string Table::render(const Console& console) const {
  if (console.charset() == Charset::Utf8) return render_framed(console, BOX_FRAME);
  // The ASCII texts are laid out, since a replacement may be wider than what it replaces.
  Table ascii = *this;
  // The conversion is done on a copy, so the table itself keeps its original texts and can be
  // rendered again for a UTF-8 console.
  ascii.title_ = ascii_decoration(title_);
  for (auto& column : ascii.columns_) column.header = ascii_decoration(column.header);
  for (auto& row : ascii.rows_)
    for (auto& cell : row) cell = ascii_decoration(cell);
  for (auto& row : ascii.spans_)
    for (auto& cell : row)
      for (auto& span : cell) span.text = ascii_decoration(span.text);
  return ascii.render_framed(console, ASCII_FRAME);
}

std::string Table::render_framed(const Console& console, const TableFrame& frame) const {
  const std::size_t n = columns_.size();
  const std::vector<std::size_t> widths = fit_widths(static_cast<std::size_t>(console.width()));
  // Borders: one bar per column plus one, and a space either side of each cell.
  const std::size_t borders = 3 * n + 1;
  const auto total = [&] { return std::accumulate(widths.begin(), widths.end(), borders); };

  std::string out;
  const std::size_t table_width = total();
  if (!title_.empty()) {
    const std::size_t title_width = display_width(title_);
    const std::size_t indent = table_width > title_width ? (table_width - title_width) / 2 : 0;
    out += std::string(indent, ' ') + console.styled(title_, BOLD) + '\n';
  }
  const auto rule = [&](std::string_view left, std::string_view fill, std::string_view mid,
                        std::string_view right) {
    std::string line(left);
    for (std::size_t c = 0; c < n; ++c) {
      // The extra 2 covers the space on either side of a cell, which keeps the corners above the
      // bars.
      line += repeat(fill, widths[c] + 2);
      line += c + 1 < n ? mid : right;
    }
    return line + '\n';
  };
  const auto emit_row = [&](const std::vector<std::string>& cells, std::string_view bar, bool header,
                            const std::vector<std::vector<Span>>* spans = nullptr) {
    std::vector<std::vector<std::string>> wrapped(n);
    // The tallest cell sets the height of the row; shorter cells are filled with blank lines below
    // their text.
    std::size_t height = 1;
    for (std::size_t c = 0; c < n; ++c) {
      wrapped[c] = wrap_text(cells[c], widths[c]);
      height = std::max(height, wrapped[c].size());
    }
    // One cursor per column lasts for the whole row, so each wrapped line is looked up after the
    // one before it.
    std::vector<std::size_t> cursors(n, 0);
    for (std::size_t line = 0; line < height; ++line) {
      out += bar;
      for (std::size_t c = 0; c < n; ++c) {
        const std::string text = line < wrapped[c].size() ? wrapped[c][line] : "";
        std::string padded = pad(text, widths[c], columns_[c].align);
        if (header) {
          padded = console.styled(padded, BOLD);
        } else if (spans != nullptr && console.styling()) {
          // The fill is measured before styling, because escape codes make the styled text longer.
          // Only the text is styled and the padding stays plain, on the left for right-aligned
          // columns and on the right otherwise.
          const std::string fill = padded.substr(0, padded.size() - text.size());
          const std::string styled = style_line(console, (*spans)[c], cells[c], text, cursors[c]);
          padded = columns_[c].align == Align::Right ? fill + styled : styled + padded.substr(text.size());
        }
        out += ' ' + padded + ' ';
        out += bar;
      }
      out += '\n';
    }
  };
  std::vector<std::string> headers;
  for (const auto& column : columns_) headers.push_back(column.header);
  out += rule(frame.top_left, frame.top_fill, frame.top_mid, frame.top_right);
  emit_row(headers, frame.header_bar, true);
  out += rule(frame.header_left, frame.header_fill, frame.header_mid, frame.header_right);
  for (std::size_t r = 0; r < rows_.size(); ++r)
    emit_row(rows_[r], frame.bar, false, spans_[r].empty() ? nullptr : &spans_[r]);
  out += rule(frame.bottom_left, frame.bottom_fill, frame.bottom_mid, frame.bottom_right);
  return out;
}

void Grid::add_row(std::string label, std::string value) {
  rows_.emplace_back(std::move(label), std::move(value));
}

std::string Grid::render(const Console& console) const {
  std::size_t label_width = 0;
  for (const auto& [label, value] : rows_) label_width = std::max(label_width, display_width(label));
  std::string out;
  for (const auto& [label, value] : rows_)
    out += console.styled(pad(label, label_width, Align::Left), DIM) + "  " + (value.empty() ? EMPTY_CELL : value) + '\n';
  return out;
}

}  // namespace kelvora::term
