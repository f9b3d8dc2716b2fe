// StandinMaster: an in-process cluster master for one machine and for
// tests. It answers the leader query, registration, keep-alive, the space
// configuration and the GC and region-version questions, and drives each
// registered server over its slot stream: it assigns slots, pushes the slot
// view and keepalives, and records what the server reports.
//
// Services are served by full name ("slotmasterpb.<Service>") over the
// project's RPC layer. Methods it does not model keep the generated
// "Method X() not implemented." failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/server_address.h"
#include "slotmasterrpc.pb.h"
#include "tools/quarhead_standin/standin_config.h"

namespace zelbo::tolm::tools::standin {

class StandinMaster {
 public:
  explicit StandinMaster(StandinOptions options);
  ~StandinMaster();  // Stop()
  StandinMaster(const StandinMaster&) = delete;
  StandinMaster& operator=(const StandinMaster&) = delete;

  // Checks the options, loads the state directory and listens. "" on
  // success, otherwise why it cannot start (nothing is left running).
  std::string Start();
  // Closes every slot stream and stops serving. Repeatable.
  void Stop();
  // The bound address (the real port when listening on port 0).
  common::ServerAddress listen_address() const;

  // Calls received, by full method name ("slotmasterpb.RegisterService.KeepAlive").
  int64_t CallCount(const std::string& full_method) const;
  // Servers the stand-in holds a record of (registered or not).
  size_t HostCount() const;
  bool Registered(const common::ServerAddress& host) const;
  bool StreamOpen(const common::ServerAddress& host) const;
  // Last reported state number of each slot of the server.
  std::map<int32_t, int32_t> SlotStates(const common::ServerAddress& host) const;
  std::vector<int32_t> AssignedSlots(const common::ServerAddress& host) const;
  int64_t ViewVersion() const;
  int64_t RegionVersion(int64_t region_sn) const;
  std::optional<slotmasterpb::ReportPerformanceRequest> LastPerformanceReport() const;
  std::optional<slotmasterpb::ReportConnectionsRequest> LastConnectionsReport() const;

  // The next `times` calls of the method answer the header error -code
  // (code is the positive catalogue number) with the catalogue text, naming
  // new_leader when it is set. times <= 0 clears the injection.
  void InjectReply(const std::string& full_method, int code, const common::ServerAddress& new_leader, int times);
  // Answers every call of the method ms later (0: at once again).
  void DelayReply(const std::string& full_method, int64_t ms);
  void SetTtl(int64_t ms);
  void SetIoSwitchOff(bool off);
  void SetSpaceConfig(const slotmasterpb::SpaceConfig& config);
  void SetCapacity(int64_t available, int64_t total);

  // Gives the server exactly these slots (taking them from any other
  // server) and pushes the new view to every server whose slots changed.
  // Returns the view version then current; unchanged slots keep it.
  int64_t AssignSlots(const common::ServerAddress& host, std::vector<int32_t> slots);
  // Push a command on the server's slot stream; the call_id, or 0 when the
  // server has no stream.
  uint64_t PushGetSlotStatus(const common::ServerAddress& host, const std::vector<int32_t>& slots);
  uint64_t PushCloseAllSlots(const common::ServerAddress& host);
  // Closes the server's slot stream; false when it had none.
  bool CloseStream(const common::ServerAddress& host);
  void PauseStreamKeepalive(bool paused);
  // The first answer the server wrote with this call_id, waiting up to
  // timeout for it.
  bool WaitAnswer(uint64_t call_id, std::chrono::milliseconds timeout,
                  slotmasterpb::ExchangeSlotsRequest* answer) const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace zelbo::tolm::tools::standin
