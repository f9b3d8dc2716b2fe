#include "kv/tolmdb/testing/test_dir.h"

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <stdexcept>

namespace zelbo::tolm::kv::db::test {

ScopedWorkDir::ScopedWorkDir() {
  previous_ = boost::filesystem::current_path().string();
  std::string tmpl = (boost::filesystem::temp_directory_path() / "tolmdb-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  outer_ = tmpl;
  work_ = outer_ + "/work";
  boost::filesystem::create_directory(work_);
  boost::filesystem::current_path(work_);
}

ScopedWorkDir::~ScopedWorkDir() {
  boost::system::error_code ec;
  boost::filesystem::current_path(previous_, ec);
  boost::filesystem::remove_all(outer_, ec);
}

}  // namespace zelbo::tolm::kv::db::test
