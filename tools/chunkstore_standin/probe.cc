#include "tools/chunkstore_standin/probe.h"

#include "chunkstore_standin_admin.pb.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/server_address.h"
#include "tools/chunkstore_standin/standin_chunk_store.h"

namespace zelbo::tolm::tools::chunkstore {

namespace rpc = common::rpc;

namespace {

bool Endpoint(const std::string& text, common::ServerAddress* out) {
  return ParseEndpoint(text, out) && out->ip() != 0 && out->port() != 0;
}

// One try, within the time-out.
bool Open(rpc::Channel* channel, const common::ServerAddress& at, std::chrono::milliseconds timeout) {
  rpc::ChannelOptions co;
  co.timeout_ms = static_cast<int32_t>(timeout.count());
  // With retries, a command whose answer was late could be sent and applied twice.
  co.max_retry = 0;
  return channel->Init(at, &co) == 0;
}

// Joins the call's name, the error text and the code in parentheses, so call it only after
// cntl.Failed().
std::string Failed(const char* what, const rpc::Controller& cntl) {
  return std::string(what) + ": " + cntl.ErrorText() + " (" + std::to_string(cntl.ErrorCode()) + ")";
}

}  // namespace

std::string RunProbe(const std::string& master, std::chrono::milliseconds timeout,
                     store::AskChunkMasterResponse* reply) {
  common::ServerAddress at;
  if (!Endpoint(master, &at)) return "probe: '" + master + "' is not ip:port";
  rpc::Channel channel;
  if (!Open(&channel, at, timeout)) return "probe: cannot reach " + master;
  store::AskChunkMasterRequest req;
  rpc::Controller cntl;
  // No completion callback is passed, so the call blocks until it ends; the temporary stub, the
  // request and the controller therefore outlive it.
  store::ChunkMasterService_Stub(&channel).DealAskRequest(&cntl, &req, reply, nullptr);
  if (cntl.Failed()) return Failed("DealAskRequest", cntl);
  return "";
}

std::string RunAdmin(const std::string& admin, const std::string& command, std::chrono::milliseconds timeout,
                     std::string* message) {
  common::ServerAddress at;
  if (!Endpoint(admin, &at) || (at.ip() >> 24) != 127) return "admin: '" + admin + "' is no loopback ip:port";
  rpc::Channel channel;
  if (!Open(&channel, at, timeout)) return "admin: cannot reach " + admin;
  chunkstore_standin::AdminRequest req;
  req.set_command(command);
  chunkstore_standin::AdminResponse resp;
  rpc::Controller cntl;
  chunkstore_standin::StandinAdminService_Stub(&channel).Apply(&cntl, &req, &resp, nullptr);
  if (cntl.Failed()) return Failed("admin", cntl);
  // The call itself went through, but the service turned the command down: its own message becomes
  // the reason and *message stays untouched.
  if (resp.r() != 0) return resp.message();
  *message = resp.message();
  return "";
}

}  // namespace zelbo::tolm::tools::chunkstore
