// Streams on a gRPC bidirectional call. After the request/response pair each
// gRPC message carries one or more frames
//   <uint8 type><uint32 little-endian length><payload>
// of two types:
//   DATA      one stream message
//   FEEDBACK  uint64 little-endian: total bytes the receiver's handler consumed
// Writes queued while a gRPC write is in flight go out together in one gRPC
// message (only one write may be in flight per call). The writer's window is
// brpc's: EAGAIN while written - consumed-by-peer >= max_buf_size.
// Closing: the client half-closes, the server finishes the call; either end
// seeing the other's close closes its own side too.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/mutex.h"
#include "common/rpc/iobuf.h"
#include "common/rpc/stream.h"

namespace zelbo::tolm::common::rpc {

namespace internal {

// The gRPC reactor under a stream. Called with the stream's mutex held; gRPC
// never runs a reaction inline from Start* (callback tags are not inlined), so
// this cannot deadlock, and it makes "no Start* after Finish" race-free.
class StreamTransport {
 public:
  virtual ~StreamTransport() = default;
  virtual void TWrite(grpc::ByteBuffer* msg) = 0;  // one outstanding at a time
  virtual void TRead() = 0;                        // one outstanding at a time
  // Server: Finish(OK). Client: half-close (graceful) or drop the write hold.
  virtual void TCloseWrite(bool graceful) = 0;
  virtual void TReadFlowEnded() = 0;  // client: drop the read hold
  virtual void TRpcTimeout() = 0;     // client: the RPC part timed out
};

}  // namespace internal

class StreamImpl : public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(StreamId id, bool is_client, const StreamOptions& opts);
  StreamId id() const { return id_; }

  // User API.
  int Write(const IOBuf& msg);
  void Wait(const timespec* due, void (*cb)(StreamId, void*, int), void* arg);
  int Close();

  // Transport side.
  void AttachTransport(internal::StreamTransport* t, bool request_in_flight);
  // The RPC finished: first_msg is the server's response to send first.
  void Connect(grpc::ByteBuffer* first_msg_or_null, bool accepted);
  void OnWriteDone(bool ok);
  void OnReadDone(bool ok, grpc::ByteBuffer* msg);
  void OnTransportDone();
  // Server: the call ends with an error status instead of the stream.
  void Abandon();
  // The RPC carrying the stream was never issued.
  void FailBeforeStart();
  void ArmRpcTimeout(int64_t timeout_ms);
  void DisarmRpcTimeout();

 private:
  struct Pending {
    IOBuf msg;             // a stream message, or
    grpc::ByteBuffer raw;  // the server's RPC response, sent alone and unframed
    size_t size = 0;
    bool is_raw = false;
  };
  struct Waiter {
    uint64_t wid;
    void (*cb)(StreamId, void*, int);
    void* arg;
    uint64_t timer;
  };
  using Wakeups = std::vector<std::pair<Waiter, int>>;

  bool Writable() const EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return opts_.max_buf_size <= 0 || produced_ - remote_consumed_ < opts_.max_buf_size;
  }
  void PumpLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ReadLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ScheduleConsumerLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Consume();
  void TakeWaitersLocked(int err, Wakeups* out) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void RunWaiters(Wakeups* w);
  void ArmIdleTimerLocked(int64_t delay_ms) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void OnIdleTimer();
  void OnWaitTimeout(uint64_t wid);
  void PeerClosedLocked(Wakeups* wake) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const StreamId id_;
  const bool is_client_;
  const StreamOptions opts_;
  common::Mutex mu_;
  internal::StreamTransport* transport_ GUARDED_BY(mu_) = nullptr;
  bool transport_done_ GUARDED_BY(mu_) = false;
  // Send side.
  std::deque<Pending> sendq_ GUARDED_BY(mu_);
  grpc::ByteBuffer inflight_ GUARDED_BY(mu_);
  bool writing_ GUARDED_BY(mu_) = false;
  bool connected_ GUARDED_BY(mu_) = false;
  bool local_closed_ GUARDED_BY(mu_) = false;
  bool close_sent_ GUARDED_BY(mu_) = false;
  bool write_failed_ GUARDED_BY(mu_) = false;
  int64_t produced_ GUARDED_BY(mu_) = 0;         // DATA bytes accepted by Write
  int64_t remote_consumed_ GUARDED_BY(mu_) = 0;  // from FEEDBACK
  std::vector<Waiter> waiters_ GUARDED_BY(mu_);
  uint64_t next_wid_ GUARDED_BY(mu_) = 1;
  // Receive side.
  std::deque<IOBuf> recvq_ GUARDED_BY(mu_);
  int64_t recv_bytes_ GUARDED_BY(mu_) = 0;
  bool reading_ GUARDED_BY(mu_) = false;
  bool read_paused_ GUARDED_BY(mu_) = false;
  bool read_ended_ GUARDED_BY(mu_) = false;
  bool consumer_scheduled_ GUARDED_BY(mu_) = false;
  bool closed_notified_ GUARDED_BY(mu_) = false;
  bool idle_pending_ GUARDED_BY(mu_) = false;
  int64_t consumed_ GUARDED_BY(mu_) = 0;       // DATA bytes our handler consumed
  int64_t feedback_sent_ GUARDED_BY(mu_) = 0;  // consumed_ last put in a FEEDBACK frame
  int64_t last_recv_us_ GUARDED_BY(mu_) = 0;
  uint64_t idle_timer_ GUARDED_BY(mu_) = 0;
  uint64_t rpc_timer_ GUARDED_BY(mu_) = 0;
};

std::shared_ptr<StreamImpl> FindStream(StreamId id);
// A new stream with a fresh id, registered so that the id finds it.
std::shared_ptr<StreamImpl> NewStream(bool is_client, const StreamOptions* options);

}  // namespace zelbo::tolm::common::rpc
