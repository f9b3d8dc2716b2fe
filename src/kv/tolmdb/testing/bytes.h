// Test helper: a byte string written as numbers.
#pragma once

#include <initializer_list>
#include <string>

namespace zelbo::tolm::kv::db::test {

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

}  // namespace zelbo::tolm::kv::db::test
