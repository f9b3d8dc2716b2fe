// Placeholder of the data-path transport: the real library (its protocol
// server and statistics included) starts, attaches its workers and
// registers its memory over a transport that listens on nothing and
// completes nothing, so the data-door server opens no socket. Once the library has started every
// IOSlice block is a transport buffer: the buffer domains are set up over
// memory of their own, kept for the process.
#include "network/network.h"

#include <mutex>

#include "kv/quarnode/standin/standin.h"
#include "network/interface.h"
#include "network/protocol/buf_area.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network {

namespace {

void InUse() { QN_STANDIN_IN_USE("network"); }

// Two chunks of the default 4 MiB per default buffer domain; only the
// pages used take memory.
constexpr uint64_t kBufAreaBytes = uint64_t{512} << 20;

// Until a data-path transport is built in, the library runs over this one:
// it starts, takes workers and registrations, and has nothing to poll.
class IdleTransport final : public TransportInterface {
 public:
  int StartServer(transport::EntityAddrT*, int, QxAcceptCb, void*) override { return 0; }
  int StopServer(transport::EntityAddrT*) override { return 0; }
  uint64_t OpenConnection(transport::EntityAddrT*, transport::ConnOptions*, QxConnStatusCb, void*) override {
    return 0;  // no connection can be opened
  }
  int CloseConnection(uint64_t) override { return transport::kQxErrBadConn; }
  int ResetConnection(uint64_t) override { return transport::kQxErrBadConn; }
  int RegisterConnStatusCallback(uint64_t, QxConnStatusCb, void*) override { return transport::kQxErrBadConn; }
  int RegisterSendCallback(uint64_t, QxSendDoneCb) override { return transport::kQxErrBadConn; }
  int SendMessage(uint64_t, uint16_t, transport::BufVectorT*, int, transport::Mode*, void*, int*) override {
    return transport::kQxErrBadConn;
  }
  int RegisterReceiveCallback(uint64_t, uint16_t, QxReceiveCb) override { return transport::kQxErrBadConn; }
  int RegisterConnectionRxContext(uint64_t, uint16_t, void*) override { return transport::kQxErrBadConn; }
  int PollCompletion(uint16_t, int, int, int) override { return 0; }
  int RegisterMem(void* addr, uint64_t length, int) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_) return transport::kQxErrInvalid;
    if (addr == nullptr || length < 4096) return transport::kQxErrBadMr;
    return next_mr_++;
  }
  int UnRegisterMem(int) override { return 0; }
  int RegisterMems(void* addr, uint64_t length) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_ || length == 0 || addr == nullptr) return transport::kQxErrInvalid;
    const int first = next_mr_;
    next_mr_ += 3;
    return first;
  }
  int UnRegisterMems(int) override { return 0; }
  int ReturnMem(transport::BufVectorT*) override { return 0; }
  int GetConnInfo(uint64_t, transport::ConnInfo*) override { return transport::kQxErrBadConn; }
  int GetTransInfo(transport::TransInfo*) override { return transport::kQxErrInvalid; }
  int QxDumpStat(char* buffer, int length) override { return Empty(buffer, length); }
  int QxDumpWorkerStat(char* buffer, int length) override { return Empty(buffer, length); }
  int QxInit(transport::InitOptions* options, uint32_t) override {
    InUse();
    std::lock_guard<std::mutex> l(mu_);
    if (started_) return transport::kQxErrAlreadyInit;
    if (options->worker_num < 1 || options->worker_num > transport::kQxMaxWorkers) return transport::kQxErrWorkerNum;
    if (const int ret = protocol::SetUpOwnBufArea(kBufAreaBytes); ret != 0) return ret;
    worker_num_ = options->worker_num;
    started_ = true;
    TLOG_WARN(network_logger, "no data-path transport yet: messages are neither sent nor received");
    return 0;
  }
  void QxExit() override {
    std::lock_guard<std::mutex> l(mu_);
    started_ = false;
  }
  int QxWorkerInit(uint16_t worker, transport::WorkerInitOptions*) override {
    std::lock_guard<std::mutex> l(mu_);
    return started_ && worker < worker_num_ ? 0 : transport::kQxErrNotInit;
  }
  int QxWorkerExit(uint16_t) override { return 0; }
  int QxSet(transport::SetOptions*, uint32_t) override { return 0; }

 private:
  static int Empty(char* buffer, int length) {
    if (buffer != nullptr && length > 0) buffer[0] = '\0';
    return 0;
  }

  std::mutex mu_;
  bool started_ = false;
  uint32_t worker_num_ = 0;
  int next_mr_ = 0;
};

// Installed before main: the library's start keeps an installed transport.
[[maybe_unused]] const bool kIdleTransportInstalled = (TransportInterface::SetMockPtr(new IdleTransport), true);

}  // namespace

}  // namespace zelbo::tolm::network
