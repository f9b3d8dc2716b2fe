// The console door of the RPC server: console.CommandService.DealCommand
// answers "config dump", "config get", "config set", "gc io count" and
// "health" itself and passes every other command, word for word, to this
// server's local console service over the local console channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/cli/console_request.h"
#include "common/server_address.h"
#include "kv/quarnode/service/service_settings.h"
#include "tolmconsole.pb.h"

namespace zelbo::tolm::kv::qn {

class SlotService;

namespace service {

// The answer to a command that changes settings, state or data from a peer
// other than loopback.
inline constexpr const char* kRemoteChangeRefused =
    "Command refused: commands that change settings, state or data are taken from this host only "
    "(QUARNODE_CONSOLE_REMOTE_CHANGES=1 allows them from the network)";
// Its code: a refusal, which the console tool exits with, as with a
// refused config set.
inline constexpr int kRemoteChangeRefusedCode = 1;

class QuarNodeCommandServiceImpl : public ::console::CommandService {
 public:
  using CommandOptions = common::console::CommandOptions;
  // `server_name` names the local console channel that other commands go
  // to. "gc io count" looks regions up in `slot_service`, the server's (not
  // owned; null: none). The door's allow-list is the one in `settings`.
  QuarNodeCommandServiceImpl(std::string server_name, ServiceSettings settings, SlotService* slot_service);
  ~QuarNodeCommandServiceImpl() override = default;

  // Always answers before it returns, on the calling RPC thread; the
  // outcome is the response's text. A caller outside the RPC door's peer
  // allow-list is refused first (the call fails with ERPCAUTH). A command
  // that changes settings, state or data ("config set", log switches,
  // slot --open/--close, region --create/--delete/--write/--recovery/
  // --remove-limit, meta's changes, mem --release/--heap-profiler,
  // perf --reset, perf transport start/stop, and any command this door does
  // not know) from a peer other than loopback is refused
  // (kRemoteChangeRefused) unless SetRemoteChanges(true); a forwarded one
  // that is served is logged (audit) with its peer and reply endpoint. A
  // forwarded command blocks up to the reply wait.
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

  // Whether peers other than loopback may run commands that change
  // settings, state or data; default false.
  void SetRemoteChanges(bool allowed) { remote_changes_.store(allowed); }

  // The answer of the command "health" to its options (cli/health.h) and
  // its code, as the local channel gives them (1 unhealthy, 22 a bad
  // option); without one it answers kNoHealthCheck with 1. Before the
  // service is served.
  using HealthCheck = std::function<std::string(const CommandOptions&, int* code)>;
  void SetHealthCheck(HealthCheck check) { health_ = std::move(check); }

  // How long a forwarded command waits for its answer (default 20 s).
  void SetForwardReplyWait(std::chrono::milliseconds wait) { forward_wait_ms_.store(wait.count()); }

  // The server is stopping: forwarded commands stop waiting for their
  // answer (within 100 ms) and report so, so that none holds the stop of the
  // RPC door. The process-wide stopped flag (QuarNode::IsStopped) does the
  // same.
  void Stop() { stopping_.store(true); }

 private:
  // HandleServerCommand; with `audit_peer` the command is first logged
  // (audit) with that peer and the reply endpoint it goes out with.
  void ForwardCommand(const ::console::CommandRequest* request, const common::ServerAddress* audit_peer,
                      ::console::CommandResponse* response);
  // "health": the check's answer with its code, so that a bad option or an
  // unhealthy server answers here what the local channel answers.
  void HandleHealth(const CommandOptions& options, ::console::CommandResponse* response);

  const std::string server_name_;
  const ServiceSettings settings_;
  SlotService* const slot_service_;
  std::atomic<uint64_t> forward_seq_{0};
  std::atomic<int64_t> forward_wait_ms_{20000};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> remote_changes_{false};
  HealthCheck health_;
};

}  // namespace service
}  // namespace zelbo::tolm::kv::qn
