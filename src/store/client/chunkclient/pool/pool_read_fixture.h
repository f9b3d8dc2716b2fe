// The ground of the pool's read tests: a started core whose shard reads go
// to a recording seam, with maps of a replicated and erasure-coded pools
// of 1 MiB chunks. Every case runs over both routes: the RPC layer's
// (answers come from another thread through the core's queue) and the
// data path's (answers reach the core through HandleChunkIOReply on its
// thread, as its polling hands them over).
//
// Pool 1: 3 replicas, stripe unit 4096, min_shard_cnt 2, 8 PGs: PG 0 on
// vdisks 11, 12, 13; PG 1 on vdisk 14 only; PG 2 with shards 1 and 2 on
// vdisks 22, 23 (shard 0 out of the authoritative set). Pool 3: k 4, m 2, stripe unit 4096, PG 0 on 31 to 36.
// Pool 5: k 2, m 2, stripe unit 4096, PG 0 on 51 to 54.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "network/messages/message.h"
#include "network/protocol/controller.h"
#include "store/chunk_distribution/testing/cdmap_answers.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/io/chunkiorequest.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/chunkclient/testing/client_test_util.h"
#include "store/client/chunkclient/testing/fake_network.h"
#include "store/client/common/chunkmasterclient/testing/scripted_chunk_master.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"

namespace zelbo::tolm::store::cc::read_test {

namespace answers = ::zelbo::tolm::store::testing;

// The answers the read cases expect of the pool.

// One shard read as the pool sent it.
struct ReadSend {
  SingleChunkIORequest* req = nullptr;
  void* user = nullptr;
  bool brpc = false;
  ReadChunkCallback cb;
  uint64_t disk_id = 0;
  uint32_t offset = 0;
  uint32_t data_length = 0;
  uint32_t meta_length = 0;
  uint32_t shard_idx = 0;
  uint64_t io_flag = 0;
};

// Records every shard read; send n returns what is scripted for it (0
// unless set). `on_send` runs after each recorded send.
class ScriptedReads : public ReadSendSeam {
 public:
  int SendRead(SingleChunkIORequest* req, ReadChunkCallback* cb, void* user) override {
    ReadSend s;
    s.req = req;
    s.user = user;
    s.brpc = cb != nullptr;
    if (cb != nullptr) s.cb = *cb;
    s.disk_id = req->disk.disk_id;
    s.offset = req->offset;
    s.data_length = req->data_length;
    s.meta_length = req->meta_length;
    s.shard_idx = req->shard_idx;
    s.io_flag = req->io_flag;
    req->send_time = now();
    int code = 0;
    {
      common::MutexLock l(mu_);
      auto it = fail_.find(sends_.size());
      if (it != fail_.end()) code = it->second;
      sends_.push_back(s);
    }
    if (on_send) on_send(s);
    return code;
  }
  void FailSend(size_t n, int code) {
    common::MutexLock l(mu_);
    fail_[n] = code;
  }
  std::vector<ReadSend> Sends() {
    common::MutexLock l(mu_);
    return sends_;
  }
  size_t Count() {
    common::MutexLock l(mu_);
    return sends_.size();
  }

  std::function<uint64_t()> now;
  std::function<void(const ReadSend&)> on_send;

 private:
  common::Mutex mu_;
  std::vector<ReadSend> sends_ GUARDED_BY(mu_);
  std::map<size_t, int> fail_ GUARDED_BY(mu_);
};

// What one shard answers.
struct ShardReply {
  int code = 0;
  std::string data;
  std::string meta;
  uint64_t latency_ns = 1000;
  uint32_t ex_length = 0;
};

// A read context with its completions counted.
struct ReadDone {
  explicit ReadDone(uint64_t chunk_id, uint32_t offset = 0, uint32_t length = 0, uint64_t io_flag = 0) {
    ctx.chunk_id = chunk_id;
    ctx.offset = offset;
    ctx.length = length;
    ctx.io_flag = io_flag;
    ctx.priv = this;
    ctx.callback_complete = [](AioReadChunkContext* c) {
      auto* d = static_cast<ReadDone*>(c->priv);
      ++d->calls;
      d->ret = c->ret;
    };
  }
  AioReadChunkContext ctx;
  int calls = 0;
  int ret = 1;
};

inline std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 12));
  return s;
}

