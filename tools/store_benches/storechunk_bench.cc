// 4 KiB + 64 B appends and 4 KiB reads through StoreChunk on one polling
// thread, chunk I/O over the RPC layer, against the stand-in chunk store in
// this process, beside a plain generated gRPC unary call of the same 4160
// bytes to the plain echo service on the same loopback at the same depth.
// Each row: pool (1 replica, 3 replicas, EC 2+1), operation, depth 1 or 16.
//   ops_per_s, p99_us           ours
//   plain_per_s, plain_p99_us   the plain call
//   ratio                       ours / plain (requests per second)
// A replicated append goes to every replica and an EC one to three shards
// with its parity, so ours carries more bytes than the plain call does.
#include <benchmark/benchmark.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/rpc/test_proto/echo_plain.grpc.pb.h"
#include "common/rpc/testing/echo_service.h"
#include "kv/communal/chunk/storechunk.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tolm_log/tolm_log.h"
#include "tools/chunkstore_standin/standin_chunk_store.h"

namespace zelbo::tolm::kv::communal::chunk::store_bench {
namespace {

namespace cc = store::cc;
namespace cs = tools::chunkstore;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kMeta = 64;
constexpr uint32_t kRep1Pool = 3;  // added below: one copy
constexpr uint32_t kRep3Pool = 1;  // the stand-in's 3-replica pool
constexpr uint32_t kEcPool = 2;    // the stand-in's k 2, m 1 pool
constexpr uint32_t kTotal = 2000;  // operations per row

struct Figures {
  double seconds = -1;
  double p99_us = 0;
};

double P99Us(std::vector<double>& us) {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  return us[us.size() * 99 / 100];
}

// `total` operations through StoreChunk, `depth` in flight, one chunk per
// slot; reads first fill each slot's chunk, then read random blocks of it.
Figures RunOurs(uint32_t pool, bool read, uint32_t depth, uint32_t total) {
  cs::StandinOptions o;
  o.listen = "127.0.0.1:0";
  o.servers = 3;
  o.log = [](std::string_view) {};
  cs::PoolSpec one;
  one.pool_id = kRep1Pool;
  one.name = "standin_rep1";
  one.parity_shard_cnt = 0;
  o.pools.push_back(one);
  cs::StandinChunkStore store(std::move(o));
  if (!store.Start().empty()) return {};
  cc::ChunkClientOptions* opts = cc::ChunkClientOptions::GetInstance();
  opts->cm_addr_list = {store.master_address().as_str()};
  StoreChunk client(kInitStoreBrpc, 1);
  if (client.Init(0) != 0) return {};
  cc::PoolInfo info;
  std::vector<uint64_t> chunks;
  if (client.OpenPool(static_cast<int>(pool), &info) != 0 ||
      client.AllocChunk(static_cast<int>(pool), static_cast<int>(depth), &chunks) != 0 || chunks.size() != depth) {
    return {};
  }
  common::IOSlice data, meta;
  data = std::string(kBlock, 'd');
  meta = std::string(kMeta, 'm');
  constexpr uint32_t kFill = 64;  // blocks per chunk read from
  bool failed = false;
  uint32_t outstanding = 0;
  if (read) {
    for (uint64_t chunk : chunks) {
      for (uint32_t b = 0; b < kFill && !failed; ++b) {
        bool done = false;
        client.AppendChunk(chunk, data, meta, [&](int r, uint32_t) {
          failed |= r != 0;
          done = true;
        });
        while (!done) client.Completion(16);
      }
    }
  }
  std::vector<double> us;
  us.reserve(total);
  uint32_t sent = 0, done = 0;
  uint64_t seed = 88172645463325252ull;
  std::vector<bool> busy(depth, false);
  const Clock::time_point start = Clock::now();
  while (done < total && !failed) {
    for (uint32_t i = 0; i < depth && sent < total; ++i) {
      if (busy[i]) continue;
      busy[i] = true;
      ++sent;
      ++outstanding;
      const Clock::time_point t0 = Clock::now();
      auto finish = [&, i, t0](int r) {
        failed |= r != 0;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        busy[i] = false;
        --outstanding;
        ++done;
      };
      if (read) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        const auto offset = static_cast<uint32_t>(seed % kFill) * kBlock;
        client.ReadChunk(chunks[i], offset, kBlock, [finish](int r, const common::IOSlice& d, const common::IOSlice&) {
          finish(r != 0 || d.size() != kBlock ? -1 : 0);
        });
      } else {
        client.AppendChunk(chunks[i], data, meta, [finish](int r, uint32_t) { finish(r); });
      }
    }
    client.Completion(16);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  while (outstanding > 0) client.Completion(16);
  client.Close();
  if (failed) return {};
  return {seconds, P99Us(us)};
}

// `total` plain unary calls of `bytes`, `depth` at once.
Figures RunPlain(size_t bytes, uint32_t depth, uint32_t total) {
  common::rpc::test::PlainCallbackEcho impl;
  int port = 0;
  grpc::ServerBuilder sb;
  sb.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  sb.RegisterService(&impl);
  std::unique_ptr<grpc::Server> server = sb.BuildAndStart();
  if (server == nullptr) return {};
  auto stub = rpcplain::PlainEcho::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  rpctest::EchoRequest req;
  req.set_payload(std::string(bytes, 'd'));
  struct Call {
    grpc::ClientContext ctx;
    rpctest::EchoResponse resp;
    Clock::time_point t0;
  };
  common::Mutex mu;
  common::CondVar cv;
  uint32_t outstanding = 0, done = 0;
  bool failed = false;
  std::vector<double> us;
  us.reserve(total);
  const Clock::time_point start = Clock::now();
  for (uint32_t sent = 0; sent < total; ++sent) {
    {
      common::MutexLock l(mu);
      cv.wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu) { return outstanding < depth; });
      ++outstanding;
    }
    auto* call = new Call;
    call->t0 = Clock::now();
    stub->async()->Echo(&call->ctx, &req, &call->resp, [&, call](grpc::Status st) {
      const double lat = std::chrono::duration<double, std::micro>(Clock::now() - call->t0).count();
      delete call;
      common::MutexLock l(mu);
      failed |= !st.ok();
      us.push_back(lat);
      --outstanding;
      ++done;
      cv.notify_all();
    });
  }
  common::MutexLock l(mu);
  cv.wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu) { return done == total; });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  l.unlock();
  server->Shutdown();
  if (failed) return {};
  return {seconds, P99Us(us)};
}

