// Reads through the real client and pool, chunk I/O over the RPC layer,
// against the stand-in chunk store on loopback, beside a plain generated
// gRPC unary call that returns the same bytes at the same concurrency,
// both in the same run. Each row: 4 KiB or 1 MiB reads with their metas,
// 1 or 16 in flight, of one chunk written before the clock starts.
//   reads_per_s, MBps          ours
//   plain_calls_per_s, plain_MBps
//   ratio                      ours / plain (throughput; 1 = as fast)
// Replicated reads ask one replica; erasure-coded ones (the stand-in's
// k 2, m 1 pool) the data shards that hold the range, or, with data shard
// 0 taken out by the client's test setting, a full stripe that is decoded.
#include <benchmark/benchmark.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rpc/test_proto/echo_plain.grpc.pb.h"
#include "common/rpc/testing/echo_service.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/pgbackend/ec_backend.h"
#include "store/client/chunkclient/pool.h"
#include "tolm_log/tolm_log.h"
#include "tools/chunkstore_standin/standin_chunk_store.h"

namespace pool_read_bench {
namespace {

namespace cc = zelbo::tolm::store::cc;
namespace standin = zelbo::tolm::tools::chunkstore;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRepPool = 1;  // the stand-in's 3-replica pool
constexpr uint32_t kECPool = 2;   // the stand-in's k 2, m 1 pool

// Reads of `size` bytes (and their metas) at offset 0 of one chunk of
// `pool`, `inflight` at once, `total` in all; seconds taken, or a negative
// value when a read failed or came back short.
double RunReads(uint32_t pool, uint32_t size, uint32_t inflight, uint32_t total, bool degraded) {
  standin::StandinOptions o;
  o.listen = "127.0.0.1:0";
  o.servers = 3;
  o.log = [](std::string_view) {};
  standin::StandinChunkStore store(o);
  if (!store.Start().empty()) return -1;
  cc::ChunkClientOptions options;
  options.cm_addr_list = {store.master_address().as_str()};
  options.use_brpc = true;
  cc::ChunkClientImpl core(options.cm_addr_list, 0, /*use_brpc=*/true);
  if (core.Init(&options) != 0) return -1;
  cc::PoolInfo info;
  if (core.OpenPool(pool, &info) != 0) return -1;
  std::vector<uint64_t> chunks;
  if (core.AllocChunk(pool, 1, &chunks) != 0 || chunks.size() != 1) return -1;
  const uint64_t chunk = chunks[0];
  {
    zelbo::tolm::common::IOSlice data, meta;
    data.append(std::string(size, 'd'));
    meta.append(std::string(size / 64, 'm'));
    uint32_t length = 0;
    if (core.AppendChunk(chunk, data, meta, &length) != 0) return -1;
  }
  if (degraded) {
    auto* ec = dynamic_cast<cc::ECBackend*>(core.GetPool(pool)->GetPGBackend(core.cdmap()->GetPGIdByChunkId(chunk)));
    if (ec == nullptr) return -1;
    cc::MockDownSettings down;
    down.shards = {0};
    ec->set_mock_down(down);
  }

  struct Slot {
    cc::AioReadChunkContext ctx;
    bool busy = false;
    bool failed = false;
  };
  std::vector<Slot> slots(inflight);
  uint32_t sent = 0, done = 0;
  const Clock::time_point start = Clock::now();
  while (done < total) {
    for (uint32_t i = 0; i < inflight && sent < total; ++i) {
      Slot& s = slots[i];
      if (s.busy) continue;
      s.ctx = cc::AioReadChunkContext();
      s.ctx.chunk_id = chunk;
      s.ctx.offset = 0;
      s.ctx.length = size;
      s.ctx.priv = &s;
      s.ctx.callback_complete = [](cc::AioReadChunkContext* c) {
        auto* slot = static_cast<Slot*>(c->priv);
        slot->busy = false;
        slot->failed = c->ret != 0 || c->data.size() != c->length || c->meta.size() != c->length / 64;

      };
      if (core.AioReadChunk(&s.ctx) != 0) return -1;
      s.busy = true;
      ++sent;
    }
    const uint32_t before = sent;
    core.ProcessCompletion(16);
    uint32_t busy = 0;
    for (Slot& s : slots) {
      if (s.failed) return -1;
      busy += s.busy ? 1 : 0;
    }
    done = before - busy;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same number of plain unary calls, each answered with `size` bytes
// and their metas' worth (at most the echo service's 1 MiB: the 1 MiB rows
// leave the plain call the metas), at most `inflight` at once; seconds
// taken.
double RunPlain(uint32_t size, uint32_t inflight, uint32_t total) {
  zelbo::tolm::common::rpc::test::PlainCallbackEcho impl;
  int port = 0;
  grpc::ServerBuilder sb;
  sb.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  sb.RegisterService(&impl);
  std::unique_ptr<grpc::Server> server = sb.BuildAndStart();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(8 << 20);
  auto channel =
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
  auto stub = zelbo::tolm::rpcplain::PlainEcho::NewStub(channel);
  zelbo::tolm::rpctest::EchoRequest req;
  const size_t answer = std::min<size_t>(size + size / 64, 1u << 20);
  req.set_resp_payload_size(static_cast<int64_t>(answer));

  struct Call {
    grpc::ClientContext ctx;
    zelbo::tolm::rpctest::EchoResponse resp;
  };
  std::mutex mu;
  std::condition_variable cv;
  uint32_t outstanding = 0, done = 0;
  bool failed = false;
  const Clock::time_point start = Clock::now();
  for (uint32_t sent = 0; sent < total; ++sent) {
    {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return outstanding < inflight; });
      ++outstanding;
    }
    auto* call = new Call;
    stub->async()->Echo(&call->ctx, &req, &call->resp, [&, call](grpc::Status st) {
      const bool whole = call->resp.payload().size() == answer;
      delete call;
      std::lock_guard<std::mutex> l(mu);
      failed |= !st.ok() || !whole;
      --outstanding;
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, [&] { return done == total; });
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  l.unlock();
  server->Shutdown();
  return failed ? -1 : secs;
}

void ReadRow(benchmark::State& state, uint32_t pool, bool degraded) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const auto inflight = static_cast<uint32_t>(state.range(1));
  const uint32_t total = size >= (1u << 20) ? 200 : 5000;
  for (auto _ : state) {
    const double ours = RunReads(pool, size, inflight, total, degraded);
    const double plain = RunPlain(size, inflight, total);
    if (ours <= 0 || plain <= 0) {
      state.SkipWithError("a read or a plain call failed");
      return;
    }
    state.SetIterationTime(ours);
    const double mb = double(size) * total / 1e6;
    state.counters["reads_per_s"] = total / ours;
    state.counters["MBps"] = mb / ours;
    state.counters["plain_calls_per_s"] = total / plain;
    state.counters["plain_MBps"] = mb / plain;
    state.counters["ratio"] = plain / ours;
  }
}

void BM_ReplicatedRead(benchmark::State& state) { ReadRow(state, kRepPool, false); }
void BM_ECRead(benchmark::State& state) { ReadRow(state, kECPool, false); }
void BM_ECReadDataShardDown(benchmark::State& state) { ReadRow(state, kECPool, true); }

// 4 KiB and 1 MiB, 1 and 16 in flight.
void ReadRows(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "inflight"})
      ->Args({4096, 1})
      ->Args({4096, 16})
      ->Args({1 << 20, 1})
      ->Args({1 << 20, 16})
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ReplicatedRead)->Apply(ReadRows);
BENCHMARK(BM_ECRead)->Apply(ReadRows);
BENCHMARK(BM_ECReadDataShardDown)->Apply(ReadRows);

}  // namespace
}  // namespace pool_read_bench
