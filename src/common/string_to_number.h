// Decimal text to integers, the whole text or nothing.
//
// The text is an optional sign ('+' or '-', signed types only) followed by
// decimal digits, with nothing before or after. On failure the result still
// tells how far the conversion got: the value of the digits read before the
// first other character (0 when there were none), or the type's bound in the
// direction of the sign on overflow. Leading white space is skipped for that
// value but fails the conversion.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelbo::tolm::common {

bool StringToInt(std::string_view text, int* out);
bool StringToInt64(std::string_view text, int64_t* out);
bool StringToUint64(std::string_view text, uint64_t* out);

}  // namespace zelbo::tolm::common
