// The file-system pool of a test that breaks the disk on purpose: every
// backend the pool makes is a FaultFs over the local tree, kept in the order
// made so the test can arm it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "config/configs.h"
#include "kv/tolmdb/fs/fs.h"
#include "kv/tolmdb/fs/localfs.h"
#include "kv/tolmdb/testing/fault_fs.h"

namespace zelbo::tolm::kv::db::test {

class FaultyLocalFs {
 public:
  FaultyLocalFs() = default;
  FaultyLocalFs(const FaultyLocalFs&) = delete;
  FaultyLocalFs& operator=(const FaultyLocalFs&) = delete;

  // The maker for SetMakeFsHookForTest. It refers to this object, which must
  // outlive the pool.
  MakeFsFunc Maker() {
    return [this](int) {
      auto fs = std::make_shared<FaultFs>(std::make_shared<LocalFs>());
      std::lock_guard<std::mutex> g(mu_);
      made_.push_back(fs);
      return fs;
    };
  }

  // Installs the maker and starts the pool on the local tree with `clients`
  // backends. 0, or GlobalInit's code.
  int StartPool(int64_t clients) {
    SetMakeFsHookForTest(Maker());
    Configs c("");
    c.db_fs_type = 1;
    c.qn_vantrel_client_num = clients;
    return FS::GlobalInit(c, 0);
  }

  // The backends made so far, oldest first.
  std::vector<std::shared_ptr<FaultFs>> made() const {
    std::lock_guard<std::mutex> g(mu_);
    return made_;
  }
  // The i-th backend made; throws (failing the test) when there is none.
  std::shared_ptr<FaultFs> at(size_t i) const {
    std::lock_guard<std::mutex> g(mu_);
    return made_.at(i);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FaultFs>> made_;
};

}  // namespace zelbo::tolm::kv::db::test
