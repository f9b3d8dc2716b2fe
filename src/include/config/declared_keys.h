// Internal to the registry: every key in declaration order. The listings
// walk this list; the key table is filled from it.
#pragma once

#include <vector>

#include "config/member_attr.h"

namespace zelbo::tolm::config_internal {

struct DeclaredKey {
  const char* name;
  Configs::MemberAttr attr;
};

const std::vector<DeclaredKey>& DeclaredKeys();

// Calls f with a const reference to the member of `c` that `attr` names.
template <class F>
void VisitValue(const Configs& c, const Configs::MemberAttr& attr, F&& f) {
  boost::apply_visitor([&](auto member) { f(c.*member); }, attr.member);
}

}  // namespace zelbo::tolm::config_internal
