// A fake of the transport API for the message library's tests, installed
// with TransportInterface::SetMockPtr before GlobalInit. Every operation is
// counted. It keeps the transport's start rules: QxInit records its options
// and mask and starts (a second start is refused with -1711), QxWorkerInit
// refuses -1741 before the start or for an id not below the worker count
// (unless the case accepts any id),
// and the registrations follow the transport's codes (-1700 not started,
// -1709 table full, -1710 null address, short range or a refusal the case
// asks for) without touching the memory. PollCompletion records its
// arguments, runs what the case queued on the calling thread and answers
// the scripted count. ReturnMem records each returned vector's entries.
// The first QxInit of the process sets up buffer domains over memory of
// their own (network/protocol/buf_area.h), kept for the process: once the
// library has started, every IOSlice block is a transport buffer.
// GetTransInfo answers what the case sets; the health
// trigger calls the health callback QxInit was given. The rest answer 0
// (OpenConnection a handle of 0 until SetOpenHandles). What the case reads after
// TransportInterface::Clear has deleted the fake lives in a
// FakeTransportRecord; the fake makes its own when the case gives none.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/interface.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network::test {

// The size every test asks of the process's own buffer area: the area is
// mapped once, at the first set-up and with its size, so a case that asked
// for less would leave a later case in the same process too few chunks.
// Only the pages used take memory.
inline constexpr uint64_t kOwnBufAreaBytes = uint64_t{512} << 20;

enum class FakeOp : int {
  kStartServer,
  kStopServer,
  kOpenConnection,
  kCloseConnection,
  kResetConnection,
  kRegisterConnStatusCallback,
  kRegisterSendCallback,
  kSendMessage,
  kRegisterReceiveCallback,
  kRegisterConnectionRxContext,
  kPollCompletion,
  kRegisterMem,
  kUnRegisterMem,
  kRegisterMems,
  kUnRegisterMems,
  kReturnMem,
  kGetConnInfo,
  kGetTransInfo,
  kQxDumpStat,
  kQxDumpWorkerStat,
  kQxInit,
  kQxExit,
  kQxWorkerInit,
  kQxWorkerExit,
  kQxSet,
  kCount,
};

struct FakeRegistration {
  int id = 0;
  void* addr = nullptr;
  uint64_t length = 0;
  int flags = 0;
  bool dropped = false;  // unregistered since
};

struct FakeInit {
  transport::InitOptions options;
  uint32_t mask = 0;
};

// One StartServer call.
struct FakeServerStart {
  transport::EntityAddrT addr;
  int worker_num = 0;
  int result = 0;
};

struct FakeTransportRecord {
  std::atomic<int> destroyed{0};

  std::mutex mu;
  std::vector<FakeInit> inits;  // every QxInit, refused ones too
  int exits = 0;
  std::vector<uint16_t> worker_inits;  // accepted ones
  std::vector<uint16_t> worker_masks;  // their service-type masks
  std::vector<uint16_t> worker_exits;
  std::vector<FakeRegistration> registrations;  // every accepted RegisterMem, in order
  std::vector<int> unregistered;                // ids, in call order
  std::vector<int> mems_unregistered;           // UnRegisterMems ids
  int returned_mems = 0;
  std::vector<std::vector<iovec>> returned;    // every ReturnMem's entries, in call order
  std::vector<FakeServerStart> server_starts;  // every StartServer, refused ones too
  int server_stops = 0;
  std::vector<int> perf_switches;  // QxSet's measure_pollers, for calls with mask bit 0

  // Copies under the lock.
  std::vector<FakeInit> Inits();
  std::vector<FakeRegistration> Registrations();
  std::vector<uint16_t> WorkerInits();
  std::vector<uint16_t> WorkerMasks();
  std::vector<uint16_t> WorkerExits();
  std::vector<int> Unregistered();
  std::vector<std::vector<iovec>> Returned();
  std::vector<FakeServerStart> ServerStarts();
  std::vector<int> PerfSwitches();
  int Exits();
  int ServerStops();
};

// One SendMessage call.
struct FakeSend {
  uint64_t conn = 0;
  uint16_t worker = 0;
  std::vector<iovec> iov;  // the message's pieces, header first
  transport::Mode mode;
  void* ctx = nullptr;
  int result = 0;
};

struct FakePoll {
  uint16_t worker = 0;
  int service_type = 0;
  int channel_priority = 0;
  int budget = 0;
};

class FakeTransport : public TransportInterface {
 public:
  explicit FakeTransport(FakeTransportRecord* record = nullptr);
  ~FakeTransport() override;

