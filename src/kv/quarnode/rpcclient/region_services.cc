/*
 * Registers the two services with an RPC server, finds the management address, identifies a call's
 * remote side and shares one completion among several holders. The helpers keep no state between
 * calls. Services have to be added before the server starts.
 */
#include "kv/quarnode/rpcclient/region_services.h"

#include "common/rpc/controller.h"

namespace zelbo::tolm::kv::qn {

int AddRegionServices(common::rpc::Server* server, std::unique_ptr<slotserverpb::RegionService> region,
                      std::unique_ptr<slotserverpb::GcService> gc) {
  if (server == nullptr || region == nullptr || gc == nullptr) return -1;
  if (server->AddService(region.get(), common::rpc::SERVER_OWNS_SERVICE) != 0) return -1;
  // Released only after AddService succeeds, so on a failure the unique_ptr still owns the service
  // and frees it.
  region.release();
  if (server->AddService(gc.get(), common::rpc::SERVER_OWNS_SERVICE) != 0) return -1;
  gc.release();
  return 0;
}

bool ManagementAddress(const std::string& cluster_network, int64_t cntl_port, common::ServerAddress* address) {
  if (cntl_port < 1 || cntl_port > 65534) return false;
  const uint32_t n_ip = common::GetSubnetIP(cluster_network, 0xFFFFFFFFu);
  if (n_ip == 0xFFFFFFFFu || n_ip == 0) return false;
  address->set_n_ip(n_ip);
  address->set_port(static_cast<uint16_t>(cntl_port));
  return true;
}

common::ServerAddress CallerAddress(const google::protobuf::RpcController* cntl) {
  // A null controller also casts to null and gives the empty address.
  const auto* c = dynamic_cast<const common::rpc::Controller*>(cntl);
  return c == nullptr ? common::ServerAddress() : c->remote_side();
}

std::string CallerText(const google::protobuf::RpcController* cntl) {
  const common::ServerAddress a = CallerAddress(cntl);
  return a.ip() == 0 && a.port() == 0 ? std::string("(unknown)") : a.as_str();
}

SharedClosureGuard::SharedClosureGuard(google::protobuf::Closure* done)
    : done_(done, [](google::protobuf::Closure* d) {
        // shared_ptr calls this deleter for a null closure too, hence the check.
        if (d != nullptr) d->Run();
      }) {}

}  // namespace zelbo::tolm::kv::qn
