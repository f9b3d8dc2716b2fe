// A vdisk's journal and the master's state file: records read back as
// written, a journal cut anywhere inside a record opens with every whole
// record before the cut and nothing after, and state files that do not
// read back whole are refused.
#include "tools/chunkstore_standin/journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "common/buffer/checksum.h"
#include "common/testing/temp_dir.h"
#include "tools/chunkstore_standin/master_state.h"

namespace zelbo::tolm::tools::chunkstore::test {
namespace {

// Lets go a force the test's hook holds (it waits on cv for !hold), at the
// end of the scope: a failed check lets it go before the appends are
// waited for.
struct LetGoAtEnd {
  std::mutex& mu;
  std::condition_variable& cv;
  bool& hold;
  void operator()() {
    std::lock_guard<std::mutex> l(mu);
    hold = false;
    cv.notify_all();
  }
  ~LetGoAtEnd() { (*this)(); }
};

struct Seen {
  JournalRecord::Kind kind;
  uint64_t chunk;
  uint32_t offset, lc, tx_offset, tx_length, sealed;
  bool tx;
  std::string data, metas;
  friend bool operator==(const Seen&, const Seen&) = default;
};

Seen Copy(const JournalRecord& r) {
  return {r.kind,      r.chunk_id,      r.offset, r.lc_chunk_size,     r.tx_offset,
          r.tx_length, r.sealed_length, r.has_tx, std::string(r.data), std::string(r.metas)};
}

bool Append(Journal& j, const JournalRecord& r, std::string* error, int64_t* data_pos = nullptr) {
  int64_t pos = -1;
  const bool ok = j.Append(r, &pos, error);
  if (data_pos != nullptr) *data_pos = pos;
  return ok;
}

std::string ReadBack(const Journal& j, int64_t pos, size_t n) {
  std::string out(n, '\0');
  return j.Read(pos, n, out.data()) ? out : "(no read)";
}

class ChunkStoreStandinJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zelbo::tolm::test::MakeTempDir("chunkstore_journal");
    path_ = dir_ + "/vdisk-1.journal";
  }
  void TearDown() override { zelbo::tolm::test::RemoveTempDir(dir_); }

  std::unique_ptr<Journal> Open(std::vector<Seen>* seen, std::string* note) {
    std::string error;
    auto j = Journal::Open(
        path_, [&](const JournalRecord& r) { seen->push_back(Copy(r)); }, note, &error);
    EXPECT_TRUE(j) << error;
    return j;
  }

  // Three records: an append with metas, a code shard's append with its
  // extent, a seal, a purge. Returns the file size after each; *data_pos:
  // where each append's data went.
  std::vector<int64_t> WriteRecords(std::vector<Seen>* written, std::vector<int64_t>* data_pos = nullptr) {
    std::vector<Seen> seen;
    std::string note;
    auto j = Open(&seen, &note);
    const std::string data = std::string(4096, 'd');
    const std::string metas = std::string(64, 'm');
    JournalRecord w;
    w.kind = JournalRecord::kWrite;
    w.chunk_id = (uint64_t{1} << 56) | 5;
    w.lc_chunk_size = 4096;
    w.data = data;
    w.metas = metas;
    JournalRecord code = w;
    code.chunk_id = (uint64_t{2} << 56) | 6;
    code.has_tx = true;
    code.tx_offset = 8192;
    code.tx_length = 1000;
    code.offset = 4096;
    code.metas = {};
    JournalRecord seal;
    seal.kind = JournalRecord::kSeal;
    seal.chunk_id = w.chunk_id;
    seal.sealed_length = 4096;
    JournalRecord purge;
    purge.kind = JournalRecord::kPurge;
    purge.chunk_id = code.chunk_id;
    std::vector<int64_t> sizes;
    for (const JournalRecord* r : {&w, &code, &seal, &purge}) {
      std::string error;
      int64_t pos = -1;
      EXPECT_TRUE(Append(*j, *r, &error, &pos)) << error;
      if (data_pos != nullptr && r->kind == JournalRecord::kWrite) data_pos->push_back(pos);
      written->push_back(Copy(*r));
      sizes.push_back(j->size());
    }
    return sizes;
  }

