// A fake of the transport API for the message library's tests, installed
// with TransportInterface::SetMockPtr. Every operation is counted;
// GetTransInfo answers what the case sets, PollCompletion records its
// arguments, and the rest answer 0 (OpenConnection a handle of 0). What the
// case reads after TransportInterface::Clear has deleted the fake lives in a
// FakeTransportRecord that the case owns.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "network/interface.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network::test {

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

struct FakeTransportRecord {
  std::atomic<int> destroyed{0};
};

struct FakePoll {
  uint16_t worker = 0;
  int service_type = 0;
  int channel_priority = 0;
  int budget = 0;
};

class FakeTransport : public TransportInterface {
 public:
  explicit FakeTransport(FakeTransportRecord* record = nullptr) : record_(record) {}
  ~FakeTransport() override;

  // GetTransInfo's answer: `result`, with `info` written on 0.
  void SetTransInfo(int result, const transport::TransInfo& info);
  int calls(FakeOp op) const { return calls_[static_cast<int>(op)].load(); }
  std::vector<FakePoll> Polls() const;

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

  FakeTransportRecord* record_;
  std::atomic<int> calls_[static_cast<int>(FakeOp::kCount)] = {};
  mutable std::mutex mu_;
  int trans_info_result_ = transport::kQxErrInvalid;
  transport::TransInfo trans_info_;
  std::vector<FakePoll> polls_;
};

}  // namespace zelbo::tolm::network::test
