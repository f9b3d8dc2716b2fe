/*
 * Moves the process into a fresh nested directory for the object's lifetime, and back out before
 * the temporary tree is removed.
 */
#include "kv/tolmdb/testing/test_dir.h"

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <stdexcept>

#include "common/testing/temp_dir.h"

namespace zelbo::tolm::kv::db::test {

ScopedWorkDir::ScopedWorkDir() {
  previous_ = boost::filesystem::current_path().string();
  outer_ = ::zelbo::tolm::test::MakeTempDir("tolmdb");
  work_ = outer_ + "/work";
  boost::filesystem::create_directory(work_);
  boost::filesystem::current_path(work_);
}

ScopedWorkDir::~ScopedWorkDir() {
  boost::system::error_code ec;
  // The error_code overload keeps a failed change from throwing out of the destructor.
  boost::filesystem::current_path(previous_, ec);
  ::zelbo::tolm::test::RemoveTempDir(outer_);
}

}  // namespace zelbo::tolm::kv::db::test
