// The server's side of the master handshake in miniature: what the probe
// mode of quarhead_standin runs, and what the tests drive the stand-in with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/rpc/stream.h"
#include "slotmasterrpc.pb.h"

namespace zelbo::tolm::tools::standin {

// What one slot stream delivered, as a server reads it.
struct PushLog {
  common::Mutex mu;
  common::CondVar cv;
  std::vector<slotmasterpb::ExchangeSlotsResponse> pushes GUARDED_BY(mu);
  int undecodable GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
  // Runs on the stream's thread for every push, after it was recorded.
  std::function<void(common::rpc::StreamId, const slotmasterpb::ExchangeSlotsResponse&)> on_push;

  // Waits until pred holds (checked under the lock) or timeout passes.
  bool WaitFor(const std::function<bool(PushLog&)>& pred, std::chrono::milliseconds timeout);
  std::vector<slotmasterpb::ExchangeSlotsResponse> Pushes();
};

// A stream handler recording into log; it deletes itself when the stream
// closes, so the log may be dropped by its holder at any time.
common::rpc::StreamInputHandler* NewPushHandler(std::shared_ptr<PushLog> log);

// Plays a server at `host` against the master at `master`: QueryLeader,
// Register, and ExchangeSlots with a stream on the leader it names. The
// first push comes back in *first_push; the probe then unregisters. "" on
// success, else what failed.
std::string RunProbe(const std::string& master, const std::string& host, std::chrono::milliseconds timeout,
                     slotmasterpb::ExchangeSlotsResponse* first_push);

// Sends one admin command ("move 3 127.0.0.2:9050", "view", "balance") to
// the master at `master` (a loopback ip:port) and waits up to timeout for
// its end. "" and *message (what it did), or why it failed.
std::string RunAdmin(const std::string& master, const std::string& command, std::chrono::milliseconds timeout,
                     std::string* message);

}  // namespace zelbo::tolm::tools::standin