  static std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Whether the file reaches `end` and holds only zeroes past it (its zone,
  // however far the journal has written it ahead by now).
  static bool ZeroesPast(const std::string& path, int64_t end) {
    const std::string bytes = Bytes(path);
    return static_cast<int64_t>(bytes.size()) >= end &&
           std::all_of(bytes.begin() + end, bytes.end(), [](char c) { return c == 0; });
  }

  std::string dir_;
  std::string path_;
};

// Replayed in order, each append's data where Append said it went (and its
// metas right after), readable there through the journal.
TEST_F(ChunkStoreStandinJournal, ReadsBackWhatWasWritten) {
  std::vector<Seen> written;
  std::vector<int64_t> appended_at;
  WriteRecords(&written, &appended_at);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<Seen> seen;
  std::vector<int64_t> replayed_at;
  std::string note;
  std::string error;
  auto j = Journal::Open(
      path_,
      [&](const JournalRecord& r) {
        seen.push_back(Copy(r));
        if (r.kind == JournalRecord::kWrite) replayed_at.push_back(r.data_pos);
      },
      &note, &error);
  ASSERT_TRUE(j) << error;
  EXPECT_EQ(note, "");
  EXPECT_EQ(seen, written);
  EXPECT_EQ(replayed_at, appended_at);
  ASSERT_EQ(appended_at.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Seen& w = written[i];
    EXPECT_EQ(ReadBack(*j, appended_at[i], w.data.size() + w.metas.size()), w.data + w.metas) << "append " << i;
  }
  EXPECT_EQ(ReadBack(*j, j->size() - 2, 4), "(no read)") << "a read past the end";
}

TEST_F(ChunkStoreStandinJournal, ACutRecordEndsTheReplay) {
  std::vector<Seen> written;
  const std::vector<int64_t> sizes = WriteRecords(&written);
  const std::string whole = [&] {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  struct Case {
    const char* name;
    int64_t cut;     // the file's new size (-1: keep)
    int64_t flip;    // a byte to flip (-1: none)
    size_t records;  // whole records left
  };
  const Case cases[] = {
      {"inside the first header", 5, -1, 0},
      {"inside the first record's data", 2000, -1, 0},
      {"one byte short of the second record", sizes[1] - 1, -1, 1},
      {"right after the third header", sizes[2] + 12, -1, 3},
      {"a flipped byte in the second record's data", -1, sizes[0] + 100, 1},
      {"a flipped byte in the last record", -1, sizes[3] - 1, 3},
  };
  for (const Case& c : cases) {
    std::string bytes = whole;
    if (c.cut >= 0) bytes.resize(static_cast<size_t>(c.cut));
    if (c.flip >= 0) bytes[static_cast<size_t>(c.flip)] ^= 0x10;
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    std::vector<Seen> seen;
    std::string note;
    auto j = Open(&seen, &note);
    ASSERT_TRUE(j) << c.name;
    ASSERT_EQ(seen.size(), c.records) << c.name;
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), written.begin())) << c.name;
    EXPECT_NE(note.find("cut"), std::string::npos) << c.name << ": " << note;
    const int64_t kept = c.records == 0 ? 0 : sizes[c.records - 1];
    EXPECT_EQ(j->size(), kept) << c.name;
    EXPECT_EQ(Bytes(path_).substr(0, static_cast<size_t>(kept)), whole.substr(0, static_cast<size_t>(kept))) << c.name;
    EXPECT_TRUE(ZeroesPast(path_, kept)) << c.name << ": the cut bytes are gone";
    // Appends go on after the last whole record and read back.
    JournalRecord purge;
    purge.kind = JournalRecord::kPurge;
    purge.chunk_id = 77;
    std::string error;
    ASSERT_TRUE(Append(*j, purge, &error)) << error;
    j.reset();
    std::vector<Seen> again;
    std::string note2;
    auto k = Open(&again, &note2);
    EXPECT_EQ(note2, "") << c.name;
    ASSERT_EQ(again.size(), c.records + 1) << c.name;
    EXPECT_EQ(again.back().chunk, 77u);
  }
}

// A rewrite runs beside appends: the records appended while its side file
// is written are carried over behind the records it was handed, each then
// at its old place moved by the shift FinishRewrite tells; until it is
// swapped in, the journal on disk still replays to everything appended (as
// a kill -9 then leaves it). A record handed piece by piece reads back
// whole. A rewrite that fails leaves the journal as it was and the next one
// free to run. With the unsafe knob the records it keeps reach the new
// file and read back from memory before that.
TEST_F(ChunkStoreStandinJournal, ARewriteCarriesOverWhatIsAppendedMeanwhile) {
  auto record = [](uint64_t chunk, const std::string& data) {
    JournalRecord r;
    r.kind = JournalRecord::kWrite;
    r.chunk_id = chunk;
    r.lc_chunk_size = static_cast<uint32_t>(data.size());
    r.data = data;
    return r;
  };
  const std::string a(4096, 'a'), b(4096, 'b'), c(4096, 'c'), d(4096, 'd'), e(4096, 'e');
  // Longer than one piece of a streamed record.
  std::string whole(3 << 20, 's');
  for (size_t i = 0; i < whole.size(); i += 4096) whole[i] = static_cast<char>(i >> 12);
  for (const bool unsafe : {false, true}) {
    SCOPED_TRACE(unsafe ? "unsafe ack knob" : "sound");
    std::filesystem::remove(path_);
    std::vector<Seen> seen;
    std::string note;
    std::string error;
    auto j = Open(&seen, &note);
    ASSERT_TRUE(j);
    if (unsafe) j->set_unsafe_ack_delay(std::chrono::hours(1));
    int64_t at_b = 0;
    ASSERT_TRUE(Append(*j, record(1, a), &error)) << error;
    ASSERT_TRUE(Append(*j, record(2, b), &error, &at_b)) << error;
    EXPECT_EQ(ReadBack(*j, at_b, 4096), b) << "read back before it is on disk";

    int64_t base = 0;
    ASSERT_TRUE(j->BeginRewrite(&base, &error)) << error;
    // Kept records go to disk first: base covers them.
    EXPECT_EQ(base, j->size());
    EXPECT_TRUE(ZeroesPast(path_, base));
    int64_t again = 0;
    EXPECT_FALSE(j->BeginRewrite(&again, &error));
    EXPECT_EQ(error, "") << "a second rewrite at once is no failure";
    EXPECT_FALSE(j->Rewrite([](Journal::Sink&) { return false; }, &error));
    EXPECT_FALSE(std::filesystem::exists(path_ + ".rewrite"));

    ASSERT_TRUE(j->BeginRewrite(&base, &error)) << error;
    std::vector<Seen> on_disk;
    int64_t at_whole = -1;
    int64_t at_c = 0;
    int64_t at_d = 0;
    const bool ok = j->Rewrite(
        [&](Journal::Sink& sink) {
          // Handed in pieces: its first bytes from the old journal.
          JournalRecord r = record(1, "");
          r.lc_chunk_size = static_cast<uint32_t>(whole.size());
          return sink.Add(
              r, static_cast<uint32_t>(whole.size()), 0,
              [&](uint64_t from, size_t n, char* out) {
                if (from == 0 && n >= 4096) {
                  std::string old(4096, '\0');
                  if (!sink.ReadOld(at_b, 4096, old.data())) return false;
                  std::copy(old.begin(), old.end(), whole.begin());
                }
                std::copy_n(whole.data() + from, n, out);
                return true;
              },
              &at_whole);
        },
        &error,
        [&] {
          EXPECT_TRUE(Append(*j, record(3, c), &error, &at_c)) << error;
          EXPECT_TRUE(Append(*j, record(4, d), &error, &at_d)) << error;
          // The journal as a kill -9 now leaves it.
          const std::string copy = dir_ + "/killed.journal";
          std::filesystem::copy_file(path_, copy, std::filesystem::copy_options::overwrite_existing);
          std::string copy_note;
          auto k = Journal::Open(
              copy, [&](const JournalRecord& r) { on_disk.push_back(Copy(r)); }, &copy_note, &error);
          EXPECT_TRUE(k) << error;
        });
    ASSERT_TRUE(ok) << error;
    std::vector<Seen> want_then = {Copy(record(1, a)), Copy(record(2, b))};
    if (!unsafe) {
      want_then.push_back(Copy(record(3, c)));
      want_then.push_back(Copy(record(4, d)));
    }
    EXPECT_EQ(on_disk, want_then);
    const uint64_t generation = j->generation();
    int64_t shift = 0;
    ASSERT_TRUE(j->FinishRewrite(&shift, &error)) << error;
    EXPECT_EQ(j->generation(), generation + 1);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".rewrite"));
    EXPECT_EQ(ReadBack(*j, at_whole, whole.size()), whole);
    EXPECT_EQ(ReadBack(*j, at_c + shift, 4096), c);
    EXPECT_EQ(ReadBack(*j, at_d + shift, 4096), d);
    ASSERT_TRUE(Append(*j, record(5, e), &error)) << error;
    ASSERT_TRUE(j->BeginRewrite(&base, &error)) << "the next rewrite may run: " << error;
    j.reset();

    seen.clear();
    j = Open(&seen, &note);
    EXPECT_EQ(note, "");
    Seen rewritten = Copy(record(1, whole));
    const std::vector<Seen> want = {rewritten, Copy(record(3, c)), Copy(record(4, d)), Copy(record(5, e))};
    EXPECT_EQ(seen, want);
  }
}

