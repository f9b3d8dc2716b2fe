// Reads the console tables of a text back into rows, for tests of the text
// dumps: every table is a list of rows, each row its cells by heading
// ("NAME", "COUNT", ...; the "#" column left out).
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zelbo::tolm::kv::qn::test {

using TableRow = std::map<std::string, std::string>;
using Table = std::vector<TableRow>;

inline std::vector<std::string> TableCells(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  for (size_t i = 1; i < line.size(); ++i) {
    if (line[i] != '|') {
      cell += line[i];
      continue;
    }
    const size_t b = cell.find_first_not_of(' ');
    const size_t e = cell.find_last_not_of(' ');
    cells.push_back(b == std::string::npos ? std::string() : cell.substr(b, e - b + 1));
    cell.clear();
  }
  return cells;
}

inline std::vector<Table> ParseTables(const std::string& text) {
  std::vector<Table> tables;
  std::istringstream in(text);
  std::string line;
  int borders = 0;  // of the table being read; 0 outside a table
  std::vector<std::string> heading;
  while (std::getline(in, line)) {
    if (line.rfind('+', 0) == 0) {
      if (borders == 0) tables.emplace_back();
      if (++borders == 3) borders = 0;
      continue;
    }
    if (line.rfind('|', 0) != 0 || borders == 0) {
      borders = 0;
      continue;
    }
    std::vector<std::string> cells = TableCells(line);
    if (borders == 1) {
      heading = cells;
      continue;
    }
    TableRow row;
    for (size_t i = 1; i < cells.size() && i < heading.size(); ++i) row[heading[i]] = cells[i];
    tables.back().push_back(std::move(row));
  }
  return tables;
}

// The row whose NAME (or FIELD) cell is `name`; an empty row when none.
inline TableRow RowNamed(const Table& table, const std::string& name) {
  for (const TableRow& row : table) {
    auto it = row.find("NAME");
    if (it != row.end() && it->second == name) return row;
  }
  return {};
}

}  // namespace zelbo::tolm::kv::qn::test
