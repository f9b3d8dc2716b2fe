#include "kv/quarnode/cli/meta/meta_tool_chunks.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli.pb.h"
#include "fmt/format.h"
#include "kv/communal/chunk/chunk_client.h"
#include "kv/communal/chunk/memchunk.h"
#include "kv/communal/db/slot_catalog.h"
#include "kv/quarnode/cli/meta_tool_cmd.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/scheduler/chunk_routine.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/test_workers.h"

namespace zelbo::tolm::kv::qn::cli {
namespace {

namespace catalog = communal::db;
using Args = std::vector<std::pair<std::string, std::string>>;

using communal::chunk::ChunkClient;
using communal::chunk::MemChunk;

// The worker's in-memory chunks, except for the chunks whose query answer
// the test chose: those answer at once, inside the call.
class ScriptedQueryChunk : public MemChunk {
 public:
  ScriptedQueryChunk() : MemChunk(communal::chunk::kInitMemory, 128u << 20) {}
  using MemChunk::QueryChunk;
  int QueryChunk(uint64_t chunk_id, QueryChunkCallback callback) override {
    if (auto it = answers.find(chunk_id); it != answers.end()) {
      callback(it->second.first, it->second.second);
      return 0;
    }
    return MemChunk::QueryChunk(chunk_id, std::move(callback));
  }
  // Set before the client is installed.
  std::map<uint64_t, std::pair<int, store::cc::ChunkInfo>> answers;
};

// The region's slot over a slot database in a temporary directory, held by
// a real slot service on I/O worker kWorker, whose chunks are in memory.
class ChunkListTest : public test::SlotDbTest {
 protected:
  static constexpr size_t kWorker = 1;
  static constexpr int64_t kRegion = 21;

  void SetUp() override {
    SlotDbTest::SetUp();
    Env::get_env()->memstore = 1;
    Env::get_env()->nop = 0;
    workers_.Install();
    ASSERT_EQ(2, scheduler::GetScheduler()->SetWorkerCount(2));
    scheduler::GetScheduler()->AddRoutineFactor([] { return std::make_unique<ChunkRoutine>(); });
    ASSERT_EQ(0, scheduler::GetScheduler()->Start().Code());
    slots_.Open(test::WithProcessThreads(SlotService::OpenOptions{}));
    test::SlotTables::AddSlot(slots_, kSlot, kWorker, SlotStatus_State_READY, slotdb_);
    test::SlotTables::AddRegion(slots_, kSlot, kRegion, nullptr, kWorker);
  }
  void TearDown() override {
    workers_.Shutdown();
    test::SlotTables::RemoveSlot(slots_, kSlot);
    SlotDbTest::TearDown();
  }

  int Run(const Args& args, std::string* out) {
    *out = "stale";
    ::cli::Command c;
    c.set_cmd("meta");
    for (const auto& [k, v] : args) (*c.mutable_args())[k] = v;
    return MetaToolCmd(scheduler::GetScheduler(), &slots_).Execute(c, out);
  }

  // Runs fn on worker w and waits for it.
  template <class Fn>
  static void OnWorker(size_t w, Fn fn) {
    std::promise<void> p;
    ASSERT_TRUE(scheduler::GetScheduler()->Schedule(w, __FILE__, __LINE__, [&] {
      fn();
      p.set_value();
    }));
    p.get_future().get();
  }

  // Writes `bytes` into a new chunk (sealed when asked) on kWorker; its id.
  uint64_t WrittenChunk(uint32_t bytes, bool seal) {
    std::promise<uint64_t> done;
    OnWorker(kWorker, [&] {
      std::shared_ptr<ChunkClient> client = communal::chunk::GetTlsClient();
      std::vector<uint64_t> ids;
      EXPECT_EQ(0, client->AllocChunk(1, 1, &ids));
      const uint64_t id = ids.at(0);
      common::IOSlice data;
      common::IOSlice meta;
      data.append(std::string(bytes, 'd'));
      meta.append(std::string(bytes / 4096 * 64, '\0'));
      client->AppendChunk(id, data, meta, [&done, client, id, seal](int rc, uint32_t) {
        EXPECT_EQ(0, rc);
        if (!seal) return done.set_value(id);
        client->SealChunk(id, 0, [&done, id](int seal_rc, uint32_t) {
          EXPECT_EQ(0, seal_rc);
          done.set_value(id);
        });
      });
    });
    return done.get_future().get();
  }

  // Installs a scripted client on kWorker.
  void Script(std::map<uint64_t, std::pair<int, store::cc::ChunkInfo>> answers) {
    OnWorker(kWorker, [&] {
      auto client = std::make_shared<ScriptedQueryChunk>();
      client->answers = std::move(answers);
      communal::chunk::SetTlsClient(std::move(client));
    });
  }

