/*
 * Three exported wrappers instantiate one template for their integer type. It folds the digits in
 * from left to right and checks the range before each step, so the arithmetic itself never
 * overflows.
 */
#include "common/string_to_number.h"

#include <limits>
#include <type_traits>

namespace zelbo::tolm::common {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

template <typename T>
bool Convert(std::string_view text, T* out) {
  bool valid = true;
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) {
    valid = false;
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    if constexpr (std::is_signed_v<T>) {
      negative = text[i] == '-';
      ++i;
    } else {
      *out = 0;
      return false;
    }
  }
  T value = 0;
  if (i == text.size()) valid = false;  // no digit at all
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    const T digit = static_cast<T>(c - '0');
    if (negative) {
      // Negative input accumulates downward, since the minimum has no positive counterpart.
      // Division truncates toward zero: for int and digit 8 the limit is -2147483640 / 10 =
      // -214748364, so -2147483648 fits, while digit 9 gives -214748363 and -2147483649 stops
      // here.
      if (value < (std::numeric_limits<T>::min() + digit) / 10) {
        *out = std::numeric_limits<T>::min();
        return false;
      }
      value = static_cast<T>(value * 10 - digit);
    } else {
      if (value > (std::numeric_limits<T>::max() - digit) / 10) {
        *out = std::numeric_limits<T>::max();
        return false;
      }
      value = static_cast<T>(value * 10 + digit);
    }
  }
  *out = value;
  return valid;
}

}  // namespace

bool StringToInt(std::string_view text, int* out) { return Convert(text, out); }
bool StringToInt64(std::string_view text, int64_t* out) { return Convert(text, out); }
bool StringToUint64(std::string_view text, uint64_t* out) { return Convert(text, out); }

}  // namespace zelbo::tolm::common
