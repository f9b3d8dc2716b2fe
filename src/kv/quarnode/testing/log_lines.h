// Lines of captured log text.
#pragma once

#include <string>

namespace zelbo::tolm::kv::qn::testing {

// The first line of `text` that holds `needle`, without its line break;
// empty when none does.
inline std::string LineWith(const std::string& text, const std::string& needle) {
  const size_t at = text.find(needle);
  if (at == std::string::npos) return std::string();
  const size_t begin = text.rfind('\n', at);
  const size_t from = begin == std::string::npos ? 0 : begin + 1;
  const size_t end = text.find('\n', at);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace zelbo::tolm::kv::qn::testing
