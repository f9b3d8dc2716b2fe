#include "kv/quarnode/cluster/cluster_util.h"

namespace zelbo::tolm::kv::qn {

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

int64_t AmendTTLFromMaster(int64_t ttl_ms, int64_t lat_us) {
  if (ttl_ms <= 0) return ttl_ms;
  if (ttl_ms * 1000 > lat_us) return (ttl_ms * 1000 - lat_us) / 1000;
  return -1;
}

}  // namespace zelbo::tolm::kv::qn
