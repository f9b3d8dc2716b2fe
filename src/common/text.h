// Small text helpers shared by log lines and console commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelbo::tolm::common {

// Printable ASCII as it is; a backslash doubled; every other byte as \xNN,
// so that a client's string cannot forge or break log lines.
std::string Escaped(std::string_view text);

// ASCII letters compared without case; every other byte exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// Seconds since the epoch as local "%Y-%m-%d %H:%M:%S" (localtime_r: other
// threads convert times too); the number itself where it has no local time.
std::string LocalTimeText(int64_t seconds);

}  // namespace zelbo::tolm::common
