#include "config/configs.h"

#include <strings.h>

#include <boost/lexical_cast.hpp>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <ostream>
#include <set>
#include <typeinfo>
#include <utility>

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

bool ParseBool(const std::string& text, bool* out) {
  for (size_t i = 0; i < std::size(kBoolWords); ++i) {
    if (strcasecmp(text.c_str(), kBoolWords[i]) == 0) {
      *out = (i % 2) == 1;
      return true;
    }
  }
  return false;
}

std::string StripQuotes(const std::string& text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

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
  std::call_once(filled, [] {
    for (const DeclaredKey& k : DeclaredKeys()) table.emplace(k.name, k.attr);
  });
  return table;
}

void Configs::InitValAttrs() { ValAttrMap(); }

void Configs::SetRawVal(const std::string& key, const std::string& text) {
  const AttrMap& table = ValAttrMap();
  auto it = table.find(key);
  if (it == table.end()) return;
  const MemberAttr& attr = it->second;
  switch (attr.type) {
    case kOptInt: {
      long v = boost::lexical_cast<long>(text);
      this->*boost::get<long Configs::*>(attr.member) = v;
      break;
    }
    case kOptUint: {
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
      std::string v = StripQuotes(text);
      this->*boost::get<std::string Configs::*>(attr.member) = std::move(v);
      break;
    }
    default:
      break;
  }
}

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

bool Configs::IsRuntimeChangeable(const std::string& key) {
  // Paths are fixed at start: changing them later would only mislead (the
  // file has been read, the log is open) or redirect where files are written.
  if (key == "config_file" || key == "log_config_file" || key == "log_dir") return false;
  // The peer checks (GC hosts, source and clone addresses of regions, the
  // server's own channels) trust addresses inside the cluster network: a
  // console command must not widen it.
  if (key == "cluster_network") return false;
  return ValAttrMap().count(key) != 0;
}

bool Configs::IsSecret(const std::string& key) {
  // Keys whose values must never be shown; none so far.
  static const std::set<std::string> kSecretKeys = {};
  return kSecretKeys.count(key) != 0;
}

std::ostream& operator<<(std::ostream& os, const Configs::MemberAttr& attr) {
  bool set = boost::apply_visitor([](auto member) { return member != nullptr; }, attr.member);
  return os << set << ", " << attr.type << ", " << attr.help;
}

}  // namespace zelbo::tolm
