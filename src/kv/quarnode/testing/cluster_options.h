// Options of a master client on 127.0.0.1 for the cluster tests.
#pragma once

#include <string>

#include "common/server_address.h"
#include "kv/quarnode/cluster/mastercluster.h"

namespace zelbo::tolm::kv::qn::test {

// Short timeouts; the masters at `addr_list`.
inline MasterClusterOptions LoopbackMasterOptions(const std::string& addr_list) {
  MasterClusterOptions o;
  o.connect_timeout_ms = 500;
  o.request_timeout_ms = 2000;
  o.addr_list = addr_list;
  o.local_addr = common::ServerAddress("127.0.0.1:9050");
  o.server_name = "quarnode.t";
  return o;
}

}  // namespace zelbo::tolm::kv::qn::test
