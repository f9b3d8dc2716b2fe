/*
 * Tests keys and versions against ranges, turns one range into a JSON record and back, and keeps a
 * set of ranges under a mutex. Marshal escapes strings through WriteJsonString; Unmarshal runs
 * RecordParser over the text, collects members into a map, and builds the range from them. The set
 * is keyed by the text from ToString, so adding, deleting and finding a range depend on that text,
 * while VersionInRange scans the stored ranges and asks each one.
 */
#include "kv/tolmdb/db/version_range.h"

#include <cstdlib>
#include <optional>

#include "common/mutex.h"

namespace zelbo::tolm::kv::db {

bool VersionRange::KeyInRange(const std::string& key) const {
  // compare() clamps to the key's length, so a key shorter than the prefix does not match: "ab"
  // fails against prefix "abc".
  if (!key_prefix.empty() && key.compare(0, key_prefix.size(), key_prefix) == 0) return true;
  // The interval is half-open and needs both bounds: with "a" and "c", key "b" matches and "c"
  // does not. A range with neither a prefix nor both bounds matches no key.
  return !key_begin.empty() && !key_end.empty() && key_begin <= key && key < key_end;
}

bool VersionRange::InRange(const std::string& key, uint64_t version) const {
  return InRange(version) && KeyInRange(key);
}

bool VersionRange::Equal(const VersionRange& o) const {
  return version_begin == o.version_begin && version_end == o.version_end && key_prefix == o.key_prefix &&
         key_begin == o.key_begin && key_end == o.key_end;
}

// Builds the text that VersionRanges uses as its map key, so changing the format changes which
// ranges count as the same entry. Prefix "p", no bounds and versions 1 to 5 give "p___1_5".
std::string VersionRange::ToString(const VersionRange& r) {
  return r.key_prefix + "_" + r.key_begin + "_" + r.key_end + "_" + std::to_string(r.version_begin) + "_" +
         std::to_string(r.version_end);
}

namespace {

void WriteJsonString(std::string* out, const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  out->push_back('"');
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and fall into the c < 0x20 branch
    // below; the cast lets them pass through unchanged.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '/':
        out->append("\\/");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (c < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
        } else {
          out->push_back(ch);
        }
    }
  }
  out->push_back('"');
}

