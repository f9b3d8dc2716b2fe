// The configuration registry: one typed value per configuration key of the
// storage family (433 keys, listed in config_keys.def), filled with built-in
// defaults and then from one INI file.
//
// A reader builds its own registry under its own name, calls
// ReadConfFile(config_file) once and copies out what it needs; components
// read the typed members directly, never by name on a hot path.
//
// A registry has no lock. Any number of threads may read an object that no
// thread modifies; reading a file or SetRawVal belongs to one thread. A
// long-lived registry that others read (a published snapshot) is never
// modified: a change is made on a copy, which then replaces the snapshot.
#pragma once

#include <boost/json/fwd.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace zelbo::tolm {

#define TOLM_CONFIG_TYPE_Int long
#define TOLM_CONFIG_TYPE_Uint unsigned long
#define TOLM_CONFIG_TYPE_Float double
#define TOLM_CONFIG_TYPE_Bool bool
#define TOLM_CONFIG_TYPE_Str std::string

class Configs {
 public:
  // Type code of a key. The dumps name them "int", "uint", "float", "bool"
  // and "string".
  enum OptType : int {
    kOptInt = 1,     // long
    kOptUint = 2,    // unsigned long
    kOptDouble = 3,  // double
    kOptBool = 4,    // bool
    kOptString = 5,  // std::string
  };

  // One entry of the key table; defined in config/member_attr.h.
  struct MemberAttr;
  // The process-wide key table, ordered by key name (byte-wise).
  using AttrMap = std::map<std::string, MemberAttr>;

  // Holds the defaults of every key. `section` is the reader's name and the
  // most specific section that ReadConfFile applies. Reads no file.
  explicit Configs(const std::string& section);
  // Copies every value; the copy's section name is empty (assign into a
  // named object to keep a name).
  Configs(const Configs& other);
  // Copies every value; keeps this object's own section name.
  Configs& operator=(const Configs& other);
  ~Configs();

  const std::string& SectionName() const { return section_; }

  // Copies the value of every key from `other`; not the section name.
  void CloneConfigsVal(const Configs& other);
  // Puts every key back to its default.
  void SetDefaultVal();

  // The key table, built on the first call (safe from several threads at
  // once) and never changed afterwards.
  static const AttrMap& ValAttrMap();
  static void InitValAttrs();

  // Sets a key from text by its type (see config_keys.def for the types):
  //   int/uint: optional sign, decimal digits only; a '-' on an unsigned key
  //             wraps modulo 2^64;
  //   float:    classic decimal notation, or inf/infinity/nan in any case;
  //   bool:     false true off on no yes N Y 0 1, letter case ignored;
  //   string:   one enclosing pair of double quotes is removed.
  // An unknown key is ignored silently. Text that does not convert throws
  // boost::bad_lexical_cast (numbers) or std::bad_cast (bools) and leaves the
  // member unchanged.
  void SetRawVal(const std::string& key, const std::string& text);
  // Whether `key` exists and `text` converts to its type. Never throws.
  bool ChkOptVal(const std::string& key, const std::string& text) const;
  // The key's value as text: bools as "true"/"false", the double as "%.17g"
  // (or inf, -inf, nan, -nan). Empty for an unknown key.
  std::string GetRawVal(const std::string& key) const;

