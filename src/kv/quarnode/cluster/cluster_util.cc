/*
 * Holds one process-wide view of the running server behind a mutex and builds the slot status
 * lists from it, next to stateless helpers for addresses, error codes and leases. A status request
 * first asks whether the server is stopping, then fetches its slot service, and gives an empty
 * list if either step fails. SetStreamServer may swap the view at any time, so a query works on
 * its own shared_ptr copy.
 */
#include "kv/quarnode/cluster/cluster_util.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "common/mutex.h"
#include "kv/quarnode/slot/slot_service.h"

namespace zelbo::tolm::kv::qn {

namespace {

common::Mutex s_server_mu;
std::shared_ptr<const StreamServer> s_server GUARDED_BY(s_server_mu);

std::shared_ptr<const StreamServer> GetStreamServer() {
  // Just the pointer is copied under the lock; the view's functions run after it is released, so
  // they may take other locks.
  common::MutexLock l(s_server_mu);
  return s_server;
}

}  // namespace

slotmasterpb::Host AddressToPbHost(const common::ServerAddress& address) {
  slotmasterpb::Host host;
  host.set_addr(address.n_ip());
  host.set_port(address.port());
  return host;
}

common::ServerAddress PbHostToAddress(const slotmasterpb::Host& host) {
  common::ServerAddress address;
  if (host.port() < 1 || host.port() > 65535) return address;
  address.set_n_ip(host.addr());
  address.set_port(static_cast<uint16_t>(host.port()));
  return address;
}

void SetStreamServer(std::shared_ptr<const StreamServer> server) {
  common::MutexLock l(s_server_mu);
  s_server = std::move(server);
}

bool IsServerStopping() {
  std::shared_ptr<const StreamServer> server = GetStreamServer();
  return server && server->is_stopped && server->is_stopped();
}

std::shared_ptr<SlotService> GetServerSlotService() {
  std::shared_ptr<const StreamServer> server = GetStreamServer();
  return server && server->slot_service ? server->slot_service() : nullptr;
}

std::vector<slotmasterpb::SlotStatus> CollectSlotStatus(const std::vector<int>& slots) {
  if (IsServerStopping()) return {};
  std::shared_ptr<SlotService> service = GetServerSlotService();
  if (!service) return {};
  return service->ListSlotStatus(slots);
}

std::vector<slotmasterpb::SlotStatus> CollectSlotStatus() { return CollectSlotStatus(std::vector<int>()); }

bool IsNetworkFailure(int code) {
  // Widened first: |INT_MIN| does not fit an int.
  const int64_t a = std::llabs(static_cast<int64_t>(code));
  if (a == 0) return false;
  if (a <= 1000) return true;
  // The RPC framework's whole numbering, also the numbers the layer never
  // produces itself.
  return (a >= 1001 && a <= 1018) || (a >= 2001 && a <= 2006) || a == 3001 || a == 3002;
}

int64_t AmendTTLFromMaster(int64_t ttl_ms, int64_t lat_us) {
  if (ttl_ms <= 0) return ttl_ms;
  // Worked in microseconds: 3000 ms less 1500 us is 2998500 us, truncated to 2998 ms. A latency
  // equal to the lease falls through to -1.
  if (ttl_ms * 1000 > lat_us) return (ttl_ms * 1000 - lat_us) / 1000;
  return -1;
}

}  // namespace zelbo::tolm::kv::qn
