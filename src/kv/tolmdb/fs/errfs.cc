/*
 * Answers the file-system interface with constants: the operations ignore their arguments, leave
 * output pointers unwritten and keep no state, so they need no order. A few also print a line to
 * standard output.
 */
#include "kv/tolmdb/fs/errfs.h"

#include <cstdio>

namespace zelbo::tolm::kv::db {

namespace {
// puts adds the newline, so callers pass bare text. The flush sends the line out at once even when
// stdout is a fully buffered pipe or file.
void SayLine(const char* text) {
  std::puts(text);
  std::fflush(stdout);
}
}  // namespace

ErrFs::ErrFs() { SayLine("init errfs"); }

int ErrFs::CreateFS(int, const std::string&) { return -1; }
int ErrFs::DeleteFS(int, const std::string&) { return -1; }
// 1 counts as a valid fs id, so mounting succeeds and the failure comes with the next operation.
int ErrFs::MountFS(int, const std::string&) { return 1; }
int ErrFs::UnMountFS(int) { return -1; }
int ErrFs::CreateDirectory(int, const std::string&) { return -1; }
int ErrFs::DeleteDirectory(int, const std::string&) { return -1; }
int ErrFs::CreateFile(int, const std::string&) { return -1; }
int ErrFs::DeleteFile(int, const std::string&) { return -1; }
int ErrFs::ListDirectory(int, const std::string&, std::vector<std::string>*) { return -1; }

int ErrFs::RenameFile(int, const std::string&, const std::string&) {
  SayLine("err rename file");
  return -1;
}

int ErrFs::RenameDirectory(int, const std::string&, const std::string&) {
  SayLine("err rename dir");
  return -1;
}

// -1 says the question failed; -error::kErrorInfoNotExist would say the path is missing.
int ErrFs::IsExist(int, const std::string&) {
  SayLine("err exist");
  return -1;
}

int ErrFs::OpenFile(int, const std::string&, FileAuth) { return -1; }
int ErrFs::CloseFile(int) { return -1; }
int ErrFs::GetFileStat(int, const std::string&, FileStat*) { return -1; }
int64_t ErrFs::Pread(int, uint64_t, void*, uint64_t) { return -1; }
int ErrFs::Seek(int, uint64_t) { return -1; }
int64_t ErrFs::Tell(int) { return -1; }
int64_t ErrFs::Read(int, void*, uint64_t) { return -1; }
int64_t ErrFs::Append(int, const void*, uint64_t) { return -1; }

}  // namespace zelbo::tolm::kv::db
