// The statistics dumps of the message library: per thread (server and
// client message counters, context pools, buffer references, the
// transport worker) and process-wide (the transport, the connections).
// Apart from perf.cc so that a program recording latencies does not pull
// in the client and the server.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstring>
#include <iomanip>
#include <mutex>
#include <sstream>

#include "common/error.h"
#include "common/mutex.h"
#include "common/sysutils.h"
#include "network/common/conn_info.h"
#include "network/counter/perf.h"
#include "network/interface.h"
#include "network/network.h"
#include "network/protocol/protocol_client.h"
#include "network/protocol/protocol_server.h"
#include "network/protocol/send_ctx.h"
#include "network/transport/transport.h"
#include "network/utils/conversion.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network {

namespace {

// Each dump offers the transport one byte less than its buffer, 8191 here and 524287 for the
// global one, and keeps the last byte for the terminator.
constexpr int kWorkerDumpBytes = 8192;
constexpr int kGlobalDumpBytes = 524288;

// One buffer serves every global dump, so mu has to be held from the fill until the text has been
// copied out.
struct DumpBuff {
  common::Mutex mu;
  char buf[kGlobalDumpBytes] GUARDED_BY(mu) = {};
};

// Writes a heading row and a value row that line up. setw applies to the next field only, so it is
// repeated before each one, and both rows must keep the same widths and order. Used for single
// connections and for the thread's total.
void CounterRows(std::ostream& os, const ServerMsgInfo& c) {
  os << std::setw(25) << "receive_msg_num" << std::setw(20) << "reply_success" << std::setw(20) << "reply_failed"
     << std::setw(20) << "reply_done_success" << std::setw(20) << "reply_done_failed"
     << "\n";
  os << std::setw(25) << c.receive_msg_num << std::setw(20) << c.reply_success << std::setw(20) << c.reply_failed
     << std::setw(20) << c.reply_done_success << std::setw(20) << c.reply_done_failed << "\n";
  // Only once the thread ran out of reply heads.
  if (c.head_waited != 0 || c.head_refused != 0 || c.head_dropped != 0) {
    os << "      no reply head: waited=" << c.head_waited << ", answered try again=" << c.head_refused
       << ", dropped=" << c.head_dropped << "\n";
  }
}

// Turns poller measuring on or off through the transport's options. Returns the transport's own
// result, or the negative not-inited code when there is no transport to ask.
int SwitchTransportPerf(bool on) {
  const char* what = on ? "start" : "stop";
  TransportInterface* t = TransportInterface::Get();
  if (t == nullptr) {
    const int ret = -error::kErrorNetworkNotInited;
    TLOG_INFO(network_logger, "{} transport perf. ret: {} (network is not inited)", what, ret);
    return ret;
  }
  transport::SetOptions options;
  options.measure_pollers = on ? 1 : 0;
  const int ret = t->QxSet(&options, 1);
  TLOG_INFO(network_logger, "{} transport perf. ret: {}", what, ret);
  return ret;
}

}  // namespace

void TlsResetPerf() {
  perf_logger.Reset();
  ResetTlsBufStat();
  TLOG_INFO(network_logger, "reset network perf. ");
}

int StartTransportPerf() { return SwitchTransportPerf(true); }
int StopTransportPerf() { return SwitchTransportPerf(false); }

// Prints one block per connection this thread has counters for, then the thread's own total.
// Counters of connections no longer in g_server_conns are dropped first, so they are not printed.
std::ostream& TlsDumpServerMsgStatus(std::ostream& os) {
  // The version is compared without the lock, so a dump with nothing new skips both the lock and
  // the sweep. With the thread at version 3 and the global at 5, the sweep runs and the thread
  // then stores the version it reads under the lock.
  if (tls_server_conn_stat_version < g_server_conn_version.load(std::memory_order_acquire)) {
    common::MutexLock l(g_server_conns_spin);
    for (auto it = tls_server_conn_msg_counter.begin(); it != tls_server_conn_msg_counter.end();) {
      // Both branches yield the next position. erase returns it, because the erased iterator can
      // no longer be advanced; that is why the loop header has no increment.
      it = g_server_conns.count(it->first) == 0 ? tls_server_conn_msg_counter.erase(it) : std::next(it);
    }
    tls_server_conn_stat_version = g_server_conn_version.load(std::memory_order_relaxed);
    TLOG_INFO(network_logger, "update tls server conn version: {}", tls_server_conn_stat_version);
  }
  for (const auto& [conn, c] : tls_server_conn_msg_counter) {
    os << "      server: " << ExportConnInfo(conn) << ", status: " << (c.status ? 1 : 0) << "\n";
    CounterRows(os, c);
  }
  os << "      thread id: " << common::sysutils::GetTid() << "\n";
  CounterRows(os, tls_server_msg_counter);
  return os;
}

