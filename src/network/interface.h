// The three replaceable process-wide objects through which the message
// library reaches the transport: its API (TransportInterface), its buffer
// domains (BufInterface) and its log output (LoggerInterface). The real
// implementations forward every call unchanged to the transport function of
// the same name; a test installs a fake with SetMockPtr.
//
// Install (Init or SetMockPtr) before any I/O worker or transport thread
// starts and Clear after all have stopped: Get reads a plain static pointer
// without a lock.
//
// The scatter-gather limits tell senders how many buffer pieces one message
// may have.
#pragma once

#include <cstdarg>
#include <cstdint>

extern "C" {
struct qx_buf_t;
struct qx_buf_stats_t;
}

namespace zelbo::tolm::network {

namespace transport {
struct BufVectorT;
struct ConnInfo;
struct QxAcceptLimits;
struct QxAcceptStats;
struct ConnOptions;
struct EntityAddrT;
struct InitOptions;
struct Mode;
struct SetOptions;
struct TransInfo;
struct WorkerInitOptions;
}  // namespace transport

// The transport's callback types (transport.h has the same).
using QxAcceptCb = int (*)(uint64_t conn, void* arg, int status, void* ctx);
using QxConnStatusCb = int (*)(void* ctx, uint64_t conn, int status);
using QxSendDoneCb = void (*)(uint64_t conn, void* ctx, uint32_t status);
using QxReceiveCb = void (*)(uint64_t conn, uint16_t sub_queue, uint8_t priority, transport::BufVectorT* buffers,
                             int count, void* ctx);
using QxLogHandler = int (*)(const char* func, const char* file, int line, int level, const char* format, va_list args);

// Each interface has one process-wide object: Init creates the real one
// unless an object is installed (a mock stays); Clear deletes whatever is
// installed (a mock too) and leaves none; Get returns it, null before Init
// and after Clear; SetMockPtr installs an object without deleting or
// remembering the one before.
class TransportInterface {
 public:
  virtual ~TransportInterface() = default;

  static void Init();
  static void Clear();
  static TransportInterface* Get();
  static void SetMockPtr(TransportInterface* ptr);

  static inline TransportInterface* transport_ptr = nullptr;

  virtual int StartServer(transport::EntityAddrT* addr, int worker_num, QxAcceptCb cb, void* ctx) = 0;
  virtual int StopServer(transport::EntityAddrT* addr) = 0;
  virtual uint64_t OpenConnection(transport::EntityAddrT* addr, transport::ConnOptions* options, QxConnStatusCb cb,
                                  void* ctx) = 0;
  virtual int CloseConnection(uint64_t conn) = 0;
  virtual int ResetConnection(uint64_t conn) = 0;
  virtual int RegisterConnStatusCallback(uint64_t conn, QxConnStatusCb cb, void* ctx) = 0;
  virtual int RegisterSendCallback(uint64_t conn, QxSendDoneCb cb) = 0;
  virtual int SendMessage(uint64_t conn, uint16_t sub_queue, transport::BufVectorT* messages, int count,
                          transport::Mode* mode, void* ctx, int* sent) = 0;
  virtual int RegisterReceiveCallback(uint64_t conn, uint16_t sub_queue, QxReceiveCb cb) = 0;
  virtual int RegisterConnectionRxContext(uint64_t conn, uint16_t sub_queue, void* ctx) = 0;
  // The service type and the channel priority reach the transport as their
  // low 8 bits.
  virtual int PollCompletion(uint16_t worker, int service_type, int channel_priority, int budget) = 0;
  virtual int RegisterMem(void* addr, uint64_t length, int flags) = 0;
  virtual int UnRegisterMem(int id) = 0;
  virtual int RegisterMems(void* addr, uint64_t length) = 0;
  virtual int UnRegisterMems(int id) = 0;
  virtual int ReturnMem(transport::BufVectorT* buffers) = 0;
  virtual int GetConnInfo(uint64_t conn, transport::ConnInfo* out) = 0;
  virtual int GetTransInfo(transport::TransInfo* out) = 0;
  virtual int QxDumpStat(char* buffer, int length) = 0;
  virtual int QxDumpWorkerStat(char* buffer, int length) = 0;
  virtual int QxInit(transport::InitOptions* options, uint32_t mask) = 0;
  virtual void QxExit() = 0;
  virtual int QxWorkerInit(uint16_t worker, transport::WorkerInitOptions* options) = 0;
  virtual int QxWorkerExit(uint16_t worker) = 0;
  virtual int QxSet(transport::SetOptions* options, uint32_t mask) = 0;
  // The limits of accepted connections and what they did; -1 (nothing
  // done) where the transport has none, as in fakes.
  virtual int SetAcceptLimits(const transport::QxAcceptLimits& limits);
  virtual int GetAcceptStats(transport::QxAcceptStats* out);
};

class BufInterface {
 public:
  virtual ~BufInterface() = default;

  static void Init();
  static void Clear();
  static BufInterface* Get();
  static void SetMockPtr(BufInterface* ptr);

  static inline BufInterface* buf_ptr = nullptr;

  // Null when no buffer could be had.
  virtual qx_buf_t* GetBuf(int domain_id, uint32_t size, uint64_t user_tag) = 0;
  virtual void PutBuf(qx_buf_t* buf) = 0;
  virtual int DumpBuf(qx_buf_stats_t* stats) = 0;
  // A free buffer domain id, or -1 when none is left.
  virtual int AllocDomainId() = 0;
  virtual void FreeDomainId(int domain_id) = 0;
};

class LoggerInterface {
 public:
  virtual ~LoggerInterface() = default;

  static void Init();
  static void Clear();
  static LoggerInterface* Get();
  static void SetMockPtr(LoggerInterface* ptr);

  static inline LoggerInterface* logger_ptr = nullptr;

  virtual void EnableNetLog(bool on) = 0;
  virtual void SetNetLogLevels(int level) = 0;
  virtual void SetNetLogHandler(QxLogHandler handler) = 0;
};

// The real objects: each operation is the transport function of its name.
class TransportImpl final : public TransportInterface {
 public:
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
  int SetAcceptLimits(const transport::QxAcceptLimits& limits) override;
  int GetAcceptStats(transport::QxAcceptStats* out) override;
};

class BufImpl final : public BufInterface {
 public:
  qx_buf_t* GetBuf(int domain_id, uint32_t size, uint64_t user_tag) override;
  void PutBuf(qx_buf_t* buf) override;
  int DumpBuf(qx_buf_stats_t* stats) override;
  int AllocDomainId() override;
  void FreeDomainId(int domain_id) override;
};

class LoggerImpl final : public LoggerInterface {
 public:
  void EnableNetLog(bool on) override;
  void SetNetLogLevels(int level) override;
  void SetNetLogHandler(QxLogHandler handler) override;
};

// The most buffer pieces, header piece included, of one message of `size`
// bytes (header and data): the transport's eager limit up to its raw buffer
// length, beyond it the rendezvous limit (g_net_option.max_rndv_sge, else
// the transport's own) plus 1. The transport's figures are read once per
// thread, on the first successful query; 0 while they cannot be read.
int GetMaxSge(uint32_t size);
// The pieces left for `size` bytes of data, one being the header's; 0 when
// GetMaxSge gives 0.
int GetIoMaxSge(uint32_t size);

}  // namespace zelbo::tolm::network
