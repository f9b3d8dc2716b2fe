// Version ranges: the versions [version_begin, version_end) of every user key
// that starts with a prefix, or that lies in a key interval. A compaction by
// version registers its range while it runs, in memory and as a JSON record
// in the column family "ranges", so that reads inside it are redirected to
// the compaction's result, also after a crash.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/mutex.h"

namespace zelbo::tolm::kv::db {

struct VersionRange {
  VersionRange() = default;
  // Prefix form.
  VersionRange(const std::string& prefix, uint64_t begin, uint64_t end)
      : version_begin(begin), version_end(end), key_prefix(prefix) {}
  // Key-interval form: the two keys first, then the two versions.
  VersionRange(const std::string& kbegin, const std::string& kend, uint64_t begin, uint64_t end)
      : version_begin(begin), version_end(end), key_begin(kbegin), key_end(kend) {}

  bool InRange(uint64_t version) const { return version_begin <= version && version < version_end; }
  // Version test, then the prefix, then the interval [key_begin, key_end)
  // (both must be non-empty).
  bool InRange(const std::string& key, uint64_t version) const;
  // The key test alone.
  bool KeyInRange(const std::string& key) const;
  bool Equal(const VersionRange& other) const;

  // prefix _ begin _ end _ vb _ ve, bytes unescaped: the range's identity.
  static std::string ToString(const VersionRange& range);
  // The stored JSON record: a compact object, every value a string, members
  // in the order version_begin, version_end, key_prefix, key_begin, key_end,
  // then "\n". Bytes 0x80-0xFF are written as they are.
  static std::string Marshal(const VersionRange& range);
  // Reads a record. Tolerates raw bytes that are not UTF-8 (the writer emits
  // them). Versions convert like strtol: above INT64_MAX gives INT64_MAX.
  // False on text that is not such a record or lacks a member.
  static bool Unmarshal(const std::string& json, VersionRange* range);

  uint64_t version_begin = 0;
  uint64_t version_end = 0;
  std::string key_prefix;
  std::string key_begin;
  std::string key_end;
};

// The per-database registry, keyed by the text key. Every operation takes
// the one mutex for its whole length.
class VersionRanges {
 public:
  bool Empty() const;
  void AddRange(const VersionRange& range);
  void DeleteRange(const VersionRange& range);
  bool FindRange(const VersionRange& range) const;
  // Appends a copy of every range in registry order; does not clear.
  void GetRanges(std::vector<VersionRange>* out) const;
  bool VersionInRange(const std::string& key, uint64_t version) const;

 private:
  mutable common::Mutex mu_;
  std::map<std::string, VersionRange> ranges_ GUARDED_BY(mu_);
};

}  // namespace zelbo::tolm::kv::db
