/*
 * Manages the three process-wide slots and forwards the calls on the real objects to the
 * transport. It also works out how many buffer pieces a message may have: GetIoMaxSge builds on
 * GetMaxSge, which asks GetTransportInfo, which goes through the installed object, so a mock can
 * supply the figures. TransportInterface::Init and GetMaxSge share a counter of starts; each
 * thread compares it with the value it last saw to decide whether its cached figures still hold.
 */
#include "network/interface.h"

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "network/network.h"
#include "network/transport/base/log.h"
#include "network/transport/buf.h"
#include "network/transport/connection.h"
#include "network/transport/door.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network {

// The header declares these callback types itself instead of including transport.h. If the two
// sets ever differ, the build stops here.
static_assert(std::is_same_v<QxAcceptCb, transport::QxAcceptCallback>);
static_assert(std::is_same_v<QxConnStatusCb, transport::QxStatusCallback>);
static_assert(std::is_same_v<QxSendDoneCb, transport::QxSendCallback>);
static_assert(std::is_same_v<QxReceiveCb, transport::QxRecvCallback>);
static_assert(std::is_same_v<QxLogHandler, transport::NetLogHandler>);

namespace {

// Impl must derive from Interface and be default-constructible. An occupied slot is left alone, so
// repeated calls create nothing.
template <typename Interface, typename Impl>
void InitSlot(Interface*& ptr) {
  if (ptr == nullptr) {
    ptr = new Impl;
  }
}

template <typename Interface>
void ClearSlot(Interface*& ptr) {
  if (ptr != nullptr) {
    // Deletes through the interface pointer, so the virtual destructor of the interface is what
    // destroys the real object or a mock completely.
    delete ptr;
    // Without this a second Clear would delete the object again, and Get would return a dangling
    // pointer.
    ptr = nullptr;
  }
}

// The transport's figures, read on the thread's first successful query
// under a start of the library and kept until the next start (another
// transport may have other figures); max_send_sge 0: not read yet.
thread_local transport::TransInfo tls_trans_info;
// The counter value under which this thread last reset its figures. 0 equals the counter before
// the first Init; the figures are unread then, so a query still follows.
thread_local uint64_t tls_trans_info_start = 0;
// Starts of the library in this process.
std::atomic<uint64_t> g_transport_starts{0};

}  // namespace

void TransportInterface::Init() {
  InitSlot<TransportInterface, TransportImpl>(transport_ptr);
  // Counts even when the slot was already filled, so each Init outdates the figures cached by
  // every thread. The release half pairs with the acquire load in GetMaxSge.
  g_transport_starts.fetch_add(1, std::memory_order_acq_rel);
}
void TransportInterface::Clear() { ClearSlot(transport_ptr); }
TransportInterface* TransportInterface::Get() { return transport_ptr; }
// Does not touch the start counter: a thread that has read its figures keeps them after the object
// is swapped, until the next Init.
void TransportInterface::SetMockPtr(TransportInterface* ptr) { transport_ptr = ptr; }

void BufInterface::Init() { InitSlot<BufInterface, BufImpl>(buf_ptr); }
void BufInterface::Clear() { ClearSlot(buf_ptr); }
BufInterface* BufInterface::Get() { return buf_ptr; }
void BufInterface::SetMockPtr(BufInterface* ptr) { buf_ptr = ptr; }

void LoggerInterface::Init() { InitSlot<LoggerInterface, LoggerImpl>(logger_ptr); }
void LoggerInterface::Clear() { ClearSlot(logger_ptr); }
LoggerInterface* LoggerInterface::Get() { return logger_ptr; }
void LoggerInterface::SetMockPtr(LoggerInterface* ptr) { logger_ptr = ptr; }