// A journal made where none was is forced into its directory before Open
// returns; one that exists needs no such force.
TEST_F(ChunkStoreStandinJournal, ANewJournalIsForcedIntoItsDirectory) {
  std::vector<std::pair<std::string, bool>> syncs;
  auto hook = [&](const std::string& path, bool directory) {
    syncs.emplace_back(path, directory);
    return true;
  };
  std::string note;
  std::string error;
  auto j = Journal::Open(
      path_, [](const JournalRecord&) {}, &note, &error, hook);
  ASSERT_TRUE(j) << error;
  EXPECT_EQ(std::count(syncs.begin(), syncs.end(), std::make_pair(path_, true)), 1) << "directory syncs on creation";
  j.reset();
  syncs.clear();
  j = Journal::Open(
      path_, [](const JournalRecord&) {}, &note, &error, hook);
  ASSERT_TRUE(j) << error;
  EXPECT_TRUE(syncs.empty()) << syncs.size() << " syncs opening a journal that exists";
}

TEST_F(ChunkStoreStandinJournal, TheUnsafeAckKnobKeepsRecordsOffDiskUntilDue) {
  const std::string data(4096, 'u');
  JournalRecord w;
  w.kind = JournalRecord::kWrite;
  w.chunk_id = 9;
  w.lc_chunk_size = 4096;
  w.data = data;
  auto replayed = [&] {
    std::vector<Seen> seen;
    std::string note;
    std::string error;
    auto j = Journal::Open(
        path_, [&](const JournalRecord& r) { seen.push_back(Copy(r)); }, &note, &error);
    EXPECT_TRUE(j) << error;
    return seen.size();
  };
  std::vector<Seen> seen;
  std::string note;
  std::string error;
  auto j = Open(&seen, &note);
  j->set_unsafe_ack_delay(std::chrono::hours(1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Append(*j, w, &error)) << error;
  EXPECT_EQ(j->size(), 0);
  EXPECT_EQ(std::filesystem::file_size(path_), 0u);
  EXPECT_EQ(replayed(), 0u);
  j.reset();  // a clean close writes them
  EXPECT_EQ(replayed(), 3u);

  // Due: the first append once the oldest waiting record is old enough
  // writes it and everything after it.
  j = Open(&seen, &note);
  j->set_unsafe_ack_delay(std::chrono::milliseconds(1));
  ASSERT_TRUE(Append(*j, w, &error)) << error;
  EXPECT_EQ(replayed(), 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(Append(*j, w, &error)) << error;
  EXPECT_EQ(replayed(), 5u);
  // Off again: on disk before Append returns.
  j->set_unsafe_ack_delay(std::chrono::milliseconds(0));
  ASSERT_TRUE(Append(*j, w, &error)) << error;
  EXPECT_EQ(replayed(), 6u);
}

// One force covers every record written while the force before it ran:
// appends that come while a force is held wait for it, and the first of
// them then forces for all. A force that fails answers every append it
// was to cover with the failure, and the journal takes nothing more (the
// kernel may have dropped the pages it did not write).
TEST_F(ChunkStoreStandinJournal, AppendsWaitingForAForceShareTheNext) {
  std::mutex mu;
  std::condition_variable cv;
  int forces = 0;
  bool armed = false;  // counting, the first force held until let go
  bool hold = true;
  bool fail = false;  // forces fail
  auto hook = [&](const std::string& path, bool directory) {
    std::unique_lock<std::mutex> l(mu);
    if (directory || path != path_ || !armed) return true;
    ++forces;
    cv.notify_all();
    if (forces == 1) cv.wait(l, [&] { return !hold; });
    return !fail;
  };
  std::string note;
  std::string error;
  auto j = Journal::Open(
      path_, [](const JournalRecord&) {}, &note, &error, hook);
  ASSERT_TRUE(j) << error;
  {
    std::lock_guard<std::mutex> l(mu);
    armed = true;
  }
  const std::string data(4096, 'g');
  JournalRecord w;
  w.kind = JournalRecord::kWrite;
  w.chunk_id = 3;
  w.data = data;
  auto append = [&] {
    return std::async(std::launch::async, [&] {
      std::string why;
      int64_t pos = 0;
      return j->Append(w, &pos, &why);
    });
  };
  LetGoAtEnd let_go{mu, cv, hold};
  auto first = append();
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return forces == 1; }));
  }
  const int64_t record = j->size();
  constexpr int kWaiting = 8;
  std::vector<std::future<bool>> waiting;
  for (int i = 0; i < kWaiting; ++i) waiting.push_back(append());
  // Every one of them writes its record while the force is held.
  for (int tries = 0; tries < 3000 && j->size() < record * (kWaiting + 1); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(j->size(), record * (kWaiting + 1)) << "appends held up behind a force before writing";
  let_go();
  EXPECT_TRUE(first.get());
  for (auto& f : waiting) EXPECT_TRUE(f.get());
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(forces, 2) << "forces for " << kWaiting + 1 << " appends";
    fail = true;
  }
  // The failed force: its append fails, and so does every one after it.
  EXPECT_FALSE(append().get());
  EXPECT_FALSE(append().get());
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(forces, 3) << "a force after one failed";
  }
  int64_t pos = 0;
  EXPECT_FALSE(j->Append(w, &pos, &error));
  EXPECT_NE(error.find("unusable"), std::string::npos) << error;
}

