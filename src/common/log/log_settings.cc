/*
 * Turns the text values of logging settings into checked numbers, switches, levels and rotation
 * times. Numbers, switches and rotation times are strict: a malformed value ends in ThrowInvalid's
 * exception. The filter level and the service name are lenient and fall back to trace and to an
 * empty string. ParseSwitch hands what is not a word to param_cast_to_int, and
 * param_cast_to_rotation_time_point leaves all checking to ParseRotationTimeSpec. Apart from
 * constant tables nothing is kept between calls, so they can come in any order.
 */
#include "common/log/log_settings.h"

#include <cctype>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace zelbo::tolm {

namespace {

// Callers rely on this not returning: the code after each call assumes the check passed.
[[noreturn]] void ThrowInvalid(const char* name, const std::string& value) {
  throw std::runtime_error(std::string("invalid value of") + name + ":" + value);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The cast matters: std::isspace is undefined for negative char values, which bytes above 127 can
// be.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The numbers must equal Boost's trivial severity_level values, since ParseFilterLevel casts them
// straight to that enum.
const std::map<std::string, int>& SeverityNames() {
  static const std::map<std::string, int> names = {
      {"trace", 0}, {"debug", 1}, {"info", 2}, {"warning", 3}, {"warn", 3}, {"error", 4}, {"err", 4}, {"fatal", 5},
  };
  return names;
}

}  // namespace

namespace logger {

// Stopping at fatal keeps "> fatal" from producing a value outside the enum.
boost::log::trivial::severity_level AdvanceLogLevel(boost::log::trivial::severity_level level) {
  return level >= boost::log::trivial::fatal ? boost::log::trivial::fatal
                                             : static_cast<boost::log::trivial::severity_level>(level + 1);
}

// Splits the value at white space, then looks for the first operator standing as a word of its
// own. "%Severity% >= info" gives 2, "%Severity% > info" gives 3, and a bare "warning" gives 3.
int ParseFilterLevel(const std::string& value) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && IsSpace(value[i])) {
      ++i;
    }
    size_t start = i;
    while (i < value.size() && !IsSpace(value[i])) {
      ++i;
    }
    if (i > start) {
      words.emplace_back(value, start, i - start);
    }
  }
  std::string name;
  bool advance = false;
  bool found = false;
  for (size_t w = 0; w < words.size(); ++w) {
    if (words[w] == ">=" || words[w] == ">") {
      advance = words[w] == ">";
      // An operator with nothing after it leaves the name empty, which is not in the table and so
      // ends as trace.
      name = w + 1 < words.size() ? words[w + 1] : std::string();
      found = true;
      break;
    }
  }
  if (!found && !words.empty()) {
    name = words.back();
  }
  auto it = SeverityNames().find(name);
  if (it == SeverityNames().end()) {
    return 0;
  }
  auto level = static_cast<boost::log::trivial::severity_level>(it->second);
  return advance ? AdvanceLogLevel(level) : level;
}

bool ParseSwitch(const char* name, const std::string& value) {
  if (EqualsNoCase(value, "true")) {
    return true;
  }
  if (EqualsNoCase(value, "false")) {
    return false;
  }
  // "0" is false and "2" is true; an empty value or a word such as "yes" throws.
  return param_cast_to_int<unsigned int, char>(name, value) != 0;
}

// The enum's value is the index, so the names must stay in the enum's order.
const char* ServiceName(log_service_type type) {
  static const char* const kNames[] = {
      "quarhead", "quarnode", "indexserver", "reapnode",     "chunkmaster", "duvezedo", "chunkserver",
      "quarlink", "tolm_cc",  "tolm_fc",     "tolmdb_bench", "mds",         "db_cli",
  };
  // A negative value becomes a huge size_t here and fails the bounds test too.
  auto i = static_cast<size_t>(type);
  return i < std::size(kNames) ? kNames[i] : "";
}

}  // namespace logger

template <typename T, typename CharT>
T param_cast_to_int(const char* name, const std::basic_string<CharT>& value) {
  if (value.empty()) {
    ThrowInvalid(name, value);
  }
  T result = 0;
  for (CharT c : value) {
    if (!IsDigit(static_cast<char>(c))) {
      ThrowInvalid(name, value);
    }
    T digit = static_cast<T>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. For 32 bits, 429496729
    // followed by 5 passes (4294967295), while followed by 6 the limit is 429496728 and it throws.
    if (result > (std::numeric_limits<T>::max() - digit) / 10) {
      ThrowInvalid(name, value);
    }
    result = result * 10 + digit;
  }
  return result;
}
// The template's body is visible only here, so a further type needs its own instantiation line or
// callers fail to link.
template unsigned long param_cast_to_int<unsigned long, char>(const char*, const std::string&);
template unsigned int param_cast_to_int<unsigned int, char>(const char*, const std::string&);

