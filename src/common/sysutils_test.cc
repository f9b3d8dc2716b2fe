/*
 * The cached thread id is compared with a direct system call in the main thread, in a second
 * thread and in a forked child, the places where a stale cache would show.
 */
#include "common/sysutils.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace zelbo::tolm::common {
namespace {

TEST(SysutilsTest, PageSizeIsSetBeforeMain) { EXPECT_EQ(PAGE_SIZE, ::sysconf(_SC_PAGESIZE)); }

TEST(SysutilsTest, GetTidIsTheKernelIdOfEachThread) {
  int main_tid = sysutils::GetTid();
  EXPECT_EQ(main_tid, static_cast<int>(::syscall(SYS_gettid)));
  EXPECT_EQ(sysutils::GetTid(), main_tid);

  int other_tid = 0;
  int other_kernel_tid = 0;
  std::thread t([&] {
    other_tid = sysutils::GetTid();
    other_kernel_tid = static_cast<int>(::syscall(SYS_gettid));
  });
  t.join();
  EXPECT_EQ(other_tid, other_kernel_tid);
  EXPECT_NE(other_tid, main_tid);
}

TEST(SysutilsTest, ForkedChildReportsItsOwnTid) {
  // Fills the cache before the fork, so the child starts with a copy of the parent's id unless the
  // fork handler clears it.
  int parent_tid = sysutils::GetTid();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child sends both ids through the pipe, because expectations failing in its own process
    // would not reach the parent's results.
    int ids[2] = {sysutils::GetTid(), static_cast<int>(::syscall(SYS_gettid))};
    (void)!::write(fds[1], ids, sizeof(ids));
    ::_exit(0);
  }
  int ids[2] = {0, 0};
  ASSERT_EQ(::read(fds[0], ids, sizeof(ids)), static_cast<ssize_t>(sizeof(ids)));
  ::waitpid(pid, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[0], parent_tid);
}

}  // namespace
}  // namespace zelbo::tolm::common
