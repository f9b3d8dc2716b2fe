#include "config/configs.h"

#include <strings.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "config/member_attr.h"

namespace zelbo::tolm {

namespace {

#define TOLM_CONFIG_CODE_Int Configs::kOptInt
#define TOLM_CONFIG_CODE_Uint Configs::kOptUint
#define TOLM_CONFIG_CODE_Float Configs::kOptDouble
#define TOLM_CONFIG_CODE_Bool Configs::kOptBool
#define TOLM_CONFIG_CODE_Str Configs::kOptString

struct DeclaredKey {
  const char* name;
  Configs::MemberAttr attr;
};

// Every key in declaration order; the listings walk this, the key table is
// filled from it.
const std::vector<DeclaredKey>& DeclaredKeys() {
  static const std::vector<DeclaredKey> keys = {
#define TOLM_CONFIG_KEY(name, kind, dflt, help) \
  {#name, Configs::MemberAttr(&Configs::name, TOLM_CONFIG_CODE_##kind, help)},
#include "config/config_keys.def"
#undef TOLM_CONFIG_KEY
  };
  return keys;
}

// Even positions mean false, odd ones true.
constexpr const char* kBoolWords[] = {"false", "true", "off", "on", "no",
                                      "yes",   "N",    "Y",   "0",  "1"};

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

// Calls f with a const reference to the member that `attr` names.
template <class F>
void VisitValue(const Configs& c, const Configs::MemberAttr& attr, F&& f) {
  boost::apply_visitor([&](auto member) { f(c.*member); }, attr.member);
}

const char* TypeName(int type) {
  switch (type) {
    case Configs::kOptInt:
      return "int";
    case Configs::kOptUint:
      return "uint";
    case Configs::kOptDouble:
      return "float";
    case Configs::kOptBool:
      return "bool";
    case Configs::kOptString:
      return "string";
    default:
      return "";
  }
}

std::string FormatDouble(double v) {
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*g", 17, v);
  return buf;
}

}  // namespace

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
  return ValAttrMap().count(key) != 0;
}

void Configs::ReadSection(boost::property_tree::ptree tree, std::string section) {
  // find() matches the child's key exactly; a path lookup would split at '.'.
  auto it = tree.find(section);
  if (it == tree.not_found()) return;
  for (const auto& entry : it->second) SetRawVal(entry.first, entry.second.data());
}

void Configs::ReadConfFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    std::cerr << "Configs cannot access file: " << path << ", maybe not exist" << std::endl;
    return;
  }
  boost::property_tree::ptree tree;
  boost::property_tree::ini_parser::read_ini(path, tree);
  ReadSection(tree, "global");
  auto dot = section_.find('.');
  if (dot != std::string::npos) ReadSection(tree, section_.substr(0, dot));
  ReadSection(tree, section_);
}

void Configs::DumpSimpleConfigs(std::ostream& os) const {
  for (const DeclaredKey& k : DeclaredKeys()) {
    os << k.name << "=";
    VisitValue(*this, k.attr, [&](const auto& v) { os << v; });
    os << std::endl;
  }
}

void Configs::DumpConfigs(std::ostream& os) const {
  for (const DeclaredKey& k : DeclaredKeys()) {
    os << k.name << " ";
    VisitValue(*this, k.attr, [&](const auto& v) { os << v; });
    os << std::endl;
    os << "type:" << TypeName(k.attr.type) << ", description:" << k.attr.help << std::endl;
  }
}

void Configs::DumpJsonConfigs(boost::json::object& target) const {
  for (const DeclaredKey& k : DeclaredKeys()) {
    boost::json::value& slot = target[k.name];
    VisitValue(*this, k.attr, [&](const auto& v) {
      using T = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<T, long>) {
        slot = static_cast<std::int64_t>(v);
      } else if constexpr (std::is_same_v<T, unsigned long>) {
        slot = static_cast<std::uint64_t>(v);
      } else if constexpr (std::is_same_v<T, std::string>) {
        slot = boost::json::string_view(v);
      } else {
        slot = v;
      }
    });
  }
}

std::ostream& operator<<(std::ostream& os, const Configs::MemberAttr& attr) {
  bool set = boost::apply_visitor([](auto member) { return member != nullptr; }, attr.member);
  return os << set << ", " << attr.type << ", " << attr.help;
}

}  // namespace zelbo::tolm