// Large appends and the rest, in two files each forced on its own.
class ChunkStoreStandinJournalFiles : public ChunkStoreStandinJournal {
 protected:
  static JournalRecord Write(uint64_t chunk, const std::string& data, uint32_t offset = 0) {
    JournalRecord r;
    r.kind = JournalRecord::kWrite;
    r.chunk_id = chunk;
    r.offset = offset;
    r.lc_chunk_size = offset + static_cast<uint32_t>(data.size());
    r.data = data;
    return r;
  }
  std::string large_path() const { return path_ + ".large"; }
  // Where each file's records end.
  static int64_t MainEnd(const Journal& j) { return j.EndOf(0); }
  static int64_t LargeEnd(const Journal& j) { return j.EndOf(kJournalLargeLane) - kJournalLargeLane; }
  // Opens path_ and notes each record with where its data went.
  std::unique_ptr<Journal> OpenNoting(std::vector<Seen>* seen, std::vector<int64_t>* at, std::string* note) {
    std::string error;
    auto j = Journal::Open(
        path_,
        [&](const JournalRecord& r) {
          seen->push_back(Copy(r));
          if (at != nullptr) at->push_back(r.data_pos);
        },
        note, &error);
    EXPECT_TRUE(j) << error;
    return j;
  }
};

// Appends of 256 KiB or more go to the large file, the rest (seals and
// purges too) to the main one; replay merges them in the order they were
// written, each append's data where Write put it, readable there. The
// large file's forces are apart: a small append forces the main file only.
TEST_F(ChunkStoreStandinJournalFiles, TwoFilesReplayInTheOrderWritten) {
  const std::string big(kJournalLargeRecordBytes, 'L');
  const std::string bigger((1 << 20) + 5, 'M');
  const std::string small(kJournalLargeRecordBytes - 1, 's');
  std::vector<std::string> forced;
  auto hook = [&](const std::string& path, bool directory) {
    if (!directory) forced.push_back(path);
    return true;
  };
  std::string note;
  std::string error;
  auto j = Journal::Open(
      path_, [](const JournalRecord&) {}, &note, &error, hook);
  ASSERT_TRUE(j) << error;
  JournalRecord seal;
  seal.kind = JournalRecord::kSeal;
  seal.chunk_id = 2;
  seal.sealed_length = static_cast<uint32_t>(small.size());
  JournalRecord purge;
  purge.kind = JournalRecord::kPurge;
  purge.chunk_id = 1;
  const JournalRecord records[] = {Write(1, big),
                                   Write(2, small),
                                   seal,
                                   Write(3, bigger),
                                   Write(4, "x"),
                                   purge,
                                   Write(3, big, static_cast<uint32_t>(bigger.size()))};
  const bool large[] = {true, false, false, true, false, false, true};
  std::vector<Seen> written;
  std::vector<int64_t> at;
  for (size_t i = 0; i < std::size(records); ++i) {
    forced.clear();
    int64_t pos = -1;
    ASSERT_TRUE(j->Append(records[i], &pos, &error)) << error;
    written.push_back(Copy(records[i]));
    at.push_back(records[i].kind == JournalRecord::kWrite ? pos : -1);
    EXPECT_EQ(forced, std::vector<std::string>{large[i] ? large_path() : path_}) << "record " << i;
    EXPECT_EQ(pos >= kJournalLargeLane, large[i]) << "record " << i;
  }
  EXPECT_EQ(MainEnd(*j) + LargeEnd(*j), j->size());
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(large_path())), LargeEnd(*j))
      << "the large file has no zone";
  EXPECT_TRUE(ZeroesPast(path_, MainEnd(*j)));
  EXPECT_GT(LargeEnd(*j), 2 * big.size() + bigger.size());
  EXPECT_LT(MainEnd(*j), small.size() + 200);
  j.reset();
  std::vector<Seen> seen;
  std::vector<int64_t> replayed_at;
  j = OpenNoting(&seen, &replayed_at, &note);
  EXPECT_EQ(note, "");
  EXPECT_EQ(seen, written);
  EXPECT_EQ(replayed_at, at);
  for (size_t i = 0; i < std::size(records); ++i) {
    if (records[i].kind != JournalRecord::kWrite) continue;
    EXPECT_EQ(ReadBack(*j, at[i], records[i].data.size()), records[i].data) << "record " << i;
  }
  EXPECT_EQ(ReadBack(*j, j->EndOf(kJournalLargeLane) - 2, 4), "(no read)") << "a read past the large file's end";
}

