/*
 * Keeps one typed member per key of config_keys.def and converts between these members and text.
 * That list is included repeatedly under different macro definitions, which yields the key rows,
 * defaults, copying, key lists and ranges from one source. A single table, filled once and shared
 * by all registries, maps a key name to its type code and member pointer, and the text functions
 * dispatch on that code. Setting a value checks only that the text converts; ranges are asked for
 * separately, by setting the text in a scratch registry and comparing the typed result.
 */
#include "config/configs.h"

#include <strings.h>

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "config/declared_keys.h"
#include "config/member_attr.h"

// Type code of each kind of config_keys.def.
#define TOLM_CONFIG_CODE_Int Configs::kOptInt
#define TOLM_CONFIG_CODE_Uint Configs::kOptUint
#define TOLM_CONFIG_CODE_Float Configs::kOptDouble
#define TOLM_CONFIG_CODE_Bool Configs::kOptBool
#define TOLM_CONFIG_CODE_Str Configs::kOptString

namespace zelbo::tolm {

namespace {

// Even positions mean false, odd ones true.
constexpr const char* kBoolWords[] = {"false", "true", "off", "on", "no", "yes", "N", "Y", "0", "1"};

// Case is ignored and the whole text must match: "Off" hits index 2, which is even, hence false.
// New words have to be added in false, true pairs. When nothing matches, *out is left untouched.
bool ParseBool(const std::string& text, bool* out) {
  for (size_t i = 0; i < std::size(kBoolWords); ++i) {
    if (strcasecmp(text.c_str(), kBoolWords[i]) == 0) {
      *out = (i % 2) == 1;
      return true;
    }
  }
  return false;
}

// Takes off one pair of quotes, and only when both ends have one. The size test keeps a single
// quote character from counting as both ends.
std::string StripQuotes(const std::string& text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// Seventeen significant digits bring any finite double back unchanged when read again, at the cost
// of longer text: 0.25 gives 0.25, but 0.1 gives 0.10000000000000001.
std::string FormatDouble(double v) {
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*g", 17, v);
  return buf;
}

}  // namespace

namespace config_internal {

namespace {

// One constant row per key; exactly one of the member pointers is set. A
// loop over this table builds far less code than one initializer per key.
struct KeyRow {
  const char* name;
  int type;
  const char* help;
  long Configs::*int_member = nullptr;
  unsigned long Configs::*uint_member = nullptr;
  double Configs::*double_member = nullptr;
  bool Configs::*bool_member = nullptr;
  std::string Configs::*string_member = nullptr;
};

// A member whose type differs from its kind fails to compile here, as the pointer types do not
// convert.
#define TOLM_CONFIG_MEMBER_Int(key) .int_member = &Configs::key
#define TOLM_CONFIG_MEMBER_Uint(key) .uint_member = &Configs::key
#define TOLM_CONFIG_MEMBER_Float(key) .double_member = &Configs::key
#define TOLM_CONFIG_MEMBER_Bool(key) .bool_member = &Configs::key
#define TOLM_CONFIG_MEMBER_Str(key) .string_member = &Configs::key

constexpr KeyRow kKeyRows[] = {
#define TOLM_CONFIG_KEY(key, kind, dflt, help_text) \
  {.name = #key, .type = TOLM_CONFIG_CODE_##kind, .help = help_text, TOLM_CONFIG_MEMBER_##kind(key)},
#include "config/config_keys.def"
#undef TOLM_CONFIG_KEY
};

// Wraps the pointer in the variant alternative that belongs to the type code. SetRawVal and
// GetRawVal rely on this match: boost::get throws when asked for another alternative.
Configs::MemberAttr::Member MemberOf(const KeyRow& row) {
  switch (row.type) {
    case Configs::kOptInt:
      return row.int_member;
    case Configs::kOptUint:
      return row.uint_member;
    case Configs::kOptDouble:
      return row.double_member;
    case Configs::kOptBool:
      return row.bool_member;
    default:
      return row.string_member;
  }
}

}  // namespace

// Built on the first call. Code that must list keys in declaration order uses this vector, not the
// table from ValAttrMap.
const std::vector<DeclaredKey>& DeclaredKeys() {
  static const std::vector<DeclaredKey> keys = [] {
    std::vector<DeclaredKey> v;
    v.reserve(std::size(kKeyRows));
    for (const KeyRow& row : kKeyRows) {
      v.push_back({row.name, Configs::MemberAttr(MemberOf(row), row.type, row.help)});
    }
    return v;
  }();
  return keys;
}

}  // namespace config_internal

using config_internal::DeclaredKey;
using config_internal::DeclaredKeys;

Configs::Configs(const std::string& section) : section_(section) {
  InitValAttrs();
  SetDefaultVal();
}

Configs::Configs(const Configs& other) {
  InitValAttrs();
  CloneConfigsVal(other);
}

Configs& Configs::operator=(const Configs& other) {
  InitValAttrs();
  if (this != &other) CloneConfigsVal(other);
  return *this;
}

Configs::~Configs() = default;

// Assigns the members listed in config_keys.def and nothing else, so a new key is copied as soon
// as it is listed there.
void Configs::CloneConfigsVal(const Configs& other) {
#define TOLM_CONFIG_KEY(name, kind, dflt, help) name = other.name;
#include "config/config_keys.def"
#undef TOLM_CONFIG_KEY
}

void Configs::SetDefaultVal() {
#define TOLM_CONFIG_KEY(name, kind, dflt, help) name = dflt;
#include "config/config_keys.def"
#undef TOLM_CONFIG_KEY
}

const Configs::AttrMap& Configs::ValAttrMap() {
  static AttrMap table;
  static std::once_flag filled;
  // call_once lets several threads build their first registry at once. After this the table is not
  // changed, so it is read without a lock.
  std::call_once(filled, [] {
    for (const DeclaredKey& k : DeclaredKeys()) table.emplace(k.name, k.attr);
  });
  return table;
}

void Configs::InitValAttrs() { ValAttrMap(); }

// An unknown key is ignored. The text is converted into a local before the member is written, so a
// refused text throws and leaves the old value. Numbers throw boost::bad_lexical_cast, booleans a
// plain std::bad_cast; catching std::bad_cast covers both, as the first derives from it.
void Configs::SetRawVal(const std::string& key, const std::string& text) {
  const AttrMap& table = ValAttrMap();
  auto it = table.find(key);
  if (it == table.end()) return;
  const MemberAttr& attr = it->second;
  switch (attr.type) {
    case kOptInt: {
      // lexical_cast needs the whole text to be the number: "0x10" and "16 # x" both throw.
      long v = boost::lexical_cast<long>(text);
      this->*boost::get<long Configs::*>(attr.member) = v;
      break;
    }
    case kOptUint: {
      // A leading minus is accepted and wraps: "-1" becomes 18446744073709551615.
      unsigned long v = boost::lexical_cast<unsigned long>(text);
      this->*boost::get<unsigned long Configs::*>(attr.member) = v;
      break;
    }
    case kOptDouble: {
      double v = boost::lexical_cast<double>(text);
      this->*boost::get<double Configs::*>(attr.member) = v;
      break;
    }
    case kOptBool: {
      bool v = false;
      if (!ParseBool(text, &v)) throw std::bad_cast();
      this->*boost::get<bool Configs::*>(attr.member) = v;
      break;
    }
    case kOptString: {
      // Quotes are dropped for strings only; a number in quotes does not convert.
      std::string v = StripQuotes(text);
      this->*boost::get<std::string Configs::*>(attr.member) = std::move(v);
      break;
    }
    default:
      break;
  }
}

// Has to accept the same texts as SetRawVal, so it uses the same conversions, without writing or
// throwing. The two differ on an unknown key: false here, silence there.
bool Configs::ChkOptVal(const std::string& key, const std::string& text) const {
  const AttrMap& table = ValAttrMap();
  auto it = table.find(key);
  if (it == table.end()) return false;
  switch (it->second.type) {
    case kOptInt: {
      long v;
      return boost::conversion::try_lexical_convert(text, v);
    }
    case kOptUint: {
      unsigned long v;
      return boost::conversion::try_lexical_convert(text, v);
    }
    case kOptDouble: {
      double v;
      return boost::conversion::try_lexical_convert(text, v);
    }
    case kOptBool: {
      bool v;
      return ParseBool(text, &v);
    }
    case kOptString:
      return true;
    default:
      return false;
  }
}

// Gives a normalized text, not the one that was set: "YES" comes back as "true". An unknown key
// and an empty string value both give "", so a caller that must tell them apart looks in
// ValAttrMap.
std::string Configs::GetRawVal(const std::string& key) const {
  const AttrMap& table = ValAttrMap();
  auto it = table.find(key);
  if (it == table.end()) return "";
  const MemberAttr& attr = it->second;
  switch (attr.type) {
    case kOptInt:
      return std::to_string(this->*boost::get<long Configs::*>(attr.member));
    case kOptUint:
      return std::to_string(this->*boost::get<unsigned long Configs::*>(attr.member));
    case kOptDouble:
      return FormatDouble(this->*boost::get<double Configs::*>(attr.member));
    case kOptBool:
      return this->*boost::get<bool Configs::*>(attr.member) ? "true" : "false";
    case kOptString:
      return this->*boost::get<std::string Configs::*>(attr.member);
    default:
      return "";
  }
}

namespace {

// A misspelt key must not compile into the list.
#define TOLM_CONFIG_KEY(name, kind, dflt, help)
// The lists below turn keys into strings, which the compiler cannot check, so the member pointer
// is checked here.
#define TOLM_CONFIG_LIVE(key, lo, hi) static_assert(std::is_member_object_pointer_v<decltype(&Configs::key)>);
#define TOLM_CONFIG_INERT(key) static_assert(std::is_member_object_pointer_v<decltype(&Configs::key)>);
#define TOLM_CONFIG_START(key, lo, hi) static_assert(std::is_member_object_pointer_v<decltype(&Configs::key)>);
#include "config/config_keys.def"
#undef TOLM_CONFIG_START
#undef TOLM_CONFIG_INERT
#undef TOLM_CONFIG_LIVE
#undef TOLM_CONFIG_KEY

// RuntimeRange is built from the same rows, so a key is on this list exactly when it has a runtime
// range.
constexpr const char* kLiveKeys[] = {
#define TOLM_CONFIG_KEY(name, kind, dflt, help)
#define TOLM_CONFIG_LIVE(key, lo, hi) #key,
#include "config/config_keys.def"
#undef TOLM_CONFIG_LIVE
#undef TOLM_CONFIG_KEY
};

constexpr const char* kInertKeys[] = {
#define TOLM_CONFIG_KEY(name, kind, dflt, help)
#define TOLM_CONFIG_INERT(key) #key,
#include "config/config_keys.def"
#undef TOLM_CONFIG_INERT
#undef TOLM_CONFIG_KEY
};

// Edit distance with adjacent swaps counted as one.
size_t Distance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i letters of a and the first j of b. The full table
  // is kept because a swap looks two rows back.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // For "ab" and "ba" this takes d[0][0] + 1 = 1, where two replacements would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The declared keys that `has` takes, in declaration order.
std::vector<std::string> DeclaredKeysWhere(bool (*has)(const std::string&)) {
  std::vector<std::string> v;
  for (const DeclaredKey& k : DeclaredKeys()) {
    if (has(k.name)) v.emplace_back(k.name);
  }
  return v;
}

}  // namespace

bool Configs::IsRuntimeChangeable(const std::string& key) {
  static const std::set<std::string> live(std::begin(kLiveKeys), std::end(kLiveKeys));
  return live.count(key) != 0;
}

const std::vector<std::string>& Configs::RuntimeChangeableKeys() {
  static const std::vector<std::string> keys = DeclaredKeysWhere(&IsRuntimeChangeable);
  return keys;
}

namespace {

// A signed low and an unsigned high let one pair hold both a negative bound and one up to 2^64 -
// 1.
struct Bounds {
  long long lo;
  unsigned long long hi;
};

bool FindBounds(const std::map<std::string, Bounds>& ranges, const std::string& key, long long* lo,
                unsigned long long* hi) {
  auto it = ranges.find(key);
  if (it == ranges.end()) return false;
  *lo = it->second.lo;
  *hi = it->second.hi;
  return true;
}

}  // namespace

bool Configs::RuntimeRange(const std::string& key, long long* lo, unsigned long long* hi) {
  static const std::map<std::string, Bounds> ranges = {
#define TOLM_CONFIG_KEY(name, kind, dflt, help)
#define TOLM_CONFIG_LIVE(key, min, max) {#key, {(min), (max)}},
#include "config/config_keys.def"
#undef TOLM_CONFIG_LIVE
#undef TOLM_CONFIG_KEY
  };
  return FindBounds(ranges, key, lo, hi);
}

namespace {

template <class T>
bool OutsideRange(const T& value, long long lo, unsigned long long hi) {
  // std::cmp_less does not take bool, so booleans are compared as 0 and 1.
  if constexpr (std::is_same_v<T, bool>) {
    return (value ? 1 : 0) < lo || (value ? 1U : 0U) > hi;
  } else if constexpr (std::is_integral_v<T>) {
    // Both bounds are inclusive. Plain operators would convert a negative number to unsigned
    // first, so that -1 > hi would hold for hi = 100.
    return std::cmp_less(value, lo) || std::cmp_greater(value, hi);
  } else {
    // Floats and strings are never out of range here, whatever bounds their key has.
    return false;
  }
}

// The value `text` takes for `key` in a probe, outside [lo, hi]: the
// refusal, "" otherwise (a text that does not parse is its own check's).
std::string OutOfRange(const std::string& key, const std::string& text, long long lo, unsigned long long hi,
                       Configs* probe) {
  // Going through SetRawVal makes the check see the value a real registry would hold, such as the
  // wrapped 18446744073709551615 for "-1" on an unsigned key.
  try {
    probe->SetRawVal(key, text);
  } catch (const std::exception&) {
    return "";
  }
  bool outside = false;
#define TOLM_CONFIG_KEY(name, kind, dflt, help)
#define TOLM_CONFIG_LIVE(name, min, max) \
  if (key == #name) outside = OutsideRange(probe->name, lo, hi);
#define TOLM_CONFIG_START(name, min, max) \
  if (key == #name) outside = OutsideRange(probe->name, lo, hi);
#include "config/config_keys.def"
#undef TOLM_CONFIG_START
#undef TOLM_CONFIG_LIVE
#undef TOLM_CONFIG_KEY
  return outside ? "out of range: " + std::to_string(lo) + ".." + std::to_string(hi) : "";
}

}  // namespace

std::string Configs::RuntimeRangeError(const std::string& key, const std::string& text) {
  long long lo = 0;
  unsigned long long hi = 0;
  if (!RuntimeRange(key, &lo, &hi)) return "";
  Configs probe("");
  // The probe still holds the parsed number for the check below: 8192 passes it, while 6000 leaves
  // 6000 % 4096 = 1904 and is refused even inside the range.
  if (std::string refusal = OutOfRange(key, text, lo, hi, &probe); !refusal.empty()) return refusal;
  // The GC bitmap counts whole blocks: a cluster between them is cut down.
  if (key == "qn_gc_bitmap_cluster" && probe.qn_gc_bitmap_cluster % 4096 != 0) return "not a multiple of 4096";
  return "";
}

bool Configs::StartRange(const std::string& key, long long* lo, unsigned long long* hi) {
  static const std::map<std::string, Bounds> ranges = {
#define TOLM_CONFIG_KEY(name, kind, dflt, help)
#define TOLM_CONFIG_START(key, min, max) {#key, {(min), (max)}},
#include "config/config_keys.def"
#undef TOLM_CONFIG_START
#undef TOLM_CONFIG_KEY
  };
  return FindBounds(ranges, key, lo, hi);
}

// An empty result means no objection; that includes a key without a start range and a text that
// does not convert, which ValueError reports.
std::string Configs::StartRangeError(const std::string& key, const std::string& text) {
  long long lo = 0;
  unsigned long long hi = 0;
  if (!StartRange(key, &lo, &hi)) return "";
  Configs probe("");
  return OutOfRange(key, text, lo, hi, &probe);
}

// CheckBoundedValues asks this to turn a range problem into a warning. It holds only for a listed
// key with a runtime range and a value under its low bound; one above the high bound stays a
// problem.
bool Configs::BelowRangeActsAsLow(const std::string& key, const std::string& text) {
  // Limits and time-outs whose every reader takes a value below the lower
  // bound as the bound itself: off.
  static const std::set<std::string> kFloored = {
      "ss_region_number_limit",     "ss_region_undeleted_limit",
      "qn_slot_write_cache_layers", "qn_read_index_max_entries",
      "qn_fc_thread_inflight_io",   "qn_fc_thread_inflight_mem",
      "qn_fc_inflight_io",          "qn_fc_inflight_mem",
      "qn_fc_small_io_bytes",       "qn_data_handshake_timeout_ms",
      "qn_data_idle_timeout_ms",    "qn_data_max_conns_per_peer",
      "qn_data_max_connections",    "ss_region_loading_concurrency",
      "qn_data_full_evict_idle_ms",
  };
  long long lo = 0;
  unsigned long long hi = 0;
  if (kFloored.count(key) == 0 || !RuntimeRange(key, &lo, &hi)) return false;
  long value = 0;
  return boost::conversion::try_lexical_convert(text, value) && value < lo;
}

bool Configs::HasNoEffect(const std::string& key) {
  static const std::set<std::string> inert(std::begin(kInertKeys), std::end(kInertKeys));
  return inert.count(key) != 0;
}

const std::vector<std::string>& Configs::NoEffectKeys() {
  static const std::vector<std::string> keys = DeclaredKeysWhere(&HasNoEffect);
  return keys;
}

std::string Configs::ValueError(const std::string& key, const std::string& text) {
  const AttrMap& table = ValAttrMap();
  auto it = table.find(key);
  if (it == table.end()) return "no such key";
  // ChkOptVal is a member function but reads only the shared table, so one registry serves all
  // calls.
  static const Configs probe("");
  if (probe.ChkOptVal(key, text)) return "";
  switch (it->second.type) {
    case kOptInt:
      return "not a whole number (int: decimal digits with an optional sign, -9223372036854775808 to "
             "9223372036854775807)";
    case kOptUint:
      return "not a whole number (uint: decimal digits, 0 to 18446744073709551615)";
    case kOptDouble:
      return "not a number (float: decimal notation, inf or nan)";
    case kOptBool:
      return "not a boolean (bool: true or false, on or off, yes or no, Y or N, 1 or 0)";
    // String keys do not get here, since ChkOptVal takes any text for them.
    default:
      return "not a value of its type";
  }
}

std::string Configs::NearestKeys(const std::string& name) {
  // No key is this long: a name from outside costs no more than a key.
  constexpr size_t kLongestName = 64;
  if (name.size() > kLongestName) return "";
  // Only the name is lowered; keys are compared as declared, so QN_CNTL_PORT is at distance 0 from
  // qn_cntl_port.
  const std::string lower = Lower(name);
  // A couple of letters on a long name, one on a short one.
  const size_t limit = lower.size() < 6 ? 1 : lower.size() < 16 ? 2 : 3;
  size_t best = limit + 1;
  std::vector<std::string> nearest;
  for (const auto& [key, attr] : ValAttrMap()) {
    const size_t d = Distance(lower, key);
    // A closer key discards the ones gathered so far; keys at the same distance are kept together
    // and joined with " or ".
    if (d < best) {
      best = d;
      nearest.clear();
    }
    if (d == best) nearest.push_back(key);
  }
  std::string out;
  for (const std::string& k : nearest) out += (out.empty() ? "" : " or ") + k;
  return out;
}

// GetRawVal does not consult this, so code that shows values has to ask here first.
bool Configs::IsSecret(const std::string& key) {
  // Keys whose values must never be shown; none so far.
  static const std::set<std::string> kSecretKeys = {};
  return kSecretKeys.count(key) != 0;
}

std::ostream& operator<<(std::ostream& os, const Configs::MemberAttr& attr) {
  // Each alternative of the variant is a different pointer type, so a generic lambda tests them
  // all.
  bool set = boost::apply_visitor([](auto member) { return member != nullptr; }, attr.member);
  return os << set << ", " << attr.type << ", " << attr.help;
}

}  // namespace zelbo::tolm
