// Serving RegionService and GcService through the RPC layer.
//
// The generated services route by their full names
// ("slotserverpb.RegionService", "slotserverpb.GcService") and the rpc name;
// an rpc the implementation does not override fails the call with
// "Method <name>() not implemented." (the layer's generic failure code, no
// reply message). A name the services do not have is refused by the layer
// (ENOMETHOD / ENOSERVICE) without reaching them.
#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/rpc/server.h"
#include "common/server_address.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn {

// Adds both services to `server`, which then owns them; call before it
// starts. 0, or -1 when either is null or cannot be added (the server has
// started, or serves a method of it already): the server keeps what it took,
// the rest is freed.
int AddRegionServices(common::rpc::Server* server, std::unique_ptr<slotserverpb::RegionService> region,
                      std::unique_ptr<slotserverpb::GcService> gc);

// The management door: this host's address on the cluster network
// (cluster_network, "a.b.c.d/bits") with the port qn_cntl_port. False when no
// local interface lies in the network or the port is outside 1..65534; the
// server must then not listen (never on every interface).
bool ManagementAddress(const std::string& cluster_network, int64_t cntl_port, common::ServerAddress* address);

// The caller of a served rpc (the controller's remote side), for the logs of
// refused and destructive calls. Empty when the controller is not the
// layer's.
common::ServerAddress CallerAddress(const google::protobuf::RpcController* cntl);
std::string CallerText(const google::protobuf::RpcController* cntl);  // "ip:port" or "(unknown)"

// A handler's completion shared by every part of an operation: `done` runs
// once, when the last copy is released or reset, whatever state the reply
// is in by then.
class SharedClosureGuard {
 public:
  SharedClosureGuard() = default;
  explicit SharedClosureGuard(google::protobuf::Closure* done);

  // Lets go of this holder's share (runs done when it was the last).
  void reset() { done_.reset(); }
  bool empty() const { return done_ == nullptr; }
  long use_count() const { return done_.use_count(); }

 private:
  std::shared_ptr<google::protobuf::Closure> done_;
};

}  // namespace zelbo::tolm::kv::qn
