/*
 * Drives the chunk agent, the readers and the appender against an in-memory chunk client installed
 * for the test thread. Answers wait until Pump drains them, so a test can look at the state
 * between a call and its answer; an append to chunk id 0 is answered inside the call instead. Some
 * tests seal through the client directly, behind the tested object, to stage races and store
 * failures. Misuse that stops the process is checked in death tests.
 */
#include "kv/quarnode/wal/chunk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/testing/death.h"
#include "kv/quarnode/testing/scripted_mem_chunk.h"

namespace zelbo::tolm::kv::qn::wal {
namespace {

namespace cc = communal::chunk;

// The test thread owns an in-memory chunk client; callbacks run when Pump
// drains its completions.
class WalChunkAccessTest : public ::testing::Test {
 protected:
  static constexpr int kPool = 1;

  void SetUp() override { client_ = test::ScriptedMemChunk::Install(); }
  void TearDown() override {
    client_->Close();
    cc::DestroyTls();
  }

  void Pump() { (void)cc::CompletionTls(-1); }

  uint64_t NewChunk() {
    std::vector<uint64_t> ids;
    EXPECT_EQ(client_->AllocChunk(kPool, 1, &ids), 0);
    return ids.at(0);
  }

  // A chunk holding `bytes` of data (whole blocks) and their metas.
  uint64_t OpenChunk(uint32_t bytes) {
    const uint64_t id = NewChunk();
    common::IOSlice data;
    data.resize(bytes, 'd');
    common::IOSlice meta;
    // 64 bytes of meta go with each 4096-byte block: 8192 bytes of data take 128 of meta. Less
    // than one block would give none.
    meta.resize(bytes / 4096 * 64, 'm');
    int r = -1;
    client_->AppendChunk(id, data, meta, [&](int res, uint32_t) { r = res; });
    Pump();
    EXPECT_EQ(r, 0);
    return id;
  }

  struct Report {
    int result = -100;
    uint32_t length = 0;
    bool sealed = false;
  };
  // The callback writes to a local, so Pump has to run before the return. What comes back is what
  // the callback was told; the tests compare it with what the reader kept.
  Report Determine(SealedReader& reader) {
    Report rep;
    reader.DetermineChunk([&](int r, uint32_t len, bool sealed) { rep = {r, len, sealed}; });
    Pump();
    return rep;
  }