// Args: pool id, 1 for reads (0 appends), depth.
void BM_StoreChunk4K(benchmark::State& state) {
  const auto pool = static_cast<uint32_t>(state.range(0));
  const bool read = state.range(1) != 0;
  const auto depth = static_cast<uint32_t>(state.range(2));
  for (auto _ : state) {
    const Figures ours = RunOurs(pool, read, depth, kTotal);
    const Figures plain = RunPlain(kBlock + kMeta, depth, kTotal);
    if (ours.seconds <= 0 || plain.seconds <= 0) {
      state.SkipWithError("an operation or a plain call failed");
      return;
    }
    state.SetIterationTime(ours.seconds);
    state.counters["ops_per_s"] = kTotal / ours.seconds;
    state.counters["p99_us"] = ours.p99_us;
    state.counters["plain_per_s"] = kTotal / plain.seconds;
    state.counters["plain_p99_us"] = plain.p99_us;
    state.counters["ratio"] = plain.seconds / ours.seconds;
  }
}

void Rows(benchmark::internal::Benchmark* b) {
  b->ArgNames({"pool", "read", "depth"});
  for (int64_t pool : {kRep1Pool, kRep3Pool, kEcPool}) {
    for (int64_t read : {0, 1}) {
      for (int64_t depth : {1, 16}) b->Args({pool, read, depth});
    }
  }
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_StoreChunk4K)->Apply(Rows);

}  // namespace
}  // namespace zelbo::tolm::kv::communal::chunk::store_bench
