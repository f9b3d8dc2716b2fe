// Searches the text of a LogCapture (one record a line, each prefixed with
// its severity number and a blank).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelbo::tolm::kv::qn::test {

// Whether a line has severity `severity` and contains `text`.
inline bool HasRecord(const std::string& log, int severity, const std::string& text) {
  const std::string prefix = std::to_string(severity) + " ";
  size_t begin = 0;
  while (begin < log.size()) {
    size_t end = log.find('\n', begin);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + begin, end - begin);
    if (line.substr(0, prefix.size()) == prefix && line.find(text) != std::string_view::npos) return true;
    begin = end + 1;
  }
  return false;
}

// The lines that end with one of `texts`, each reduced to that text, in log
// order.
inline std::vector<std::string> Steps(const std::string& log, const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  size_t begin = 0;
  while (begin < log.size()) {
    size_t end = log.find('\n', begin);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + begin, end - begin);
    for (const std::string& t : texts) {
      if (line.size() >= t.size() && line.substr(line.size() - t.size()) == t) {
        out.push_back(t);
        break;
      }
    }
    begin = end + 1;
  }
  return out;
}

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

}  // namespace zelbo::tolm::kv::qn::test