  void PutGcList(const std::string& key, const std::vector<uint64_t>& ids) {
    slotdbpb::ChunkList list;
    for (uint64_t id : ids) list.add_chunk_id(id);
    ASSERT_EQ(0, RawPut(key, list.SerializeAsString()).Code());
  }

  SlotService slots_;
  test::TestWorkers workers_;
};

// Splits the json output at the separators between the renderings.
std::vector<boost::json::object> Renderings(const std::string& out) {
  std::vector<boost::json::object> parts;
  size_t pos = 0;
  while (pos <= out.size()) {
    size_t next = out.find("},\n{", pos);
    const size_t end = next == std::string::npos ? out.size() : next + 1;
    parts.push_back(boost::json::parse(out.substr(pos, end - pos)).as_object());
    if (next == std::string::npos) break;
    pos = next + 3;
  }
  return parts;
}

TEST_F(ChunkListTest, ListsEveryChunkAndItsListsStatistics) {
  const uint64_t sealed = WrittenChunk(1 << 20, true);
  const uint64_t open = WrittenChunk(3 << 20, false);
  constexpr uint64_t kEmpty = (uint64_t{1} << 56) + 900;
  constexpr uint64_t kDeleted = (uint64_t{1} << 56) + 901;
  constexpr uint64_t kNeverWritten = (uint64_t{1} << 56) + 902;  // the in-memory chunks answer "not exist"
  Script({{kEmpty, {0, {kEmpty, 0, false}}}, {kDeleted, {-12117, {}}}});
  ASSERT_EQ(0, slotdb_->AppendChunkList(kRegion, 0, 1, {sealed, kEmpty, kDeleted}).Code());
  PutGcList(catalog::RegionGcChunkListKey(kRegion, 1), {open, kNeverWritten});
  // Another region's list stays out.
  PutGcList(catalog::RegionLastGcChunkListKey(kRegion + 1), {open});

  std::string out;
  ASSERT_EQ(0, Run({{"region-chunklist", ""}, {"region", "21"}, {"format", "Json"}}, &out));
  std::vector<boost::json::object> parts = Renderings(out);
  ASSERT_EQ(4u, parts.size()) << out;
  for (const auto& p : parts) EXPECT_EQ(0, p.at("err_code").as_int64());

  // Chunks in the order their queries completed: the scripted ones at once.
  const boost::json::array& wal = parts[0].at("result").as_array();
  ASSERT_EQ(3u, wal.size());
  EXPECT_EQ(kEmpty, wal[0].at("chunk_id").to_number<uint64_t>());
  EXPECT_EQ(kDeleted, wal[1].at("chunk_id").to_number<uint64_t>());
  EXPECT_EQ(boost::json::parse(fmt::format(
                R"({{"source":"wal chunk","chunk_id":{},"deleted":false,"sealed":true,"length":1E0}})", sealed)),
            wal[2]);
  EXPECT_EQ(true, wal[1].at("deleted").as_bool());
  const boost::json::array& gc = parts[1].at("result").as_array();
  ASSERT_EQ(2u, gc.size());
  EXPECT_EQ("gc chunk", gc[0].at("source").as_string());

  struct Stats {
    uint64_t chunks, deleted, zero;
    double total, nz_avg, nz_min, max;
  };
  const std::vector<std::pair<std::string, Stats>> want = {
      // The deleted chunk counts in the divisor of the average.
      {"wal chunk", {3, 1, 1, 1.0, 0.5, 1.0, 1.0}},
      {"gc chunk", {2, 1, 0, 3.0, 1.5, 3.0, 3.0}},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    const boost::json::object& st = parts[2 + i].at("result").as_object();
    const Stats& w = want[i].second;
    EXPECT_EQ(want[i].first, st.at("source").as_string());
    EXPECT_EQ(w.chunks, st.at("chunk_count").to_number<uint64_t>());
    EXPECT_EQ(w.deleted, st.at("deleted_count").to_number<uint64_t>());
    EXPECT_EQ(w.zero, st.at("zero_count").to_number<uint64_t>());
    EXPECT_DOUBLE_EQ(w.total, st.at("total_length").as_double());
    EXPECT_DOUBLE_EQ(w.nz_avg, st.at("nz_avg_len").as_double());
    EXPECT_DOUBLE_EQ(w.nz_min, st.at("nz_min_len").as_double());
    EXPECT_DOUBLE_EQ(w.max, st.at("max_len").as_double());
  }

  // Other formats: a line feed alone between the renderings.
  ASSERT_EQ(0, Run({{"region-chunklist", ""}, {"region", "21"}, {"format", "plain"}}, &out));
  EXPECT_EQ(fmt::format("\"wal chunk\", {}, false, false, 0.00\n"
                        "\"wal chunk\", {}, true, false, 0.00\n"
                        "\"wal chunk\", {}, false, true, 1.00\n"
                        "\n"
                        "\"gc chunk\", {}, false, false, 3.00\n"
                        "\"gc chunk\", {}, true, false, 0.00\n"
                        "\n"
                        "\"wal chunk\", 3, 1, 1, 1.00, 0.50, 1.00, 1.00\n"
                        "\n"
                        "\"gc chunk\", 2, 1, 0, 3.00, 1.50, 3.00, 3.00\n",
                        kEmpty, kDeleted, sealed, open, kNeverWritten),
            out);
}

TEST_F(ChunkListTest, ChunkQueryFailuresEndTheListing) {
  constexpr uint64_t kChunk = (uint64_t{1} << 56) + 900;
  struct Case {
    int answer;
    int code;
    std::string output;
  };
  const std::vector<Case> cases = {
      {-12116, -12116, ""},
      // A positive code comes back negated.
      {5, -5, R"({"err_code":-5,"err_msg":"Input/output error"})"},
      {-12102, 0, ""},
  };
  ASSERT_EQ(0, slotdb_->AppendChunkList(kRegion, 0, 1, {kChunk}).Code());
  for (const Case& c : cases) {
    Script({{kChunk, {c.answer, {}}}});
    std::string out;
    EXPECT_EQ(c.code, Run({{"region-chunklist", ""}, {"region", "21"}, {"format", "json"}}, &out)) << c.answer;
    if (c.code == 0) {
      EXPECT_NE(std::string::npos, out.find(R"("deleted":true)")) << out;
    } else if (!c.output.empty()) {
      EXPECT_EQ(c.output, out);
    } else {
      EXPECT_EQ(0u, out.rfind(fmt::format(R"({{"err_code":{},"err_msg":)", c.code), 0)) << out;
    }
  }
}

TEST_F(ChunkListTest, ListReadErrorEndsTheListing) {
  const uint64_t chunk = WrittenChunk(4096, true);
  ASSERT_EQ(0, slotdb_->AppendChunkList(kRegion, 0, 1, {chunk}).Code());
  ASSERT_EQ(0, RawPut(catalog::RegionLastGcChunkListKey(kRegion), std::string("\x0a\xff", 2)).Code());
  std::string out;
  EXPECT_EQ(-13004, Run({{"region-chunklist", ""}, {"region", "21"}, {"format", "json"}}, &out));
  EXPECT_EQ(R"({"err_code":-13004,"err_msg":"kv layer parse message failed"})", out);
}

TEST_F(ChunkListTest, EmptyListsPrintNothing) {
  std::string out;
  EXPECT_EQ(0, Run({{"region-chunklist", ""}, {"region", "21"}, {"format", "json"}}, &out));
  EXPECT_EQ("", out);
  EXPECT_EQ(-13153, Run({{"region-chunklist", ""}, {"region", "22"}}, &out));
}

TEST_F(ChunkListTest, QueriesWithoutAClientOrAWorkerAnswerAtOnce) {
  auto statuses = [](uint64_t worker, std::vector<uint64_t> ids) {
    std::promise<std::shared_ptr<cli::ChunkStatusList>> got;
    cli::QueryChunkStatus(scheduler::GetScheduler(), worker, std::move(ids),
                          [&got](std::shared_ptr<cli::ChunkStatusList> l) { got.set_value(std::move(l)); });
    std::vector<std::pair<uint64_t, int>> out;
    std::shared_ptr<cli::ChunkStatusList> list = got.get_future().get();
    for (const cli::ChunkStatus& s : *list) out.emplace_back(s.chunk_id, s.code);
    return out;
  };
  EXPECT_TRUE(statuses(kWorker, {}).empty());
  OnWorker(kWorker, [] { communal::chunk::SetTlsClient(nullptr); });
  using Codes = std::vector<std::pair<uint64_t, int>>;
  EXPECT_EQ((Codes{{7, -13001}, {8, -13001}}), statuses(kWorker, {7, 8}));
  ASSERT_EQ(0, slotdb_->AppendChunkList(kRegion, 0, 1, {7}).Code());
  std::string out;
  EXPECT_EQ(-13001, Run({{"region-chunklist", ""}, {"region", "21"}}, &out));

  // A stopped worker takes no post.
  scheduler::GetScheduler()->Join();
  EXPECT_EQ((Codes{{7, -13003}}), statuses(kWorker, {7}));
  EXPECT_EQ(-125, Run({{"region-chunklist", ""}, {"region", "21"}, {"format", "json"}}, &out));
  EXPECT_EQ(R"({"err_code":-125,"err_msg":"Operation canceled"})", out);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::cli
