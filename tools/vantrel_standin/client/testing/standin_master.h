// The stream client's tests' stand-in fs master on loopback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/vantrel_standin/standin_fs.h"

namespace zelbo::tolm::vantrel::client::test {

// A stand-in fs master (and metadata server) on 127.0.0.1 serving
// "fs1" (id 1) and "fs2" (id 2).
class StandinMaster {
 public:
  explicit StandinMaster(uint32_t lease_s = 30);
  ~StandinMaster();
  const std::string& addr() const { return addr_; }
  tools::vantrel_standin::StandinFs& fs() { return *fs_; }

 private:
  std::unique_ptr<tools::vantrel_standin::StandinFs> fs_;
  std::string addr_;
};

}  // namespace zelbo::tolm::vantrel::client::test
