// Set-ups of the allocator for tests: memory files or area files in a
// scratch directory, addresses from identity or a table, and every system
// file the set-up reads replaced by one of the test's.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "network/ustk/wybuf/wybuf.h"

namespace zelbo::tolm::network::ustk::test {

// ThreadSanitizer keeps its shadow memory where the allocator's window
// lies, so the areas land elsewhere; cases about the window's addresses
// skip there.
#if defined(QN_TSAN)
inline constexpr bool kWindowAtItsBase = false;
#else
inline constexpr bool kWindowAtItsBase = true;
#endif
#define WYBUF_SKIP_WITHOUT_WINDOW()                          \
  if (!::zelbo::tolm::network::ustk::test::kWindowAtItsBase) \
  GTEST_SKIP() << "the window lies in ThreadSanitizer's shadow"

// A scratch directory holding the area file, a mount table and the NUMA
// file; removed when done.
class WybufScratch {
 public:
  WybufScratch() : dir_(zelbo::tolm::test::MakeTempDir("wybuf")) {}
  ~WybufScratch() { zelbo::tolm::test::RemoveTempDir(dir_); }
  WybufScratch(const WybufScratch&) = delete;
  WybufScratch& operator=(const WybufScratch&) = delete;

  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const { std::ofstream(Path(name)) << text; }

  // Options over this directory: memory files, identity addresses, no
  // NUMA file, an empty mount table.
  wybuf_options Options(uint64_t total) {
    area_file_ = Path("wybuf_conf");
    mounts_ = Path("mounts");
    Write("mounts", "");
    numa_ = Path("no_numa_node");
    wybuf_options o;
    o.total = total;
    o.areas = WybufAreaSource::kMemfd;
    o.addresses = WybufAddressSource::kIdentity;
    o.area_file = area_file_.c_str();
    o.mount_table = mounts_.c_str();
    o.numa_file = numa_.c_str();
    return o;
  }

  // Area files in `sub` below this directory, mapped lazily.
  wybuf_options FileOptions(uint64_t total, const std::string& sub = "hp") {
    wybuf_options o = Options(total);
    hugepage_dir_ = Path(sub);
    std::filesystem::create_directories(hugepage_dir_);
    o.areas = WybufAreaSource::kHugetlbfs;
    o.hugepage_dir = hugepage_dir_.c_str();
    o.populate = false;
    return o;
  }

  // Makes the mount table say that `dir` is mounted with 2 MiB pages.
  void Mount2M(const std::string& dir) {
    Write("mounts", "hugetlbfs " + dir + " hugetlbfs rw,relatime,pagesize=2M 0 0\n");
  }

 private:
  std::string dir_;
  std::string area_file_, mounts_, numa_, hugepage_dir_;
};

// Raises the open-file limit to `need` when the hard limit allows.
inline bool RaiseFileLimit(rlim_t need) {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= need) return true;
  if (lim.rlim_max < need) return false;
  lim.rlim_cur = need;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

}  // namespace zelbo::tolm::network::ustk::test