// A crash may leave either file torn at its end (its last records written
// and not forced: the other file's forces never covered them). Each is cut
// at its first torn record on its own, the other file's records all kept,
// in order, and appends go on after.
TEST_F(ChunkStoreStandinJournalFiles, ATornTailOfEitherFileIsCutAlone) {
  const std::string big(300 << 10, 'B');
  const std::string small(4096, 's');
  // Main file: small 1, 3, 5; large file: 2, 4, 6 (in the order written).
  std::vector<Seen> written;
  std::vector<int64_t> main_sizes;
  std::vector<int64_t> large_sizes;
  {
    std::vector<Seen> none;
    std::string note;
    auto j = Open(&none, &note);
    for (uint64_t c = 1; c <= 6; ++c) {
      const JournalRecord r = Write(c, c % 2 == 1 ? small : big);
      std::string error;
      ASSERT_TRUE(Append(*j, r, &error)) << error;
      written.push_back(Copy(r));
      (c % 2 == 1 ? main_sizes : large_sizes).push_back(c % 2 == 1 ? MainEnd(*j) : LargeEnd(*j));
    }
  }
  const std::string main_whole = Bytes(path_);
  const std::string large_whole = Bytes(large_path());
  struct Case {
    const char* name;
    int64_t main_cut;              // the main file's new size (-1: keep)
    int64_t large_cut;             // the large file's
    int64_t large_flip;            // a byte of the large file to flip (-1: none)
    std::vector<uint64_t> chunks;  // the records replayed, in order
  };
  const Case cases[] = {
      {"the large file's last record torn", -1, large_sizes[2] - 1, -1, {1, 2, 3, 4, 5}},
      {"the main file's last record torn", main_sizes[2] - 7, -1, -1, {1, 2, 3, 4, 6}},
      {"both torn", main_sizes[1] + 3, large_sizes[0] + 20, -1, {1, 2, 3}},
      {"a flipped byte in the large file's second record", -1, -1, large_sizes[0] + 5000, {1, 2, 3, 5}},
      {"the large file gone empty", -1, 0, -1, {1, 3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string m = main_whole;
    std::string l = large_whole;
    if (c.main_cut >= 0) m.resize(static_cast<size_t>(c.main_cut));
    if (c.large_cut >= 0) l.resize(static_cast<size_t>(c.large_cut));
    if (c.large_flip >= 0) l[static_cast<size_t>(c.large_flip)] ^= 0x10;
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << m;
    std::ofstream(large_path(), std::ios::binary | std::ios::trunc) << l;
    std::vector<Seen> seen;
    std::string note;
    auto j = Open(&seen, &note);
    ASSERT_TRUE(j);
    std::vector<Seen> want;
    for (uint64_t chunk : c.chunks) want.push_back(written[chunk - 1]);
    EXPECT_EQ(seen, want);
    const bool main_cut = c.main_cut >= 0;
    const bool large_cut = (c.large_cut > 0) || c.large_flip >= 0;
    EXPECT_EQ(note.find(path_ + ":") != std::string::npos, main_cut) << note;
    EXPECT_EQ(note.find(large_path() + ":") != std::string::npos, large_cut) << note;
    // Appends go on after the whole records of each file and replay.
    std::string error;
    const JournalRecord more_small = Write(7, small);
    const JournalRecord more_big = Write(8, big);
    ASSERT_TRUE(Append(*j, more_big, &error)) << error;
    ASSERT_TRUE(Append(*j, more_small, &error)) << error;
    j.reset();
    want.push_back(Copy(more_big));
    want.push_back(Copy(more_small));
    std::vector<Seen> again;
    std::string note2;
    auto k = Open(&again, &note2);
    EXPECT_EQ(note2, "");
    EXPECT_EQ(again, want);
  }
}

// A journal as older stand-ins wrote it: one file of records without
// sequence numbers (header magic "CSJK"). It opens as it is, its large file
// made beside it, and what is appended then replays after its records.
TEST_F(ChunkStoreStandinJournalFiles, AnOldSingleFileJournalOpens) {
  auto put32 = [](std::string* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
  };
  auto put64 = [&](std::string* out, uint64_t v) {
    put32(out, static_cast<uint32_t>(v));
    put32(out, static_cast<uint32_t>(v >> 32));
  };
  // The old record: magic, payload length, CRC-32C of the payload; the
  // payload: kind, chunk, then per kind its fields and bytes.
  auto old_record = [&](uint8_t kind, uint64_t chunk, const std::string& fields) {
    std::string payload(1, static_cast<char>(kind));
    put64(&payload, chunk);
    payload += fields;
    std::string out;
    put32(&out, 0x4B4A5343);
    put32(&out, static_cast<uint32_t>(payload.size()));
    common::crc32_init();
    put32(&out, common::crc32v(payload.data(), payload.size()));
    return out + payload;
  };
  const std::string data(300 << 10, 'o');
  const std::string metas(data.size() / 64, 'm');
  std::string write_fields;
  put32(&write_fields, 0);                                   // offset
  put32(&write_fields, static_cast<uint32_t>(data.size()));  // logical chunk size
  write_fields.push_back(0);                                 // no extent
  put32(&write_fields, 0);
  put32(&write_fields, 0);
  put32(&write_fields, static_cast<uint32_t>(data.size()));
  put32(&write_fields, static_cast<uint32_t>(metas.size()));
  write_fields += data + metas;
  std::string seal_fields;
  put32(&seal_fields, static_cast<uint32_t>(data.size()));
  std::ofstream(path_, std::ios::binary) << old_record(1, 11, write_fields) << old_record(2, 11, seal_fields)
                                         << old_record(3, 12, "");
  ASSERT_FALSE(std::filesystem::exists(large_path()));

  JournalRecord w = Write(11, data);
  w.metas = metas;
  JournalRecord seal;
  seal.kind = JournalRecord::kSeal;
  seal.chunk_id = 11;
  seal.sealed_length = static_cast<uint32_t>(data.size());
  JournalRecord purge;
  purge.kind = JournalRecord::kPurge;
  purge.chunk_id = 12;
  std::vector<Seen> want = {Copy(w), Copy(seal), Copy(purge)};
  std::vector<Seen> seen;
  std::vector<int64_t> at;
  std::string note;
  auto j = OpenNoting(&seen, &at, &note);
  ASSERT_TRUE(j);
  EXPECT_EQ(note, "");
  EXPECT_EQ(seen, want);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(ReadBack(*j, at[0], data.size() + metas.size()), data + metas);
  EXPECT_TRUE(std::filesystem::exists(large_path()));
  std::string error;
  const JournalRecord big = Write(13, data);
  const JournalRecord small = Write(14, "after");
  ASSERT_TRUE(Append(*j, big, &error)) << error;
  ASSERT_TRUE(Append(*j, small, &error)) << error;
  j.reset();
  want.push_back(Copy(big));
  want.push_back(Copy(small));
  seen.clear();
  at.clear();
  j = OpenNoting(&seen, &at, &note);
  EXPECT_EQ(seen, want);
}

// A rewrite replaces the main file by the state the caller writes, which
// holds what both files held before their bases, and the records appended
// since; the large file by its records appended since, moved by the shift
// FinishRewrite tells. A kill -9 between the two renames (the new main
// file beside the old large file, whole) replays the same: the new main
// file names the least sequence number of the large file's live records.
TEST_F(ChunkStoreStandinJournalFiles, ARewriteCoversBothFiles) {
  const std::string a(1 << 20, 'a');
  const std::string b(4096, 'b');
  const std::string c(256 << 10, 'c');
  const std::string d(4096, 'd');
  std::vector<Seen> none;
  std::string note;
  std::string error;
  auto j = Open(&none, &note);
  ASSERT_TRUE(j);
  int64_t at_a = 0;
  int64_t at_b = 0;
  ASSERT_TRUE(Append(*j, Write(1, a), &error, &at_a)) << error;
  ASSERT_TRUE(Append(*j, Write(2, b), &error, &at_b)) << error;
  int64_t base = 0;
  int64_t large_base = 0;
  ASSERT_TRUE(j->BeginRewrite(&base, &error, &large_base)) << error;
  EXPECT_EQ(large_base, kJournalLargeLane + LargeEnd(*j));
  EXPECT_EQ(LargeEnd(*j), static_cast<int64_t>(std::filesystem::file_size(large_path())));
  int64_t at_state = -1;
  int64_t at_c = 0;
  int64_t at_d = 0;
  // The state: chunk 1's bytes and chunk 2's, read from the old files.
  const std::string state = a + b;
  const bool ok = j->Rewrite(
      [&](Journal::Sink& sink) {
        JournalRecord r = Write(1, "");
        r.lc_chunk_size = static_cast<uint32_t>(state.size());
        return sink.Add(
            r, static_cast<uint32_t>(state.size()), 0,
            [&](uint64_t from, size_t n, char* out) {
              for (size_t i = 0; i < n; ++i) {
                const uint64_t k = from + i;
                if (k < a.size() ? !sink.ReadOld(at_a + static_cast<int64_t>(k), 1, out + i)
                                 : !sink.ReadOld(at_b + static_cast<int64_t>(k - a.size()), 1, out + i)) {
                  return false;
                }
              }
              return true;
            },
            &at_state);
      },
      &error,
      [&] {
        EXPECT_TRUE(Append(*j, Write(3, c), &error, &at_c)) << error;
        EXPECT_TRUE(Append(*j, Write(4, d), &error, &at_d)) << error;
      });
  ASSERT_TRUE(ok) << error;
  const std::string killed = dir_ + "/killed.large";
  std::filesystem::copy_file(large_path(), killed);
  int64_t shift = 0;
  int64_t large_shift = 0;
  ASSERT_TRUE(j->FinishRewrite(&shift, &error, &large_shift)) << error;
  // The files as a kill -9 between the renames leaves them.
  const std::string killed_dir = dir_ + "/killed";
  std::filesystem::create_directory(killed_dir);
  std::filesystem::copy_file(path_, killed_dir + "/vdisk-1.journal");
  std::filesystem::rename(killed, killed_dir + "/vdisk-1.journal.large");
  EXPECT_GE(at_c, large_base);
  EXPECT_EQ(large_shift, kJournalLargeLane - large_base);
  EXPECT_EQ(ReadBack(*j, at_state, state.size()), state);
  EXPECT_EQ(ReadBack(*j, at_c + large_shift, c.size()), c);
  EXPECT_EQ(ReadBack(*j, at_d + shift, d.size()), d);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".rewrite"));
  EXPECT_FALSE(std::filesystem::exists(large_path() + ".rewrite"));
  EXPECT_LT(std::filesystem::file_size(large_path()), c.size() + 100) << "the large file holds chunk 3's record";
  EXPECT_EQ(LargeEnd(*j), static_cast<int64_t>(std::filesystem::file_size(large_path())));
  EXPECT_TRUE(ZeroesPast(path_, MainEnd(*j))) << "the new main file holds its records and its zone only";
  const std::string e(300 << 10, 'e');
  ASSERT_TRUE(Append(*j, Write(5, e), &error)) << error;
  ASSERT_TRUE(Append(*j, Write(6, "f"), &error)) << error;
  j.reset();
  JournalRecord rewritten = Write(1, state);
  const std::vector<Seen> want = {Copy(rewritten), Copy(Write(3, c)), Copy(Write(4, d)), Copy(Write(5, e)),
                                  Copy(Write(6, "f"))};
  std::vector<Seen> seen;
  auto k = Open(&seen, &note);
  EXPECT_EQ(note, "");
  EXPECT_EQ(seen, want);
  k.reset();
  seen.clear();
  k = Journal::Open(
      killed_dir + "/vdisk-1.journal", [&](const JournalRecord& r) { seen.push_back(Copy(r)); }, &note, &error);
  ASSERT_TRUE(k) << error;
  EXPECT_EQ(note, "");
  EXPECT_EQ(seen, std::vector<Seen>(want.begin(), want.begin() + 3)) << "each replayed once";
}

