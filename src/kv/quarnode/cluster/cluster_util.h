// Conversions between the server's addresses and the master's hosts, the
// slot states the server reports to the master, and the test of an error
// code for a network failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/server_address.h"
#include "slotmasterrpc.pb.h"

namespace zelbo::tolm::kv::qn {

class SlotService;

// addr = the IPv4 address in network order, port = the port; nothing else.
slotmasterpb::Host AddressToPbHost(const common::ServerAddress& address);
// The address of `addr` and `port`. A port outside 1..65535 gives the empty
// address (an unset leader), never a truncated one.
common::ServerAddress PbHostToAddress(const slotmasterpb::Host& host);
// Both IP and port non-zero.
inline bool IsSet(const common::ServerAddress& address) { return address.ip() != 0 && address.port() != 0; }

// What the slot stream and the reports see of the server they run in. The
// server object installs it; until then the server is not stopping and has
// no slot service.
struct StreamServer {
  std::function<bool()> is_stopped;
  std::function<std::shared_ptr<SlotService>()> slot_service;
};
// Replaces the installed view; null removes it.
void SetStreamServer(std::shared_ptr<const StreamServer> server);
// Whether the installed server is stopping; false without one.
bool IsServerStopping();
// The installed server's slot service; null without one.
std::shared_ptr<SlotService> GetServerSlotService();

// {slot_sn, state} of the listed slots the server holds, in list order (a
// slot it lacks is left out); of every slot when the list is empty. Empty
// while the server stops or has no slot service.
std::vector<slotmasterpb::SlotStatus> CollectSlotStatus(const std::vector<int>& slots);
// One entry per slot of the server.
std::vector<slotmasterpb::SlotStatus> CollectSlotStatus();

// Whether an error code (either sign) means the network failed: a system
// error number (1..1000) or one of the RPC layer's own numbers. 0 and the
// program's own codes are not.
bool IsNetworkFailure(int code);

// The lease a master granted, less the call's latency: ttl_ms itself when it
// is 0 or below, (ttl_ms*1000 - lat_us)/1000 truncated while positive, -1
// when the latency used the whole lease up.
int64_t AmendTTLFromMaster(int64_t ttl_ms, int64_t lat_us);

}  // namespace zelbo::tolm::kv::qn
