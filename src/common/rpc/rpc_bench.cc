// Loopback benchmark of the RPC layer against a plain generated gRPC service
// in the same process and run, at 1, 4 and 16 client threads: small-call round
// trips, 1 MiB requests and 1 MiB responses (attachments through the layer, a
// bytes field through plain gRPC), and small calls answered by a worker thread
// of the server's, as the server's I/O workers answer (the layer's handler
// hands `done` to the worker and returns; the plain handler waits for the
// worker), each with calls per second and the p50 and p99 latency. After the runs a table gives the layer's ratio to
// the plain generated synchronous service for every case (the median when
// --benchmark_repetitions asks for several runs).
//
// Usage: rpc_bench [Google Benchmark flags], e.g. --benchmark_filter=Small
// --benchmark_repetitions=3 --benchmark_min_time=1.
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
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/rpc/channel.h"
#include "common/rpc/server.h"
#include "common/rpc/settings.h"
#include "common/rpc/testing/echo_service.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::rpctest {
namespace {

namespace rpc = ::zelbo::tolm::common::rpc;
using rpc::test::EchoImpl;
using rpc::test::Pattern;
using rpc::test::PlainSyncEcho;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1 << 20;

enum Kind { kSmall = 0, kUpload = 1, kDownload = 2, kWorker = 3 };

// One thread that runs what is posted to it, in order.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() {
    {
      common::MutexLock l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Post(std::function<void()> fn) {
    {
      common::MutexLock l(mu_);
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    common::MutexLock l(mu_);
    for (;;) {
      cv_.wait(l, [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stop_ || !q_.empty(); });
      if (q_.empty()) return;
      std::function<void()> fn = std::move(q_.front());
      q_.pop_front();
      l.unlock();
      fn();
      l.lock();
    }
  }
  common::Mutex mu_;
  common::CondVar cv_;
  std::deque<std::function<void()>> q_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// The layer's handler for kWorker: the worker answers, the handler returns.
class WorkerEcho final : public EchoService {
 public:
  void Echo(google::protobuf::RpcController*, const EchoRequest* req, EchoResponse* resp,
            google::protobuf::Closure* done) override {
    worker_.Post([req, resp, done] {
      resp->set_message(req->message());
      done->Run();
    });
  }

 private:
  Worker worker_;
};

// The plain synchronous handler for kWorker: it waits for the worker's answer.
class PlainWorkerEcho final : public rpcplain::PlainEcho::Service {
 public:
  grpc::Status Echo(grpc::ServerContext*, const EchoRequest* req, EchoResponse* resp) override {
    common::Mutex mu;
    common::CondVar cv;
    bool answered = false;  // under mu
    worker_.Post([&] {
      resp->set_message(req->message());
      common::MutexLock l(mu);
      answered = true;
      cv.notify_one();
    });
    common::MutexLock l(mu);
    cv.wait(l, [&] { return answered; });
    return grpc::Status::OK;
  }

 private:
  Worker worker_;
};

// What the client threads of one benchmark share; thread 0 makes it before
// the timed loop (every thread waits for that at the loop's start) and
// drops it after.
struct PlainSide {
  PlainSyncEcho impl;
  PlainWorkerEcho worker_impl;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<rpcplain::PlainEcho::Stub> stub;
  EchoRequest req;
};

struct LayerSide {
  EchoImpl impl;
  WorkerEcho worker_impl;
  rpc::Server server;
  rpc::Channel channel;
  std::unique_ptr<EchoService_Stub> stub;
  rpc::IOBuf upload;
  EchoRequest req;
};

std::unique_ptr<PlainSide> g_plain;
std::unique_ptr<LayerSide> g_layer;

void StartPlain(Kind kind) {
  g_plain = std::make_unique<PlainSide>();
  int port = 0;
  grpc::ServerBuilder sb;
  sb.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  sb.SetMaxReceiveMessageSize(8 << 20);
  sb.SetMaxSendMessageSize(8 << 20);
  if (kind == kWorker) {
    sb.RegisterService(&g_plain->worker_impl);
  } else {
    sb.RegisterService(&g_plain->impl);
  }
  g_plain->server = sb.BuildAndStart();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(8 << 20);
  args.SetMaxSendMessageSize(8 << 20);
  auto ch = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
  g_plain->stub = rpcplain::PlainEcho::NewStub(ch);
  g_plain->req.set_message("hello");
  if (kind == kUpload) g_plain->req.set_payload(Pattern(kMiB, 1));
  if (kind == kDownload) g_plain->req.set_resp_payload_size(kMiB);
}

void StartLayer(Kind kind) {
  g_layer = std::make_unique<LayerSide>();
  if (kind == kWorker) {
    g_layer->server.AddService(&g_layer->worker_impl);
  } else {
    g_layer->server.AddService(&g_layer->impl);
  }
  if (g_layer->server.Start("127.0.0.1:0", nullptr) != 0) std::abort();
  rpc::ChannelOptions co;
  co.timeout_ms = 10000;
  g_layer->channel.Init(g_layer->server.listen_address(), &co);
  g_layer->stub = std::make_unique<EchoService_Stub>(&g_layer->channel);
  if (kind == kUpload) g_layer->upload.append(Pattern(kMiB, 1));
  g_layer->req.set_message("hello");
  if (kind == kDownload) g_layer->req.set_resp_attachment_size(kMiB);
}

bool PlainCall(Kind kind) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  EchoResponse resp;
  const grpc::Status st = g_plain->stub->Echo(&ctx, g_plain->req, &resp);
  return st.ok() && (kind != kDownload || resp.payload().size() == kMiB);
}

bool LayerCall(Kind kind) {
  rpc::Controller cntl;
  if (kind == kUpload) cntl.request_attachment().append(g_layer->upload);
  EchoResponse resp;
  g_layer->stub->Echo(&cntl, &g_layer->req, &resp, nullptr);
  return !cntl.Failed() && (kind != kDownload || cntl.response_attachment().size() == kMiB);
}

// Times every call of this thread; reports calls per second (summed over
// the threads) and this thread's p50 and p99 (averaged over the threads).
template <bool kLayer>
void BM_Echo(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  if (state.thread_index() == 0) kLayer ? StartLayer(kind) : StartPlain(kind);
  std::vector<double> us;
  us.reserve(1 << 16);
  int failures = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool ok = kLayer ? LayerCall(kind) : PlainCall(kind);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    failures += ok ? 0 : 1;
  }
  if (failures != 0) state.SkipWithError("calls failed");
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(us[us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  }
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (kind != kSmall) state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
  if (state.thread_index() == 0) {
    if (kLayer) {
      g_layer->server.Stop(0);
      g_layer->server.Join();
      g_layer.reset();
    } else {
      g_plain->server->Shutdown();
      g_plain.reset();
    }
  }
}

void Cases(benchmark::internal::Benchmark* b) {
  b->ArgName("kind")->Arg(kSmall)->Arg(kUpload)->Arg(kDownload)->Arg(kWorker);
  b->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
}
BENCHMARK_TEMPLATE(BM_Echo, false)->Name("plain_sync")->Apply(Cases);
BENCHMARK_TEMPLATE(BM_Echo, true)->Name("rpc_layer")->Apply(Cases);

// Keeps the calls per second of every run (or the median aggregate when
// there are repetitions) and prints the layer / plain table at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      auto it = r.counters.find("calls_per_s");
      if (it == r.counters.end()) continue;
      // "plain_sync/kind:0/real_time/threads:4" -> system, case
      const std::string name = r.run_name.str();
      const size_t slash = name.find('/');
      const std::string system = name.substr(0, slash);
      const std::string rest = name.substr(slash + 1);
      auto& slot = rates_[rest][system];
      if (median || !slot.second) slot = {it->second.value, median};
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nrpc layer / plain generated sync service, calls per second:\n");
    for (const auto& [name, systems] : rates_) {
      auto p = systems.find("plain_sync");
      auto l = systems.find("rpc_layer");
      if (p == systems.end() || l == systems.end() || p->second.first <= 0) continue;
      std::printf("  %-36s %10.0f / %10.0f = x%.2f\n", name.c_str(), l->second.first, p->second.first,
                  l->second.first / p->second.first);
    }
  }

 private:
  // case -> system -> (calls per second, from a median aggregate)
  std::map<std::string, std::map<std::string, std::pair<double, bool>>> rates_;
};

}  // namespace
}  // namespace zelbo::tolm::rpctest

int main(int argc, char** argv) {
  // Both sides of every ratio run without abseil's lock graph, as the
  // server does.
  zelbo::tolm::common::rpc::DisableMutexDeadlockDetection();
  // The server's default level: below it the layer writes lines per call.
  zelbo::tolm::Logger::SetCoreSeverityLvl(zelbo::tolm::logger::level::info);
  benchmark::AddCustomContext("log_level", "info");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zelbo::tolm::rpctest::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
