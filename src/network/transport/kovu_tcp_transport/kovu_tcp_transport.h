// The user-space TCP transport (type 2, "kovu-dpdk"): the transport's
// messages over TCP connections of the user-space stack, reached through
// the stack's socket layer, inside the worker threads.
//
// It is the kernel TCP transport's twin (the handshake part, the channel
// mesh and groups, reconnects, the frame and data path are shared); what
// differs: DPDK and the stack start in init_ctx, each worker gets a socket
// context bound to its CPU, every device address has a listener on one
// port the stack hands out, connects are posted to the owning worker and
// complete when the stack has run, and a closed channel is freed no sooner
// than 5000 ms after it closed.
//
// A worker whose lowest CPU is not in the core list gets no socket context:
// it has no listener and the transport's pollers do nothing on it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "network/transport/tcp_channel.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network::ustk {
struct sock;
}  // namespace zelbo::tolm::network::ustk

namespace zelbo::tolm::network::transport {

inline constexpr int kQxPrivKovuTcp = 2;
// A message that could not be built (no mode). More than 32 sends pending
// answer kQxErrSendQueueFull (-1742) as on kernel TCP: callers hold such a
// message and send it again, while -1747 is a refusal for good.
inline constexpr int kQxErrKovuBuildMsg = -1747;
inline constexpr int kQxErrKovuNoPort = -1755;      // no listening port from the stack
inline constexpr int kQxErrKovuNoWorker = -1758;    // destroying a channel without worker
inline constexpr uint64_t kKovuFreeDelayMs = 5000;  // since the channel closed
inline constexpr uint16_t kKovuNoCpu = 0xFFFF;

const qx_transport_ops* get_kovu_tcp_transport();
// Installs the table as transport type 2 and the transport's three pollers
// into the core's rows (after qx_install_transport_core).
void qx_install_kovu_tcp_transport();

int KovuSendMessage(qx_ctx* ctx, qx_worker* worker, qx_channel* channel, qx_tx_desc* tx_desc, BufVectorT* bufs,
                    Mode* mode);
int KovuRunStack(qx_ctx* ctx, qx_worker* worker, int domain, void* arg, int budget);
int KovuPollSockGroup(qx_ctx* ctx, qx_worker* worker, int domain, void* arg, int budget);
int KovuThreadMsgRunBatch(qx_ctx* ctx, qx_worker* worker, int domain, void* arg, int budget);
void KovuCloseChannel(qx_ctx* ctx, TcpChannel* ch);
// 0 closed or posted (the posting result otherwise), -1758 without worker.
int KovuDestroyChannel(qx_ctx* ctx, qx_channel* channel);
int KovuSetupMsg(qx_ctx* ctx, int flag, void* out, void* target);
// 1 posted, 0 the ring was full (dropped), -1 no ring, -1701, -1741.
int KovuPostThreadMsg(qx_worker* worker, void (*fn)(void*), void* arg);

// ---- Start-up pieces, open for tests ----

// The DPDK core option from the core list: "[2,4,6]" gives "-l" "2,4,6",
// a hex mask "0x54" (or bare hex digits) gives "-c" "0x54"; the CPUs named
// go to `cpus` (below 1024). Anything else (an option of its own, other
// characters) is refused: false.
bool KovuCoreOption(const char* corelist, std::vector<std::string>* args, std::vector<int>* cpus);
// The DPDK arguments in order, after the core option; false when the core
// list is refused. `allow` is the PCI allow list ("a,b,"), `noiommu` the
// VFIO no-IOMMU state.
bool KovuEalArgs(const char* corelist, const std::string& allow, bool noiommu, int pid, std::vector<std::string>* out);
// The PCI allow list for the device addresses (network order): RDMA ports
// behind bonds, other interfaces by their bus info; "" when none.
std::string KovuGetBdfByIp(const std::vector<uint32_t>& ips);
// The smallest address width of the Intel IOMMU units, or 0 without any.
int KovuMinIommuWidth();

// What the transport calls of DPDK and of the buffer allocator; tests put
// fakes in. Null rows: the real calls.
struct KovuPlatform {
  int (*eal_init)(int argc, char** argv) = nullptr;
  int (*eal_errno)() = nullptr;
  int (*vfio_noiommu)() = nullptr;
  int (*process_type)() = nullptr;  // 0 primary
  int (*wybuf_init)(uint64_t total) = nullptr;
  int (*wybuf_post_init)(const char* allow) = nullptr;
  // The interfaces holding an address (name, flags) and an interface's
  // bus information; tests answer from a table.
  std::vector<std::pair<std::string, short>> (*if_of_ip)(uint32_t ip) = nullptr;
  bool (*if_bus_info)(const char* ifname, char* bus, int len) = nullptr;
  // A count of a worker's socket context that moves whenever the stack
  // frees send space (null: the user-space stack's own, and none for
  // another socket implementation, whose blocked writes go again each run).
  uint64_t (*send_space_freed)(void* sock_ctx) = nullptr;
  // Whether a socket's send queue has room (null: the user-space stack's
  // own; for another socket implementation a refused write goes again at
  // the next flush).
  bool (*send_room)(ustk::sock* s) = nullptr;
};
void KovuSetPlatform(const KovuPlatform* platform);

// Test hooks: the configuration directory (null: "/etc/tolm/kovu"), the
// sysfs and proc roots (null: "/sys", "/proc"), the socket implementation
// (null: "wytcp"), and the clock of connect and close times (null: the
// monotonic clock).
void KovuSetConfDir(const char* dir);
void KovuSetSysRoots(const char* sys, const char* proc);
void KovuSetSockImpl(const char* name);
void KovuSetClock(void (*now)(timespec* out));

// The arguments of the last DPDK start attempt (tests).
std::vector<std::string> KovuLastEalArgs();
// A channel of `worker` without socket or endpoint, as the transport makes
// its channels (tests of what a worker does with one).
TcpChannel* KovuNewChannel(qx_ctx* ctx, uint16_t worker);

}  // namespace zelbo::tolm::network::transport
