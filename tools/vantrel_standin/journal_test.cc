/*
 * Drives Journal through real files: batches go in by Append or Fold, the bytes on disk are then
 * edited, and a fresh open shows what is loaded, dropped or refused. Each batch carries a client
 * id by which Ids recognizes it after loading. An open Journal holds the directory's lock, so
 * except where the lock itself is tested, one journal is let go before the next is opened.
 */
#include "tools/vantrel_standin/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/testing/files.h"
#include "common/testing/temp_dir.h"

namespace zelbo::tolm::tools::vantrel_standin {
namespace {

namespace fs = std::filesystem;

Batch ClientBatch(uint32_t id) {
  Batch b;
  auto* c = b.add_deltas()->mutable_put_client();
  c->set_id(id);
  c->set_wwn("host-" + std::to_string(id));
  return b;
}

std::vector<uint32_t> Ids(const std::vector<Batch>& loaded) {
  std::vector<uint32_t> ids;
  for (const Batch& b : loaded) {
    for (const Delta& d : b.deltas()) {
      if (d.has_put_client()) ids.push_back(d.put_client().id());
    }
  }
  return ids;
}

class VantrelStandinJournal : public ::testing::Test {
 protected:
  void TearDown() override { zelbo::tolm::test::RemoveTempDir(root_); }

  // Without `error` a null journal fails the test and prints the reason; a test that expects a
  // refusal passes `error` and judges the result itself. warnings_ is cleared here because
  // Journal::Open only appends to it.
  std::unique_ptr<Journal> Open(std::vector<Batch>* loaded = nullptr, std::string* error = nullptr) {
    std::vector<Batch> ignored;
    std::string why;
    warnings_.clear();
    auto j = Journal::Open(dir_, loaded != nullptr ? loaded : &ignored, &warnings_, error != nullptr ? error : &why);
    if (error == nullptr) {
      EXPECT_NE(nullptr, j) << why;
    }
    return j;
  }

  // A journal of records 1..n, closed.
  void Write(uint32_t n) {
    auto j = Open();
    for (uint32_t i = 1; i <= n; ++i) {
      Batch b = ClientBatch(i);
      ASSERT_TRUE(j->Append(&b, &error_)) << error_;
      EXPECT_EQ(i, b.seq());
    }
  }

  std::string JournalBytes() { return zelbo::tolm::test::ReadFile(Journal::JournalPath(dir_)); }
  void SetJournal(const std::string& bytes) {
    std::ofstream(Journal::JournalPath(dir_), std::ios::binary | std::ios::trunc) << bytes;
  }

  std::string root_ = zelbo::tolm::test::MakeTempDir("vantrel_journal");
  // Not created here, so that the first Open makes it and its mode can be checked.
  std::string dir_ = root_ + "/state";
  std::vector<std::string> warnings_;
  std::string error_;
};

TEST_F(VantrelStandinJournal, RecordsComeBackInOrderFromPrivateFiles) {
  Write(3);
  std::vector<Batch> loaded;
  auto j = Open(&loaded);
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), Ids(loaded));
  EXPECT_EQ(3u, loaded.back().seq());
  EXPECT_TRUE(warnings_.empty());
  EXPECT_EQ(fs::perms::owner_all, fs::status(dir_).permissions());
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(Journal::JournalPath(dir_)).permissions());
  // Appends go on after what was loaded.
  Batch b = ClientBatch(4);
  ASSERT_TRUE(j->Append(&b, &error_));
  EXPECT_EQ(4u, b.seq());
}

TEST_F(VantrelStandinJournal, TornLastRecordIsDroppedAndCutOff) {
  Write(2);
  const std::string two = JournalBytes();
  {
    auto j = Open();
    Batch b = ClientBatch(3);
    ASSERT_TRUE(j->Append(&b, &error_));
  }
  const std::string whole = JournalBytes();
  const size_t last = whole.size() - two.size();
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string flipped = whole;
  // The length stays intact and the record still ends where the file ends, so only the checksum
  // fails and it counts as torn, not as damage with data after it.
  flipped.back() ^= 0x40;
  // The cuts are measured from the end of record 2. With 4 bytes left there is not even a frame;
  // with 8 the length is known but no payload follows. The 100 zeros read as length 0, which no
  // record has, and count as torn only because nothing but zeros is left.
  const Case cases[] = {
      {"one byte short", whole.substr(0, whole.size() - 1)},
      {"half its frame", whole.substr(0, two.size() + 4)},
      {"its frame only", whole.substr(0, two.size() + 8)},
      {"half its payload", whole.substr(0, two.size() + 8 + (last - 8) / 2)},
      {"a byte changed", flipped},
      {"zeros after it", two + std::string(100, '\0')},
  };
  for (const Case& c : cases) {
    SetJournal(c.bytes);
    std::vector<Batch> loaded;
    {
      auto j = Open(&loaded);
      EXPECT_EQ((std::vector<uint32_t>{1, 2}), Ids(loaded)) << c.what;
      ASSERT_EQ(1u, warnings_.size()) << c.what;
      EXPECT_NE(std::string::npos, warnings_[0].find("torn last record")) << warnings_[0];
      EXPECT_EQ(two, JournalBytes()) << c.what << ": the torn bytes are cut off";
      Batch b = ClientBatch(9);
      ASSERT_TRUE(j->Append(&b, &error_));
      EXPECT_EQ(3u, b.seq());
    }
    // The returned journal is a temporary and closes at the end of this statement. No warning this
    // time shows that the first open cut the file instead of just skipping the tail.
    Open(&loaded);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 9}), Ids(loaded)) << c.what;
    EXPECT_TRUE(warnings_.empty()) << c.what;
  }
}