// A kill -9 in the middle of a rewrite leaves its side files (as large as
// the live state): the next start removes them, and replays the journal as
// it was before the rewrite began.
TEST_F(ChunkStoreStandinJournalFiles, ARewriteKilledMidwayLeavesNoSideFileAfterTheNextStart) {
  const std::string a(1 << 20, 'a');
  const std::string b(4096, 'b');
  std::vector<Seen> none;
  std::string note;
  std::string error;
  auto j = Open(&none, &note);
  ASSERT_TRUE(j);
  ASSERT_TRUE(Append(*j, Write(1, a), &error)) << error;
  ASSERT_TRUE(Append(*j, Write(2, b), &error)) << error;
  int64_t base = 0;
  int64_t large_base = 0;
  ASSERT_TRUE(j->BeginRewrite(&base, &error, &large_base)) << error;
  // The directory as a kill -9 leaves it once the side files hold records.
  const std::string killed_dir = dir_ + "/killed";
  const std::vector<std::string> names = {"vdisk-1.journal", "vdisk-1.journal.large", "vdisk-1.journal.rewrite",
                                          "vdisk-1.journal.large.rewrite"};
  int64_t at = 0;
  const bool ok = j->Rewrite([&](Journal::Sink& sink) { return sink.Add(Write(1, a), &at); }, &error,
                             [&] {
                               std::filesystem::create_directory(killed_dir);
                               for (const std::string& n : names) {
                                 if (std::filesystem::exists(dir_ + "/" + n)) {
                                   std::filesystem::copy_file(dir_ + "/" + n, killed_dir + "/" + n);
                                 }
                               }
                             });
  ASSERT_TRUE(ok) << error;
  ASSERT_TRUE(std::filesystem::exists(killed_dir + "/vdisk-1.journal.rewrite"));
  std::vector<Seen> seen;
  auto k = Journal::Open(
      killed_dir + "/vdisk-1.journal", [&](const JournalRecord& r) { seen.push_back(Copy(r)); }, &note, &error);
  ASSERT_TRUE(k) << error;
  EXPECT_EQ(note, "");
  EXPECT_EQ(seen, (std::vector<Seen>{Copy(Write(1, a)), Copy(Write(2, b))}));
  for (const std::string& n : {names[2], names[3]}) {
    EXPECT_FALSE(std::filesystem::exists(killed_dir + "/" + n)) << n << " is left after the start";
  }
}

