// A slot server as the stand-in sees it: one host talking to the master
// through the generated stubs over the layer's channel. Nothing listens at
// the host's address; it is only the name the server registers under.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/rpc/channel.h"
#include "common/rpc/stream.h"
#include "common/server_address.h"
#include "slotmasterrpc.pb.h"
#include "tools/quarhead_standin/probe.h"
#include "tools/quarhead_standin/standin_config.h"

namespace zelbo::tolm::tools::standin::test {

using namespace std::chrono_literals;

slotmasterpb::Host PbHost(const common::ServerAddress& a);

// Collects the stand-in's "standin: ..." lines.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  bool Contains(const std::string& text);
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout);
};

// Options for a stand-in on a free loopback port, logging into *lines.
StandinOptions TestOptions(const std::shared_ptr<LogLines>& lines);

class FakeServer {
 public:
  FakeServer(const common::ServerAddress& master, const common::ServerAddress& host);

  // The calls a server makes, with this server's host.
  slotmasterpb::RegisterResponse Register(const std::vector<std::pair<int32_t, int32_t>>& states = {});
  slotmasterpb::KeepAliveResponse KeepAlive();
  slotmasterpb::UnregisterResponse Unregister();
  // ExchangeSlots with a new stream whose pushes land in the returned log.
  // *reply gets the call's reply; *id the stream.
  std::shared_ptr<PushLog> Subscribe(slotmasterpb::ExchangeSlotsResponse* reply, common::rpc::StreamId* id);
  std::shared_ptr<PushLog> Subscribe();

  common::rpc::Channel& channel() { return channel_; }
  slotmasterpb::Host pb_host;

 private:
  common::rpc::Channel channel_;
};

// A slot server that answers the master's pushes as quarnode's stream
// handler does, with slots that are only states: a view opens the listed
// slots (READY) and closes the others; the scale pushes step a slot through
// READ_ONLY_DB (out-prepare), gone (out), PRE_READY (in) and READY
// (in-final). Its keep-alives carry the slots it holds.
class SimServer {
 public:
  SimServer(const common::ServerAddress& master, const common::ServerAddress& host);
  ~SimServer();
  // Register and subscribe; keep-alives every period from then on.
  void Start(std::chrono::milliseconds keepalive_period = std::chrono::milliseconds(50));
  // No more keep-alives, as a server killed (its stream stays open).
  void Die();
  std::map<int32_t, slotmasterpb::SlotStatus::State> Slots();
  // The next push of that payload case is answered with the error (a
  // negative code) and the state instead.
  void Fail(int payload_case, int code, slotmasterpb::SlotStatus::State state);
  // Every push but keepalives: (call id, payload case).
  std::vector<std::pair<uint64_t, int>> Seen();
  bool WaitSlots(const std::map<int32_t, slotmasterpb::SlotStatus::State>& want, std::chrono::milliseconds timeout);
  // Loses the slot without a word, as after a failed open.
  void Drop(int32_t slot);
  // The slot's state changes without a push, as by a step of the server's
  // own; its keep-alives report it.
  void SetState(int32_t slot, slotmasterpb::SlotStatus::State state);
  // At the next push of that payload case the server is killed: no answer,
  // no more keep-alives, and its stream closes (as the kernel closes a
  // killed process's connection).
  void KillAt(int payload_case);
  // The next push of that payload case is never answered (a server stuck).
  void Hold(int payload_case);
  // The next push of that payload case waits for Resume (a slow server);
  // true once such a push came.
  void Pause(int payload_case);
  bool Paused();
  void Resume();

  FakeServer fake;
  const common::ServerAddress host;

 private:
  void OnPush(common::rpc::StreamId id, const slotmasterpb::ExchangeSlotsResponse& push);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int32_t, slotmasterpb::SlotStatus::State> slots_;
  std::map<int, std::pair<int, slotmasterpb::SlotStatus::State>> failures_;
  int kill_at_ = -1;
  bool killed_ = false;
  int hold_ = -1;
  int pause_ = -1;
  std::optional<std::pair<common::rpc::StreamId, slotmasterpb::ExchangeSlotsResponse>> paused_;
  std::vector<std::pair<uint64_t, int>> seen_;
  bool stop_ = false;
  std::shared_ptr<PushLog> log_;
  std::thread keepalives_;
  // The push stream outlives this object (the master may still push while
  // it stops): its hook reaches the server only through this, which the
  // destructor empties, waiting for a push being answered.
  struct HookGuard {
    std::mutex mu;
    SimServer* self = nullptr;
  };
  std::shared_ptr<HookGuard> guard_ = std::make_shared<HookGuard>();
};

// Writes one message on a stream, waiting while it is full.
int WriteMessage(common::rpc::StreamId id, const google::protobuf::Message& message);
int WriteBytes(common::rpc::StreamId id, const std::string& bytes);

}  // namespace zelbo::tolm::tools::standin::test
