/*
 * Looks a file system up by name and uses the id from that reply to fetch its map, over one
 * channel. Each reply is read right after its call, and Failure turns either outcome into the text
 * RunProbe returns, empty for success.
 */
#include "tools/vantrel_standin/probe.h"

#include "common/error.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/server_address.h"
#include "tools/vantrel_standin/standin_options.h"

namespace zelbo::tolm::tools::vantrel_standin {

namespace rpc = common::rpc;

namespace {

// The transport error goes first: r means something only once a reply has arrived.
std::string Failure(const char* call, const rpc::Controller& cntl, int r) {
  if (cntl.Failed()) return std::string(call) + ": " + cntl.ErrorText() + " (" + std::to_string(cntl.ErrorCode()) + ")";
  if (r != 0) return std::string(call) + ": r=" + std::to_string(r) + " " + error::GetErrorMessage(r);
  return "";
}

}  // namespace

std::string RunProbe(const ProbeOptions& o, ::vantrel::GetFSInfoResponse* info, ::vantrel::GetFsMapResponse* map,
                     bool* map_asked) {
  *map_asked = false;
  common::ServerAddress master;
  // A zero ip or port can be listened on but is nothing to connect to.
  if (!ParseListen(o.master, &master) || master.ip() == 0 || master.port() == 0) {
    return "probe: '" + o.master + "' is not ip:port";
  }
  rpc::ChannelOptions co;
  co.timeout_ms = static_cast<int32_t>(o.timeout.count());
  co.connect_timeout_ms = co.timeout_ms;
  co.max_retry = 0;
  co.cert_file = o.tls_cert;
  co.key_file = o.tls_key;
  co.ca_file = o.tls_ca;
  rpc::Channel channel;
  if (channel.Init(master, &co) != 0) return "probe: no channel to " + o.master;
  ::vantrel::ClientToDuVezedoService_Stub stub(&channel);

  ::vantrel::GetFSInfoRequest ireq;
  ireq.set_fs_name(o.fs_name);
  rpc::Controller icntl;
  stub.DealGetFSInfoRequest(&icntl, &ireq, info, nullptr);
  if (std::string why = Failure("GetFSInfo", icntl, info->r()); !why.empty()) return why;

  ::vantrel::GetFsMapRequest mreq;
  mreq.set_fs_id(info->fs_id());
  rpc::Controller mcntl;
  *map_asked = true;
  // *map_asked is already true, so the caller prints the map's reply even when this call fails.
  stub.DealGetFSMapRequest(&mcntl, &mreq, map, nullptr);
  return Failure("GetFsMap", mcntl, map->r());
}

}  // namespace zelbo::tolm::tools::vantrel_standin