  std::shared_ptr<test::ScriptedMemChunk> client_;
};

using WalChunkAccessDeathTest = WalChunkAccessTest;

TEST_F(WalChunkAccessTest, AgentAnswersSizesOfTheThreadsClient) {
  EXPECT_EQ(chunkagent::GetMaxIOSize(0), 1048576u);
  EXPECT_EQ(chunkagent::GetMaxIOSize(~0ull), 1048576u);
  const uint64_t id = NewChunk();
  EXPECT_EQ(chunkagent::GetStripeLength(id), 16384u);
  // The pool was never opened on this client (the chunk may come from
  // another worker's refill): the agent opens it.
  EXPECT_EQ(client_->GetChunkSize(id), -error::kErrorChunkClientPoolNotOpened);
  EXPECT_EQ(chunkagent::GetChunkSize(id), static_cast<int>(cc::MemChunk::kDefaultChunkSize));
  // The pool stays open on the client, so asking it directly now works too.
  EXPECT_EQ(client_->GetChunkSize(id), static_cast<int>(cc::MemChunk::kDefaultChunkSize));
  // A pool that cannot exist stays an error.
  EXPECT_EQ(chunkagent::GetChunkSize(uint64_t{0}), -error::kErrorChunkClientWrongParameters);
}

TEST_F(WalChunkAccessTest, ReadAdvancesByTheLengthAskedOnlyOnSuccess) {
  const uint64_t id = OpenChunk(8192);
  uint32_t sealed_len = 0;
  // Length 0 seals at what the chunk holds: the answer is 8192, not 0.
  client_->SealChunk(id, 0, [&](int, uint32_t len) { sealed_len = len; });
  Pump();
  ASSERT_EQ(sealed_len, 8192u);

  ChunkReader reader(id);
  reader.set_meta_only(true);
  EXPECT_TRUE(reader.is_meta_only());
  int result = -100;
  uint64_t data_size = 1, meta_size = 0;
  auto cb = [&](int r, const common::IOSlice& data, const common::IOSlice& meta) {
    result = r;
    data_size = data.size();
    meta_size = meta.size();
  };
  reader.Read(4096, cb);
  Pump();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(data_size, 0u);
  EXPECT_EQ(meta_size, 64u);
  EXPECT_EQ(reader.offset(), 4096u);

  reader.Read(0, cb);  // refused by the client
  Pump();
  EXPECT_EQ(result, -error::kErrorChunkClientWrongParameters);
  EXPECT_EQ(reader.offset(), 4096u);

  reader.set_meta_only(false);
  EXPECT_FALSE(reader.is_meta_only());
  EXPECT_EQ(reader.options().flags, 0u);
  reader.Read(4096, cb);
  Pump();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(data_size, 4096u);
  // This read began at 4096 because the refused one did not move the offset: 4096 + 4096 = 8192.
  EXPECT_EQ(reader.offset(), 8192u);
}

TEST_F(WalChunkAccessDeathTest, SealedReaderReportsAndRefusesAnOpenChunk) {
  // The threadsafe style runs the test again in a new process up to the death statement, so the
  // setup before it must work there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SealedReader reader(OpenChunk(8192));
  const Report rep = Determine(reader);
  EXPECT_EQ(rep.result, 0);
  EXPECT_EQ(rep.length, 8192u);
  EXPECT_FALSE(rep.sealed);
  EXPECT_EQ(reader.length(), 8192u);
  EXPECT_EQ(reader.sealed(), SealedReader::Sealed::kFalse);
  EXPECT_EQ(client_->seal_calls(), 0);
  TOLM_EXPECT_DEATH_OUTPUT(reader.Read(4096, [](int, const common::IOSlice&, const common::IOSlice&) {}), "sealed_");

  // A failed query forgets what was known.
  SealedReader bad(0);
  const Report failed = Determine(bad);
  EXPECT_EQ(failed.result, -error::kErrorChunkClientWrongParameters);
  EXPECT_EQ(bad.length(), 0u);
  EXPECT_EQ(bad.sealed(), SealedReader::Sealed::kUnknown);
}

TEST_F(WalChunkAccessTest, ActiveSealReaderMakesTheLengthFinal) {
  const uint64_t pool_base = uint64_t{kPool} << 56;
  // The cases differ in when, or whether, someone else seals. If another writer wins between query
  // and seal, the reader's own seal is still sent and its error is reported, but with the final
  // length and sealed set; a caller must not take that error to mean that the length is unknown.
  struct Case {
    const char* what;
    bool missing;    // the chunk id was never allocated
    bool raced;      // another writer seals between query and seal
    bool presealed;  // sealed before the determination
    bool store;      // a seal of a sealed chunk answers as the chunk store does
    int result;
    uint32_t length;  // reported and kept
    int seals;        // seals this reader sent
  } cases[] = {
      {"open chunk", false, false, false, false, 0, 8192, 1},
      {"missing chunk", true, false, false, false, 0, 0, 1},
      {"sealed by another meanwhile", false, true, false, false, -error::kErrorChunkSealed, 8192, 1},
      // A slot's new owner replaying the log chunk its old owner seals as
      // it closes: "already sealed", with the final length.
      {"sealed by another meanwhile, the store's answer", false, true, false, true, -error::kErrorChunkSealed, 8192, 1},
      {"already sealed", false, false, true, false, 0, 8192, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The made-up id keeps kPool in its top byte, so it names a valid pool and just the chunk is
    // absent. The expected outcome is a sealed chunk of length 0.
    const uint64_t id = c.missing ? pool_base | 0xABCDEFull : OpenChunk(8192);
    if (c.raced) client_->SealOnQuery(id);
    if (c.store) client_->AnswerSealedAsStore();
    if (c.presealed) {
      client_->MemChunk::SealChunk(id, 0, [](int, uint32_t) {});
      Pump();
    }
    const int seals_before = client_->seal_calls();
    ActiveSealReader reader(id);
    const Report rep = Determine(reader);
    EXPECT_EQ(rep.result, c.result);
    EXPECT_EQ(rep.length, c.length);
    EXPECT_TRUE(rep.sealed);
    EXPECT_EQ(reader.length(), c.length);
    EXPECT_EQ(reader.sealed(), SealedReader::Sealed::kTrue);
    EXPECT_EQ(client_->seal_calls() - seals_before, c.seals);
    if (c.length == 0) continue;
    // Sealed: the whole chunk reads back.
    int r = -100;
    uint64_t got = 0;
    reader.Read(c.length, [&](int res, const common::IOSlice& data, const common::IOSlice&) {
      r = res;
      got = data.size();
    });
    Pump();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(got, c.length);
  }
}

TEST_F(WalChunkAccessTest, AppenderCountsWhatLanded) {
  const uint64_t id = NewChunk();
  // Room for three appends, so after one or two the chunk is not full and a false is_writable()
  // must come from the state.
  ChunkAppender appender(id, 3 * 8192);
  common::IOSlice data;
  data.resize(8192, 'x');
  common::IOSlice meta;
  meta.resize(128, 'y');
  int result = -100;
  unsigned int written = 0;
  appender.Append(data, meta, AppendOptions{}, [&](int r, unsigned int len) {
    result = r;
    written = len;
  });
  EXPECT_EQ(appender.state(), ChunkAppender::kAppending);
  EXPECT_FALSE(appender.is_writable());
  Pump();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(written, 8192u);
  EXPECT_EQ(appender.length(), 8192u);
  EXPECT_EQ(appender.state(), ChunkAppender::kAppendIdle);
  EXPECT_EQ(appender.GetStripeLen(), 16384u);

  // A store failure leaves the appender failed for good.
  client_->MemChunk::SealChunk(id, 0, [](int, uint32_t) {});
  Pump();
  appender.Append(data, meta, AppendOptions{}, [&](int r, unsigned int) { result = r; });
  Pump();
  EXPECT_EQ(result, -error::kErrorChunkSealed);
  EXPECT_EQ(appender.length(), 8192u);
  EXPECT_EQ(appender.state(), ChunkAppender::kAppendFailed);
  EXPECT_FALSE(appender.is_writable());
}

TEST_F(WalChunkAccessTest, AppenderLetsGoOfItsCallbackWhichMayAppendAgainOrDropIt) {
  // The log starts its next append from a completion, or rotates chunks and
  // drops the appender there; a callback kept after it ran would keep the
  // log alive.
  common::IOSlice data;
  data.resize(4096, 'x');
  common::IOSlice meta;
  meta.resize(64, 'y');
  enum class Then { kNothing, kAppendAgain, kLetGo };
  struct Case {
    const char* name;
    bool inline_answer;  // chunk 0: the client answers inside the call
    Then then;
  };
  for (const Case& c : {Case{"nothing more", false, Then::kNothing}, Case{"append again", false, Then::kAppendAgain},
                        Case{"let go", false, Then::kLetGo}, Case{"let go inside the call", true, Then::kLetGo}}) {
    SCOPED_TRACE(c.name);
    // The callback captures this pointer by reference, so reset() inside it destroys the appender
    // while the appender's own code may still be on the stack.
    auto appender = std::make_unique<ChunkAppender>(c.inline_answer ? 0 : NewChunk(), 1 << 20);
    // Owned by the first callback: it must outlive that callback's run.
    auto token = std::make_shared<std::string>("first");
    std::vector<std::string> answers;
    // The copy of token lives in the callback object. use_count() is above 1 while that object
    // exists and drops to 1 once it is destroyed, which the check after Pump relies on.
    appender->Append(data, meta, AppendOptions{}, [&, token](int r, unsigned int len) {
      if (c.then == Then::kLetGo) appender.reset();
      if (c.then == Then::kAppendAgain) {
        // Works because the state is idle again before the callback runs. The new callback is
        // stored while the first is still running, so the first must have been moved out of the
        // appender beforehand.
        appender->Append(data, meta, AppendOptions{}, [&](int r2, unsigned int len2) {
          answers.push_back("second " + std::to_string(r2) + " " + std::to_string(len2));
        });
      }
      // Reads the capture after a possible reset(): it must not have died with the appender.
      answers.push_back(*token + " " + std::to_string(r) + " " + std::to_string(len));
    });
    Pump();
    EXPECT_EQ(token.use_count(), 1);
    switch (c.then) {
      case Then::kNothing:
        EXPECT_EQ(answers, (std::vector<std::string>{"first 0 4096"}));
        break;
      case Then::kAppendAgain:
        EXPECT_EQ(answers, (std::vector<std::string>{"first 0 4096", "second 0 8192"}));
        EXPECT_EQ(appender->length(), 8192u);
        EXPECT_EQ(appender->state(), ChunkAppender::kAppendIdle);
        break;
      case Then::kLetGo:
        EXPECT_EQ(appender, nullptr);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].rfind("first ", 0), 0u) << answers[0];
        break;
    }
  }
}

TEST_F(WalChunkAccessDeathTest, AppendMisusesStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  common::IOSlice data;
  data.resize(8192, 'x');
  common::IOSlice meta;
  meta.resize(128, 'y');
  auto ignore = [](int, unsigned int) {};

  ChunkAppender in_flight(NewChunk(), 1 << 20);
  in_flight.Append(data, meta, AppendOptions{}, ignore);
  TOLM_EXPECT_DEATH_OUTPUT(in_flight.Append(data, meta, AppendOptions{}, ignore), "is_writable\\(\\)");
  // Lets the first append land while in_flight still exists, as the client's callback holds a
  // plain pointer to it.
  Pump();

  ChunkAppender failed(0, 1 << 20);  // the client refuses chunk 0 at once
  failed.Append(data, meta, AppendOptions{}, ignore);
  ASSERT_EQ(failed.state(), ChunkAppender::kAppendFailed);
  TOLM_EXPECT_DEATH_OUTPUT(failed.Append(data, meta, AppendOptions{}, ignore), "is_writable\\(\\)");

  // The chunk size equals one append: the state goes back to idle, and length() reaching
  // chunk_size() is what forbids the next.
  ChunkAppender full(NewChunk(), 8192);
  full.Append(data, meta, AppendOptions{}, ignore);
  Pump();
  ASSERT_EQ(full.length(), 8192u);
  TOLM_EXPECT_DEATH_OUTPUT(full.Append(data, meta, AppendOptions{}, ignore), "is_writable\\(\\)");
}

TEST_F(WalChunkAccessTest, SafeSealSealsOnce) {
  const uint64_t id = OpenChunk(8192);
  // This appender wrote nothing, so its length() is 0 while the chunk holds 8192.
  ChunkAppender appender(id, 1 << 20);
  std::vector<std::pair<int, unsigned int>> answers;
  auto record = [&](int r, unsigned int len) { answers.emplace_back(r, len); };
  appender.SafeSeal(record);
  // The state changes as soon as the seal call has returned, not when its answer arrives.
  EXPECT_EQ(appender.state(), ChunkAppender::kSealed);
  appender.SafeSeal(record);  // answered at once, nothing sent
  // The refusal overtakes the first seal, whose answer still waits for Pump.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::make_pair(-error::kErrorChunkSealed, 0u));
  Pump();
  ASSERT_EQ(answers.size(), 2u);
  // The length comes from the chunk, not from the appender's own 0.
  EXPECT_EQ(answers[1], std::make_pair(0, 8192u));
  EXPECT_EQ(client_->seal_calls(), 1);
  EXPECT_FALSE(appender.is_writable());

  // A seal answered inside the seal call sees the seal still running.
  ChunkAppender inline_seal(0, 1 << 20);
  int inner = 0;
  // Chunk 0 is answered inside the call, so the inner SafeSeal runs before the outer one has moved
  // the state from kSealing to kSealed.
  inline_seal.SafeSeal([&](int, unsigned int) { inline_seal.SafeSeal([&](int r, unsigned int) { inner = r; }); });
  EXPECT_EQ(inner, -error::kErrorMetaCacheSealing);
  EXPECT_EQ(inline_seal.state(), ChunkAppender::kSealed);
}

TEST_F(WalChunkAccessTest, SealDuringAppendStaysSealed) {
  ChunkAppender appender(NewChunk(), 1 << 20);
  common::IOSlice data;
  data.resize(4096, 'x');
  common::IOSlice meta;
  meta.resize(64, 'y');
  appender.Append(data, meta, AppendOptions{}, [](int, unsigned int) {});
  // Sent while the append is in flight. The append's completion then has to add its 4096 bytes
  // without putting the state back to idle, or the chunk would look writable and could be sealed
  // twice.
  appender.SafeSeal([](int, unsigned int) {});
  Pump();
  EXPECT_EQ(appender.length(), 4096u);
  EXPECT_EQ(appender.state(), ChunkAppender::kSealed);
  EXPECT_FALSE(appender.is_writable());
  int again = 0;
  appender.SafeSeal([&](int r, unsigned int) { again = r; });
  EXPECT_EQ(again, -error::kErrorChunkSealed);
  EXPECT_EQ(client_->seal_calls(), 1);
}

// Answers whatever stripe size the test sets, whichever chunk is asked about.
class BadStripeClient : public test::ScriptedMemChunk {
 public:
  uint32_t GetStripeSize(uint64_t) const override { return stripe; }
  uint32_t stripe = 0;
};

TEST_F(WalChunkAccessTest, StripeLengthCachesOnlyPlausibleAnswers) {
  auto client = std::make_shared<BadStripeClient>();
  std::shared_ptr<cc::ChunkClient> base = client;
  // Replaces the client that SetUp installed for this thread; the client variable stays behind to
  // change the answer between calls.
  cc::SetTlsClient(std::move(base));
  ChunkAppender appender(1, 1 << 20);
  // The order matters, as one appender is asked throughout. The first three answers give 0 and are
  // not kept, -12310 being 4294954986 as unsigned and 0x80000000 the smallest value refused; 8192
  // is kept, so the later 16384 goes unseen.
  struct Case {
    uint32_t client_says;
    uint32_t got;
  } cases[] = {
      {0, 0},           {static_cast<uint32_t>(-12310), 0},  // an error read as unsigned
      {0x80000000u, 0}, {8192, 8192},
      {16384, 8192},  // cached from here on
  };
  for (const auto& c : cases) {
    client->stripe = c.client_says;
    EXPECT_EQ(appender.GetStripeLen(), c.got) << c.client_says;
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::wal
