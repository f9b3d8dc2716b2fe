// Process-wide start and stop of the message library.
#include "network/network.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "common/buffer/ioslice.h"
#include "common/mutex.h"
#include "common/perf_clock/perf_clock.h"
#include "network/interface.h"
#include "network/mempool/memory_register.h"
#include "network/mempool/proxy_pool.h"
#include "network/net_types.h"
#include "network/protocol/env.h"
#include "network/transport/buf.h"
#include "network/transport/transport.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network {

namespace {

// Stored only while mutex_ is held, but also read without it, so IsGlobalInited and the first
// checks in GlobalInit and GlobalClear never wait for a start in progress.
std::atomic<bool> global_inited{false};
common::Mutex mutex_;
// Filled at the end of a successful start and read only while global_inited is true; after a clear
// the old values remain but are not handed out.
InitNetOption g_started_option GUARDED_BY(mutex_);

// The fields GlobalInit always sets; see InitTransport.
constexpr uint32_t kBaseMask = transport::kQxOptWorkerNum | transport::kQxOptDomainNum | transport::kQxOptTransport |
                               transport::kQxOptMaxSendSge | transport::kQxOptIpAddrNum | transport::kQxOptIpAddr |
                               transport::kQxOptHealthCb | transport::kQxOptKovuCoreMask |
                               transport::kQxOptKovuDpdkInit;
// Fails the build if a flag value in the transport header moves, since the transport decides from
// these bits which fields of the record to read.
static_assert(kBaseMask == 0x180E33);

constexpr size_t kMaxAddrs = 16;

// Splits at every ',' and ';'; empty pieces count.
std::vector<std::string> SplitAddrs(const std::string& text) {
  // There is always at least one piece: "" gives {""}, "a,,b" gives {"a", "", "b"} and "a," gives
  // {"a", ""}. InitTransport relies on this to recognise an empty list and to refuse stray
  // separators.
  std::vector<std::string> pieces;
  std::string cur;
  for (char c : text) {
    if (c == ',' || c == ';') {
      pieces.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The last piece has no separator after it, so it is added here, even when empty.
  pieces.push_back(cur);
  return pieces;
}

// Undoes what a failed start did, in reverse order, so that a later start
// begins from nothing.
void Unwind(bool transport_started) {
  // Comes before the transport exits and before its interface is cleared, while both can still
  // take part in dropping the registration.
  mempool::ProxyPool::Get()->UnRegisterMemory();
  if (transport_started) {
    // Without the transport no block can be a transport buffer.
    protocol::GlobalRdmaClear();
    ExitTransport();
  }
  mempool::ProxyPool::Get()->Clear();
  // The interfaces go last: ExitTransport above still calls through TransportInterface::Get(),
  // which is null after this.
  TransportInterface::Clear();
  BufInterface::Clear();
  LoggerInterface::Clear();
}

}  // namespace

bool IsGlobalInited() { return global_inited.load(); }

// Copies under the mutex, so a concurrent start cannot be seen half written. When it returns
// false, `out` is left untouched.
bool GlobalInitOption(InitNetOption* out) {
  common::MutexLock l(mutex_);
  if (!global_inited.load()) return false;
  *out = g_started_option;
  return true;
}

// Writes straight into g_net_option as it goes. A refused checksum method leaves the timeout, the
// sge limit and the two checksum switches at their new values, and crc_mode at its old one.
common::Error SetGlobalOption(const InitNetOption& option) {
  // Seconds to microseconds, widened before the multiplication so that large timeouts do not
  // overflow an int: 5 becomes 5000000.
  g_net_option.conn_timeout_us = static_cast<int64_t>(option.io_conn_timeout_s) * 1000000;
  g_net_option.max_rndv_sge = option.max_rndv_sge;
  g_net_option.crc_info.head_crc_on = option.enable_head_crc;
  g_net_option.crc_info.data_crc_on = option.enable_data_crc;
  // An exact, case-sensitive match: "full" is taken, "FULL" is refused.
  if (option.data_crc_method == "sample") {
    g_net_option.crc_info.crc_mode = 0;
  } else if (option.data_crc_method == "full") {
    g_net_option.crc_info.crc_mode = 1;
  } else {
    TLOG_ERROR(network_logger, "not support crc method: {}", option.data_crc_method);
    return common::Error(-error::kErrorNetworkBadParameter);
  }
  return common::Error::NoError();
}

// One return value carries two meanings: zero or more is the pool size in bytes, below zero is a
// negated error code. GlobalInit tells them apart by the sign alone.
long GetMem(const InitNetOption& option) {
  long mem = 0;
  // RDMA is asked first, so a mixed type such as "rdma,kernel-tcp" is sized from the RDMA settings
  // and tcp_mem is not looked at.
  if (IsSupportRDMA(option.data_network_type)) {
    // Both sizes must be positive, although only the one for the chosen mode is used below.
    if (option.rc_mem <= 0 || option.xrc_mem <= 0) {
      TLOG_ERROR(network_logger, "wrong mem, rc_mem: {}, xrc_mem{}", option.rc_mem, option.xrc_mem);
      return -error::kErrorNetworkBadParameter;
    }
    if (IsRdmaModeRc(option.rdma_transport_mode)) {
      mem = option.rc_mem;
    } else if (IsRdmaModeXrc(option.rdma_transport_mode)) {
      mem = option.xrc_mem;
    } else {
      TLOG_ERROR(network_logger, "no support transport mode: {}", option.rdma_transport_mode);
      return -error::kErrorNetworkTypeNotSupported;
    }
  } else if (IsSupportDpdk(option.data_network_type) || IsSupportTcp(option.data_network_type)) {
    // Zero passes here, unlike the RDMA sizes; whether an empty pool is acceptable is left to
    // ProxyPool::Init.
    mem = option.tcp_mem;
    // A negative size returned as it stood would read as an errno.
    if (mem < 0) {
      TLOG_ERROR(network_logger, "wrong mem, tcp_mem: {}", mem);
      return -error::kErrorNetworkBadParameter;
    }
  } else {
    TLOG_ERROR(network_logger, "data_network_type is not support. can't get memory info. data network type: {}",
               option.data_network_type);
    return -error::kErrorNetworkTypeNotSupported;
  }
  // The doubling applies to whichever size was chosen: an xrc_mem of 1 MiB gives a 2 MiB pool.
  if (option.enable_high_priority_channel) mem *= 2;
  TLOG_INFO(network_logger, "get mem: {}", mem);
  return mem;
}

// Translates the options into the transport's record and starts it. Each check comes before
// QxInit, so any failure return means the transport is not running and the caller unwinds without
// an exit.
int InitTransport(const InitNetOption& option) {
  // Needs LoggerInterface::Init to have run. The handler is installed before QxInit so that
  // messages logged during the transport's start can reach it.
  LoggerInterface* log = LoggerInterface::Get();
  log->SetNetLogLevels(Logger::GetCoreSeverityLvl());
  log->EnableNetLog(Logger::Enabled());
  log->SetNetLogHandler(&NetLogHandler);

  transport::InitOptions record;
  uint32_t mask = kBaseMask;

  if (IsSupportRDMA(option.data_network_type)) {
    if (IsRdmaModeRc(option.rdma_transport_mode)) {
      record.transport |= 1u << transport::kQxTransportRc;
    } else if (IsRdmaModeXrc(option.rdma_transport_mode)) {
      record.transport |= 1u << transport::kQxTransportXrc;
    } else {
      TLOG_FATAL(network_logger, "no support transport mode: {}", option.rdma_transport_mode);
      return -error::kErrorNetworkTypeNotSupported;
    }
  }
  // Separate tests rather than else branches, because the types combine: "rdma,kernel-tcp" sets
  // both an RDMA bit and the Posix bit.
  if (IsSupportDpdk(option.data_network_type)) record.transport |= 1u << transport::kQxTransportKovu;
  if (IsSupportTcp(option.data_network_type)) record.transport |= 1u << transport::kQxTransportPosix;

  record.worker_num = option.max_io_worker_num;

  const std::vector<std::string> addrs = SplitAddrs(option.data_network_addr);
  // The upper bound protects the address slots written below. An empty option arrives as one empty
  // piece, hence the second test.
  if (addrs.size() > kMaxAddrs || (addrs.size() == 1 && addrs[0].empty())) {
    TLOG_FATAL(network_logger, "ip numbers is wrong. num: {}, list: {}", addrs.size(), option.data_network_addr);
    return -error::kErrorNetworkBadParameter;
  }
  for (size_t i = 0; i < addrs.size(); ++i) {
    // A piece that is no address would leave its slot 0.0.0.0, the wildcard
    // address: refuse the start instead.
    in_addr a{};
    if (inet_pton(AF_INET, addrs[i].c_str(), &a) != 1) {
      TLOG_FATAL(network_logger, "ip address is wrong. seq: {}, ip: '{}', list: {}", i, addrs[i],
                 option.data_network_addr);
      return -error::kErrorNetworkBadParameter;
    }
    // inet_pton leaves the address in network byte order, and the bytes are copied as they are.
    std::memcpy(record.ip_addr[i], &a, sizeof(a));
    TLOG_INFO(network_logger, "seq: {}, ip: {}", i, addrs[i]);
  }
  record.ip_addr_num = static_cast<uint32_t>(addrs.size());

  // Zero or less leaves both the field and its mask bit unset; 300 sets the field and adds the
  // bit.
  if (option.max_mr_num > 0) {
    record.max_mr_num = static_cast<uint16_t>(option.max_mr_num & 0xFFFF);
    mask |= transport::kQxOptMaxMrNum;
  }
  record.max_send_sge = static_cast<uint8_t>(option.max_send_sge & 0xFF);
  record.health_cb = &TransportHealthCallback;
  record.kovu_opt = option.init_dpdk ? 1 : 0;
  record.cpu = option.cpu_list;

  // Checked before the loop, which writes record.domain[i] by index.
  const size_t domain_num = option.domains.size();
  if (domain_num < 1 || domain_num > static_cast<size_t>(transport::kQxMaxDomains)) {
    TLOG_FATAL(network_logger, "domain num is wrong! mum: {}", domain_num);
    return -error::kErrorNetworkBadParameter;
  }
  record.domain_num = static_cast<uint32_t>(domain_num);
  for (size_t i = 0; i < domain_num; ++i) {
    const DomainInfo& d = option.domains[i];
    record.domain[i] = {d.priority, d.fc_enable, static_cast<uint8_t>(d.service_type & 0xFF), d.io_depth};
    TLOG_INFO(network_logger,
              "get domain parameter. seq: {}, priority: {}, fc_enable: {}, service_type: {}, io_depth: {}", i,
              d.priority, d.fc_enable, d.service_type, d.io_depth);
  }
  if (option.enable_tcp_cross_comm) mask |= transport::kQxOptCrossComm;

  TLOG_INFO(network_logger,
            "init parameter. max_io_worker_num: {}, ip_addr: {}, ip_nums: {}, data network type: {}, rdma transport "
            "mode: {}, max_send_sge: {}, max_rndv_sge: {}, enable_high_priority_channel: {}, enable_tcp_cross_comm: "
            "{}, cpu: {}",
            option.max_io_worker_num, option.data_network_addr, addrs.size(), option.data_network_type,
            option.rdma_transport_mode, option.max_send_sge, option.max_rndv_sge,
            option.enable_high_priority_channel ? 1 : 0, option.enable_tcp_cross_comm ? 1 : 0,
            option.cpu_list != nullptr ? option.cpu_list : "");

  // The transport's own code appears only in the log; the caller gets kErrorNetworkInitFailed
  // whatever the reason.
  const int ret = TransportInterface::Get()->QxInit(&record, mask);
  if (ret != 0) {
    TLOG_FATAL(network_logger, "init transport failed! ret: {}", ret);
    return -error::kErrorNetworkInitFailed;
  }
  TLOG_INFO(network_logger, "init transport success! ");
  protocol::GlobalRdmaInitialize();
  // The hooks are set only once the transport runs, and nothing in Unwind resets them.
  g_env_init = &protocol::ThreadInitialize;
  g_env_poll = &protocol::ThreadPoll;
  g_env_shut = &protocol::ThreadShutdown;
  return 0;
}

int ExitTransport() {
  TransportInterface::Get()->QxExit();
  return 0;
}

common::Error GlobalInit(const InitNetOption& option) {
  if (global_inited.load()) {
    TLOG_INFO(network_logger, "network global init success already. please do not init repeatly.");
    return common::Error::NoError();
  }
  common::MutexLock l(mutex_);
  // Another thread may have finished its start while this one waited for the mutex; without this
  // second check it would start everything twice.
  if (global_inited.load()) return common::Error::NoError();

  // The interfaces must exist before InitTransport, which reaches the logger and the transport
  // through their Get().
  common::PerfClock::Init();
  TransportInterface::Init();
  BufInterface::Init();
  LoggerInterface::Init();

  common::Error err = SetGlobalOption(option);
  if (!err.ok()) {
    Unwind(false);
    return err;
  }
  const long mem = GetMem(option);
  if (mem < 0) {
    Unwind(false);
    // The narrowing is harmless because only a small negated error code gets here; a real size
    // stays a long.
    return common::Error(static_cast<int>(mem));
  }
  // The pool is set up before the transport starts, but RegisterMemory has to wait until after it,
  // since the memory is registered with the running transport.
  int rc = mempool::ProxyPool::Get()->Init(mem);
  if (rc != 0) {
    Unwind(false);
    return common::Error(rc);
  }
  rc = InitTransport(option);
  if (rc != 0) {
    Unwind(false);
    return common::Error(rc);
  }
  rc = mempool::ProxyPool::Get()->RegisterMemory();
  if (rc != 0) {
    // The only failure after a successful InitTransport, so the only one that must also stop the
    // transport.
    Unwind(true);
    return common::Error(rc);
  }
  g_started_option = option;
  // cpu_list is a bare pointer to the caller's memory. The kept copy points at a literal instead,
  // so options handed out later do not depend on how long the caller's string lives.
  g_started_option.cpu_list = "[]";
  // Stored last, so a thread that reads true without the mutex finds the start complete.
  global_inited.store(true);
  TLOG_INFO(network_logger, "network global init success!");
  return common::Error::NoError();
}

void GlobalClear() {
  if (!global_inited.load()) {
    TLOG_INFO(network_logger, "network global clear already or not init yet.");
    return;
  }
  common::MutexLock l(mutex_);
  // Of two concurrent clears, the second returns here instead of unwinding interfaces that are
  // already gone.
  if (!global_inited.load()) return;
  // Blocks the caller's IOSlice cache keeps may be transport buffers, whose
  // memory goes now (a detached thread dropped its cache already).
  common::ioslice::remove_tls_block_chain();
  // Always true here, because the flag is set only after InitTransport has succeeded.
  Unwind(true);
  global_inited.store(false);
  TLOG_INFO(network_logger, "network global clear success!");
}

uint64_t PrefaultBufferMemory(uint64_t bytes) { return qx_buf_prefault(bytes); }

common::Error RegisterMemory(void* addr, long len, int access_flags) {
  return common::Error(mempool::Register(addr, len, access_flags));
}

common::Error UnRegisterMemory(void* addr, long len) { return common::Error(mempool::UnRegister(addr, len)); }

}  // namespace zelbo::tolm::network
