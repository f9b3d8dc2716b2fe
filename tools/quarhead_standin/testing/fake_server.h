// A slot server as the stand-in sees it: one host talking to the master
// through the generated stubs over the layer's channel. Nothing listens at
// the host's address; it is only the name the server registers under.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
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

// Writes one message on a stream, waiting while it is full.
int WriteMessage(common::rpc::StreamId id, const google::protobuf::Message& message);
int WriteBytes(common::rpc::StreamId id, const std::string& bytes);

}  // namespace zelbo::tolm::tools::standin::test
