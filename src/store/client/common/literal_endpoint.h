// Addresses that peers hand the chunk store client (master lists, the
// disks of a distribution map) become connection targets only in their
// literal IPv4 form "a.b.c.d:port": the RPC layer would also take scheme
// targets ("dns:", "unix:") and names, which such a text must not be able
// to pick.
#pragma once

#include <cstdint>
#include <string>

#include "common/server_address.h"

namespace zelbo::tolm::store::cc {

inline bool IsLiteralEndpoint(const std::string& addr) {
  uint16_t n_port = 0;
  if (common::StrToInAddr(addr, &n_port) == 0 || n_port == 0) return false;
  return common::ServerAddress(addr).as_str() == addr;
}

}  // namespace zelbo::tolm::store::cc
