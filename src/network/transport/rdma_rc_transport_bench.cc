// RC and XRC messages per second over the software verbs device: 4 KiB messages,
// 16 in flight, the echo peer in a second process. The device copies bytes
// between processes through sockets, so the figure tells nothing about an
// adapter: it is there to catch regressions of the transport's own path,
// and has no baseline to be compared with.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "network/transport/rdma_rc_transport.h"
#include "network/transport/rdma_xrc_transport.h"
#include "network/transport/testing/posix_peer.h"
#include "network/transport/testing/raw_peer.h"
#include "network/transport/testing/rdma_peer.h"

namespace zelbo::tolm::network::transport {
namespace rdma_rc_bench {

// Argument: the transport type (0 RC, 1 XRC).
void BM_RdmaEcho4K(benchmark::State& state) {
  int type = static_cast<int>(state.range(0));
  char tmpl[] = "/tmp/qx-rc-bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string dir = tmpl;
  std::string fabric = dir + "/fabric";
  ::mkdir(fabric.c_str(), 0700);
  double rate = 0;
  for (auto _ : state) {
    if (qx_peer::StartRdmaFabric("127.0.0.1", fabric, IBV_MTU_4096) != 0) {
      state.SkipWithError("no software device");
      break;
    }
    qx_peer::SetPeerTransport(type);
    uint16_t port = test::PickFreePort("127.0.0.2");
    std::string out = dir + "/peer.out";
    pid_t pid =
        qx_peer::SpawnTestPeer(QX_TEST_PEER_BIN,
                               {"--role", "echo", "--local", "127.0.0.2", "--port", std::to_string(port), "--seconds",
                                "120", "--transport", type == kQxTransportRc ? "rc" : "xrc", "--fabric", fabric},
                               out);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid > 0 && qx_peer::ReadFileText(out).find("listening") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    qx_peer::PingParams params;
    params.count = 20000;
    params.size = 4096;
    params.in_flight = 16;
    params.seconds = 60;
    qx_peer::PingResult r;
    int ret = pid > 0 ? qx_peer::RunPosixPing("127.0.0.1", "127.0.0.2", port, params, &r) : -1;
    qx_peer::StopPosixPing(r.conn);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    qx_peer::StopRdmaFabric();
    qx_peer::SetPeerTransport(kQxTransportPosix);
    qx_install_transport(type, nullptr);
    if (ret != 0 || r.received != params.count || r.errors != 0) {
      state.SkipWithError("RDMA ping failed");
      break;
    }
    rate = static_cast<double>(r.received) / r.seconds;
  }
  state.counters["msgs_per_s"] = rate;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_RdmaEcho4K)->ArgName("xrc")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace rdma_rc_bench
}  // namespace zelbo::tolm::network::transport
