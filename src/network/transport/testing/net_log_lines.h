// Captures the transport's log lines, formatted, while alive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "network/transport/log.h"

namespace zelbo::tolm::network::transport::test {

struct NetLogLine {
  int level = 0;
  std::string text;
};

// One at a time per process: installs its handler in the constructor and
// restores the default (standard output) in the destructor. The limited
// lines' windows start afresh with it.
class NetLogLines {
 public:
  NetLogLines();
  ~NetLogLines();
  NetLogLines(const NetLogLines&) = delete;
  NetLogLines& operator=(const NetLogLines&) = delete;

  std::vector<NetLogLine> Lines() const;
  // Lines containing `part` at `level` (any level when -1).
  int Count(std::string_view part, int level = -1) const;
};

}  // namespace zelbo::tolm::network::transport::test