int TransportImpl::StartServer(transport::EntityAddrT* addr, int worker_num, QxAcceptCb cb, void* ctx) {
  return transport::StartServer(addr, worker_num, cb, ctx);
}
int TransportImpl::StopServer(transport::EntityAddrT* addr) { return transport::StopServer(addr); }
uint64_t TransportImpl::OpenConnection(transport::EntityAddrT* addr, transport::ConnOptions* options, QxConnStatusCb cb,
                                       void* ctx) {
  return transport::OpenConnection(addr, options, cb, ctx);
}
int TransportImpl::CloseConnection(uint64_t conn) { return transport::CloseConnection(conn); }
int TransportImpl::ResetConnection(uint64_t conn) { return transport::ResetConnection(conn); }
int TransportImpl::RegisterConnStatusCallback(uint64_t conn, QxConnStatusCb cb, void* ctx) {
  return transport::RegisterConnStatusCallback(conn, cb, ctx);
}
int TransportImpl::RegisterSendCallback(uint64_t conn, QxSendDoneCb cb) {
  return transport::RegisterSendCallback(conn, cb);
}
int TransportImpl::SendMessage(uint64_t conn, uint16_t sub_queue, transport::BufVectorT* messages, int count,
                               transport::Mode* mode, void* ctx, int* sent) {
  return transport::SendMessage(conn, sub_queue, messages, count, mode, ctx, sent);
}
int TransportImpl::RegisterReceiveCallback(uint64_t conn, uint16_t sub_queue, QxReceiveCb cb) {
  return transport::RegisterReceiveCallback(conn, sub_queue, cb);
}
int TransportImpl::RegisterConnectionRxContext(uint64_t conn, uint16_t sub_queue, void* ctx) {
  return transport::RegisterConnectionRxContext(conn, sub_queue, ctx);
}
int TransportImpl::PollCompletion(uint16_t worker, int service_type, int channel_priority, int budget) {
  // The casts keep the low byte: service type 0x201 arrives as 1 and priority 0x100 as 0.
  return transport::PollCompletion(worker, static_cast<uint8_t>(service_type), static_cast<uint8_t>(channel_priority),
                                   budget);
}
int TransportImpl::RegisterMem(void* addr, uint64_t length, int flags) {
  return transport::RegisterMem(addr, length, flags);
}
int TransportImpl::UnRegisterMem(int id) { return transport::UnRegisterMem(id); }
int TransportImpl::RegisterMems(void* addr, uint64_t length) { return transport::RegisterMems(addr, length); }
int TransportImpl::UnRegisterMems(int id) { return transport::UnRegisterMems(id); }
int TransportImpl::ReturnMem(transport::BufVectorT* buffers) { return transport::ReturnMem(buffers); }
int TransportImpl::GetConnInfo(uint64_t conn, transport::ConnInfo* out) { return transport::GetConnInfo(conn, out); }
int TransportImpl::GetTransInfo(transport::TransInfo* out) { return transport::GetTransInfo(out); }
int TransportImpl::QxDumpStat(char* buffer, int length) { return transport::QxDumpStat(buffer, length); }
int TransportImpl::QxDumpWorkerStat(char* buffer, int length) { return transport::QxDumpWorkerStat(buffer, length); }
int TransportImpl::QxInit(transport::InitOptions* options, uint32_t mask) { return transport::QxInit(options, mask); }
void TransportImpl::QxExit() { transport::QxExit(); }
int TransportImpl::QxWorkerInit(uint16_t worker, transport::WorkerInitOptions* options) {
  return transport::QxWorkerInit(worker, options);
}
int TransportImpl::QxWorkerExit(uint16_t worker) { return transport::QxWorkerExit(worker); }
int TransportImpl::QxSet(transport::SetOptions* options, uint32_t mask) { return transport::QxSet(options, mask); }
int TransportImpl::SetAcceptLimits(const transport::QxAcceptLimits& limits) {
  transport::qx_set_accept_limits(limits);
  // Tells the caller that the limits were passed on, as opposed to the -1 of the base class.
  return 0;
}
int TransportImpl::GetAcceptStats(transport::QxAcceptStats* out) {
  *out = transport::qx_get_accept_stats();
  return 0;
}

// These two have bodies, unlike the other operations, so a fake need not define them. The
// statistics output is left untouched.
int TransportInterface::SetAcceptLimits(const transport::QxAcceptLimits& /*limits*/) { return -1; }
int TransportInterface::GetAcceptStats(transport::QxAcceptStats* /*out*/) { return -1; }

qx_buf_t* BufImpl::GetBuf(int domain_id, uint32_t size, uint64_t user_tag) {
  return qx_buf_get(domain_id, size, user_tag);
}
void BufImpl::PutBuf(qx_buf_t* buf) { qx_buf_put(buf); }
int BufImpl::DumpBuf(qx_buf_stats_t* stats) { return qx_buf_stats_dump(stats); }
int BufImpl::AllocDomainId() { return qx_domain_id_alloc(); }
void BufImpl::FreeDomainId(int domain_id) { qx_domain_id_free(domain_id); }

void LoggerImpl::EnableNetLog(bool on) { transport::EnableNetLog(on ? 1 : 0); }
void LoggerImpl::SetNetLogLevels(int level) { transport::SetNetLogLevels(level); }
void LoggerImpl::SetNetLogHandler(QxLogHandler handler) { transport::SetNetLogHandler(handler); }

// Gives -1 when no object is installed, otherwise the status of the query, where 0 means success.
int GetTransportInfo(transport::TransInfo* out) {
  TransportInterface* t = TransportInterface::Get();
  return t != nullptr ? t->GetTransInfo(out) : -1;
}

int GetMaxSge(uint32_t size) {
  const uint64_t start = g_transport_starts.load(std::memory_order_acquire);
  // A thread that read its figures under start 1 and calls again under start 2 drops them here,
  // which forces the query below.
  if (tls_trans_info_start != start) {
    tls_trans_info = transport::TransInfo{};
    tls_trans_info_start = start;
  }
  // max_send_sge doubles as the loaded mark: once it is not 0, the query is skipped and the call
  // is answered from the thread's own record.
  if (tls_trans_info.max_send_sge == 0 && GetTransportInfo(&tls_trans_info) != 0) {
    // A failed query may have written part of the record: the next call asks
    // again from scratch.
    tls_trans_info = transport::TransInfo{};
    return 0;
  }
  // The bound is inclusive: with a raw length of 16896, that size still gets the eager limit and
  // 16897 does not.
  if (size <= tls_trans_info.raw_len) {
    return tls_trans_info.max_send_sge;
  }
  // The option is read on each call, so a change to it applies at once, unlike the cached figures.
  // With a transport limit of 105 the result is 106; with the option at 32 it is 33.
  const uint32_t rndv = g_net_option.max_rndv_sge != 0 ? g_net_option.max_rndv_sge : tls_trans_info.max_rndv_sge;
  return static_cast<int>(rndv) + 1;
}

int GetIoMaxSge(uint32_t size) {
  const int n = GetMaxSge(size);
  // Without the check, the 0 of a failed query would turn into -1.
  return n > 0 ? n - 1 : 0;
}

}  // namespace zelbo::tolm::network
