// The user-space TCP transport against the stack's own socket calls,
// measured in the same run on one memif pair set-up (two kovu_peer
// processes; virtual devices are not a NIC, so the figures are for
// regressions only).
//
// BM_KovuMemifEcho4K/in_flight:N sends 20,000 messages of 4 KiB, keeping N
// in flight, to a kovu_peer echo over the transport; then the same count
// and window of 4 KiB requests over one stack socket to a stack-echo peer.
// msgs_per_s is the transport's rate (round trips), stack_msgs_per_s the
// socket calls', ratio the first over the second.
#include <benchmark/benchmark.h>

#include <string>

#include "network/transport/kovu_tcp_transport/memif/memif_rig.h"
#include "network/transport/testing/raw_peer.h"

namespace zelbo::tolm::network::transport {
namespace kovu_bench {

constexpr const char* kCount = "20000";
constexpr const char* kStackPort = "30800";

void BM_KovuMemifEcho4K(benchmark::State& state) {
  const std::string in_flight = std::to_string(state.range(0));
  double rate = 0;
  double stack_rate = 0;
  for (auto _ : state) {
    kovu_rig::MemifPair pair("kovu-bench");
    std::string why;
    bool no_framework = false;
    std::string port = std::to_string(test::PickFreePort("127.0.0.2"));
    if (!pair.StartServer({"--role", "echo", "--ctrl", "127.0.0.2", "--port", port, "--seconds", "120"}, &why,
                          &no_framework)) {
      state.SkipWithError(no_framework ? "the framework cannot start here" : "no transport echo peer");
      return;
    }
    int rc = pair.RunClient({"--role", "ping", "--ctrl", "127.0.0.2", "--port", port, "--count", kCount, "--size",
                             "4096", "--in-flight", in_flight, "--seconds", "90"},
                            120);
    rate = kovu_rig::Field(pair.ClientOut(), "msgs_per_s");
    pair.WaitServerText("totally free ep", 30);
    pair.StopServer(30);
    if (rc != 0 || rate <= 0) {
      state.SkipWithError("transport ping failed");
      return;
    }
    if (!pair.StartServer({"--role", "stack-echo", "--port", kStackPort, "--seconds", "120"}, &why)) {
      state.SkipWithError("no stack echo peer");
      return;
    }
    rc = pair.RunClient({"--role", "stack-ping", "--peer", kovu_rig::kServerIp, "--port", kStackPort, "--count", kCount,
                         "--size", "4096", "--in-flight", in_flight, "--seconds", "90"},
                        120);
    stack_rate = kovu_rig::Field(pair.ClientOut(), "msgs_per_s");
    pair.StopServer(30);
    if (rc != 0 || stack_rate <= 0) {
      state.SkipWithError("stack ping failed");
      return;
    }
  }
  state.counters["msgs_per_s"] = rate;
  state.counters["stack_msgs_per_s"] = stack_rate;
  state.counters["ratio"] = stack_rate > 0 ? rate / stack_rate : 0;
}
BENCHMARK(BM_KovuMemifEcho4K)
    ->ArgName("in_flight")
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace kovu_bench
}  // namespace zelbo::tolm::network::transport
