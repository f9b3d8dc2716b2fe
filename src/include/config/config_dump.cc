// The plain, annotated and JSON listings of a registry.
#include <boost/json/object.hpp>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>

#include "config/configs.h"
#include "config/declared_keys.h"

namespace zelbo::tolm {

using config_internal::DeclaredKey;
using config_internal::DeclaredKeys;
using config_internal::VisitValue;

namespace {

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

}  // namespace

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

}  // namespace zelbo::tolm
