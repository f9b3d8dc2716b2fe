/*
 * Runs LocalFs against a real directory tree and checks each outcome twice where it can: by the
 * returned code, and by looking at the disk through boost, streams or raw POSIX calls. Each test
 * gets a fresh fixture, whose scratch working directory makes the relative tolm_db_local_fs paths
 * private to it. Most tests start from Mounted(), which creates and mounts DBFS in pool 3, and
 * then pass the returned fs id to every operation. Descriptors from OpenFile are real ones, so
 * tests also hand them straight to ftruncate and fcntl.
 */
#include "kv/tolmdb/fs/localfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "include/tolm_log/tolm_log.h"
#include "kv/tolmdb/testing/test_dir.h"

namespace zelbo::tolm::kv::db {
namespace {

namespace bfs = boost::filesystem;

// Members are built in order and destroyed in reverse, so the scratch directory exists before the
// file system object and outlives it.
class LocalFsTest : public ::testing::Test {
 protected:
  // A mounted file system "DBFS" in pool 3.
  int Mounted() {
    // EXPECT and not ASSERT, because a gtest ASSERT returns void and cannot be used in a function
    // that returns an int.
    EXPECT_EQ(0, fs.CreateFS(3, "DBFS"));
    int id = fs.MountFS(3, "DBFS");
    EXPECT_GE(id, 1);
    return id;
  }
  static std::string Under(const std::string& path) { return "tolm_db_local_fs/pool-3/DBFS/" + path; }
  static void WriteFile(const std::string& path, const std::string& bytes) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next call looks at it.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A missing file reads as an empty string, so compare against non-empty content when existence
  // matters.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::ScopedWorkDir dir;
  db::LocalFs fs;
};

TEST_F(LocalFsTest, FileSystemLifecycle) {
  {
    // Every first start mounts before it creates: not an error of its own.
    tolm::test::ScopedCapture capture;
    // The capture lives only in this block, so the loop below sees the records of this one failed
    // mount and not those of the calls that follow.
    EXPECT_EQ(-error::kErrorInfoNotExist, fs.MountFS(3, "DBFS"));
    for (const auto& r : capture.Records()) EXPECT_LT(r.severity, logger::level::error) << r.message;
  }
  EXPECT_EQ(0, fs.CreateFS(3, "DBFS"));
  EXPECT_TRUE(bfs::is_directory("tolm_db_local_fs/pool-3/DBFS"));
  EXPECT_EQ(-1, fs.CreateFS(3, "DBFS"));
  // Ids are process-wide and never reused (earlier cases in the process
  // took theirs); two mounts both work.
  int first = fs.MountFS(3, "DBFS");
  EXPECT_GE(first, 1);
  db::LocalFs other;
  int second = other.MountFS(3, "DBFS");
  // The counter is static and shared by both instances, so the next mount in the process gets the
  // next number. A mount added between these two would break the equality.
  EXPECT_EQ(first + 1, second);
  EXPECT_EQ(0, fs.CreateDirectory(first, "a"));
  // Two instances mounted on the same name share one directory: what the first created, the second
  // sees.
  EXPECT_EQ(0, other.IsExist(second, "a"));
  // An id from another instance, or one unmounted, names nothing here.
  EXPECT_EQ(-1, fs.IsExist(second, "a"));
  EXPECT_EQ(0, fs.UnMountFS(first));
  // Unmounting an id that is already gone is a success, unlike the other calls on such an id.
  EXPECT_EQ(0, fs.UnMountFS(first));
  EXPECT_EQ(-1, fs.CreateDirectory(first, "b"));
  EXPECT_EQ(0, fs.CreateFile(first, "c"));  // no check, creates nothing
  EXPECT_FALSE(bfs::exists(Under("c")));
  // The delete takes the directory "a" along, and the mount still held by the other instance does
  // not hold it back.
  EXPECT_EQ(0, fs.DeleteFS(3, "DBFS"));
  EXPECT_EQ(-1, fs.DeleteFS(3, "DBFS"));
}

TEST_F(LocalFsTest, DirectoriesAndListing) {
  int id = Mounted();
  // Missing parents are created on the way, but a path that already exists in full is an error, as
  // the next call shows.
  EXPECT_EQ(0, fs.CreateDirectory(id, "x/y/z"));
  EXPECT_EQ(-1, fs.CreateDirectory(id, "x/y/z"));
  WriteFile(Under("x/f1"), "1");
  WriteFile(Under("x/f2"), "22");

  // A successful listing replaces the vector's content, so "stale" must be gone. The failed
  // listings further down must leave "kept" as it was.
  std::vector<std::string> names = {"stale"};
  EXPECT_EQ(0, fs.ListDirectory(id, "x", &names));
  // Directory order is unspecified, so sort before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"f1", "f2", "y"}), names);
  std::vector<std::string> kept = {"kept"};
  EXPECT_EQ(-1, fs.ListDirectory(id, "x/f1", &kept));
  EXPECT_EQ(-1, fs.ListDirectory(id, "missing", &kept));
  EXPECT_EQ((std::vector<std::string>{"kept"}), kept);

  EXPECT_EQ(0, fs.IsExist(id, "x/f1"));
  EXPECT_EQ(0, fs.IsExist(id, "x/y"));
  EXPECT_EQ(-error::kErrorInfoNotExist, fs.IsExist(id, "x/nope"));

  FileStat st;
  EXPECT_EQ(0, fs.GetFileStat(id, "x/f2", &st));
  EXPECT_EQ(2u, st.file_len);
  EXPECT_GT(st.last_modify, 1600000000u);
  EXPECT_EQ(0, fs.GetFileStat(id, "x/y", &st));
  // A directory reports length 0, not the size the system's stat gives for it.
  EXPECT_EQ(0u, st.file_len);
  EXPECT_EQ(-1, fs.GetFileStat(id, "x/nope", &st));

  // Deletes recursively: x still holds f1, f2 and y/z here.
  EXPECT_EQ(0, fs.DeleteDirectory(id, "x"));
  EXPECT_FALSE(bfs::exists(Under("x")));
  EXPECT_EQ(-1, fs.DeleteDirectory(id, "x"));
}

TEST_F(LocalFsTest, DeleteAndRename) {
  int id = Mounted();
  WriteFile(Under("a"), "old-a");
  WriteFile(Under("b"), "old-b");
  EXPECT_EQ(0, fs.RenameFile(id, "a", "b"));  // replaces the target
  EXPECT_EQ("old-a", ReadFile(Under("b")));
  EXPECT_EQ(-1, fs.RenameFile(id, "a", "c"));  // source gone
  EXPECT_EQ(0, fs.CreateDirectory(id, "full/inner"));
  EXPECT_EQ(-1, fs.RenameFile(id, "b", "full"));  // onto a non-empty directory
  EXPECT_EQ(0, fs.RenameDirectory(id, "full", "moved"));
  EXPECT_TRUE(bfs::is_directory(Under("moved/inner")));
  EXPECT_EQ(-1, fs.RenameDirectory(id, "nothing", "else"));
  // Succeeds only because the refused rename onto "full" left b in place.
  EXPECT_EQ(0, fs.DeleteFile(id, "b"));
  EXPECT_EQ(-1, fs.DeleteFile(id, "b"));
}

TEST_F(LocalFsTest, OpenReadWriteAndPositions) {
  int id = Mounted();
  // The umask can be read only by setting one, so it is set to 0 and put back by the next line.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(-ENOENT, fs.OpenFile(id, "f", kFileAuthRead));
  int w = fs.OpenFile(id, "f", kFileAuthWrite);
  ASSERT_GE(w, 1);
  struct stat st;
  ASSERT_EQ(0, ::stat(Under("f").c_str(), &st));
  // The file is created with 0700 less the umask. With a umask of 0022 the result stays 0700, as
  // that mask clears only group and other bits.
  EXPECT_EQ(0700u & ~mask, st.st_mode & 0777u);
  EXPECT_EQ(10, fs.Append(w, "0123456789", 10));
  EXPECT_EQ(0, fs.Sync(w));
  EXPECT_EQ(0, fs.CloseFile(w));
  EXPECT_EQ(-EBADF, fs.Sync(w));  // really reaches fdatasync: a closed descriptor fails

  int r = fs.OpenFile(id, "f", kFileAuthRead);
  ASSERT_GE(r, 1);
  char buf[8] = {};
  // Ten bytes are in the file and eight are asked for at offset 6, so the four left are a short
  // count and not an error.
  EXPECT_EQ(4, fs.Pread(r, 6, buf, 8));
  EXPECT_EQ("6789", std::string(buf, 4));
  EXPECT_EQ(0, fs.Tell(r));  // Pread leaves the position alone
  EXPECT_EQ(0, fs.Seek(r, 3));
  // Starts at the sought position 3, gives bytes 3 and 4, and leaves the position at 5.
  EXPECT_EQ(2, fs.Read(r, buf, 2));
  EXPECT_EQ("34", std::string(buf, 2));
  EXPECT_EQ(5, fs.Tell(r));
  EXPECT_EQ(-EBADF, fs.Append(r, "x", 1));  // read only
  EXPECT_EQ(0, fs.CloseFile(r));
  // A second close answers a bare -1, where the Sync of a closed descriptor above carries the
  // errno.
  EXPECT_EQ(-1, fs.CloseFile(r));
}

// A failed call says why (a full disk above all), not "Operation not
// permitted", the text of a bare -1.
TEST_F(LocalFsTest, FailedCallsCarryTheSystemsReason) {
  int id = Mounted();
  // Writes to the Linux device /dev/full fail with ENOSPC. The link gives it a name inside the
  // file system, so the usual OpenFile reaches it.
  ASSERT_EQ(0, ::symlink("/dev/full", Under("full").c_str()));
  const int full = fs.OpenFile(id, "full", kFileAuthWrite);
  ASSERT_GE(full, 1);
  int r = fs.OpenFile(id, "f", kFileAuthWrite);
  ASSERT_GE(r, 1);
  ASSERT_EQ(0, fs.CloseFile(r));
  r = fs.OpenFile(id, "f", kFileAuthRead);
  ASSERT_GE(r, 1);
  // Opened and closed at once to get a descriptor number that was valid and no longer is.
  const int closed = fs.OpenFile(id, "f", kFileAuthRead);
  ASSERT_EQ(0, fs.CloseFile(closed));
  char buf[4] = {};
  struct Case {
    const char* what;
    int64_t got;
    int64_t want;
  };
  // The calls run here, top to bottom, while the table is built; the loop only compares. The opens
  // in it must all fail: one that succeeded could be given the number in `closed`, and the
  // closed-file cases after it would then hit a live descriptor.
  const Case cases[] = {
      {"append to a full disk", fs.Append(full, "0123", 4), -ENOSPC},
      {"open of a missing file", fs.OpenFile(id, "missing", kFileAuthRead), -ENOENT},
      {"open for writing under a file", fs.OpenFile(id, "f/x", kFileAuthWrite), -ENOTDIR},
      {"lock under a file", fs.OpenFile(id, "f/LOCK", kFileAuthReadWrite), -ENOTDIR},
      {"append to a read-only file", fs.Append(r, "0123", 4), -EBADF},
      {"sync of a closed file", fs.Sync(closed), -EBADF},
      {"read of a closed file", fs.Read(closed, buf, 4), -EBADF},
      {"pread of a closed file", fs.Pread(closed, 0, buf, 4), -EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.want, c.got);
  }
  EXPECT_EQ("No space left on device", std::string(FsError(fs.Append(full, "0123", 4)).Message()));
  EXPECT_EQ("Not a directory", std::string(FsError(fs.OpenFile(id, "f/LOCK", kFileAuthReadWrite)).Message()));
  EXPECT_EQ(0, fs.CloseFile(full));
  EXPECT_EQ(0, fs.CloseFile(r));
}

TEST_F(LocalFsTest, LargeOffsetsAndSizes) {
  int id = Mounted();
  int w = fs.OpenFile(id, "big", kFileAuthWrite);
  ASSERT_GE(w, 1);
  // Above 32 bits on purpose: a length cut to 32 bits would come back as 1 GiB.
  const uint64_t five_gib = 5ULL << 30;
  ASSERT_EQ(0, ::ftruncate(w, static_cast<off_t>(five_gib)));  // sparse
  // A seek past 2 GiB is a success, not a negative int.
  EXPECT_EQ(0, fs.Seek(w, 3ULL << 30));
  EXPECT_EQ(static_cast<int64_t>(3ULL << 30), fs.Tell(w));
  // Append writes at the current position, here 3 GiB, and not at the end of the file. That is why
  // the length below is still 5 GiB.
  EXPECT_EQ(1, fs.Append(w, "z", 1));
  FileStat st;
  EXPECT_EQ(0, fs.GetFileStat(id, "big", &st));
  EXPECT_EQ(five_gib, st.file_len);
  int r = fs.OpenFile(id, "big", kFileAuthRead);
  char c = 0;
  EXPECT_EQ(1, fs.Pread(r, 3ULL << 30, &c, 1));
  EXPECT_EQ('z', c);
  EXPECT_EQ(0, fs.CloseFile(r));
  EXPECT_EQ(0, fs.CloseFile(w));
  EXPECT_EQ(-1, fs.Seek(-1, 1));
}

TEST_F(LocalFsTest, DescriptorZeroIsNeverHandedOut) {
  int id = Mounted();
  // A new descriptor takes the lowest free number, so closing 0 makes the next open land on it.
  // The copy lets the test put standard input back.
  int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  int fd = fs.OpenFile(id, "f", kFileAuthWrite);
  // Must be sampled before dup2 fills descriptor 0 again. The checks wait until after that, so a
  // failure is reported with standard input restored.
  bool zero_still_free = ::fcntl(0, F_GETFD) == -1;
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_GE(fd, 1);
  EXPECT_TRUE(zero_still_free);  // the descriptor moved; 0 did not leak
  EXPECT_NE(-1, ::fcntl(fd, F_GETFD));
  // A plain dup clears close-on-exec on the copy, so the flag has to survive the move away from 0.
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(0, fs.CloseFile(fd));
}

TEST_F(LocalFsTest, LockModeExcludesASecondHolder) {
  int id = Mounted();
  int first = fs.OpenFile(id, "LOCK", kFileAuthReadWrite);
  ASSERT_GE(first, 1);
  // An flock belongs to the open file description and not to the process, so a second open
  // conflicts even within one process and one instance.
  EXPECT_EQ(-error::kErrorFileNotClosed, fs.OpenFile(id, "LOCK", kFileAuthReadWrite));
  // Plain opens are not locks.
  int reader = fs.OpenFile(id, "LOCK", kFileAuthRead);
  EXPECT_GE(reader, 1);
  EXPECT_EQ(0, fs.CloseFile(reader));
  EXPECT_EQ(0, fs.CloseFile(first));
  // Closing the first holder released the lock although the file itself is still there; a leftover
  // LOCK file does not block anyone.
  int again = fs.OpenFile(id, "LOCK", kFileAuthReadWrite);
  EXPECT_GE(again, 1);
  EXPECT_EQ(0, fs.CloseFile(again));
}

TEST_F(LocalFsTest, NamesAndPathsThatEscapeAreRefused) {
  // A victim outside the file system: nothing may reach it.
  ASSERT_EQ(0, fs.CreateFS(3, "victim"));
  WriteFile("tolm_db_local_fs/pool-3/victim/keep", "k");
  WriteFile("outside", "o");

  // One byte over the limit of 255; the name of exactly 255 further down is accepted.
  const std::string long_name(256, 'a');
  const std::string abs_name = dir.outer() + "/abs";
  // Joined to pool-3, "../../../escape" would climb over pool-3, tolm_db_local_fs and the working
  // directory and land beside it, which the listing at the end would show.
  for (const std::string& name :
       {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("../victim"),
        std::string("../../../escape"), abs_name, std::string("sp ace"), std::string("semi;colon"), long_name}) {
    EXPECT_EQ(kFsErrInvalidArgument, fs.CreateFS(3, name)) << name;
    EXPECT_EQ(kFsErrInvalidArgument, fs.MountFS(3, name)) << name;
    EXPECT_EQ(kFsErrInvalidArgument, fs.DeleteFS(3, name)) << name;
  }
  EXPECT_EQ(kFsErrInvalidArgument, fs.CreateFS(-1, "DBFS"));
  EXPECT_EQ(0, fs.CreateFS(3, std::string(255, 'b')));
  EXPECT_EQ(0, fs.CreateFS(3, "a.b-c_9"));

  int id = Mounted();
  // "a/../../victim" goes into a, back to DBFS, up to pool-3 and into the victim.
  // "../../../../outside" climbs four levels and leaves the working directory.
  const std::vector<std::string> bad_paths = {"..",          "../victim/keep",     "a/../../victim",     "x/../..",
                                              "/etc/passwd", dir.outer() + "/abs", "../../../../outside"};
  for (const std::string& p : bad_paths) {
    std::vector<std::string> names = {"kept"};
    FileStat st;
    EXPECT_EQ(kFsErrInvalidArgument, fs.CreateDirectory(id, p)) << p;
    EXPECT_EQ(kFsErrInvalidArgument, fs.DeleteDirectory(id, p)) << p;
    EXPECT_EQ(kFsErrInvalidArgument, fs.DeleteFile(id, p)) << p;
    EXPECT_EQ(kFsErrInvalidArgument, fs.ListDirectory(id, p, &names)) << p;
    EXPECT_EQ(kFsErrInvalidArgument, fs.IsExist(id, p)) << p;
    EXPECT_EQ(kFsErrInvalidArgument, fs.GetFileStat(id, p, &st)) << p;
    EXPECT_EQ(kFsErrInvalidArgument, fs.OpenFile(id, p, kFileAuthWrite)) << p;
    EXPECT_EQ(kFsErrInvalidArgument, fs.RenameFile(id, p, "t")) << p;
    // "t" does not exist, so an answer of -22 and not -1 shows that the target path is checked
    // before the rename is tried.
    EXPECT_EQ(kFsErrInvalidArgument, fs.RenameFile(id, "t", p)) << p;
    EXPECT_EQ(kFsErrInvalidArgument, fs.RenameDirectory(id, p, "t")) << p;
    EXPECT_EQ((std::vector<std::string>{"kept"}), names);
  }
  // Paths that stay inside are fine.
  EXPECT_EQ(0, fs.CreateDirectory(id, "index-17/./sub"));
  EXPECT_EQ(0, fs.IsExist(id, "index-17/sub/"));
  // Starts with two dots but is not a ".." element, so it is looked up as an ordinary name and is
  // merely absent.
  EXPECT_EQ(-error::kErrorInfoNotExist, fs.IsExist(id, "..hidden"));

  // Nothing outside the working directory, and the victim is intact.
  std::vector<std::string> outer;
  for (const auto& e : bfs::directory_iterator(dir.outer())) outer.push_back(e.path().filename().string());
  EXPECT_EQ((std::vector<std::string>{"work"}), outer);
  EXPECT_EQ("k", ReadFile("tolm_db_local_fs/pool-3/victim/keep"));
  EXPECT_EQ("o", ReadFile("outside"));
}

}  // namespace
}  // namespace zelbo::tolm::kv::db
