/*
 * Stores table cells sparsely and draws them as a character box. Indexing a row or cell creates it
 * and raises the table's counts, which later fix the size of the grid. Drawing takes two passes:
 * the first measures column widths and row heights over the stored cells, the second prints every
 * grid position, with blanks where nothing was stored.
 */
#include "common/console/console_table.h"

#include <algorithm>

namespace pemrick {

// Replaces the lines but keeps the cell's alignment. "a\n" gives two lines, "a" and an empty one.
ConsoleString& ConsoleString::operator=(std::string_view text) {
  lines_.clear();
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines_.emplace_back(text.substr(start));
      break;
    }
    lines_.emplace_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return *this;
}

ConsoleString& ConsoleRow::operator[](size_t column) {
  // The count belongs to the table, so a wide row widens all the others too.
  table_->column_count_ = std::max(table_->column_count_, column + 1);
  auto& cell = cells_[column];
  if (!cell) cell = std::make_unique<ConsoleString>();
  return *cell;
}

const ConsoleString* ConsoleRow::cell(size_t column) const {
  auto it = cells_.find(column);
  return it == cells_.end() ? nullptr : it->second.get();
}

ConsoleTable::~ConsoleTable() {
  rows_.clear();
  row_count_ = 0;
  column_count_ = 0;
}

ConsoleRow& ConsoleTable::operator[](size_t index) {
  row_count_ = std::max(row_count_, index + 1);
  // Cells and rows sit behind unique_ptr in a map, so references handed out stay valid as more are
  // added.
  auto& row = rows_[index];
  if (!row) row = std::make_unique<ConsoleRow>(this);
  return *row;
}

void ConsoleTable::DrawRule(std::ostream& os, const std::string& margin, const std::vector<size_t>& widths, char first,
                            char junction, char last) const {
  os << margin << first;
  for (size_t c = 0; c < widths.size(); ++c) {
    // The rule spans the indents as well: width 4 with indents of 1 gives 6 dashes.
    os << std::string(widths[c] + left_indent_ + right_indent_, chars_.horizontal);
    os << (c + 1 == widths.size() ? last : junction);
  }
  os << std::endl;
}

std::ostream& operator<<(std::ostream& os, const ConsoleTable& t) {
  // A table with rows but no column never occurs in the server; draw nothing.
  if (t.rows_.empty() || t.column_count_ == 0) return os;
  const std::streamsize margin_width = os.width();
  // Reset before any output, or the width would pad the first item written.
  os.width(0);
  const std::string margin(margin_width > 0 ? static_cast<size_t>(margin_width) : 0, ' ');

  auto row_at = [&](size_t r) -> const ConsoleRow* {
    auto it = t.rows_.find(r);
    return it == t.rows_.end() ? nullptr : it->second.get();
  };

  // Starting at 1 keeps unused columns and rows visible as blanks.
  std::vector<size_t> widths(t.column_count_, 1);
  std::vector<size_t> heights(t.row_count_, 1);
  for (const auto& [r, row] : t.rows_) {
    for (size_t c = 0; c < t.column_count_; ++c) {
      const ConsoleString* cell = row->cell(c);
      if (!cell) continue;
      heights[r] = std::max(heights[r], cell->lines().size());
      for (const std::string& line : cell->lines()) widths[c] = std::max(widths[c], line.size());
    }
  }

  t.DrawRule(os, margin, widths, t.chars_.top_left, t.chars_.top_junction, t.chars_.top_right);
  for (size_t r = 0; r < t.row_count_; ++r) {
    const ConsoleRow* row = row_at(r);
    for (size_t k = 0; k < heights[r]; ++k) {
      os << margin;
      for (size_t c = 0; c < t.column_count_; ++c) {
        os << t.chars_.vertical;
        const ConsoleString* cell = row ? row->cell(c) : nullptr;
        // Covers absent cells and those with fewer lines than the row's tallest.
        if (!cell || k >= cell->lines().size()) {
          os << std::string(t.left_indent_ + widths[c] + t.right_indent_, ' ');
          continue;
        }
        const std::string& text = cell->lines()[k];
        Alignment a = t.alignment_;
        // The cell's alignment wins over the row's, and the row's over the table's.
        if (cell->alignment()) {
          a = *cell->alignment();
        } else if (row->alignment()) {
          a = *row->alignment();
        }
        // Cannot underflow, since the width is the maximum over these same lines.
        const size_t pad = widths[c] - text.size();
        size_t before = 0;
        switch (a) {
          case Alignment::left:
            before = 0;
            break;
          case Alignment::right:
            before = pad;
            break;
          case Alignment::centre:
            // With pad 3, one blank goes before the text and two after.
            before = pad / 2;
            break;  // the odd blank goes right
        }
        os << std::string(t.left_indent_ + before, ' ') << text << std::string(pad - before + t.right_indent_, ' ');
      }
      os << t.chars_.vertical << std::endl;
    }
    // Tested first, so a last row that is also a header gets only the bottom rule.
    if (r + 1 == t.row_count_) {
      t.DrawRule(os, margin, widths, t.chars_.bottom_left, t.chars_.bottom_junction, t.chars_.bottom_right);
    } else if (r < t.header_rows_) {
      t.DrawRule(os, margin, widths, t.chars_.separator_left, t.chars_.separator_junction, t.chars_.separator_right);
    }
  }
  return os;
}

}  // namespace pemrick
