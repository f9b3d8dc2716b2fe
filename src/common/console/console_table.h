// A small text-table renderer for console replies: cells addressed by (row,
// column) and created on demand, multi-line cells, table / row / cell
// alignment, and a box drawn with ASCII characters:
//
//   +---+------+-------+
//   | # | NAME | COUNT |
//   +---+------+-------+
//   | 1 | x    |     5 |
//   +---+------+-------+
//
// Widths count bytes, not display characters.
#pragma once

#include <concepts>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pemrick {

enum class Alignment : int { left = 0, centre = 1, right = 2 };

struct TableChars {
  char top_right = '+';
  char top_left = '+';
  char bottom_right = '+';
  char bottom_left = '+';
  char horizontal = '-';
  char top_junction = '+';
  char bottom_junction = '+';
  char vertical = '|';
  char separator_left = '+';
  char separator_right = '+';
  char separator_junction = '+';
};

class ConsoleTable;

// One cell: its text split into lines.
class ConsoleString {
 public:
  // The text is split at every line feed; an empty text (or a null C string)
  // is one empty line, and a trailing line feed gives an empty last line.
  ConsoleString& operator=(std::string_view text);
  ConsoleString& operator=(const std::string& text) { return *this = std::string_view(text); }
  ConsoleString& operator=(const char* text) { return *this = std::string_view(text ? text : ""); }
  template <class T>
  requires std::integral<T> &&(!std::same_as<T, bool>)&&(!std::same_as<T, char>)ConsoleString& operator=(T value) {
    return *this = std::string_view(std::to_string(value));
  }

  void SetAlignment(Alignment a) { alignment_ = a; }
  const std::vector<std::string>& lines() const { return lines_; }
  const std::optional<Alignment>& alignment() const { return alignment_; }

 private:
  std::vector<std::string> lines_;
  std::optional<Alignment> alignment_;
};

class ConsoleRow {
 public:
  explicit ConsoleRow(ConsoleTable* table) : table_(table) {}
  ConsoleRow(const ConsoleRow&) = delete;
  ConsoleRow& operator=(const ConsoleRow&) = delete;

  // The cell in `column`, created empty on first use.
  ConsoleString& operator[](size_t column);

  void SetAlignment(Alignment a) { alignment_ = a; }
  const std::optional<Alignment>& alignment() const { return alignment_; }
  // The cell in `column`, or nullptr when it was never requested.
  const ConsoleString* cell(size_t column) const;

 private:
  ConsoleTable* table_;
  std::map<size_t, std::unique_ptr<ConsoleString>> cells_;
  std::optional<Alignment> alignment_;
};

class ConsoleTable {
 public:
  ConsoleTable() = default;
  ConsoleTable(const ConsoleTable&) = delete;
  ConsoleTable& operator=(const ConsoleTable&) = delete;
  ~ConsoleTable();

  // The row at `index`, created empty on first use.
  ConsoleRow& operator[](size_t index);

  void SetAlignment(Alignment a) { alignment_ = a; }
  void SetIndent(size_t left_indent, size_t right_indent) {
    left_indent_ = left_indent;
    right_indent_ = right_indent;
  }
  // Rows below this index are followed by a separator line.
  void SetHeaderRows(size_t n) { header_rows_ = n; }
  void SetChars(const TableChars& chars) { chars_ = chars; }

  // One more than the highest row / column index ever requested.
  size_t row_count() const { return row_count_; }
  size_t column_count() const { return column_count_; }

  // Draws the table. A positive stream width is taken as a left margin for
  // every line and reset to 0. A table without rows writes nothing.
  friend std::ostream& operator<<(std::ostream& os, const ConsoleTable& table);

 private:
  friend class ConsoleRow;

  void DrawRule(std::ostream& os, const std::string& margin, const std::vector<size_t>& widths, char first,
                char junction, char last) const;

  TableChars chars_;
  size_t header_rows_ = 1;
  std::map<size_t, std::unique_ptr<ConsoleRow>> rows_;
  Alignment alignment_ = Alignment::left;
  size_t left_indent_ = 1;
  size_t right_indent_ = 1;
  size_t row_count_ = 0;
  size_t column_count_ = 0;
};

}  // namespace pemrick