  // GetTransInfo's answer: `result`, with `info` written on 0.
  void SetTransInfo(int result, const transport::TransInfo& info);
  int calls(FakeOp op) const { return calls_[static_cast<int>(op)].load(); }
  std::vector<FakePoll> Polls() const;
  FakeTransportRecord* record() { return record_; }

  // The results of the next QxInit calls, in order; 0 once they are used.
  void ScriptInit(std::vector<int> results);
  // Registration ids run from 0 to the table size minus 1 (128, or the
  // start's max_mr_num); the transport's raw plus meta bytes, which
  // RegisterMems needs exceeded (default 0).
  void SetRawMetaBytes(uint64_t bytes);
  // The next `count` RegisterMem calls (RegisterMems' each) are refused with
  // -1710.
  void RefuseRegistrations(int count);
  // The next PollCompletion calls answer these counts in order, then 0;
  // `work` runs on the polling thread in the poll that comes next.
  void ScriptPolls(std::vector<int> counts);
  void QueuePollWork(std::function<void()> work);
  // Calls the health callback of the last QxInit with (event, null); false
  // when there is none.
  bool TriggerHealth(int event);
  bool started() const;

  // The protocol client's side. SendMessage answers the scripted results in
  // order, then 0, and records every call; the contexts of accepted sends
  // are held until CompleteSends queues their send callbacks (the one
  // registered for the connection, else the default of connection 0) for
  // the next PollCompletion.
  void ScriptSends(std::vector<int> results);
  // A send queue of `depth` messages (0: unbounded, the default): past the
  // scripted results, a send while `depth` completions are held answers
  // -1742 (queue full), as a channel whose queue is full does.
  void SetSendQueueDepth(size_t depth);
  std::vector<FakeSend> Sends() const;
  size_t HeldCompletions() const;
  // The receive context registered for exactly (conn, sub_queue), null
  // without one.
  void* RxContext(uint64_t conn, uint16_t sub_queue) const;
  // The first `count` held completions (all for -1), in send order.
  void CompleteSends(uint32_t result, int count = -1);
  // Calls the receive callback registered for (conn, sub_queue), else for
  // (conn, 0xFFFF: every worker), with the batch and the connection's
  // receive context, on the calling thread; false when none is registered.
  bool DeliverBatch(uint64_t conn, uint16_t sub_queue, uint8_t priority, std::vector<transport::BufVectorT> batch);
  // Calls the connection's status callback on the calling thread (any
  // thread); false when none is registered.
  bool FireStatus(uint64_t conn, int status);
  // OpenConnection answers first, first + 1, ... (0 until this is called),
  // after `RefuseOpens` more zeros.
  void SetOpenHandles(uint64_t first);
  void RefuseOpens(int count);
  std::vector<transport::ConnOptions> Opens() const;
  std::vector<uint64_t> Closes() const;
  std::vector<uint64_t> Resets() const;
  // Runs inside every ResetConnection on the calling thread, as the
  // transport runs what a reset sets off there (status callbacks, the last
  // frames of the closing channels); null: nothing.
  void OnReset(std::function<void(uint64_t conn)> work);
  // Runs inside every CloseConnection on the calling thread, where the
  // transport waits for the connection thread's batch in progress (whose
  // status callbacks run on that thread); null: nothing.
  void OnClose(std::function<void(uint64_t conn)> work);
  // The next call of one of the four callback registrations answers
  // `result`.
  void FailRegistration(FakeOp op, int result);
  // GetConnInfo's answer for one connection: the info, or a failure (-1).
  void SetConnInfo(uint64_t conn, const transport::ConnInfo& info);
  void HideConnInfo(uint64_t conn);
  // QxWorkerInit takes any id once started, not only those below the worker
  // count: for programs whose cases each start new threads, whose ids are
  // never reused and so run past any count.
  void AcceptAnyWorker();
  // QxWorkerInit refuses the ids `refused` names with -1741 (null: none).
  void RefuseWorkers(std::function<bool(uint16_t worker)> refused);

  // The server's side. StartServer records its call and answers the
  // scripted result (0 by default), keeping the accept callback on
  // success; Accept calls it for a new connection on the calling thread as
  // the connection thread would (false when no server listens).
  // StopServer reports status 3 for every connection accepted since (on
  // the calling thread, through its status callback) and forgets them.
  void ScriptServerStart(int result);
  bool Accept(uint64_t conn);
  // The send-completion callback registered for `conn` (0: the default),
  // or null.
  QxSendDoneCb SendCallback(uint64_t conn) const;
  // What the statistics dumps write (cut to the length given): the
  // calling thread's worker text and the global text; empty by default.
  void SetWorkerStat(std::function<std::string()> text);
  void SetGlobalStat(std::string text);
  // QxSet answers `result` from now on (0 by default).
  void ScriptSet(int result);

