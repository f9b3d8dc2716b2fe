// A vdisk's journal and the master's state file: records read back as
// written, a journal cut anywhere inside a record opens with every whole
// record before the cut and nothing after, and state files that do not
// read back whole are refused.
#include "tools/chunkstore_standin/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "common/testing/temp_dir.h"
#include "tools/chunkstore_standin/master_state.h"

namespace zelbo::tolm::tools::chunkstore::test {
namespace {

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
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path_)), kept) << c.name;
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
    EXPECT_EQ(base, static_cast<int64_t>(std::filesystem::file_size(path_)));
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
  auto let_go = [&] {
    std::lock_guard<std::mutex> l(mu);
    hold = false;
    cv.notify_all();
  };
  // A failed check lets the held force go before the appends are waited for.
  struct LetGo {
    std::function<void()> fn;
    ~LetGo() { fn(); }
  } guard{let_go};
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

TEST(ChunkStoreStandinMasterState, RoundTripAndRefusals) {
  const std::string dir = zelbo::tolm::test::MakeTempDir("chunkstore_state");
  const std::string path = MasterStatePath(dir);
  MasterState s;
  s.pools[1] = {8192, 3, 12345};
  s.pools[2] = {4096, 1, 7};
  s.ports = {{0, 9210}, {1, 40001}, {4, 40004}};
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
  for (const std::string& broken : {text.substr(0, text.size() - 4), std::string("not a state\n"),
                                    text.substr(0, text.rfind("end")) + "pool x\nend\n", text + "port 1 2\n"}) {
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
