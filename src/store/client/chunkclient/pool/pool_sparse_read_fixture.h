// The ground of the pool's sparse read tests: the read fixture's core and
// maps, with sparse shard reads recorded at their own seam and answered
// from another thread through the send's completion (their only route),
// plus a replicated pool 7 of 4 MiB chunks (PG 0 on vdisks 71, 72, 73).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "store/client/chunkclient/pool/pool_read_fixture.h"

namespace zelbo::tolm::store::cc::read_test {

// One sparse shard read as the pool sent it.
struct SparseSend {
  SparseChunkIORequest* req = nullptr;
  void* user = nullptr;
  SparseReadChunkCallback cb;
  uint64_t disk_id = 0;
  uint32_t disk_shard = 0;
  uint32_t shard_idx = 0;
  uint64_t io_flag = 0;
  bool is_ec = false;
  std::vector<std::pair<uint32_t, uint32_t>> segs;
};

// Records every sparse shard read; send n returns what is scripted for it
// (0 unless set).
class ScriptedSparseReads : public SparseReadSendSeam {
 public:
  int SendSparseRead(SparseChunkIORequest* req, SparseReadChunkCallback cb, void* user) override {
    SparseSend s;
    s.req = req;
    s.user = user;
    s.cb = std::move(cb);
    s.disk_id = req->disk.disk_id;
    s.disk_shard = req->disk.shard_idx;
    s.shard_idx = req->shard_idx;
    s.io_flag = req->io_flag;
    s.is_ec = req->is_ec;
    for (const ReadSegment& seg : req->segments) s.segs.emplace_back(seg.offset, seg.length);
    common::MutexLock l(mu_);
    auto it = fail_.find(sends_.size());
    const int code = it != fail_.end() ? it->second : 0;
    sends_.push_back(std::move(s));
    return code;
  }
  void FailSend(size_t n, int code) {
    common::MutexLock l(mu_);
    fail_[n] = code;
  }
  std::vector<SparseSend> Sends() {
    common::MutexLock l(mu_);
    return sends_;
  }
  size_t Count() {
    common::MutexLock l(mu_);
    return sends_.size();
  }

 private:
  common::Mutex mu_;
  std::vector<SparseSend> sends_ GUARDED_BY(mu_);
  std::map<size_t, int> fail_ GUARDED_BY(mu_);
};

// A sparse read context of the given segments with its completions
// counted; without `callback` the context has none.
struct SparseDone {
  SparseDone(uint64_t chunk_id, const std::vector<std::pair<uint32_t, uint32_t>>& at, uint64_t io_flag = 0,
             bool callback = true)
      : segs(at.size()) {
    ctx.chunk_id = chunk_id;
    ctx.io_flag = io_flag;
    ctx.ret = 1;
    for (size_t i = 0; i < at.size(); ++i) {
      segs[i].offset = at[i].first;
      segs[i].length = at[i].second;
      ctx.segments.push_back(&segs[i]);
    }
    ctx.priv = this;
    if (callback) {
      ctx.callback_complete = [](AioSparseReadChunkContext* c) {
        auto* d = static_cast<SparseDone*>(c->priv);
        ++d->calls;
        d->ret = c->ret;
      };
    }
  }
  SparseDone(const SparseDone&) = delete;
  SparseDone& operator=(const SparseDone&) = delete;

  std::vector<ReadSegment> segs;
  AioSparseReadChunkContext ctx;
  int calls = 0;
  int ret = 1;
};

class PoolSparseReadFixture : public PoolReadFixture {
 protected:
  static constexpr uint32_t kBigPool = 7;
  static constexpr uint32_t kBigChunkSize = 4u << 20;
  static constexpr uint64_t kBigChunk = answers::ChunkId(kBigPool, 8);

  void SetUp() override {
    PoolReadFixture::SetUp();
    if (HasFatalFailure()) return;
    core_->cs_client()->set_sparse_read_seam(&sparse_);
    answers::Answer big = answers::PoolAnswer(kBigPool, 5, 1, 1, {{3, 0}});
    auto* pool = big.mutable_cdmap()->mutable_pool();
    pool->set_chunk_size(kBigChunkSize);
    auto* level = pool->mutable_protect_table(0)->mutable_protect_level(0);
    level->set_stripe_unit_size(4096);
    level->set_min_shard_cnt(2);
    answers::AddPg(big, 0, {71, 72, 73});
    for (uint32_t v : {71, 72, 73}) answers::AddVdisk(big, v, "127.0.0.1:1");
    ASSERT_TRUE(core_->NotifyCDMapChanged(&big));
  }

  // Answers sparse send `n` from another thread, as the RPC layer's
  // completion does, and handles the answer.
  void AnswerSparse(size_t n, const ShardReply& reply) {
    const SparseSend s = sparse_.Sends().at(n);
    std::thread t([&] {
      SparseChunkIORequest* req = s.req;
      req->latency = reply.latency_ns;
      req->ret = reply.code;
      // `replied` is the core's to set, once the completion reaches it.
      if (reply.code == 0) {
        if (!IsMetaOnly(req->io_flag)) req->data.append(reply.data);
        req->meta.append(reply.meta);
        req->ex_length = reply.ex_length;
      }
      s.cb(reply.code, req, s.user);
    });
    t.join();
    Drain();
  }

  ScriptedSparseReads sparse_;
};

}  // namespace zelbo::tolm::store::cc::read_test
