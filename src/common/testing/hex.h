// Test helper: bytes as "0A 06 0A 04" style hex and back, for wire tables.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

namespace zelbo::tolm::common::test {

// Upper-case hex of the bytes, one blank between bytes.
inline std::string Hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    std::snprintf(buf, sizeof(buf), "%02X", c);
    out += buf;
  }
  return out;
}

// Bytes from hex as Hex writes it; blanks are ignored.
inline std::string Unhex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isspace(u)) continue;
    const int v = std::isdigit(u) ? u - '0' : std::toupper(u) - 'A' + 10;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  return out;
}

}  // namespace zelbo::tolm::common::test