// Prints the clients listed by TlsClients first, then the use of the two send context pools; with
// no clients the pool lines still appear.
std::ostream& TlsDumpClientMsgStatus(std::ostream& os) {
  for (ProtocolClient* c : TlsClients()) os << c->DumpMsgStats() << "\n";
  os << "\n";
  const CtxPool* data = ProtocolClient::GetSendDataCtxPool();
  os << "SendDataCtxPool"
     << ": used=" << data->used << " cached=" << data->free_count() << "\n";
  const CtxPool* msg = ProtocolClient::GetSendMsgCtxPool();
  os << "SendMsgCtxPool"
     << ": used=" << msg->used << " cached=" << msg->free_count() << "\n";
  os << "\n";
  return os;
}

std::ostream& TlsDumpBufReferenceCount(std::ostream& os) {
  // Works on one copy of the counters, so the comparisons and the differences below use the same
  // numbers.
  const BufStat s = GetTlsBufStat();
  os << "\nIoSlice buf ref count:\n";
  os << " count: recv=" << s.received_count << ", ret=" << s.returned_count;
  // The difference is printed only when positive, so it cannot wrap or go negative: recv=5, ret=3
  // adds unret=2, while recv=3, ret=5 adds nothing.
  if (s.returned_count < s.received_count) os << ", unret=" << s.received_count - s.returned_count;
  os << "\n";
  os << " bytes: recv=" << s.received_bytes << ", ret=" << s.returned_bytes;
  // Tested apart from the counts, so either line can show an unret figure without the other.
  if (s.returned_bytes < s.received_bytes) os << ", unret=" << s.received_bytes - s.returned_bytes;
  os << "\n";
  return os;
}

// Joins the calling thread's client, server and buffer sections, then the transport's worker text.
// Without a transport the last heading stays, with nothing under it.
std::string TlsDumpStat() {
  std::ostringstream os;
  TlsDumpClientMsgStatus(os);
  TlsDumpServerMsgStatus(os);
  TlsDumpBufReferenceCount(os);
  os << "\ntransport stat, thread id: " << common::sysutils::GetTid() << "\n";
  if (TransportInterface* t = TransportInterface::Get(); t != nullptr) {
    char buf[kWorkerDumpBytes] = {};
    t->QxDumpWorkerStat(buf, kWorkerDumpBytes - 1);
    buf[kWorkerDumpBytes - 1] = '\0';
    os << buf << "\n";
  }
  return os.str();
}

// Returns just the heading when there is no transport; in that case the large buffer is not
// allocated by this call.
std::string GlobalDumpStat() {
  std::string text = "transport stat: \n";
  TransportInterface* t = TransportInterface::Get();
  if (t == nullptr) return text;
  // A function static is initialised once even when several threads arrive together. The buffer is
  // never deleted, so a dump made while the process exits still finds it.
  static DumpBuff* buff = new DumpBuff;  // kept for the process
  common::MutexLock l(buff->mu);
  t->QxDumpStat(buff->buf, kGlobalDumpBytes - 1);
  buff->buf[kGlobalDumpBytes - 1] = '\0';
  text += buff->buf;
  text += "\n";
  return text;
}

// The result is an array of two objects, the client's at index 0 and the server's at index 1.
// Nothing at this level labels them, so readers depend on the order.
std::string GlobalDumpConnInfoJson() {
  boost::json::object client;
  GlobalDumpClientConnInfoJson(&client);
  boost::json::object server;
  GlobalDumpServerConnInfoJson(&server);
  boost::json::array both;
  both.push_back(std::move(client));
  both.push_back(std::move(server));
  return boost::json::serialize(both);
}

// The server table is built first, yet the client table leads in the text.
std::string GlobalDumpConnInfoTable() {
  const std::string server = GlobalDumpServerConnInfoTable();
  const std::string client = GlobalDumpClientConnInfoTable();
  return client + server;
}

// Passes the same vector to both calls, client first, and does not clear it here.
void GlobalDumpConnDetail(std::vector<ConnDetail>* conns) {
  GlobalDumpClientConnDetail(conns);
  GlobalDumpServerConnDetail(conns);
}

}  // namespace zelbo::tolm::network