  // Whether a running server reads the key again when it uses it, so that
  // the console's config set may change it: the keys config_keys.def lists
  // with TOLM_CONFIG_LIVE. The others, unknown keys among them, apply only
  // from the configuration file at start (the paths config_file,
  // log_config_file and log_dir, and cluster_network that the peer checks
  // trust, are never changeable).
  static bool IsRuntimeChangeable(const std::string& key);
  // Those keys, in declaration order.
  static const std::vector<std::string>& RuntimeChangeableKeys();
  // The values config set may give a live key (the bounds config_keys.def
  // lists beside it; a bool's are 0 and 1): false for any other key.
  static bool RuntimeRange(const std::string& key, long long* lo, unsigned long long* hi);
  // Why `text` is outside the live key's range ("out of range: 1..1024"), or
  // empty when it is inside, or is no value of the key's type (ValueError
  // says why), or the key is not live.
  // Also a qn_gc_bitmap_cluster that is no multiple of 4096 ("not a
  // multiple of 4096").
  static std::string RuntimeRangeError(const std::string& key, const std::string& text);
  // The values the file may give a key the storage-node server reads once at
  // start (the bounds config_keys.def lists with TOLM_CONFIG_START): false
  // for any other key.
  static bool StartRange(const std::string& key, long long* lo, unsigned long long* hi);
  // Why `text` is outside that range ("out of range: 1..2147483647"), or
  // empty when it is inside, is no value of the key's type or the key has
  // no such bounds.
  static std::string StartRangeError(const std::string& key, const std::string& text);
  // Whether `text` is below the live key's lower bound and every reader of
  // the key takes such a value as that bound (a limit off): unwise in a
  // file rather than unusable.
  static bool BelowRangeActsAsLow(const std::string& key, const std::string& text);
  // Whether the key changes nothing in a running storage-node server (the
  // keys config_keys.def lists with TOLM_CONFIG_INERT): read by no part of
  // it, or carried without effect.
  static bool HasNoEffect(const std::string& key);
  // Those keys, in declaration order.
  static const std::vector<std::string>& NoEffectKeys();
  // Why `text` is no value of `key` ("not a whole number (...)", "no such
  // key"), or empty when SetRawVal would take it.
  static std::string ValueError(const std::string& key, const std::string& text);
  // The keys spelled most like `name` (letter case aside, within a couple of
  // letters), for a "did you mean" after an unknown key; empty when none is
  // close. Joined by " or " when several are equally close.
  static std::string NearestKeys(const std::string& name);
  // Whether the key's value is a secret (a password, a key, a token): tools
  // that show or echo values print a mask instead. No key is secret yet; a
  // key that holds one must be added to the list in configs.cc.
  static bool IsSecret(const std::string& key);

  // Applies every entry of the top-level section named exactly `section`
  // (a '.' is an ordinary character), in file order. A value that does not
  // convert stops at that entry; earlier entries stay applied.
  void ReadSection(boost::property_tree::ptree tree, std::string section);
  // Reads the INI file at `path` and applies the section "global", then the
  // part of this object's name before its first '.' (if it has one), then
  // the whole name; later values override earlier ones. A path that cannot
  // be examined writes one line to stderr and changes nothing. A malformed
  // file throws the INI reader's error before anything is applied; a value
  // that does not convert throws as SetRawVal does.
  void ReadConfFile(const std::string& path);
  // Checks the INI file at `path` before a program applies it, every section
  // alike: one line per problem, "path:line: [section] key: why", for a key
  // that is no configuration key (with the nearest keys named) and a value
  // its key refuses; a file that does not parse gives the INI reader's line.
  // A path that cannot be examined gives nothing (ReadConfFile skips it).
  // Changes nothing and never throws.
  static std::vector<std::string> CheckConfFile(const std::string& path);
  // Checks the values this reader takes from the file (the last of the
  // sections ReadConfFile applies that names the key): a live key's with the
  // check config set makes (RuntimeRangeError), a key read at start with its
  // bounds (StartRangeError), then every one with `more` when given (the
  // program's own checks: why, or empty). One line per value, "path:line:
  // [section] key = value: why". A value BelowRangeActsAsLow goes to
  // `warnings` instead. Never throws (unless `more` does).
  using ValueCheck = std::function<std::string(const std::string& key, const std::string& value)>;
  std::vector<std::string> CheckBoundedValues(const std::string& path, std::vector<std::string>* warnings,
                                              const ValueCheck& more = {}) const;

  // Listings, every key in declaration order. None changes the stream's
  // formatting state, and every line is flushed.
  // "name=value" per key.
  void DumpSimpleConfigs(std::ostream& os) const;
  // "name value" then "type:<type>, description:<help>" per key.
  void DumpConfigs(std::ostream& os) const;
  // Sets target[name] to the value per key (int64, uint64, double, bool or
  // string); other members of `target` are left as they are.
  void DumpJsonConfigs(boost::json::object& target) const;

 private:
  std::string section_;

 public:
  // The key values, one member per key, named as the key.
#define TOLM_CONFIG_KEY(name, kind, dflt, help) TOLM_CONFIG_TYPE_##kind name;
#include "config/config_keys.def"
#undef TOLM_CONFIG_KEY
};

// Writes whether the entry's member is set, its type code and its help text,
// separated by ", ".
std::ostream& operator<<(std::ostream& os, const Configs::MemberAttr& attr);

}  // namespace zelbo::tolm
