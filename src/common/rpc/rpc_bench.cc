// Loopback benchmark of the RPC layer against a plain generated gRPC service
// in the same process and run: small-call round trips per second and 1 MiB
// transfers in MB/s (attachments through the layer, a bytes field through
// plain gRPC), with the ratio to plain gRPC.
//
// Usage: rpc_bench [seconds_per_run=1] [client_threads=4] [repetitions=3]
// RPC_BENCH_ONLY=small|upload|download|stream runs one part alone (for
// profiling); RPC_BENCH_CASE=<part of a case name> runs that case alone.
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/channel.h"
#include "common/rpc/server.h"
#include "common/rpc/stream.h"
#include "common/rpc/testing/echo_service.h"

namespace zelbo::tolm::rpctest {
namespace {

namespace rpc = ::zelbo::tolm::common::rpc;
using rpc::test::Collector;
using rpc::test::EchoImpl;
using rpc::test::Pattern;
using rpc::test::PlainCallbackEcho;
using rpc::test::PlainDescriptorService;
using rpc::test::PlainSyncEcho;

double g_secs = 1.0;
int g_threads = 4;
int g_reps = 3;
constexpr size_t kMiB = 1 << 20;

struct alignas(64) Counter {
  std::atomic<uint64_t> n{0};
};

double CpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Result {
  double per_sec = 0;
  double cpu_us_per_call = 0;
};

// Runs call() on g_threads threads; calls per second after a warm-up.
Result Run(const std::function<bool()>& call) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<Counter> counts(g_threads);
  std::vector<std::thread> ts;
  for (int t = 0; t < g_threads; ++t) {
    ts.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (!call()) ++failures;
        counts[t].n.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  uint64_t a = 0, b = 0;
  for (auto& c : counts) a += c.n.load();
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(g_secs));
  for (auto& c : counts) b += c.n.load();
  const double cpu = CpuSeconds() - cpu0;
  const double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  for (auto& t : ts) t.join();
  if (failures) std::fprintf(stderr, "!! %d failed calls\n", failures.load());
  Result r;
  r.per_sec = double(b - a) / el;
  r.cpu_us_per_call = b > a ? cpu * 1e6 / double(b - a) : 0;
  return r;
}

enum Kind { kSmall, kUpload, kDownload };

Result BenchPlain(bool callback_server, Kind kind) {
  PlainSyncEcho sync_impl;
  PlainCallbackEcho cb_impl;
  int port = 0;
  grpc::ServerBuilder sb;
  sb.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  sb.SetMaxReceiveMessageSize(256 << 20);
  sb.SetMaxSendMessageSize(256 << 20);
  if (callback_server) {
    sb.RegisterService(&cb_impl);
  } else {
    sb.RegisterService(&sync_impl);
  }
  auto server = sb.BuildAndStart();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(256 << 20);
  args.SetMaxSendMessageSize(256 << 20);
  auto ch = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
  auto stub = rpcplain::PlainEcho::NewStub(ch);
  EchoRequest req;
  req.set_message("hello");
  if (kind == kUpload) req.set_payload(Pattern(kMiB, 1));
  if (kind == kDownload) req.set_resp_payload_size(kMiB);
  Result r = Run([&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    EchoResponse resp;
    const grpc::Status st = stub->Echo(&ctx, req, &resp);
    return st.ok() && (kind != kDownload || resp.payload().size() == kMiB);
  });
  server->Shutdown();
  return r;
}

Result BenchLayer(Kind kind) {
  EchoImpl impl;
  rpc::Server server;
  server.AddService(&impl);
  if (server.Start("127.0.0.1:0", nullptr) != 0) std::abort();
  rpc::Channel ch;
  rpc::ChannelOptions co;
  co.timeout_ms = 10000;
  ch.Init(server.listen_address(), &co);
  rpc::IOBuf upload;
  if (kind == kUpload) upload.append(Pattern(kMiB, 1));
  EchoRequest req;
  req.set_message("hello");
  if (kind == kDownload) req.set_resp_attachment_size(kMiB);
  EchoService_Stub stub(&ch);
  Result r = Run([&] {
    rpc::Controller cntl;
    if (kind == kUpload) cntl.request_attachment().append(upload);
    EchoResponse resp;
    stub.Echo(&cntl, &req, &resp, nullptr);
    return !cntl.Failed() && (kind != kDownload || cntl.response_attachment().size() == kMiB);
  });
  server.Stop(0);
  server.Join();
  return r;
}

// Mixed: generated stub against the layer's server, and the layer's channel
// against a plain callback server.
Result BenchMixed(bool plain_client) {
  EchoImpl impl;
  PlainDescriptorService desc(&impl);
  PlainCallbackEcho cb_impl;
  rpc::Server server;
  std::unique_ptr<grpc::Server> plain_server;
  int port = 0;
  if (plain_client) {
    server.AddService(&desc);
    if (server.Start("127.0.0.1:0", nullptr) != 0) std::abort();
    port = server.listen_port();
  } else {
    grpc::ServerBuilder sb;
    sb.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    sb.RegisterService(&cb_impl);
    plain_server = sb.BuildAndStart();
  }
  EchoRequest req;
  req.set_message("hello");
  Result r;
  if (plain_client) {
    auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    auto stub = rpcplain::PlainEcho::NewStub(ch);
    r = Run([&] {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      EchoResponse resp;
      return stub->Echo(&ctx, req, &resp).ok();
    });
  } else {
    rpc::Channel ch;
    rpc::ChannelOptions co;
    co.timeout_ms = 10000;
    ch.Init("127.0.0.1", port, &co);
    const auto* md =
        google::protobuf::DescriptorPool::generated_pool()->FindMethodByName("zelbo.tolm.rpcplain.PlainEcho.Echo");
    r = Run([&] {
      rpc::Controller cntl;
      EchoResponse resp;
      ch.CallMethod(md, &cntl, &req, &resp, nullptr);
      return !cntl.Failed();
    });
  }
  if (plain_server) plain_server->Shutdown();
  return r;
}

// One stream, client to server: messages per second until all are delivered
// to the server's handler.
double BenchStream(int nmsgs, size_t size) {
  EchoImpl impl;
  Collector server_col;
  impl.server_collector = &server_col;
  rpc::Server server;
  server.AddService(&impl);
  if (server.Start("127.0.0.1:0", nullptr) != 0) std::abort();
  rpc::Channel ch;
  ch.Init(server.listen_address(), nullptr);
  EchoService_Stub stub(&ch);
  rpc::Controller cntl;
  rpc::StreamOptions so;
  rpc::StreamId sid;
  rpc::StreamCreate(&sid, cntl, &so);
  EchoRequest req;
  EchoResponse resp;
  stub.Stream(&cntl, &req, &resp, nullptr);
  if (cntl.Failed()) std::abort();
  rpc::IOBuf msg;
  msg.append(std::string(size, 'x'));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < nmsgs;) {
    const int rc = rpc::StreamWrite(sid, msg);
    if (rc == EAGAIN) {
      rpc::StreamWait(sid, nullptr);
      continue;
    }
    if (rc != 0) std::abort();
    ++i;
  }
  server_col.WaitFor([nmsgs](Collector& c) { return c.msgs.size() >= size_t(nmsgs); }, std::chrono::seconds(60));
  const double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rpc::StreamClose(sid);
  server_col.WaitFor([](Collector& c) { return c.closed; }, std::chrono::seconds(10));
  server.Stop(0);
  server.Join();
  return nmsgs / el;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace
}  // namespace zelbo::tolm::rpctest

