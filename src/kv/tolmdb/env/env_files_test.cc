/*
 * Drives the readable and appendable files, the descriptor table and the logger against a scripted
 * backend that records the calls it gets and fails on demand. A test opens a file, clears the
 * recorded calls, sets one fault, then compares both the returned status and the exact calls that
 * reached the backend. The call list matters as much as the status, because cutting into pieces,
 * closing once and staying silent after a failure can be seen only there. The file objects share
 * the fixture's backend and descriptor table, so what a file registers on open must be gone after
 * its close.
 */
#include "kv/tolmdb/env/env_files.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "kv/tolmdb/testing/scripted_fs.h"

namespace zelbo::tolm::kv::db {
namespace {

using test::ScriptedFs;

// The files keep a raw pointer to open_files, so they must die before the fixture does. The tests
// hold them as locals, which ensures that.
class DbFilesTest : public ::testing::Test {
 protected:
  DbFilesTest() : fs(std::make_shared<ScriptedFs>()) {}

  std::unique_ptr<VantrelReadableFile> OpenReadable(const std::string& name, size_t size) {
    std::string bytes(size, '\0');
    // The content repeats every 26 bytes, and 524288 leaves a remainder of 24 when divided by 26.
    // A second piece stored at the wrong place in scratch, or read from the wrong offset,
    // therefore shows up in the comparison.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    fs->files[name] = bytes;
    auto f = std::make_unique<VantrelReadableFile>(7, name, fs, &open_files);
    f->Open();
    EXPECT_GE(f->file_id(), 1);
    // The open itself is dropped from the record, so that tests see just the calls they cause.
    fs->calls.clear();
    return f;
  }
  // These are the lengths asked for, not the lengths delivered: with pieces capped at 20 bytes, a
  // 50-byte read shows up as 50, 30, 10.
  std::vector<uint64_t> Lengths(const std::string& op) const {
    std::vector<uint64_t> out;
    for (const auto& c : fs->CallsOf(op)) out.push_back(c.length);
    return out;
  }
  std::vector<uint64_t> Offsets(const std::string& op) const {
    std::vector<uint64_t> out;
    for (const auto& c : fs->CallsOf(op)) out.push_back(c.offset);
    return out;
  }

