// The client end of the data-path message protocol: one thread's
// connection to one peer. The thread that makes a client sends through it
// and receives its replies on its own sub-queue; everything the client owns
// (requests in flight, their timers and contexts, the counters) belongs to
// that thread. A request that Send accepted ends exactly once, on that
// thread, through the dispatcher of its reply type.
#pragma once

#include <pthread.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "network/protocol/msg_buffer.h"

namespace zelbo::tolm::common {
class IOSlice;
}  // namespace zelbo::tolm::common

namespace boost::json {
class object;
}  // namespace boost::json

namespace zelbo::tolm::network {

namespace transport {
struct BufVectorT;
}  // namespace transport

struct ConnDetail;
struct SendDataCtx;
struct SendMsgCtx;
struct CtxPool;

// How Open connects.
struct IoChannelOption {
  std::string conn_type;       // "SHARED" or "DEDICATED", exactly
  std::string transport_type;  // "rdma", "kovu-dpdk" or "kernel-tcp", any case
  std::string transport_mode;  // for "rdma": "rc" or "xrc", any case
};

struct ClientCounters {
  uint64_t send_msg_num = 0;
  uint64_t send_success = 0;
  uint64_t send_failed = 0;
  uint64_t send_retry = 0;
  uint64_t send_timeout = 0;
  uint64_t send_done_success = 0;
  uint64_t send_done_failed = 0;
  uint64_t receive_reply_num = 0;
};

class ProtocolClient {
 public:
  // No connection yet; `sub_queue` is the owning thread's.
  explicit ProtocolClient(int sub_queue);
  // Closes the connection and ends every request still in flight with
  // -11840. Send completions the transport still owes touch nothing of the
  // client afterwards.
  virtual ~ProtocolClient();
  ProtocolClient(const ProtocolClient&) = delete;
  ProtocolClient& operator=(const ProtocolClient&) = delete;

  // Connects to "a.b.c.d:port"; 0 on success, also when that address is
  // open already.
  virtual common::Error Open(const std::string& addr, IoChannelOption& option);
  // Repeated calls are harmless.
  virtual void Close();
  // Completes `header` in place and queues the request with `data` for the
  // peer's sub-queue; `ctx` comes back with the outcome. After an error no
  // outcome comes. -11813 without an open connection.
  virtual common::Error Send(int priority, int remote_sub_queue, const iovec& header, const common::IOSlice& data,
                             void* ctx);

  int sub_queue() const { return sub_queue_; }
  int32_t client_seq() const { return client_seq_; }
  uint64_t conn() const { return conn_; }
  const std::string& addr() const { return addr_; }
  int32_t status() const { return status_.load(std::memory_order_relaxed); }
  int32_t transport_io_depth() const { return transport_io_depth_; }
  const ClientCounters& counters() const { return counters_; }
  MsgBuffer& msg_buffer() { return msg_buffer_; }

  // The counters table and the requests waiting for a reply; on the
  // client's thread.
  std::string DumpMsgStats();
  std::string GetNoReplyMsg();

  // The retry delay in microseconds of a passing refusal of the transport.
  static int GetRetryInternal(int ret);
  // The reply type of a request type; 37 (no dispatcher takes it) for types
  // without one.
  static uint8_t ReplyType(uint8_t type);

  // The transport's callbacks. A status of down or error marks the
  // connection lost for every client of it (a shared connection has one a
  // thread), each ending the requests it carried at its thread's next poll
  // (EndLostRequests); a lost channel, told on its own worker, ends there
  // the requests of that thread's clients that it carried. `ctx` is not
  // used: the clients of `conn` are looked up.
  static int ConnStatusChangedCallback(void* ctx, uint64_t conn, int status);
  static void SendMsgCallBack(uint64_t conn, void* ctx, uint32_t result);
  static void MsDispatch(uint64_t conn, uint16_t sub_queue, uint8_t priority, transport::BufVectorT* messages, int num,
                         void* ctx);

  // On the client's thread: every request the transport took before the
  // connection was last reported lost ends, once, with the connection's
  // error: -1751 when it went into error, else -1729 (closed), and so does
  // one the transport took and then reported never sent; so does, with
  // -1729, every request to the peer's sub-queue of a lost channel that
  // the transport took before the loss and has not reported unsent.
  // Requests refused so far go on; they go out once the connection is back.
  void EndLostRequests();
  // EndLostRequests of the calling thread's clients whose connection was
  // lost since; one load when none was. PollCompletion runs it.
  static void ProcessLostConnections();
  // Sends, in their order, the requests waiting for a full send queue of
  // the calling thread's clients whose sends completed since: after the
  // transport's poll (not inside its completions), as the queue frees.
  // PollCompletion runs it.
  static void SendWaiting();

  // The timer paths of a request (its SendMsgCtx::Run).
  void ResendMsg(SendMsgCtx* ctx);
  void HandleTimeoutReply(SendMsgCtx* ctx);

  // The calling thread's context pools, built on first use; ClearPool frees
  // them (the thread's network clear).
  static CtxPool* GetSendDataCtxPool();
  static CtxPool* GetSendMsgCtxPool();
  static void ClearPool();

