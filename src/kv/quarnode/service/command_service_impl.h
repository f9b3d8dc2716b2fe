// The console door of the RPC server: console.CommandService.DealCommand
// answers "config dump", "config get", "config set" and "gc io count" itself
// and passes every other command, word for word, to this server's local
// console service over the local console channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/cli/console_request.h"
#include "common/server_address.h"
#include "tolmconsole.pb.h"

namespace zelbo::tolm::kv::qn::service {

class QuarNodeCommandServiceImpl : public ::console::CommandService {
 public:
  using CommandOptions = common::console::CommandOptions;
  // The GC I/O counter of a region: 0 with the outputs filled, or the slot
  // service's (negative) code when the server cannot hand the region out.
  using GcIOCountFn = std::function<int(int32_t slot, int64_t region, uint64_t* count, bool* use_bitmap)>;
  // Whether a caller may use the console door at all.
  using PeerCheckFn = std::function<bool(const common::ServerAddress& peer)>;

  // `server_name` names the local console channel that other commands go
  // to. Without `gc_io_count` every "gc io count" answers "Get Region
  // failed."; without `peer_check` every caller is served.
  explicit QuarNodeCommandServiceImpl(std::string server_name, GcIOCountFn gc_io_count = nullptr,
                                      PeerCheckFn peer_check = nullptr);
  ~QuarNodeCommandServiceImpl() override = default;

  // Always answers before it returns, on the calling RPC thread; the
  // outcome is the response's text (a refused caller fails the call with
  // ERPCAUTH instead). A forwarded command blocks up to the reply wait.
  void DealCommand(google::protobuf::RpcController* controller, const ::console::CommandRequest* request,
                   ::console::CommandResponse* response, google::protobuf::Closure* done) override;

  void HandleConfigDump(bool help, const CommandOptions& options, ::console::CommandResponse* response);
  void HandleConfigGet(bool help, const CommandOptions& options, ::console::CommandResponse* response);
  // `caller` is the address logged with each change.
  void HandleConfigSet(bool help, const CommandOptions& options, const std::string& caller,
                       ::console::CommandResponse* response);
  void HandleGcIOCount(bool help, const CommandOptions& options, ::console::CommandResponse* response);
  // Sends {"tolm", server name, words...} to the local console channel,
  // each request through a reply endpoint of its own.
  void HandleServerCommand(const ::console::CommandRequest* request, ::console::CommandResponse* response);

  // How long a forwarded command waits for its answer (default 20 s).
  void SetForwardReplyWait(std::chrono::milliseconds wait) { forward_wait_ms_.store(wait.count()); }

 private:
  const std::string server_name_;
  const GcIOCountFn gc_io_count_;
  const PeerCheckFn peer_check_;
  std::atomic<uint64_t> forward_seq_{0};
  std::atomic<int64_t> forward_wait_ms_{20000};
};

}  // namespace zelbo::tolm::kv::qn::service