// While a main file's force runs (here one held by the hook), a large
// file's writeback holds back before each 64 KiB piece, 2 ms at most each
// time: a 1 MiB append is still forced and answered, later by that much.
TEST_F(ChunkStoreStandinJournalFiles, ALargeForceYieldsToAMainOneButGoesOn) {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool holding = false;
  auto hook = [&](const std::string& path, bool directory) {
    std::unique_lock<std::mutex> l(mu);
    if (directory || path != path_ || !hold) return true;
    holding = true;
    cv.notify_all();
    cv.wait(l, [&] { return !hold; });
    return true;
  };
  std::string note;
  std::string error;
  auto j = Journal::Open(
      path_, [](const JournalRecord&) {}, &note, &error, hook);
  ASSERT_TRUE(j) << error;
  LetGoAtEnd let_go{mu, cv, hold};
  {
    std::lock_guard<std::mutex> l(mu);
    hold = true;
  }
  const std::string block(4096, 'h');
  auto small = std::async(std::launch::async, [&] {
    std::string why;
    return Append(*j, Write(1, block), &why);
  });
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return holding; }));
  }
  const std::string big(1 << 20, 'L');
  const auto start = std::chrono::steady_clock::now();
  auto large = std::async(std::launch::async, [&] {
    std::string why;
    return Append(*j, Write(2, big), &why);
  });
  const bool answered = large.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - start;
  let_go();
  ASSERT_TRUE(answered) << "a large append waited for a main file's force to end";
  EXPECT_TRUE(large.get());
  EXPECT_GE(took, std::chrono::milliseconds(16 * 2)) << "its 17 pieces did not hold back";
  EXPECT_TRUE(small.get());
}

// The main file's zone of zeroes, as a crash leaves it whatever it was
// doing: a tail of zeroes of any length is the journal's end (nothing cut,
// nothing said, the zone kept), and the next record goes right after the
// last one. A record the crash tore inside the zone (its last bytes still
// zeroes) is cut, and so are bytes past the records that are not zeroes,
// which no zone holds.
TEST_F(ChunkStoreStandinJournalFiles, AZeroedTailIsTheEnd) {
  std::vector<Seen> written;
  std::vector<int64_t> ends;
  {
    std::vector<Seen> none;
    std::string note;
    auto j = Open(&none, &note);
    j->set_zone_bytes(0);
    for (uint64_t c = 1; c <= 3; ++c) {
      const std::string data(4096 + c, static_cast<char>('a' + c));
      const JournalRecord r = Write(c, data);
      std::string error;
      ASSERT_TRUE(Append(*j, r, &error)) << error;
      written.push_back(Copy(r));
      ends.push_back(MainEnd(*j));
    }
  }
  const std::string records = Bytes(path_).substr(0, static_cast<size_t>(ends[2]));
  const std::string zone(4 << 20, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    size_t records;  // whole records replayed
    bool cut;
  };
  std::string torn = records + zone;
  std::fill(torn.begin() + ends[2] - 100, torn.begin() + ends[2], '\0');
  std::string stray = records + zone;
  stray[static_cast<size_t>(ends[2]) + (64 << 10)] = 1;
  const Case cases[] = {
      {"less than a header of zeroes", records + std::string(5, '\0'), 3, false},
      {"a whole zone", records + zone, 3, false},
      {"a zone written part way", records + zone.substr(0, (128 << 10) + 777), 3, false},
      {"zeroes only: killed before its first record", zone.substr(0, 200 << 10), 0, false},
      {"the last record's end never written", torn, 2, true},
      {"a stray byte in the zone", stray, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(large_path());
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.bytes;
    std::vector<Seen> seen;
    std::string note;
    auto j = Open(&seen, &note);
    ASSERT_TRUE(j);
    j->set_zone_bytes(0);
    EXPECT_EQ(seen, std::vector<Seen>(written.begin(), written.begin() + static_cast<ptrdiff_t>(c.records)));
    EXPECT_EQ(note.empty(), !c.cut) << note;
    const int64_t kept = c.records == 0 ? 0 : ends[c.records - 1];
    EXPECT_EQ(j->size(), kept);
    if (!c.cut) {
      EXPECT_GE(Bytes(path_).size(), c.bytes.size()) << "the zone is kept";
    }
    EXPECT_TRUE(ZeroesPast(path_, kept));
    // The next record goes where the last one ended, and replays after it.
    const std::string z(5000, 'z');
    const JournalRecord more = Write(9, z);
    std::string error;
    int64_t at = -1;
    ASSERT_TRUE(Append(*j, more, &error, &at)) << error;
    EXPECT_GT(at, kept);
    EXPECT_LT(at, kept + 100);
    j.reset();
    std::vector<Seen> again;
    std::string note2;
    auto k = Open(&again, &note2);
    EXPECT_EQ(note2, "");
    ASSERT_EQ(again.size(), c.records + 1);
    EXPECT_EQ(again.back(), Copy(more));
  }
}

// Once the zone is written ahead, small appends land on blocks the file
// has: they neither grow it nor take new blocks, so their forces carry no
// size or extents. The large file keeps none.
TEST_F(ChunkStoreStandinJournalFiles, AppendsLandInTheZoneWithoutGrowingTheFile) {
  constexpr int64_t kZone = 256 << 10;
  std::vector<Seen> none;
  std::string note;
  std::string error;
  auto j = Open(&none, &note);
  j->set_zone_bytes(kZone);
  const std::string a(4096, 'a');
  const std::string b(4096, 'b');
  const std::string large(kJournalLargeRecordBytes, 'L');
  ASSERT_TRUE(Append(*j, Write(1, a), &error)) << error;
  struct stat st {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    if (st.st_size >= MainEnd(*j) + kZone) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the zone was never written: " << st.st_size;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(st.st_blocks * 512, st.st_size) << "the zone is allocated, not sparse";
  EXPECT_TRUE(ZeroesPast(path_, MainEnd(*j)));
  // A third of the zone: no new one is written meanwhile.
  for (uint64_t c = 2; c < 2 + 20; ++c) {
    ASSERT_TRUE(Append(*j, Write(c, b), &error)) << error;
  }
  struct stat after {};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, st.st_size);
  EXPECT_EQ(after.st_blocks, st.st_blocks);
  ASSERT_TRUE(Append(*j, Write(30, large), &error)) << error;
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(large_path())), LargeEnd(*j));
}