class PoolReadFixture : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr uint32_t kChunkSize = 1048576;
  static constexpr uint32_t kRepPool = 1;
  static constexpr uint32_t kECPool = 3;
  static constexpr uint32_t kEC2Pool = 5;
  static constexpr uint64_t kRepChunk = answers::ChunkId(kRepPool, 16);       // PG 0
  static constexpr uint64_t kOneShardChunk = answers::ChunkId(kRepPool, 17);  // PG 1
  static constexpr uint64_t kUpperChunk = answers::ChunkId(kRepPool, 18);     // PG 2
  static constexpr uint64_t kECChunk = answers::ChunkId(kECPool, 8);
  static constexpr uint64_t kEC2Chunk = answers::ChunkId(kEC2Pool, 8);

  static uint32_t PgOf(uint32_t pool, uint32_t idx) { return (pool << 24) | idx; }
  bool Brpc() const { return GetParam(); }

  void SetUp() override {
    test::FakeNetwork::Get().Reset();
    options_ = test::TestOptions({master_.address()});
    pinned_ns.store(0);
    CoreEnv env;
    env.now_ns = &Now;
    AdjustEnv(env);
    core_ = std::make_unique<ChunkClientImpl>(options_.cm_addr_list, 3, Brpc(), std::move(env));
    ASSERT_EQ(core_->Init(&options_), 0);

    answers::Answer rep = answers::PoolAnswer(kRepPool, 5, 8, 3, {{1, 2}});
    auto* pool = rep.mutable_cdmap()->mutable_pool();
    pool->set_chunk_size(kChunkSize);
    auto* level = pool->mutable_protect_table(0)->mutable_protect_level(0);
    level->set_protect_policy(::store::PROTECT_POLICY_REP);
    level->set_stripe_unit_size(4096);
    level->set_min_shard_cnt(2);
    answers::AddPg(rep, 0, {11, 12, 13});
    answers::AddPg(rep, 1, {14});
    // Shard 0 (vdisk 21) is out of the authoritative set.
    answers::Pg* upper = answers::AddPg(rep, 2, {21, 22, 23});
    upper->mutable_auth_set()->DeleteSubrange(0, 1);
    for (uint32_t v : {11, 12, 13, 14, 21, 22, 23}) answers::AddVdisk(rep, v, "127.0.0.1:1");
    ASSERT_TRUE(core_->NotifyCDMapChanged(&rep));
    AddECPool(kECPool, 4, 2, 30);
    AddECPool(kEC2Pool, 2, 2, 50);

    reads_.now = &Now;
    core_->cs_client()->set_read_seam(&reads_);
  }
  void TearDown() override { core_.reset(); }
  // A fixture's own core environment (its job queues, say).
  virtual void AdjustEnv(CoreEnv& /*env*/) {}

  void AddECPool(uint32_t pool_id, uint32_t k, uint32_t m, uint32_t vdisk_base) {
    answers::Answer ec = answers::PoolAnswer(pool_id, 6, 4, 1, {{k, m}});
    auto* pool = ec.mutable_cdmap()->mutable_pool();
    pool->set_chunk_size(kChunkSize);
    auto* level = pool->mutable_protect_table(0)->mutable_protect_level(0);
    level->set_stripe_unit_size(4096);
    level->set_min_shard_cnt(k);
    answers::Pg* pg = answers::AddPg(ec, 0);
    for (uint32_t i = 0; i < k + m; ++i) {
      answers::AddShard(pg->mutable_init_set(), vdisk_base + 1 + i, i);
      answers::AddShard(pg->mutable_auth_set(), vdisk_base + 1 + i, i);
      answers::AddVdisk(ec, vdisk_base + 1 + i, "127.0.0.1:1");
    }
    ASSERT_TRUE(core_->NotifyCDMapChanged(&ec));
  }

  // Runs the core's queued jobs until none is left.
  void Drain() {
    while (core_->ProcessCompletion(16) != 0) {
    }
  }

  // Answers send `n` by the fixture's route and handles the answer.
  void Answer(size_t n, const ShardReply& reply) {
    Deliver(reads_.Sends().at(n), reply);
    Drain();
  }

  // Hands the answer to the core by the send's route: the RPC layer's
  // completion on its own thread, or the data path's reply as the
  // dispatcher gives it to the core (this must be the core's thread).
  void Deliver(const ReadSend& s, const ShardReply& reply) {
    SingleChunkIORequest* req = s.req;
    EXPECT_EQ(s.brpc, Brpc()) << "the route the core was made with";
    if (s.brpc) {
      std::thread t([&] {
        // The reply arrives now, after the scripted latency, as the RPC
        // layer measures one (send time plus latency is the reply's time):
        // sent at its real send time, a reply whose latency outlasted the
        // test's own time so far fell in a second still to come, and a
        // window read in the second before it came up empty.
        req->latency = reply.latency_ns;
        req->send_time = Now() - reply.latency_ns;
        req->ret = reply.code;
        // `replied` is the core's to set, once the completion reaches it.
        if (reply.code == 0) {
          if (!IsMetaOnly(req->io_flag)) req->GetReadData().append(reply.data);
          if (req->GetMetaLength() != 0) req->GetReadMeta().append(reply.meta);
          if (req->GetReqType() == kECCodeShardReq) req->SetExtentLength(reply.ex_length);
        }
        s.cb(reply.code, req, s.user);
      });
      t.join();
      return;
    }
    auto* ctx = new AioReadIORequestContext;
    ctx->type_ = 2;
    ctx->is_ec_ = req->GetReqType() != kReplicaReq;
    ctx->user_data_ = s.user;
    ctx->request_ = req;
    // The core measures a data-path reply's latency from its send time: the
    // clock stands still while it handles the reply, so that it measures
    // the scripted latency, not also the time this thread lost to others.
    const uint64_t now = CoreClockNow();
    pinned_ns.store(now);
    req->latency = reply.latency_ns;
    req->send_time = now - reply.latency_ns;
    network::Controller cntl;
    network::ChunkIOReply msg;
    msg.r_ = reply.code;
    if (reply.code == 0) {
      msg.data_length_ = static_cast<uint32_t>(reply.data.size());
      msg.meta_length_ = static_cast<uint32_t>(reply.meta.size());
      msg.ex_length_ = reply.ex_length;
      cntl.ResponseAttachment().append(reply.data);
      cntl.ResponseAttachment().append(reply.meta);
    }
    core_->HandleChunkIOReply(&cntl, &msg, ctx);
    pinned_ns.store(0);
  }

  // A good reply of `n` data bytes of replica `seed` with their metas.
  static ShardReply Good(size_t n, char seed, bool metas = true, uint64_t latency_ns = 1000) {
    ShardReply r;
    r.data = Pattern(n, seed);
    if (metas) r.meta = Pattern(n >> 6, static_cast<char>(seed + 1));
    r.latency_ns = latency_ns;
    return r;
  }
  static ShardReply Error(int code, uint64_t latency_ns = 1000) {
    ShardReply r;
    r.code = code;
    r.latency_ns = latency_ns;
    return r;
  }

  test::ScriptedChunkMaster master_;
  ChunkClientOptions options_;
  std::unique_ptr<ChunkClientImpl> core_;
  // The core's clock: the real one, or the time a delivery pinned (0: none).
  static uint64_t Now() {
    const uint64_t pinned = pinned_ns.load();
    return pinned != 0 ? pinned : CoreClockNow();
  }
  static inline std::atomic<uint64_t> pinned_ns{0};

  ScriptedReads reads_;
};

}  // namespace zelbo::tolm::store::cc::read_test
