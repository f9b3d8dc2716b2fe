// Scratch directories of tests that death tests do not leak. A "threadsafe"
// death test runs the test again in a child process that dies without
// cleaning up: a directory made there goes below a folder named after the
// parent process, and the parent removes that folder with its own directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace zelbo::tolm::test {

inline bool InDeathTestChild() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

// Where the death-test children of process `parent` make their directories.
inline std::string DeathChildDirs(pid_t parent) {
  return (std::filesystem::temp_directory_path() / ("qn-death-children." + std::to_string(parent))).string();
}

// Makes <tmp>/<prefix>-XXXXXX (below DeathChildDirs(parent) in a death-test
// child) and returns its path.
inline std::string MakeTempDir(const std::string& prefix) {
  std::string base = std::filesystem::temp_directory_path().string();
  if (InDeathTestChild()) {
    base = DeathChildDirs(::getppid());
    ::mkdir(base.c_str(), 0700);
  }
  std::string tmpl = base + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + tmpl);
  return tmpl;
}

// Removes `dir` and, outside a death-test child, whatever this process's
// death-test children left behind.
inline void RemoveTempDir(const std::string& dir) {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  if (!InDeathTestChild()) std::filesystem::remove_all(DeathChildDirs(::getpid()), ec);
}

}  // namespace zelbo::tolm::test