  // The clock (ns) the clients read for send times and elapsed times; null
  // restores the timers' clock. For tests that drive the timers by hand.
  static void SetClock(uint64_t (*now_ns)());

 protected:
  const int sub_queue_;

 private:
  int RegisterCallBack();
  int SendMsg(SendMsgCtx* ctx);
  int HandleSendMsgRet(SendMsgCtx* ctx, int result);
  // The transport's answer to sending the request's message.
  int TransportSend(SendMsgCtx* ctx, std::vector<iovec>* list);
  // The transport took the request: its reply timer runs.
  void Accepted(SendMsgCtx* ctx, bool resent);
  // A request the transport refused for now (`code`) waits behind those
  // refused before it; its timer paces its tries.
  void Wait(SendMsgCtx* ctx, int code);
  // Sends each line's waiting requests from its first while the transport
  // takes them. One refused for good leaves its line and ends on its timer,
  // at once; no request ends here.
  void DrainWaiting();
  void DrainLine(std::set<int64_t>* line);
  // The timer path of a waiting request.
  void ResendWaiting(SendMsgCtx* ctx);
  // Ends a request whose sends kept failing once its time ran out.
  void EndTimedOut(SendMsgCtx* ctx, uint64_t elapsed_us, uint64_t timeout_us);
  // A send the transport completed as never sent goes out again at the
  // retry pace of `code` while the request has time left and its
  // connection did not go into error since; false leaves it to its timer
  // or the loss.
  bool RetryUnsent(SendMsgCtx* ctx, int code);
  // The last loss was the connection going down, which it dials back from
  // (a channel the peer closed, an idle close): a request that never went
  // out cannot reach the peer twice and goes out again within its time.
  // In error (the peer refused it, or broke it) it ends with the others.
  bool LossSparesUnsent() const;
  // The outcome of requests a lost connection carried.
  int LostCode() const;
  // Builds the message's vector: 0, or the code why it cannot be sent
  // (data no message carries, no buffer for its copy, more pieces than the
  // transport takes; logged).
  int BuildIoVec(SendMsgCtx* ctx, std::vector<iovec>* list);
  void HandleData(int err, int channel_priority, int64_t seq, uint8_t type, const iovec* header, common::IOSlice& data);
  void CallbackUpperHandler(int err, int channel_priority, uint8_t type, const iovec* header, common::IOSlice& data,
                            void* user_ctx);
  void Track(SendDataCtx* ctx);
  void Untrack(SendDataCtx* ctx);
  // Takes the client off its connection's list of clients; the client left
  // on it for the same worker, or null.
  ProtocolClient* Unlist();
  // Ends the requests of `seqs` still in flight with `code` (logged, `why`).
  void EndRequests(std::vector<int64_t> seqs, int code, const char* why);

  int32_t client_seq_ = 0;
  std::string addr_;
  uint64_t conn_ = 0;
  std::atomic<int32_t> status_{0};
  ClientCounters counters_;
  int32_t transport_io_depth_ = 0;
  uint8_t mode_flag_ = 1;
  MsgBuffer msg_buffer_{256};
  // Data contexts the transport holds (accepted, completion not yet come).
  SendDataCtx* in_transport_ = nullptr;
  // Losses of the connection reported (any thread), the last one's status,
  // and how many this thread has handled. A request records the count at
  // its accepted send: it was on a lost connection when the count is higher.
  std::atomic<uint64_t> lost_{0};
  std::atomic<int32_t> lost_status_{0};
  uint64_t lost_handled_ = 0;
  // Lost channels told on this thread, not handled yet: the peer's
  // sub-queue, and the accepted sends made before (accepted_sends_ then).
  struct ChannelLoss {
    uint16_t remote_sub_queue;
    uint64_t sends;
  };
  std::vector<ChannelLoss> channel_losses_;
  uint64_t accepted_sends_ = 0;
  // Requests the transport refused for now (a full send queue, a
  // connection being made), a line per channel (priority and the peer's
  // sub-queue), by seq: the order they came in, the order they go out. A
  // request sent meanwhile to that channel waits behind them.
  std::map<uint32_t, std::set<int64_t>> waiting_;
  static uint32_t LineOf(const SendMsgCtx* ctx);
  void Unwait(const SendMsgCtx* ctx);
  // A send completed since the last drain: the queue has room.
  bool drain_due_ = false;
  // When a send last completed (us): a waiting request's time runs from
  // its Send or this, the later, so a queue that moves never times it out.
  uint64_t progress_us_ = 0;
  const pthread_t owner_ = pthread_self();  // the thread that made it
  // The owning thread's word that a loss was reported for one of its clients.
  std::shared_ptr<std::atomic<uint64_t>> thread_lost_;
};

// The process-wide client connection dumps, walking the open client
// connections in ascending handle order.
void GlobalDumpClientConnInfoJson(boost::json::object* out);
std::string GlobalDumpClientConnInfoTable();
void GlobalDumpClientConnDetail(std::vector<ConnDetail>* out);
// The calling thread's clients, in ascending address order.
std::vector<ProtocolClient*> TlsClients();
// Whether `conn` is in the registry of available client connections.
bool IsClientConnListed(uint64_t conn);

}  // namespace zelbo::tolm::network