// A reader of the records' grammar (JSON) that takes string bytes as they
// are, including bytes that are not valid UTF-8.
class RecordParser {
 public:
  // Keeps only pointers into text, which must therefore outlive the parser.
  explicit RecordParser(const std::string& text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Fills the first occurrence of every member; other members are skipped.
  bool ParseObject(std::map<std::string, std::string>* members) {
    SkipWs();
    if (!Eat('{')) return false;
    SkipWs();
    if (Eat('}')) return AtEnd();
    for (;;) {
      std::string name;
      SkipWs();
      if (!ParseString(&name)) return false;
      SkipWs();
      if (!Eat(':')) return false;
      SkipWs();
      std::optional<std::string> value;
      if (!ParseValue(&value)) return false;
      // emplace leaves an existing entry alone, which is what makes the first value win. A skipped
      // object or array stores nothing, so its name stays absent from the map.
      if (value) members->emplace(std::move(name), std::move(*value));
      SkipWs();
      if (Eat(',')) continue;
      // Only whitespace may follow the closing brace, such as the newline Marshal writes; other
      // trailing text fails the parse.
      if (Eat('}')) return AtEnd();
      return false;
    }
  }

 private:
  bool AtEnd() {
    SkipWs();
    return p_ == end_;
  }
  void SkipWs() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool Eat(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // Encodes a code point in one to four bytes, the lead byte carrying the top bits and each later
  // byte six more: 0xE9 becomes C3 A9.
  static void PutUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads four hex digits in either case. On a bad digit p_ has already moved, so a caller that
  // wants to carry on must restore it.
  bool Hex4(uint32_t* v) {
    if (end_ - p_ < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      uint32_t d;
      if (c >= '0' && c <= '9')
        d = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
      *v = (*v << 4) | d;
    }
    return true;
  }

  // Appends the decoded text to out and stops after the closing quote. On failure, out may hold a
  // partial string.
  bool ParseString(std::string* out) {
    if (!Eat('"')) return false;
    while (p_ < end_) {
      char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (p_ == end_) return false;
      char e = *p_++;
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            uint32_t lo;
            if (Hex4(&lo) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // Without a valid low half, step back so the main loop reads the second escape by
              // itself; the lone surrogate is then encoded as three bytes.
              p_ = save;
            }
          }
          PutUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Strings and literals give their text; objects and arrays are skipped
  // and give no value.
  bool ParseValue(std::optional<std::string>* value) {
    if (p_ == end_) return false;
    if (*p_ == '"') {
      std::string s;
      if (!ParseString(&s)) return false;
      *value = std::move(s);
      return true;
    }
    if (*p_ == '{' || *p_ == '[') return SkipComposite();
    const char* start = p_;
    // A bare token runs to a delimiter and is not checked, so 5 and "5" yield the same text, and
    // null yields the text "null".
    while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ' ' && *p_ != '\t' && *p_ != '\n' &&
           *p_ != '\r') {
      ++p_;
    }
    if (p_ == start) return false;
    *value = std::string(start, p_);
    return true;
  }

  // Starts on the opening bracket and returns once depth is back to zero. Both bracket kinds share
  // one counter.
  bool SkipComposite() {
    int depth = 0;
    while (p_ < end_) {
      char c = *p_;
      // Strings go through ParseString so that brackets inside them do not change the depth.
      if (c == '"') {
        std::string ignored;
        if (!ParseString(&ignored)) return false;
        continue;
      }
      ++p_;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  const char* p_;
  const char* end_;
};

uint64_t StrtolVersion(const std::string& text) {
  // strtol semantics: leading blanks and a sign, stop at the first non-digit,
  // saturate outside the signed 64-bit range.
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  // A negative value wraps in the cast, so "-1" becomes 18446744073709551615. Text without leading
  // digits gives 0.
  return static_cast<uint64_t>(v);
}

}  // namespace

std::string VersionRange::Marshal(const VersionRange& r) {
  std::string out;
  out.reserve(96 + r.key_prefix.size() + r.key_begin.size() + r.key_end.size());
  out.append("{\"version_begin\":");
  // Versions are written as quoted decimal strings, not as JSON numbers.
  WriteJsonString(&out, std::to_string(r.version_begin));
  out.append(",\"version_end\":");
  WriteJsonString(&out, std::to_string(r.version_end));
  out.append(",\"key_prefix\":");
  WriteJsonString(&out, r.key_prefix);
  out.append(",\"key_begin\":");
  WriteJsonString(&out, r.key_begin);
  out.append(",\"key_end\":");
  WriteJsonString(&out, r.key_end);
  out.append("}\n");
  return out;
}

// Accepts the members in any order but requires all five. *range is assigned only at the end, so a
// failed call leaves it untouched.
bool VersionRange::Unmarshal(const std::string& json, VersionRange* range) {
  std::map<std::string, std::string> members;
  if (!RecordParser(json).ParseObject(&members)) return false;
  static const char* const kNames[] = {"version_begin", "version_end", "key_prefix", "key_begin", "key_end"};
  for (const char* name : kNames) {
    if (!members.count(name)) return false;
  }
  VersionRange r;
  r.version_begin = StrtolVersion(members["version_begin"]);
  r.version_end = StrtolVersion(members["version_end"]);
  r.key_prefix = std::move(members["key_prefix"]);
  r.key_begin = std::move(members["key_begin"]);
  r.key_end = std::move(members["key_end"]);
  *range = std::move(r);
  return true;
}

bool VersionRanges::Empty() const {
  common::MutexLock g(mu_);
  return ranges_.empty();
}

void VersionRanges::AddRange(const VersionRange& range) {
  common::MutexLock g(mu_);
  // Adding a range whose text is already present replaces that entry, so the set holds no
  // duplicates.
  ranges_.insert_or_assign(VersionRange::ToString(range), range);
}

void VersionRanges::DeleteRange(const VersionRange& range) {
  common::MutexLock g(mu_);
  // Erasing a range that is not stored does nothing.
  ranges_.erase(VersionRange::ToString(range));
}

bool VersionRanges::FindRange(const VersionRange& range) const {
  common::MutexLock g(mu_);
  return ranges_.count(VersionRange::ToString(range)) > 0;
}

void VersionRanges::GetRanges(std::vector<VersionRange>* out) const {
  common::MutexLock g(mu_);
  // Appends copies without clearing out first; the caller can use them after the lock is released.
  for (const auto& [text, range] : ranges_) out->push_back(range);
}

bool VersionRanges::VersionInRange(const std::string& key, uint64_t version) const {
  // Empty() takes mu_ itself, so it has to run before the lock below. The set may change in
  // between, but the loop gives the right answer for an emptied set too.
  if (Empty()) return false;
  common::MutexLock g(mu_);
  for (const auto& [text, range] : ranges_) {
    if (range.InRange(key, version)) return true;
  }
  return false;
}

}  // namespace zelbo::tolm::kv::db