  std::shared_ptr<ScriptedFs> fs;
  OpenFiles open_files;
};

TEST_F(DbFilesTest, PositionalReadsGoInPieces) {
  struct Case {
    size_t file_size;
    uint64_t offset;
    size_t n;
    uint64_t max_piece;
    size_t got;
    std::vector<uint64_t> lengths;
    std::vector<uint64_t> offsets;
  };
  // Each request is the smaller of 524288 and what is still missing. In the first case 716800
  // bytes arrive in two answers, so the third request asks for 1048576 - 716800 = 331776 at offset
  // 716800 and gets nothing, which ends the read. A short answer alone does not end it; an empty
  // one or a full count does.
  const std::vector<Case> cases = {
      // 1 MiB asked of a 700 KiB file: a whole piece, the rest, then the end.
      {716800, 0, 1048576, UINT64_MAX, 716800, {524288, 524288, 331776}, {0, 524288, 716800}},
      {600000, 0, 524288, UINT64_MAX, 524288, {524288}, {0}},
      {600000, 0, 524289, UINT64_MAX, 524289, {524288, 1}, {0, 524288}},
      // Short pieces are asked again from the advanced offset.
      {100, 10, 50, 20, 50, {50, 30, 10}, {10, 30, 50}},
      // At the end of the file: OK and empty.
      {100, 100, 10, UINT64_MAX, 0, {10}, {100}},
  };
  for (const Case& c : cases) {
    auto f = OpenReadable("t", c.file_size);
    fs->max_piece = c.max_piece;
    std::string scratch(c.n, '\0');
    rocksdb::Slice result;
    ASSERT_TRUE(f->Read(c.offset, c.n, &result, scratch.data()).ok());
    EXPECT_EQ(c.got, result.size());
    // The result must point into the caller's buffer even when it is empty.
    EXPECT_EQ(scratch.data(), result.data());
    EXPECT_EQ(c.lengths, Lengths("Pread")) << c.n;
    EXPECT_EQ(c.offsets, Offsets("Pread")) << c.n;
    if (c.got > 0) {
      EXPECT_EQ(fs->files["t"].substr(c.offset, c.got), result.ToString());
    }
  }
}

TEST_F(DbFilesTest, ReadFailureMidwayIsAnIOErrorWithNothingRead) {
  auto f = OpenReadable("t", 2000000);
  // Read calls are counted from 0, so the first piece succeeds and the second fails. The bytes
  // already fetched must not be reported.
  fs->fail_read_call = 1;
  std::string scratch(1048576, '\0');
  // The slice starts with size 5, so the size of 0 below proves that the failing read reset it.
  rocksdb::Slice result(scratch.data(), 5);
  rocksdb::Status s = f->Read(0, scratch.size(), &result, scratch.data());
  EXPECT_TRUE(s.IsIOError());
  EXPECT_EQ(0u, result.size());
  EXPECT_EQ(ToIOError("t", -5).ToString(), s.ToString());
  EXPECT_EQ(0u, s.ToString().rfind("IO error: t", 0));

  // The sequential form behaves alike.
  auto g = OpenReadable("u", 2000000);
  // The first file used calls 0 and 1. This read makes call 2, which succeeds, and call 3, which
  // fails, so it also breaks on its second piece.
  fs->fail_read_call = 3;  // counts on from the failure above
  rocksdb::Slice seq;
  s = g->Read(scratch.size(), &seq, scratch.data());
  EXPECT_TRUE(s.IsIOError());
  EXPECT_EQ(0u, seq.size());
}

TEST_F(DbFilesTest, SequentialReadAndSkip) {
  auto f = OpenReadable("t", 100);
  // A 40-byte read now takes two calls, 30 bytes and then 10. The position moves to 40, Skip(10)
  // takes it to 50, and the next read must return bytes 50 to 54.
  fs->max_piece = 30;
  char scratch[64];
  rocksdb::Slice result;
  ASSERT_TRUE(f->Read(40, &result, scratch).ok());
  EXPECT_EQ(fs->files["t"].substr(0, 40), result.ToString());
  EXPECT_EQ((std::vector<uint64_t>{40, 10}), Lengths("Read"));
  ASSERT_TRUE(f->Skip(0).ok());
  ASSERT_TRUE(f->Skip(10).ok());
  ASSERT_TRUE(f->Read(5, &result, scratch).ok());
  EXPECT_EQ(fs->files["t"].substr(50, 5), result.ToString());
  // Skip does not look at the length: a position past the end is the FS's call.
  ASSERT_TRUE(f->Skip(1000).ok());
  ASSERT_TRUE(f->Read(5, &result, scratch).ok());
  EXPECT_EQ(0u, result.size());
  // Skip needs both the current position and a seek. The first fault is cleared before the second
  // is set, so each failure is tested by itself.
  fs->tell_result = -12308;
  EXPECT_TRUE(f->Skip(1).IsIOError());
  fs->tell_result.reset();
  fs->seek_result = -5;
  EXPECT_TRUE(f->Skip(1).IsIOError());
}

TEST_F(DbFilesTest, AppendsGoInPiecesAndKeepWhatWasWritten) {
  VantrelAppendableFile f(7, "w", fs, &open_files, rocksdb::EnvOptions());
  f.Open();
  ASSERT_GE(f.file_id(), 1);
  EXPECT_EQ(1u, open_files.CountPath(7, "w"));
  fs->calls.clear();
  // An empty append succeeds without a backend call. That also leaves the append count at 0 for
  // the failure set further down.
  EXPECT_TRUE(f.Append(rocksdb::Slice()).ok());
  EXPECT_TRUE(fs->CallsOf("Append").empty());

  // Flush hands nothing on; Sync asks the backend for durability.
  EXPECT_TRUE(f.Flush().ok());
  EXPECT_TRUE(fs->calls.empty());
  EXPECT_TRUE(f.Sync().ok());
  EXPECT_EQ((std::vector<std::string>{"Sync"}), fs->OpSequence());

  fs->calls.clear();
  std::string mib(1048576, 'm');
  // Append calls count from 0 too: the first half of the mebibyte is stored and the second fails.
  // The stored 524288 bytes stay in the file, since an append is not rolled back.
  fs->fail_append_call = 1;
  EXPECT_TRUE(f.Append(mib).IsIOError());
  EXPECT_EQ((std::vector<uint64_t>{524288, 524288}), Lengths("Append"));
  EXPECT_EQ(524288u, fs->files["w"].size());
}

TEST_F(DbFilesTest, AFailedWriteFailsEveryLaterWriteAndSync) {
  // After a failed append the file ends in a torn or missing piece, and after
  // a failed sync the backend may have dropped what it held: nothing written
  // later may land behind it, and no later sync may report the file durable.
  struct Case {
    const char* name;
    int fail_append_call;
    std::optional<int> sync_result;
  };
  // A fail_append_call of -1 means no append fails. In the first case the second append fails; in
  // the other both appends pass and the sync answers -5.
  const std::vector<Case> cases = {
      {"append fails", 1, std::nullopt},
      {"sync fails", -1, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend for each case restarts the append count. The descriptor table is kept, so each
    // case must leave it without an entry for the file.
    fs = std::make_shared<ScriptedFs>();
    VantrelAppendableFile f(7, "w", fs, &open_files, rocksdb::EnvOptions());
    f.Open();
    ASSERT_GE(f.file_id(), 1);
    fs->fail_append_call = c.fail_append_call;
    fs->sync_result = c.sync_result;
    ASSERT_TRUE(f.Append("first").ok());
    // Whichever step the case breaks, the pair as a whole must fail. When the append fails, the
    // sync is not even tried.
    EXPECT_FALSE(f.Append("second").ok() && f.Sync().ok());
    // The backend works again from here on, so the errors below can come only from the failure the
    // file remembers.
    fs->fail_append_call = -1;
    fs->sync_result.reset();
    const size_t size = fs->files["w"].size();
    fs->calls.clear();
    EXPECT_TRUE(f.Append("third").IsIOError());
    EXPECT_TRUE(f.Flush().IsIOError());
    EXPECT_TRUE(f.Sync().IsIOError());
    EXPECT_TRUE(fs->calls.empty());
    EXPECT_EQ(size, fs->files["w"].size());
    // The descriptor still goes back, once, and the close says the file is
    // incomplete.
    EXPECT_TRUE(f.Close().IsIOError());
    EXPECT_EQ((std::vector<std::string>{"CloseFile"}), fs->OpSequence());
    EXPECT_EQ(0u, open_files.CountPath(7, "w"));
  }
}

TEST_F(DbFilesTest, CloseReleasesOnceEvenWhenCloseFails) {
  // Closing a number again after a failed close could close an unrelated file
  // that has reused it: each descriptor goes to CloseFile once.
  {
    VantrelAppendableFile f(7, "w", fs, &open_files, rocksdb::EnvOptions());
    f.Open();
    // One scripted answer, for the first close. The second Close returns OK, because a failed
    // close is not remembered the way a failed append or sync is.
    fs->close_results = {-12308};
    EXPECT_TRUE(f.Close().IsIOError());
    EXPECT_EQ(0, f.file_id());
    EXPECT_EQ(0u, open_files.CountPath(7, "w"));
    EXPECT_TRUE(f.Close().ok());
    EXPECT_EQ(1u, fs->CallsOf("CloseFile").size());
  }
  EXPECT_EQ(1u, fs->CallsOf("CloseFile").size());  // the destructor has nothing left

  fs->calls.clear();
  // The readable file returns no status from Close, so the test looks at the descriptor and the
  // call count, inside the block and again after the destructor has run.
  for (const int failure : {-error::kErrorInfoNotExist, -12308}) {
    SCOPED_TRACE(failure);
    fs->calls.clear();
    {
      auto r = OpenReadable("t", 10);
      fs->close_results = {failure};
      r->Close();
      EXPECT_EQ(0, r->file_id());
      r->Close();
      EXPECT_EQ(1u, fs->CallsOf("CloseFile").size());
    }
    EXPECT_EQ(1u, fs->CallsOf("CloseFile").size());
  }

  fs->calls.clear();
  {
    auto r = OpenReadable("t", 10);
    r->Close();
    r->Close();
    EXPECT_EQ(1u, fs->CallsOf("CloseFile").size());
  }
  EXPECT_EQ(1u, fs->CallsOf("CloseFile").size());

  // A failed open keeps no descriptor and closes nothing.
  fs->calls.clear();
  {
    VantrelReadableFile r(7, "missing", fs, &open_files);
    // The negative code goes to err() and the descriptor stays 0, which is why the destructor has
    // nothing to close.
    r.Open();
    EXPECT_EQ(0, r.file_id());
    EXPECT_EQ(-error::kErrorInfoNotExist, r.err());
  }
  EXPECT_TRUE(fs->CallsOf("CloseFile").empty());
}

TEST_F(DbFilesTest, OpenFilesTable) {
  // The entry put in beforehand shows that an empty table leaves the caller's map as it was.
  absl::flat_hash_map<int, std::string> out = {{99, "before"}};
  EXPECT_FALSE(open_files.GetAllFiles(1, &out));
  EXPECT_EQ(1u, out.size());

  // Path "a" is open twice in file system 1 and once in file system 2. Removing descriptor 3 must
  // leave 6 recorded for the same path, and removing both must not touch descriptor 4.
  open_files.PutFile(1, 3, "a");
  open_files.PutFile(1, 5, "b");
  open_files.PutFile(2, 4, "a");
  open_files.PutFile(1, 6, "a");
  EXPECT_EQ(2u, open_files.CountPath(1, "a"));
  out.clear();
  EXPECT_TRUE(open_files.GetAllFiles(1, &out));
  EXPECT_EQ((absl::flat_hash_map<int, std::string>{{3, "a"}, {5, "b"}, {6, "a"}}), out);
  out.clear();
  EXPECT_TRUE(open_files.GetAllFiles(1, &out));  // nothing was removed
  EXPECT_EQ(3u, out.size());

  EXPECT_FALSE(open_files.RemoveFile(42));
  EXPECT_TRUE(open_files.RemoveFile(3));
  EXPECT_FALSE(open_files.RemoveFile(3));
  EXPECT_EQ(1u, open_files.CountPath(1, "a"));
  EXPECT_TRUE(open_files.RemoveFile(6));
  EXPECT_EQ(0u, open_files.CountPath(1, "a"));
  EXPECT_EQ(1u, open_files.CountPath(2, "a"));
}

TEST_F(DbFilesTest, LoggerFormatsWithoutCutting) {
  std::string long_arg(5000, 'x');
  // FormatV takes a va_list, which only a variadic function can build, hence this small wrapper.
  auto format = [](const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = VantrelLogger::FormatV(fmt, ap);
    va_end(ap);
    return s;
  };
  EXPECT_EQ("n=42 s=" + long_arg, format("n=%d s=%s", 42, long_arg.c_str()));
  EXPECT_EQ("", format("%s", ""));
  VantrelLogger logger("a/b");
  EXPECT_EQ("a/b", logger.name());
  EXPECT_EQ(rocksdb::InfoLogLevel::HEADER_LEVEL, logger.GetInfoLogLevel());
}

// Builds a new va_list for each call, since one that Logv has consumed cannot be used again.
void LogAt(VantrelLogger* logger, rocksdb::InfoLogLevel level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  logger->Logv(level, fmt, ap);
  va_end(ap);
}

TEST_F(DbFilesTest, LoggerRecordsCarryOnlyTheNameAndTheMessage) {
  struct Case {
    rocksdb::InfoLogLevel level;
    int severity;
  };
  // The mapping is not a plain shift of RocksDB's numbers: DEBUG to FATAL become 1 to 5, but
  // HEADER, the highest level in RocksDB's enum, becomes 0.
  const Case cases[] = {{rocksdb::InfoLogLevel::DEBUG_LEVEL, 1}, {rocksdb::InfoLogLevel::INFO_LEVEL, 2},
                        {rocksdb::InfoLogLevel::WARN_LEVEL, 3},  {rocksdb::InfoLogLevel::ERROR_LEVEL, 4},
                        {rocksdb::InfoLogLevel::FATAL_LEVEL, 5}, {rocksdb::InfoLogLevel::HEADER_LEVEL, 0}};
  VantrelLogger logger("db/7");
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    ::zelbo::tolm::test::ScopedCapture capture;
    // The same call site many times: no per-call-site limiter applies.
    for (int i = 0; i < 3; ++i) LogAt(&logger, c.level, "flush %d of %s", i, "cf");
    const auto records = capture.Records();
    ASSERT_EQ(3u, records.size());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ("[DB:db/7] flush " + std::to_string(i) + " of cf", records[i].message);
      EXPECT_EQ(c.severity, records[i].severity);
      EXPECT_EQ("tolmdb", records[i].channel);
    }
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::db