int main(int argc, char** argv) {
  using namespace zelbo::tolm::rpctest;
  if (argc > 1) g_secs = std::atof(argv[1]);
  if (argc > 2) g_threads = std::atoi(argv[2]);
  if (argc > 3) g_reps = std::max(1, std::atoi(argv[3]));
  std::printf("rpc_bench: %d client threads, %.1f s per run, median of %d interleaved runs, loopback\n", g_threads,
              g_secs, g_reps);
  struct Case {
    const char* name;
    std::function<Result(Kind)> fn;
    bool small_only = false;
  };
  const std::vector<Case> cases = {
      {"plain gRPC, generated sync service", [](Kind k) { return BenchPlain(false, k); }},
      {"plain gRPC, generated callback service", [](Kind k) { return BenchPlain(true, k); }},
      {"rpc layer", [](Kind k) { return BenchLayer(k); }},
      {"mixed: generated stub -> layer server", [](Kind) { return BenchMixed(true); }, true},
      {"mixed: layer channel -> plain callback", [](Kind) { return BenchMixed(false); }, true},
  };
  const double goal[] = {0.9, 1.0, 1.0};
  const char* kind_names[] = {"small", "upload", "download"};
  const char* only_env = std::getenv("RPC_BENCH_ONLY");
  const std::string only = only_env != nullptr ? only_env : "";
  bool met = true;
  for (Kind k : {kSmall, kUpload, kDownload}) {
    if (!only.empty() && only != kind_names[k]) continue;
    std::printf("\n== %s\n", k == kSmall    ? "small call, round trips/s"
                             : k == kUpload ? "1 MiB request (attachment / bytes field), MB/s"
                                            : "1 MiB response (attachment / bytes field), MB/s");
    std::vector<std::vector<double>> res(cases.size()), cpu(cases.size());
    const char* case_env = std::getenv("RPC_BENCH_CASE");
    for (int r = 0; r < g_reps; ++r) {
      for (size_t i = 0; i < cases.size(); ++i) {
        if ((cases[i].small_only && k != kSmall) ||
            (case_env != nullptr && std::string(cases[i].name).find(case_env) == std::string::npos)) {
          res[i].push_back(1);
          cpu[i].push_back(0);
          continue;
        }
        const Result x = cases[i].fn(k);
        res[i].push_back(x.per_sec * (k == kSmall ? 1.0 : double(kMiB) / 1e6));
        cpu[i].push_back(x.cpu_us_per_call);
      }
    }
    // The goal is judged against the generated synchronous service, the
    // usual form of a generated gRPC service; the callback form is shown too.
    const double base = Median(res[0]);
    const double callback = Median(res[1]);
    for (size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].small_only && k != kSmall) continue;
      const double m = Median(res[i]);
      std::printf("%-40s %9.0f  x%.2f of sync  x%.2f of callback | cpu %6.0f us/call\n", cases[i].name, m, m / base,
                  m / callback, Median(cpu[i]));
    }
    const double ratio = Median(res[2]) / base;
    std::printf("ratio layer / plain generated service: %.2f (goal >= %.1f)%s\n", ratio, goal[k],
                ratio >= goal[k] ? "" : "  BELOW GOAL");
    met = met && ratio >= goal[k];
    std::fflush(stdout);
  }
  if (!only.empty() && only != "stream") return 0;
  std::printf("\n== one stream, client to server, messages/s\n");
  for (size_t sz : {64, 4096}) std::printf("%5zu B messages: %9.0f msgs/s\n", sz, BenchStream(50000, sz));
  std::printf("\ngoals %s\n", met ? "met" : "NOT met");
  return 0;
}
