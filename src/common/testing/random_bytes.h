// Test helper: reproducible random bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace zelbo::tolm::common::test {

// `n` bytes from a generator seeded with `seed`: the same seed gives the
// same bytes.
inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

}  // namespace zelbo::tolm::common::test
