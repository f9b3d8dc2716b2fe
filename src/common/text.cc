/*
 * Turns bytes and times into log text without consulting the locale for letters.
 */
#include "common/text.h"

#include <cstdio>
#include <ctime>

namespace zelbo::tolm::common {

std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, 0xff would otherwise reach %02x as a negative int and print as
    // ffffffff.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += ch;
    } else {
      // Backslash, x, two digits and the terminating NUL: a newline becomes \x0a.
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

std::string LocalTimeText(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return std::to_string(seconds);
  char text[64];
  // strftime returns the length written without the NUL, 19 for a four-digit year.
  return std::string(text, strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local));
}

}  // namespace zelbo::tolm::common
