/*
 * Draws tables to a stream and compares the whole output, borders included, character by
 * character. Cells come into being by assigning through row and column indexes, and widths are
 * settled only when the table is drawn, since a column is as wide as its widest text. The cases
 * cover alignment, empty and multi-line cells, skipped rows, widths in bytes, the margin taken
 * from the stream, and custom characters and indents.
 */
#include "common/console/console_table.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>

namespace pemrick {
namespace {

// A fresh stream has width 0, so tables drawn through here get no left margin.
std::string Draw(const ConsoleTable& t) {
  std::ostringstream os;
  os << t;
  return os.str();
}

TEST(ConsoleTableTest, HeaderAndRowsWithAlignment) {
  ConsoleTable t;
  t[0][0] = "#";
  t[0][1] = "NAME";
  t[0][2] = "COUNT";
  t[0].SetAlignment(Alignment::centre);
  t[1][0] = 1;
  t[1][1] = "x";
  t[1][2] = 5;
  t[2][0] = 2;
  t[2][1] = std::string("yy");
  t[2][2] = 12;
  for (size_t r : {1, 2}) {
    t[r][0].SetAlignment(Alignment::right);
    t[r][2].SetAlignment(Alignment::right);
  }
  // A border run is the column width plus one blank on either side: COUNT is 5 wide, so 7 dashes,
  // and the right-aligned 5 gets four blanks of fill.
  EXPECT_EQ(Draw(t),
            "+---+------+-------+\n"
            "| # | NAME | COUNT |\n"
            "+---+------+-------+\n"
            "| 1 | x    |     5 |\n"
            "| 2 | yy   |    12 |\n"
            "+---+------+-------+\n");
  // Drawing does not change the table.
  EXPECT_EQ(Draw(t), Draw(t));
}

TEST(ConsoleTableTest, EmptyAndHeaderOnlyTables) {
  ConsoleTable empty;
  EXPECT_EQ(Draw(empty), "");

  // The header is also the last row: no separator line.
  ConsoleTable header_only;
  header_only[0][0] = "A";
  header_only[0][1] = "BB";
  EXPECT_EQ(Draw(header_only),
            "+---+----+\n"
            "| A | BB |\n"
            "+---+----+\n");

  // Empty texts still make width-1 columns.
  ConsoleTable blank;
  blank[0][0] = "";
  // The cast makes this a null C string, which must draw like the empty text beside it.
  blank[0][1] = static_cast<const char*>(nullptr);
  EXPECT_EQ(Draw(blank),
            "+---+---+\n"
            "|   |   |\n"
            "+---+---+\n");
}

TEST(ConsoleTableTest, MultiLineCellsAndMissingCells) {
  ConsoleTable t;
  t[0][0] = "K";
  t[0][1] = "V";
  t[1][0] = "key";
  t[1][1] = "a\nb";
  t[3][1] = "last\n";  // trailing line feed: an empty last line; row 2 never created
  // The count is the highest row index used plus one, 3 + 1 = 4, so the skipped row 2 counts and
  // draws as one blank line.
  EXPECT_EQ(t.row_count(), 4u);
  EXPECT_EQ(Draw(t),
            "+-----+------+\n"
            "| K   | V    |\n"
            "+-----+------+\n"
            "| key | a    |\n"
            "|     | b    |\n"
            "|     |      |\n"
            "|     | last |\n"
            "|     |      |\n"
            "+-----+------+\n");
}

TEST(ConsoleTableTest, CellsRequestedFarOutOpenEmptyColumns) {
  ConsoleTable t;
  t[0][3] = "x";
  EXPECT_EQ(t.column_count(), 4u);
  EXPECT_EQ(Draw(t),
            "+---+---+---+---+\n"
            "|   |   |   | x |\n"
            "+---+---+---+---+\n");
}

TEST(ConsoleTableTest, AlignmentPrecedenceAndCentring) {
  ConsoleTable t;
  t.SetAlignment(Alignment::right);
  t[0][0] = "wide-c";
  t[0][1] = "wide-c";
  t[0][2] = "wide-c";
  t[1][0] = "ab";  // table: right
  t[1][1] = "ab";
  t[1][1].SetAlignment(Alignment::centre);
  // Set before the row has cells: the setting must still reach the cells added below.
  t[2].SetAlignment(Alignment::left);
  t[2][0] = "abc";
  t[2][0].SetAlignment(Alignment::centre);  // cell beats row; odd blank goes right
  t[2][1] = "ab";                           // row beats table
  EXPECT_EQ(Draw(t),
            "+--------+--------+--------+\n"
            "| wide-c | wide-c | wide-c |\n"
            "+--------+--------+--------+\n"
            "|     ab |   ab   |        |\n"
            "|  abc   | ab     |        |\n"
            "+--------+--------+--------+\n");

  ConsoleTable five;
  five[0][0] = "abcde";
  five[1][0] = "ab";
  // Width 5 less 2 leaves 3 blanks: one goes left and two go right, and the indent adds one more
  // on each side.
  five[1][0].SetAlignment(Alignment::centre);
  EXPECT_EQ(Draw(five),
            "+-------+\n"
            "| abcde |\n"
            "+-------+\n"
            "|  ab   |\n"  // two blanks, ab, three blanks
            "+-------+\n");
}

TEST(ConsoleTableTest, WidthsCountBytes) {
  // "é" is two bytes: the column is as wide as its bytes, so the box of a
  // wide cell still lines up in bytes.
  ConsoleTable t;
  t[0][0] = "\xC3\xA9";
  // Makes the column 3 bytes wide, so the two-byte cell gets one byte of fill.
  t[1][0] = "abc";
  EXPECT_EQ(Draw(t),
            "+-----+\n"
            "| \xC3\xA9  |\n"
            "+-----+\n"
            "| abc |\n"
            "+-----+\n");
}

TEST(ConsoleTableTest, StreamWidthIsALeftMargin) {
  ConsoleTable t;
  t[0][0] = "h";
  t[1][0] = "v";
  std::ostringstream os;
  // The trailing bar shows that drawing used up the width: with 4 still set, it would be padded to
  // four characters.
  os << std::setw(4) << t << "|";
  EXPECT_EQ(os.str(),
            "    +---+\n"
            "    | h |\n"
            "    +---+\n"
            "    | v |\n"
            "    +---+\n"
            "|");
  EXPECT_EQ(os.width(), 0);
}

TEST(ConsoleTableTest, IndentsHeaderRowsAndChars) {
  ConsoleTable t;
  // No blank left of the text and two right of it, so a one-character column has a border run of 0
  // + 1 + 2 = 3.
  t.SetIndent(0, 2);
  // A separator follows each of the two header rows, not just the last one.
  t.SetHeaderRows(2);
  TableChars chars;
  chars.top_left = chars.top_right = chars.bottom_left = chars.bottom_right = '*';
  chars.separator_left = chars.separator_right = '>';
  chars.horizontal = '=';
  chars.vertical = ':';
  t.SetChars(chars);
  t[0][0] = "a";
  t[1][0] = "b";
  t[2][0] = "c";
  t[3][0] = "d";
  EXPECT_EQ(Draw(t),
            "*===*\n"
            ":a  :\n"
            ">===>\n"
            ":b  :\n"
            ">===>\n"
            ":c  :\n"
            ":d  :\n"
            "*===*\n");
}

}  // namespace
}  // namespace pemrick