  int StartServer(transport::EntityAddrT* addr, int worker_num, QxAcceptCb cb, void* ctx) override;
  int StopServer(transport::EntityAddrT* addr) override;
  uint64_t OpenConnection(transport::EntityAddrT* addr, transport::ConnOptions* options, QxConnStatusCb cb,
                          void* ctx) override;
  int CloseConnection(uint64_t conn) override;
  int ResetConnection(uint64_t conn) override;
  int RegisterConnStatusCallback(uint64_t conn, QxConnStatusCb cb, void* ctx) override;
  int RegisterSendCallback(uint64_t conn, QxSendDoneCb cb) override;
  int SendMessage(uint64_t conn, uint16_t sub_queue, transport::BufVectorT* messages, int count, transport::Mode* mode,
                  void* ctx, int* sent) override;
  int RegisterReceiveCallback(uint64_t conn, uint16_t sub_queue, QxReceiveCb cb) override;
  int RegisterConnectionRxContext(uint64_t conn, uint16_t sub_queue, void* ctx) override;
  int PollCompletion(uint16_t worker, int service_type, int channel_priority, int budget) override;
  int RegisterMem(void* addr, uint64_t length, int flags) override;
  int UnRegisterMem(int id) override;
  int RegisterMems(void* addr, uint64_t length) override;
  int UnRegisterMems(int id) override;
  int ReturnMem(transport::BufVectorT* buffers) override;
  int GetConnInfo(uint64_t conn, transport::ConnInfo* out) override;
  int GetTransInfo(transport::TransInfo* out) override;
  int QxDumpStat(char* buffer, int length) override;
  int QxDumpWorkerStat(char* buffer, int length) override;
  int QxInit(transport::InitOptions* options, uint32_t mask) override;
  void QxExit() override;
  int QxWorkerInit(uint16_t worker, transport::WorkerInitOptions* options) override;
  int QxWorkerExit(uint16_t worker) override;
  int QxSet(transport::SetOptions* options, uint32_t mask) override;

 private:
  int Hit(FakeOp op) {
    calls_[static_cast<int>(op)].fetch_add(1);
    return 0;
  }

  int RegisterLocked(void* addr, uint64_t length, int flags);
  int TakeFailure(FakeOp op);
  struct Held {
    uint64_t conn;
    void* ctx;
  };
  std::deque<int> send_results_;
  std::vector<FakeSend> sends_;
  std::deque<Held> held_;
  size_t send_queue_depth_ = 0;
  uint64_t next_handle_ = 0;
  int refuse_opens_ = 0;
  std::vector<transport::ConnOptions> opens_;
  std::vector<uint64_t> closes_;
  std::vector<uint64_t> resets_;
  std::function<void(uint64_t)> on_reset_;
  std::function<void(uint64_t)> on_close_;
  std::map<FakeOp, int> failures_;
  std::map<uint64_t, std::pair<QxConnStatusCb, void*>> status_cbs_;
  std::map<uint64_t, QxSendDoneCb> send_cbs_;
  std::map<std::pair<uint64_t, uint16_t>, QxReceiveCb> recv_cbs_;
  std::map<std::pair<uint64_t, uint16_t>, void*> rx_ctxs_;
  std::map<uint64_t, transport::ConnInfo> conn_infos_;
  std::map<uint64_t, bool> hidden_infos_;

  int server_start_result_ = 0;
  QxAcceptCb accept_cb_ = nullptr;
  void* accept_ctx_ = nullptr;
  std::vector<uint64_t> accepted_;
  std::function<std::string()> worker_stat_;
  std::string global_stat_;
  int set_result_ = 0;

  std::unique_ptr<FakeTransportRecord> own_record_;
  FakeTransportRecord* record_;
  std::atomic<int> calls_[static_cast<int>(FakeOp::kCount)] = {};
  mutable std::mutex mu_;
  int trans_info_result_ = transport::kQxErrInvalid;
  transport::TransInfo trans_info_;
  std::vector<FakePoll> polls_;
  std::deque<int> init_results_;
  std::deque<int> poll_results_;
  std::vector<std::function<void()>> poll_work_;
  bool started_ = false;
  uint32_t worker_num_ = 0;
  bool any_worker_ = false;
  std::function<bool(uint16_t)> refused_workers_;
  transport::qx_health_cb health_cb_ = nullptr;
  std::vector<bool> slots_;  // registration table; true = taken
  uint64_t raw_meta_bytes_ = 0;
  int refuse_registrations_ = 0;
};

}  // namespace zelbo::tolm::network::test
