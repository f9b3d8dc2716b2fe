// A fresh working directory per test: the local backend's root and the
// database directories are relative to it.
#pragma once

#include <string>

namespace zelbo::tolm::kv::db::test {

class ScopedWorkDir {
 public:
  // Makes <tmp>/tolmdb-XXXXXX/work and changes into it.
  ScopedWorkDir();
  ~ScopedWorkDir();
  ScopedWorkDir(const ScopedWorkDir&) = delete;
  ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

  // The directory that holds the working directory and nothing else.
  const std::string& outer() const { return outer_; }
  const std::string& work() const { return work_; }

 private:
  std::string previous_;
  std::string outer_;
  std::string work_;
};

}  // namespace zelbo::tolm::kv::db::test
