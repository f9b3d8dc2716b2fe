// A stand-in transport for the endpoint, balancer and send tests, installed
// as RC (type 0) and as kernel TCP (type 3) with the real core: its channels
// live only in memory and report their state changes the way a real
// transport does (channel_enter_state, then channel_notify_state_change);
// sends are recorded, receives are made up from the domain's work-request
// pool. The core's poller rows are pollers that report `poll_work` each.
//
// One at a time per process (the tables are static). The qx_test_peer
// program uses it too.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport::test {

struct StubOptions {
  bool auto_connect = true;     // a channel connects at its first tick
  bool hold_destroyed = false;  // destroyed channels stay on their endpoint until ReleaseDestroyed
  int fail_post_at = -1;        // post_send number n (from 0, since ClearPosts) answers post_error
  int post_error = -1743;       // kStubPostFailed
  int poll_work = 0;            // what every poller reports
  int process_msg_result = 0;   // what process_msg answers
};

inline constexpr int kStubPostFailed = -1743;

// One channel as it was created.
struct StubChannelInfo {
  qx_ep* ep = nullptr;
  qx_channel* channel = nullptr;  // valid until destroyed
  int type = 0;
  int device = 0;
  int domain = 0;
  int id = 0;
  int primary = 0;
};

// One accepted post_send.
struct StubPost {
  qx_channel* channel = nullptr;
  void* user_ctx = nullptr;
  int worker = 0;
  int kind = 0;
  uint16_t remote_sub_queue = 0;
  uint8_t priority = 0;
};

class StubTransport {
 public:
  StubTransport();
  // Ends a transport the case left running, then removes the tables and
  // the core.
  ~StubTransport();
  StubTransport(const StubTransport&) = delete;
  StubTransport& operator=(const StubTransport&) = delete;

  // Set before the channels or sends they are for.
  StubOptions& options() { return options_; }

  std::vector<StubChannelInfo> Channels() const;
  std::vector<StubPost> Posts() const;
  // Forgets the posts and restarts their numbering.
  void ClearPosts();
  // The segment (sub_mr_id) of every region registration, in order.
  std::vector<uint32_t> RegisteredSegments() const;
  int process_msg_calls() const { return process_msg_calls_.load(); }
  // The kind and length of the last part or payload handed to process_msg.
  int last_msg_kind() const { return last_msg_kind_.load(); }
  size_t last_msg_len() const { return last_msg_len_.load(); }
  int live_channels() const { return live_channels_.load(); }

  // Connect or drop a channel as the transport would; take the control
  // lock themselves (not from a transport callback).
  void Connect(qx_channel* channel);
  void Disconnect(qx_channel* channel);
  // Unlinks the channels held back by hold_destroyed (takes the control lock).
  void ReleaseDestroyed();

  // A received message on `channel` for `worker`: one work request of the
  // channel's domain with its meta block and `len` data bytes, counted as
  // received. Call it on the worker's thread; false when the pool is empty.
  bool Deliver(qx_channel* channel, int worker, uint32_t len, BufVectorT* msg, iovec iov[2]);

 private:
  template <int T>
  friend struct StubOps;

  StubOptions options_;
  mutable std::mutex mu_;
  std::vector<StubChannelInfo> channels_;
  std::vector<StubPost> posts_;
  std::vector<qx_channel*> held_;
  std::vector<uint32_t> segments_;
  std::atomic<int> post_calls_{0};
  std::atomic<int> process_msg_calls_{0};
  std::atomic<int> last_msg_kind_{-1};
  std::atomic<size_t> last_msg_len_{0};
  std::atomic<int> live_channels_{0};
};

}  // namespace zelbo::tolm::network::transport::test