// The leading word or number selects the kind, and i is left where the time starts.
// "Sunday02:00:00" stops at i = 6, "15 02:00:00" at i = 3.
RotationTimeSpec ParseRotationTimeSpec(const char* name, const std::string& value) {
  static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  RotationTimeSpec tp;
  const size_t n = value.size();
  size_t i = 0;
  if (n == 0) {
    ThrowInvalid(name, value);
  }
  if (IsLetter(value[0])) {
    while (i < n && IsLetter(value[i])) {
      ++i;
    }
    std::string_view word(value.data(), i);
    int day = -1;
    for (int d = 0; d < 7; ++d) {
      std::string_view full(kDays[d]);
      // Case counts, and only the full name or its first three letters match: "Sun" does, "sun"
      // and "Sund" do not.
      if (word == full || word == full.substr(0, 3)) {
        day = d;
      }
    }
    if (day < 0) {
      ThrowInvalid(name, value);
    }
    tp.kind = RotationTimeSpec::kWeekly;
    tp.day = day;
    while (i < n && (value[i] == ' ' || value[i] == '\t')) {
      ++i;
    }
  } else if (IsDigit(value[0])) {
    while (i < n && IsDigit(value[i])) {
      ++i;
    }
    if (i < n && IsSpace(value[i])) {
      if (i > 2) {
        ThrowInvalid(name, value);
      }
      tp.kind = RotationTimeSpec::kMonthly;
      // One or two digits are possible here: "5" gives 5 * 1 + 0, "15" gives 1 * 10 + 5.
      tp.day = (value[0] - '0') * (i == 2 ? 10 : 1) + (i == 2 ? value[1] - '0' : 0);
      if (tp.day < 1 || tp.day > 31) {
        ThrowInvalid(name, value);
      }
      while (i < n && IsSpace(value[i])) {
        ++i;
      }
    } else if (i < n && value[i] == ':') {
      tp.kind = RotationTimeSpec::kDaily;
      // The digits just scanned were the hour, so go back for the time check to see them.
      i = 0;
    } else {
      ThrowInvalid(name, value);
    }
  } else {
    ThrowInvalid(name, value);
  }
  // hh:mm:ss, two digits each, nothing after.
  if (n - i != 8 || value[i + 2] != ':' || value[i + 5] != ':') {
    ThrowInvalid(name, value);
  }
  // The length and colon checks above put the digit pairs at offsets 0, 3 and 6, so the reads
  // below stay inside the string.
  int parts[3];
  for (int p = 0; p < 3; ++p) {
    char hi = value[i + 3 * p];
    char lo = value[i + 3 * p + 1];
    if (!IsDigit(hi) || !IsDigit(lo)) {
      ThrowInvalid(name, value);
    }
    parts[p] = (hi - '0') * 10 + (lo - '0');
  }
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) {
    ThrowInvalid(name, value);
  }
  tp.hour = parts[0];
  tp.minute = parts[1];
  tp.second = parts[2];
  return tp;
}

template <typename CharT>
boost::log::sinks::file::rotation_at_time_point param_cast_to_rotation_time_point(
    const char* name, const std::basic_string<CharT>& value) {
  using boost::log::sinks::file::rotation_at_time_point;
  RotationTimeSpec tp = ParseRotationTimeSpec(name, value);
  auto h = static_cast<unsigned char>(tp.hour);
  auto m = static_cast<unsigned char>(tp.minute);
  auto s = static_cast<unsigned char>(tp.second);
  switch (tp.kind) {
    // The argument's type picks the Boost constructor: a weekday rotates weekly, a greg_day
    // monthly. Boost also counts weekdays from Sunday as 0, so the day casts directly.
    case RotationTimeSpec::kWeekly:
      return rotation_at_time_point(static_cast<boost::date_time::weekdays>(tp.day), h, m, s);
    case RotationTimeSpec::kMonthly:
      return rotation_at_time_point(boost::gregorian::greg_day(static_cast<unsigned short>(tp.day)), h, m, s);
    case RotationTimeSpec::kDaily:
      break;
  }
  return rotation_at_time_point(h, m, s);
}
template boost::log::sinks::file::rotation_at_time_point param_cast_to_rotation_time_point<char>(const char*,
                                                                                                 const std::string&);

}  // namespace zelbo::tolm
