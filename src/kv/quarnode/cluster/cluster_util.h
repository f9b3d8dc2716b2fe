// Conversions between the server's addresses and the master's hosts, and
// the slot states the server reports to the master.
#pragma once

#include <cstdint>
#include <vector>

#include "common/server_address.h"
#include "slotmasterrpc.pb.h"

namespace zelbo::tolm::kv::qn {

// addr = the IPv4 address in network order, port = the port; nothing else.
slotmasterpb::Host AddressToPbHost(const common::ServerAddress& address);
// The address of `addr` and `port`. A port outside 1..65535 gives the empty
// address (an unset leader), never a truncated one.
common::ServerAddress PbHostToAddress(const slotmasterpb::Host& host);
// Both IP and port non-zero.
inline bool IsSet(const common::ServerAddress& address) { return address.ip() != 0 && address.port() != 0; }

// One entry per slot of the server; empty while it stops or has no slot
// service.
std::vector<slotmasterpb::SlotStatus> CollectSlotStatus();

// The lease a master granted, less the call's latency: ttl_ms itself when it
// is 0 or below, (ttl_ms*1000 - lat_us)/1000 truncated while positive, -1
// when the latency used the whole lease up.
int64_t AmendTTLFromMaster(int64_t ttl_ms, int64_t lat_us);

}  // namespace zelbo::tolm::kv::qn
