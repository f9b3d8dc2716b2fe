// One entry of the configuration key table: which member of Configs holds
// the key, the key's type code and its help text.
#pragma once

#include <boost/variant.hpp>
#include <string>

#include "config/configs.h"

namespace zelbo::tolm {

struct Configs::MemberAttr {
  // Alternative index + 1 equals the type code (OptType).
  using Member = boost::variant<long Configs::*, unsigned long Configs::*, double Configs::*, bool Configs::*,
                                std::string Configs::*>;

  MemberAttr(const Member& member, int type, const std::string& help) : member(member), type(type), help(help) {}

  Member member;
  int type;  // an OptType
  std::string help;
};

}  // namespace zelbo::tolm