// A kill -9 at any point, the zone's writing ahead included (a small zone
// here, written again every few records), loses no acknowledged record: a
// child process appends and reports each record once Append returned, and
// is killed after a number of them; the start then replays at least those,
// in order, and appends go on.
TEST_F(ChunkStoreStandinJournalFiles, AKillWhileTheZoneIsWrittenLosesNoAcknowledgedRecord) {
  auto data = [](uint64_t chunk) { return std::string(3000 + chunk % 1500, static_cast<char>(chunk)); };
  bool saw_zone = false;
  for (const int acks : {1, 5, 17, 40, 96, 200}) {
    SCOPED_TRACE("killed after " + std::to_string(acks) + " acknowledged");
    std::filesystem::remove(path_);
    std::filesystem::remove(large_path());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      std::string note;
      std::string error;
      auto j = Journal::Open(
          path_, [](const JournalRecord&) {}, &note, &error);
      if (!j) ::_exit(2);
      j->set_zone_bytes(48 << 10);
      for (uint64_t c = 1; c < 100000; ++c) {
        const std::string bytes = data(c);
        if (!Append(*j, Write(c, bytes), &error)) ::_exit(3);
        if (::write(fds[1], &c, sizeof c) != sizeof c) ::_exit(4);
      }
      ::_exit(5);
    }
    ::close(fds[1]);
    uint64_t acked = 0;
    uint64_t c = 0;
    while (acked < static_cast<uint64_t>(acks) && ::read(fds[0], &c, sizeof c) == sizeof c) acked = c;
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    // What it reported before it died was acknowledged too.
    while (::read(fds[0], &c, sizeof c) == sizeof c) acked = c;
    ::close(fds[0]);
    ASSERT_GE(acked, static_cast<uint64_t>(acks));
    std::vector<Seen> seen;
    std::string note;
    auto j = Open(&seen, &note);
    ASSERT_TRUE(j);
    ASSERT_GE(seen.size(), acked) << note;
    for (uint64_t i = 0; i < seen.size(); ++i) {
      const std::string bytes = data(i + 1);
      ASSERT_EQ(seen[i], Copy(Write(i + 1, bytes))) << "record " << i + 1;
    }
    saw_zone = saw_zone || std::filesystem::file_size(path_) > static_cast<uint64_t>(MainEnd(*j));
    std::string error;
    const std::string last = "after the kill";
    const JournalRecord more = Write(1 << 20, last);
    ASSERT_TRUE(Append(*j, more, &error)) << error;
    j.reset();
    std::vector<Seen> again;
    std::string note2;
    auto k = Open(&again, &note2);
    EXPECT_EQ(note2, "");
    ASSERT_EQ(again.size(), seen.size() + 1);
    EXPECT_EQ(again.back(), Copy(more));
  }
  EXPECT_TRUE(saw_zone) << "no kill left a zone past the records";
}

TEST(ChunkStoreStandinMasterState, RoundTripAndRefusals) {
  const std::string dir = zelbo::tolm::test::MakeTempDir("chunkstore_state");
  const std::string path = MasterStatePath(dir);
  MasterState s;
  s.pools[1] = {8192, 3, 12345};
  s.pools[2] = {4096, 1, 7};
  s.ports = {{0, 9210}, {1, 40001}, {4, 40004}};
  s.data_port = 40100;
  s.down_vdisks = {3};
  std::string error;
  ASSERT_TRUE(SaveMasterState(path, s, &error)) << error;
  MasterState back;
  bool found = false;
  ASSERT_TRUE(LoadMasterState(path, &back, &found, &error)) << error;
  EXPECT_TRUE(found);
  EXPECT_EQ(back, s);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  const std::string text = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  for (const std::string& broken :
       {text.substr(0, text.size() - 4), std::string("not a state\n"),
        text.substr(0, text.rfind("end")) + "pool x\nend\n",
        text.substr(0, text.rfind("end")) + "data_port 70000\nend\n", text + "port 1 2\n"}) {
    std::ofstream(path, std::ios::trunc) << broken;
    MasterState none;
    EXPECT_FALSE(LoadMasterState(path, &none, &found, &error)) << broken;
    EXPECT_NE(error.find(path), std::string::npos);
  }
  ::unlink(path.c_str());
  ASSERT_TRUE(LoadMasterState(path, &back, &found, &error));
  EXPECT_FALSE(found);

  // A directory others may write is no place for state.
  const std::string open_dir = dir + "/open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  EXPECT_FALSE(PrepareStateDir(open_dir, &error));
  const std::string fresh = dir + "/fresh";
  ASSERT_TRUE(PrepareStateDir(fresh, &error)) << error;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  zelbo::tolm::test::RemoveTempDir(dir);
}

}  // namespace
}  // namespace zelbo::tolm::tools::chunkstore::test