TEST_F(VantrelStandinJournal, DamageThatIsNoTornTailIsRefused) {
  Write(3);
  const std::string whole = JournalBytes();
  struct Case {
    const char* what;
    std::string bytes;
    const char* why;
  };
  std::string first_flipped = whole;
  // 8 bytes of magic, 8 of frame, then the third payload byte. The length is still right, so more
  // bytes remain than record 1 needs and it cannot be a torn tail.
  first_flipped[8 + 8 + 2] ^= 0x01;  // a payload byte of record 1
  std::string gap = whole;
  gap.replace(8, 8, 8, '\0');  // record 1's frame zeroed, records after it
  const Case cases[] = {
      {"damaged first record", first_flipped, "damaged record at byte 8 with records after it"},
      {"zeroed frame before records", gap, "with records after it"},
      {"not a journal", "something else entirely", "not a journal"},
      {"short and not a journal", "abc", "not a journal"},
  };
  for (const Case& c : cases) {
    SetJournal(c.bytes);
    std::string why;
    std::vector<Batch> loaded;
    EXPECT_EQ(nullptr, Open(&loaded, &why)) << c.what;
    EXPECT_NE(std::string::npos, why.find(c.why)) << c.what << ": " << why;
  }
  // A journal cut inside its header starts again.
  SetJournal("vtls");
  std::vector<Batch> loaded;
  Open(&loaded);
  EXPECT_TRUE(loaded.empty());
}

TEST_F(VantrelStandinJournal, FoldReplacesTheSnapshotAndEmptiesTheJournal) {
  Write(3);
  const std::string before_fold = JournalBytes();
  {
    auto j = Open();
    // Id 100 is none of the appended ids, so Ids tells the snapshot's content from the journal's.
    // Fold stamps it with the last sequence number, 3.
    Batch state = ClientBatch(100);
    ASSERT_TRUE(j->Fold(state, &error_)) << error_;
    EXPECT_EQ(8, j->bytes());
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(Journal::SnapshotPath(dir_)).permissions());
    Batch b = ClientBatch(4);
    ASSERT_TRUE(j->Append(&b, &error_));
    EXPECT_EQ(4u, b.seq());
  }
  std::vector<Batch> loaded;
  Open(&loaded);
  EXPECT_EQ((std::vector<uint32_t>{100, 4}), Ids(loaded));
  EXPECT_EQ(3u, loaded[0].seq()) << "the snapshot covers records 1 to 3";

  // Ended between the snapshot's rename and the journal's emptying: the
  // covered records are still in the journal and are skipped.
  SetJournal(before_fold);
  // SetJournal also took record 4 away, and records 1 to 3 are not above the snapshot's number 3,
  // so the snapshot alone is loaded.
  Open(&loaded);
  EXPECT_EQ((std::vector<uint32_t>{100}), Ids(loaded));

  // A damaged snapshot is never half-loaded.
  std::string snap = zelbo::tolm::test::ReadFile(Journal::SnapshotPath(dir_));
  snap.back() ^= 0x01;
  std::ofstream(Journal::SnapshotPath(dir_), std::ios::binary | std::ios::trunc) << snap;
  std::string why;
  EXPECT_EQ(nullptr, Open(&loaded, &why));
  EXPECT_NE(std::string::npos, why.find("damaged snapshot")) << why;
}

TEST_F(VantrelStandinJournal, OneStandinAtATime) {
  auto first = Open();
  std::string why;
  // flock ties the lock to the open file, not to the process, so a second open within this one
  // process conflicts too.
  EXPECT_EQ(nullptr, Open(nullptr, &why));
  EXPECT_NE(std::string::npos, why.find("in use by another stand-in")) << why;
  first.reset();
  EXPECT_NE(nullptr, Open());
  // A state directory that is a link is not followed.
  const std::string link = root_ + "/link";
  fs::create_directory_symlink(dir_, link);
  std::vector<Batch> loaded;
  std::vector<std::string> warnings;
  // mkdir finds the link existing, which is let through; the open with O_NOFOLLOW is what fails.
  // The journal opened above is closed again, so the lock is not the cause.
  EXPECT_EQ(nullptr, Journal::Open(link, &loaded, &warnings, &why));
}

}  // namespace
}  // namespace zelbo::tolm::tools::vantrel_standin
