// The stack's management methods: log control, statistics, tables, stream
// dumps, tuning and packet capture, registered with the service before
// main. They run on the master core, where the service is polled; work
// that needs the cores' cooperation goes to the control thread, and every
// walk of a core's flow table runs on that core.
#include <arpa/inet.h>
#include <rte_ethdev.h>
#include <rte_malloc.h>
#include <rte_mempool.h>
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "network/ustk/base/log.h"
#include "network/ustk/capture/pkt_capture.h"
#include "network/ustk/config.h"
#include "network/ustk/core.h"
#include "network/ustk/jsonrpc/rpc.h"
#include "network/ustk/mgmt/ctl_thread.h"
#include "network/ustk/tcp/flow.h"
#include "network/ustk/tcp/tcp_engine.h"
#include "network/ustk/tcp/tcp_in.h"
#include "network/ustk/tcp/tcp_zc_buffer.h"
#include "network/ustk/tcp/timer.h"

namespace zelbo::tolm::network::ustk {

// Empty on purpose: the registrations at the end of the file run during static initialisation, so
// nothing is left to do here. A reference to this function makes a linker take the object out of a
// static library, and its registrations with it.
void rpc_stub_init() {}

// Totals over the active cores, not one core's own counters. GetTcpipStats adds to the fields and
// does not set them, so this struct and the two below must be zeroed before it runs.
struct tcp_stats {
  uint64_t tcp_in, tcp_out, xmit_queue_empty, retransmits, no_snd_seg, invalid_tcp_hdr, invalid_tcp_cksum,
      invalid_tcp_seq, full_peer_win, invalid_payload_len;
};
struct ipv4_stats {
  uint64_t ipv4_out, ipv4_in, no_dmac, invalid_ipv4_cksum, invalid_ipv4_hdr, unknown_l4_pkts, ipv4_frag_drop, arp_in,
      arp_out;
};
struct eth_stats {
  uint64_t eth_in, eth_out, no_mbuf, unknown_l3_pkts;
};

namespace {

// Both state bits together, so a method registered with it may be called during startup as well as
// at run time.
constexpr uint32_t kAnyState = USTK_RPC_STARTUP | USTK_RPC_RUNTIME;
constexpr const char* kInvalidParams = "Invalid parameters";

// True for a core that is in the configured mask and has published its manager. The caller must
// keep cpu within 0 and kUstkMaxCores - 1, because g_ustk is indexed without a check here. It does
// not show that the core's loop takes commands, so ctl_run_on_core can still fail afterwards.
bool ActiveCore(int cpu) { return CPU_ISSET(cpu, &CONFIG.cpu_mask) && g_ustk[cpu] != nullptr; }

void Reply(ustk_jsonrpc_request* request, int code, const char* message) {
  ustk_jsonrpc_send_error_response(request, code, message);
}

// Methods without params: any params (even {} or []) are refused.
bool NoParams(ustk_jsonrpc_request* request, const ustk_json_val* params, bool log = true) {
  // Null means the request carried no params at all, the one form these methods accept.
  if (params == nullptr) return true;
  // The flag decides the log line alone; the client gets the same error either way.
  if (log) USTK_LOG(kUstkLogError, "ustk_json_decode_object failed\n");
  Reply(request, USTK_JSONRPC_ERROR_INVALID_PARAMS, kInvalidParams);
  return false;
}

// Fills `out` through the decoder table, whose length N comes from the array type and so cannot
// disagree with it. Null params are refused even when each field of the table is optional. False
// means the error reply has been sent and the caller just returns. Strings decoded before the
// failure stay in `out`, so a caller with string fields must free them on this path too.
template <size_t N>
bool Decode(ustk_jsonrpc_request* request, const ustk_json_val* params, const ustk_json_object_decoder (&d)[N],
            void* out, bool log) {
  if (params != nullptr && ustk_json_decode_object(params, d, N, out) == 0) return true;
  if (log) USTK_LOG(kUstkLogError, "ustk_json_decode_object failed\n");
  Reply(request, USTK_JSONRPC_ERROR_INVALID_PARAMS, kInvalidParams);
  return false;
}

// Opens the result of a request. On null the callers return without writing anything; otherwise
// each writes one value and closes it with ustk_jsonrpc_end_result. Work that may fail with an
// error reply is done before this call.
ustk_json_write_ctx* Begin(ustk_jsonrpc_request* request) {
  ustk_json_write_ctx* w = ustk_jsonrpc_begin_result(request);
  if (w == nullptr) USTK_LOG(kUstkLogError, "failed to write json request\n");
  return w;
}

// Hands `task` to the control thread, which answers; false after replying.
bool Post(ustk_jsonrpc_request* request, ctl_task* task) {
  // Taking null here lets callers pass an allocation straight in without a check of their own.
  if (task == nullptr) {
    USTK_LOG(kUstkLogError, "failed to allocate task\n");
    Reply(request, USTK_JSONRPC_ERROR_INTERNAL_ERROR, "no memory");
    return false;
  }
  // Once this succeeds, the task and its request are in the control thread's hands and may be
  // finished at any moment, so neither may be touched here again. On failure the task is still
  // ours and has to be freed; the request outlives it and gets the error.
  if (send_ctl_cmd(task) < 0) {
    free_ctl_task(task);
    Reply(request, USTK_JSONRPC_ERROR_INTERNAL_ERROR, "operation failed");
    return false;
  }
  return true;
}

// For tasks that need no payload. Post's result can be ignored because a failure has been answered
// by then.
void PostType(ustk_jsonrpc_request* request, int type) { Post(request, alloc_and_init_ctl_task(type, request)); }

void WriteAddr(ustk_json_write_ctx* w, const char* name, uint32_t addr) {
  const auto* b = reinterpret_cast<const uint8_t*>(&addr);
  ustk_json_write_named_string_fmt(w, name, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

// `m` must point to at least six bytes. The bytes 02 00 5e 10 00 ff give "02:00:5e:10:00:ff".
void WriteMac(ustk_json_write_ctx* w, const char* name, const uint8_t* m) {
  ustk_json_write_named_string_fmt(w, name, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

// ---- log methods ----

constexpr const char* kLevelNames[] = {"ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};

// The decoder allocates the string and the struct's user owns it, so each path out of the handler
// has to free it.
struct LevelParams {
  char* level;
};
// The last field says whether the member may be missing; false makes it required. The decoder
// writes through the offset, so its kind must match the type of the struct field.
constexpr ustk_json_object_decoder kLevelDecoders[] = {
    {"level", offsetof(LevelParams, level), ustk_json_decode_string, false},
};
struct FlagParams {
  char* flag;
};
constexpr ustk_json_object_decoder kFlagDecoders[] = {
    {"flag", offsetof(FlagParams, flag), ustk_json_decode_string, false},
};

// The index in kLevelNames is the log's level number. Case does not matter: "warning" gives 1 and
// "DEBUG" gives 4, while "trace" or null gives -1.
int LevelFromName(const char* name) {
  if (name == nullptr) return -1;
  // The bound is the length of kLevelNames. A new level needs this number and the limit in
  // GetLevel changed together with the table.
  for (int i = 0; i < 5; ++i) {
    if (strcasecmp(name, kLevelNames[i]) == 0) return i;
  }
  return -1;
}

// The common answer of the methods that change log settings; AnswerLogStream also sends it, from
// the control thread.
void ReplyTrue(ustk_jsonrpc_request* request) {
  ustk_json_write_ctx* w = Begin(request);
  if (w == nullptr) return;
  ustk_json_write_bool(w, true);
  ustk_jsonrpc_end_result(request, w);
}

// Body of both level setters; `set` picks the setting that changes. The name is turned into a
// number from 0 to 4 before `set` is called, so a refused request changes nothing.
void SetLevel(ustk_jsonrpc_request* request, const ustk_json_val* params, int* (*set)(int)) {
  LevelParams p{};
  if (params == nullptr || ustk_json_decode_object(params, kLevelDecoders, std::size(kLevelDecoders), &p) != 0) {
    // Decoding can fail after the string was stored. When it was not, the pointer is null from the
    // initialisation and free accepts that.
    free(p.level);
    // A missing level decodes as a failure too, but is named as such.
    if (params != nullptr && p.level == nullptr) {
      Reply(request, USTK_JSONRPC_ERROR_INVALID_PARAMS, "invalid log level");
      return;
    }
    // Reached when there were no params at all, or when a level was read and the object was
    // refused all the same.
    Reply(request, USTK_JSONRPC_ERROR_INTERNAL_ERROR, "ustk_json_decode_object failed");
    return;
  }
  // The number does not refer to the string, which can therefore be freed before the result is
  // examined.
  const int level = LevelFromName(p.level);
  free(p.level);
  if (level < 0) {
    Reply(request, USTK_JSONRPC_ERROR_INVALID_PARAMS, "invalid log level");
    return;
  }
  set(level);
  ReplyTrue(request);
}

// Body of both level getters. The caller reads `level` before the params are checked, which does
// no harm as reading changes nothing. `method` is used in the error text alone.
void GetLevel(ustk_jsonrpc_request* request, const ustk_json_val* params, int level, const char* method) {
  if (params != nullptr) {
    std::string text = std::string(method) + " requires no parameters";
    Reply(request, USTK_JSONRPC_ERROR_INVALID_PARAMS, text.c_str());
    return;
  }
  // Guards the index into kLevelNames below: the value comes from the log module and the table has
  // entries for 0 to 4.
  if (level < 0 || level > 4) {
    Reply(request, USTK_JSONRPC_ERROR_INTERNAL_ERROR, "invalid log level");
    return;
  }
  ustk_json_write_ctx* w = Begin(request);
  if (w == nullptr) return;
  ustk_json_write_string(w, kLevelNames[level]);
  ustk_jsonrpc_end_result(request, w);
}

// The print level and the log level are two separate settings. These four methods differ just in
// the setter or getter they hand on.
void ustk_rpc_log_set_print_level(ustk_jsonrpc_request* r, const ustk_json_val* p) {
  SetLevel(r, p, ustk_log_set_print_level);
}
void ustk_rpc_log_get_print_level(ustk_jsonrpc_request* r, const ustk_json_val* p) {
  GetLevel(r, p, ustk_log_get_print_level(), "log_get_print_level");
}
void ustk_rpc_log_set_level(ustk_jsonrpc_request* r, const ustk_json_val* p) { SetLevel(r, p, ustk_log_set_level); }
void ustk_rpc_log_get_level(ustk_jsonrpc_request* r, const ustk_json_val* p) {
  GetLevel(r, p, ustk_log_get_level(), "log_get_level");
}

// Body of the set and clear methods; `set` is the log function that turns the named flag on or
// off. The string is freed on both ways out.
void SetFlag(ustk_jsonrpc_request* request, const ustk_json_val* params, int (*set)(const char*)) {
  FlagParams p{};
  if (params == nullptr || ustk_json_decode_object(params, kFlagDecoders, std::size(kFlagDecoders), &p) != 0) {
    // Decided before the free, while the pointer may still be examined. Missing params and a
    // missing flag get different errors.
    const bool missing = params != nullptr && p.flag == nullptr;
    free(p.flag);
    if (missing) {
      Reply(request, USTK_JSONRPC_ERROR_INVALID_PARAMS, "invalid flag 0");
    } else {
      Reply(request, USTK_JSONRPC_ERROR_INTERNAL_ERROR, "ustk_json_decode_object failed");
    }
    return;
  }
  // An unknown name changes nothing and still answers true.
  set(p.flag);
  free(p.flag);
  ReplyTrue(request);
}

void ustk_rpc_log_set_flag(ustk_jsonrpc_request* r, const ustk_json_val* p) { SetFlag(r, p, ustk_log_set_flag); }
void ustk_rpc_log_clear_flag(ustk_jsonrpc_request* r, const ustk_json_val* p) { SetFlag(r, p, ustk_log_clear_flag); }

// Answers one object with a boolean for each flag in the log's list, in list order; an empty list
// gives {}.
void ustk_rpc_log_get_flags(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  if (params != nullptr) {
    Reply(request, USTK_JSONRPC_ERROR_INVALID_PARAMS, "log_get_flags requires no parameters");
    return;
  }
  ustk_json_write_ctx* w = Begin(request);
  if (w == nullptr) return;
  ustk_json_write_object_begin(w);
  for (ustk_log_flag* f = ustk_log_get_first_flag(); f != nullptr; f = ustk_log_get_next_flag(f)) {
    ustk_json_write_named_bool(w, f->name, f->enabled);
  }
  ustk_json_write_object_end(w);
  ustk_jsonrpc_end_result(request, w);
}

// ---- statistics ----

void GetTcpipStats(tcp_stats* t, ipv4_stats* i, eth_stats* e) {
  for (int cpu = 0; cpu < kUstkMaxCores; ++cpu) {
    // A core without a manager adds nothing. The counters are read right here, not through the
    // control thread, while the cores may go on counting, so the totals need not all belong to one
    // instant.
    if (!ActiveCore(cpu)) continue;
    const ustk_manager* m = g_ustk[cpu];
    t->tcp_in += m->tcp_in;
    t->tcp_out += m->tcp_out;
    t->xmit_queue_empty += m->xmit_queue_empty;
    t->retransmits += m->retransmits;
    t->no_snd_seg += m->no_snd_seg;
    t->invalid_tcp_hdr += m->invalid_tcp_hdr;
    t->invalid_tcp_cksum += m->invalid_tcp_cksum;
    t->invalid_tcp_seq += m->invalid_tcp_seq;
    t->full_peer_win += m->full_peer_win;
    t->invalid_payload_len += m->invalid_payload_len;
    i->ipv4_out += m->ipv4_out;
    i->ipv4_in += m->ipv4_in;
    i->no_dmac += m->no_dmac;
    i->invalid_ipv4_cksum += m->invalid_ipv4_cksum;
    i->invalid_ipv4_hdr += m->invalid_ipv4_hdr;
    i->unknown_l4_pkts += m->unknown_l4_pkts;
    i->ipv4_frag_drop += m->ipv4_frag_drop;
    i->arp_in += m->arp_in;
    i->arp_out += m->arp_out;
    e->eth_in += m->eth_in;
    e->eth_out += m->eth_out;
    e->no_mbuf += m->no_mbuf;
    e->unknown_l3_pkts += m->unknown_l3_pkts;
  }
}

// A pair for the reply writers. The name is not owned; the tables here point it at string
// literals.
struct NamedCounter {
  const char* name;
  uint64_t value;
};

// The summed counters in the order both statistics replies write them:
// ten of TCP, eight of IPv4, four of Ethernet.
constexpr size_t kTcpCounters = 10;
// The ARP pair counts as IPv4, so this group covers indexes 10 to 17 of the tables below.
constexpr size_t kIpv4Counters = 8;
// Ten plus eight plus four. The Ethernet group takes what is left after the other two, indexes 18
// to 21.
constexpr size_t kStackCounters = 22;
// Position is what ties a name to its value: entry k here, entry k of kMonitorNames and entry k of
// StackCounters must be the same counter. Index 7, for example, is retransmits in all three. An
// extra entry fails to compile, but a missing one leaves a null name at the end.
constexpr const char* kStatsNames[kStackCounters] = {"tcp_in",
                                                     "tcp_out",
                                                     "invalid_tcp_hdr",
                                                     "invalid_tcp_cksum",
                                                     "invalid_tcp_seq",
                                                     "full_peer_win",
                                                     "invalid_payload_len",
                                                     "retransmits",
                                                     "xmit_queue_empty",
                                                     "no_snd_seg",
                                                     "ipv4_out",
                                                     "ipv4_in",
                                                     "no_dmac",
                                                     "invalid_ipv4_cksum",
                                                     "invalid_ipv4_hdr",
                                                     "unknown_l4_pkts",
                                                     "arp_in",
                                                     "arp_out",
                                                     "eth_in",
                                                     "eth_out",
                                                     "no_mbuf",
                                                     "unknown_l3_pkts"};
// The same counters under the flat names of the monitor reply, where a prefix does the work of the
// groups. Clients see these strings, so changing one changes the interface.
constexpr const char* kMonitorNames[kStackCounters] = {"net_tcp_in",
                                                       "net_tcp_out",
                                                       "net_tcp_invalid_hdr",
                                                       "net_tcp_invalid_cksum",
                                                       "net_tcp_invalid_seq",
                                                       "net_tcp_full_peer_win",
                                                       "net_tcp_invalid_payload_len",
                                                       "net_tcp_retransmits",
                                                       "net_tcp_xmit_queue_empty",
                                                       "net_tcp_no_snd_seg",
                                                       "net_ipv4_out",
                                                       "net_ipv4_in",
                                                       "net_ipv4no_dmac",
                                                       "net_ipv4_invalid_cksum",
                                                       "net_ipv4_invalid_hdr",
                                                       "net_ipv4_unknown_l4_pkts",
                                                       "net_ipv4_arp_in",
                                                       "net_ipv4_arp_out",
                                                       "net_eth_in",
                                                       "net_eth_out",
                                                       "net_eth_no_mbuf",
                                                       "net_eth_unknown_l3_pkts"};

// Sums the cores and lays the totals out in reply order. That order is not the order of the struct
// fields: retransmits is the fourth field of tcp_stats but goes to index 7. The zeroed structs
// matter, since the summing adds to them.
std::array<uint64_t, kStackCounters> StackCounters() {
  tcp_stats t{};
  ipv4_stats i{};
  eth_stats e{};
  GetTcpipStats(&t, &i, &e);
  return {t.tcp_in,
          t.tcp_out,
          t.invalid_tcp_hdr,
          t.invalid_tcp_cksum,
          t.invalid_tcp_seq,
          t.full_peer_win,
          t.invalid_payload_len,
          t.retransmits,
          t.xmit_queue_empty,
          t.no_snd_seg,
          i.ipv4_out,
          i.ipv4_in,
          i.no_dmac,
          i.invalid_ipv4_cksum,
          i.invalid_ipv4_hdr,
          i.unknown_l4_pkts,
          i.arp_in,
          i.arp_out,
          e.eth_in,
          e.eth_out,
          e.no_mbuf,
          e.unknown_l3_pkts};
}

// Answers the totals as nested objects. They are collected before the result is begun, so nothing
// but writing remains after that.
void ustk_rpc_tcpip_stats(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  if (!NoParams(request, params)) return;
  const std::array<uint64_t, kStackCounters> v = StackCounters();
  ustk_json_write_ctx* w = Begin(request);
  if (w == nullptr) return;
  ustk_json_write_object_begin(w);
  // Writes the half-open range from `from` up to but not including `to`, so each group's end is
  // the next one's start: 0 to 10 for TCP, 10 to 18 for IPv4 and 18 to 22 for Ethernet.
  auto group = [&](const char* name, size_t from, size_t to) {
    ustk_json_write_named_object_begin(w, name);
    for (size_t k = from; k < to; ++k) ustk_json_write_named_uint64(w, kStatsNames[k], v[k]);
    ustk_json_write_object_end(w);
  };
  group("tcp", 0, kTcpCounters);
  group("ipv4", kTcpCounters, kTcpCounters + kIpv4Counters);
  group("eth", kTcpCounters + kIpv4Counters, kStackCounters);
  ustk_json_write_named_object_begin(w, "debug statistics");
  ustk_json_write_named_uint32(w, "nr delay freed sessions", 0);
  ustk_json_write_object_end(w);
  ustk_json_write_object_end(w);
  ustk_jsonrpc_end_result(request, w);
}

struct PortParams {
  uint16_t port_id;
};
// Shared by the two port methods. The port number is required, and a 16-bit decoder matches the
// 16-bit field it writes into.
constexpr ustk_json_object_decoder kPortDecoders[] = {
    {"port_id", offsetof(PortParams, port_id), ustk_json_decode_uint16, false},
};

// Writes the port's basic counters into the object that is already open. With the prefix "driver_"
// the first becomes "driver_ipackets"; with "" it stays "ipackets".
void WritePortStats(ustk_json_write_ctx* w, const rte_eth_stats& s, const char* prefix) {
  const NamedCounter c[] = {{"ipackets", s.ipackets}, {"opackets", s.opackets},  {"ibytes", s.ibytes},
                            {"obytes", s.obytes},     {"imissed", s.imissed},    {"ierrors", s.ierrors},
                            {"oerrors", s.oerrors},   {"rx_nombuf", s.rx_nombuf}};
  // The joined name is a temporary that lives until the end of the full expression, which is long
  // enough for the call that uses it.
  for (const NamedCounter& k : c) ustk_json_write_named_uint64(w, (std::string(prefix) + k.name).c_str(), k.value);
}

void ustk_rpc_get_hw_stats(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  PortParams p{};
  if (!Decode(request, params, kPortDecoders, &p, true)) return;
  rte_eth_stats s{};
  // An unknown port is caught here by the driver layer's negative result. The query comes before
  // the result is begun so that a failure can still be answered with an error.
  if (rte_eth_stats_get(p.port_id, &s) < 0) {
    Reply(request, USTK_JSONRPC_ERROR_INTERNAL_ERROR, "Method failed");
    return;
  }
  ustk_json_write_ctx* w = Begin(request);
  if (w == nullptr) return;
  ustk_json_write_object_begin(w);
  WritePortStats(w, s, "");
  ustk_json_write_object_end(w);
  ustk_jsonrpc_end_result(request, w);
}

// The port's extended counters; false on any failure.
bool ReadXstats(uint16_t port, std::vector<rte_eth_xstat_name>* names, std::vector<rte_eth_xstat>* values) {
  // A null array of size 0 asks how many counters the port has.
  const int n = rte_eth_xstats_get_names(port, nullptr, 0);
  if (n < 0) return false;
  names->resize(static_cast<size_t>(n));
  values->resize(static_cast<size_t>(n));
  // A port without extended counters is a success with two empty vectors.
  if (n == 0) return true;
  // Both calls must deliver exactly the number announced. Names and values are paired by index, so
  // a set that changed in between counts as a failure and is not shown half matched.
  if (rte_eth_xstats_get_names(port, names->data(), static_cast<unsigned>(n)) != n) return false;
  return rte_eth_xstats_get(port, values->data(), static_cast<unsigned>(n)) == n;
}

void ustk_rpc_get_hw_xstats(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  PortParams p{};
  if (!Decode(request, params, kPortDecoders, &p, true)) return;
  std::vector<rte_eth_xstat_name> names;
  std::vector<rte_eth_xstat> values;
  // One error reply covers both cases: counters that could not be read and a result that could not
  // be begun. The `&&`-like choice also keeps the result from being begun when reading failed.
  ustk_json_write_ctx* w = ReadXstats(p.port_id, &names, &values) ? ustk_jsonrpc_begin_result(request) : nullptr;
  if (w == nullptr) {
    Reply(request, USTK_JSONRPC_ERROR_INTERNAL_ERROR, "Method failed");
    return;
  }
  ustk_json_write_object_begin(w);
  for (size_t i = 0; i < names.size(); ++i) ustk_json_write_named_uint64(w, names[i].name, values[i].value);
  ustk_json_write_object_end(w);
  ustk_jsonrpc_end_result(request, w);
}

// Writes the heap figures of each memory socket. With `objects` true each socket gets its own
// object, which suits an array; with false the members go into the caller's open object. The
// socket number in each name keeps them apart there.
void WriteMemStats(ustk_json_write_ctx* w, const char* prefix, bool objects) {
  for (unsigned s = 0; s < rte_socket_count(); ++s) {
    // Zeroed for each socket, so a query that fills nothing in shows zeros and not the figures of
    // the socket before.
    rte_malloc_socket_stats st{};
    rte_malloc_get_socket_stats(static_cast<int>(s), &st);
    if (objects) ustk_json_write_object_begin(w);
    char name[64];
    // Builds the name in two steps, the prefix and then the format with the socket number: "mem_"
    // and socket 1 give "mem_total_sz_numa[1]". The prefix must be shorter than the buffer because
    // its length is used as the offset for the second step. With "mem_" the longest possible name
    // has 30 characters, well within 64.
    auto u64 = [&](const char* fmt, uint64_t v) {
      int len = snprintf(name, sizeof(name), "%s", prefix);
      snprintf(name + len, sizeof(name) - static_cast<size_t>(len), fmt, s);
      ustk_json_write_named_uint64(w, name, v);
    };
    auto u32 = [&](const char* fmt, uint32_t v) {
      int len = snprintf(name, sizeof(name), "%s", prefix);
      snprintf(name + len, sizeof(name) - static_cast<size_t>(len), fmt, s);
      ustk_json_write_named_uint32(w, name, v);
    };
    u64("total_sz_numa[%u]", st.heap_totalsz_bytes);
    u64("alloc_sz_numa[%u]", st.heap_allocsz_bytes);
    u64("free_sz_numa[%u]", st.heap_freesz_bytes);
    u32("alloc_cnt_numa[%u]", st.alloc_count);
    u32("free_cnt_numa[%u]", st.free_count);
    if (objects) ustk_json_write_object_end(w);
  }
}

// One array element per memory socket, in socket order.
void ustk_rpc_get_mem_stats(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  if (!NoParams(request, params)) return;
  ustk_json_write_ctx* w = Begin(request);
  if (w == nullptr) return;
  ustk_json_write_array_begin(w);
  WriteMemStats(w, "", true);
  ustk_json_write_array_end(w);
  ustk_jsonrpc_end_result(request, w);
}

// The second field is a number of queues; it limits how many per-queue counters the reply
// includes.
struct MonitorParams {
  uint16_t port_id;
  uint16_t max_q_number;
};
constexpr ustk_json_object_decoder kMonitorDecoders[] = {
    {"port_id", offsetof(MonitorParams, port_id), ustk_json_decode_uint16, false},
    {"max_q_number", offsetof(MonitorParams, max_q_number), ustk_json_decode_uint16, false},
};

// Puts the stack's totals, the port's counters and the memory figures into one flat object, hence
// the prefixes on the names. Both port queries must succeed before the result is begun; one
// failure refuses the whole request.
void ustk_rpc_monitor_stats(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  MonitorParams p{};
  if (!Decode(request, params, kMonitorDecoders, &p, true)) return;
  rte_eth_stats s{};
  std::vector<rte_eth_xstat_name> names;
  std::vector<rte_eth_xstat> values;
  if (rte_eth_stats_get(p.port_id, &s) < 0 || !ReadXstats(p.port_id, &names, &values)) {
    Reply(request, USTK_JSONRPC_ERROR_INTERNAL_ERROR, "Method failed");
    return;
  }
  const std::array<uint64_t, kStackCounters> v = StackCounters();
  ustk_json_write_ctx* w = Begin(request);
  if (w == nullptr) return;
  ustk_json_write_object_begin(w);
  for (size_t k = 0; k < kStackCounters; ++k) ustk_json_write_named_uint64(w, kMonitorNames[k], v[k]);
  ustk_json_write_named_uint32(w, "net_nr delay freed sessions", 0);
  WritePortStats(w, s, "driver_");
  unsigned rx = 0, tx = 0;
  for (size_t k = 0; k < names.size(); ++k) {
    const char* n = names[k].name;
    // Keeps the first three rx_q counters per requested queue, and the next line the first two
    // tx_q ones. With max_q_number 2 that is six and four; with 0 none stays. They are counted in
    // the order the port lists them, whatever queue number the name holds. The increment sits
    // behind the name test, so other counters do not use up the limit.
    if (strncmp(n, "rx_q", 4) == 0 && ++rx > 3u * p.max_q_number) continue;
    if (strncmp(n, "tx_q", 4) == 0 && ++tx > 2u * p.max_q_number) continue;
    // Room for the longest statistics name after the prefix.
    char name[sizeof("driver_") + RTE_ETH_XSTATS_NAME_SIZE];
    snprintf(name, sizeof(name), "driver_%s", n);
    ustk_json_write_named_uint64(w, name, values[k].value);
  }
  // False because the monitor object is still open and takes the members directly.
  WriteMemStats(w, "mem_", false);
  ustk_json_write_object_end(w);
  ustk_jsonrpc_end_result(request, w);
}

void ustk_rpc_get_cpu_usage(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  if (!NoParams(request, params)) return;
  // The control thread writes the answer, so nothing may be written to the request after this.
  PostType(request, CTL_TASK_CPU_USAGE);
}

// Each active core's count, read on the core.
void ReadFlowCount(ustk_manager* core, void* arg) { *static_cast<uint32_t*>(arg) = core->flow_cnt; }

// Runs on the control thread, as ctl_run_on_core demands. Cores are asked one after the other,
// each with the default limit of 2000 ms, so three that do not respond hold up this reply and the
// tasks behind it for about six seconds.
void AnswerFlowCount(ctl_task* task) {
  ustk_jsonrpc_request* request = ctl_task_request(task);
  ustk_json_write_ctx* w = Begin(request);
  if (w == nullptr) return;
  ustk_json_write_array_begin(w);
  for (int cpu = 0; cpu < kUstkMaxCores; ++cpu) {
    if (!ActiveCore(cpu)) continue;
    uint32_t count = 0;
    // The core writes into a local variable. That works because the call returns after the
    // function has run or after it was withdrawn, so no late write can follow. A core that fails
    // is left out, and the array is then shorter than the number of active cores.
    if (!ctl_run_on_core(cpu, ReadFlowCount, &count)) continue;
    ustk_json_write_object_begin(w);
    ustk_json_write_named_uint32(w, "flow cnt", count);
    ustk_json_write_named_int32(w, "max flow", CONFIG.max_concurrency);
    ustk_json_write_object_end(w);
  }
  ustk_json_write_array_end(w);
  ustk_jsonrpc_end_result(request, w);
}

void ustk_rpc_get_flow_cnt(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  if (!NoParams(request, params, false)) return;
  // The allocation may be null; Post answers that case.
  Post(request, alloc_ctl_call(request, AnswerFlowCount));
}

// ---- configuration and tables ----

struct ProcTunParams {
  // In each of the four fields 0 means "leave this setting as it is".
  uint16_t init_cwnd;
  uint16_t syn_max_retry;
  uint16_t rcv_buf_sz;
  uint16_t snd_buf_sz;
};
// All four members are required, so a client that wants to change one setting sends 0 for the
// others.
constexpr ustk_json_object_decoder kProcTunDecoders[] = {
    {"init_cwnd", offsetof(ProcTunParams, init_cwnd), ustk_json_decode_uint16, false},
    {"syn_max_retry", offsetof(ProcTunParams, syn_max_retry), ustk_json_decode_uint16, false},
    {"rcv_buf_sz", offsetof(ProcTunParams, rcv_buf_sz), ustk_json_decode_uint16, false},
    {"snd_buf_sz", offsetof(ProcTunParams, snd_buf_sz), ustk_json_decode_uint16, false},
};

// Checks all values before it stores the first one, so a refused request leaves the settings
// untouched.
void ustk_rpc_tcp_proc_tun(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  ProcTunParams p{};
  if (!Decode(request, params, kProcTunDecoders, &p, false)) return;
  // A buffer of a few bytes would stall every new stream.
  for (uint16_t size : {p.rcv_buf_sz, p.snd_buf_sz}) {
    // 0 passes because it changes nothing; a size of 1024 is refused.
    if (size != 0 && size < kUstkMinSocketBuffer) {
      Reply(request, USTK_JSONRPC_ERROR_INVALID_PARAMS, "buffer sizes below 4096 are refused");
      return;
    }
  }
  // SYN retries at or beyond the retransmission limit would hand the
  // stream to that limit, which ends it without its socket's error event.
  if (p.syn_max_retry >= TCP_MAX_RTX) {
    Reply(request, USTK_JSONRPC_ERROR_INVALID_PARAMS, "syn_max_retry above 15 is refused");
    return;
  }
  if (p.init_cwnd != 0) tcp_init_cwnd = static_cast<uint8_t>(p.init_cwnd);
  // The limit checked above keeps the value small enough for the narrower type.
  if (p.syn_max_retry != 0) tcp_max_syn_retry = static_cast<uint8_t>(p.syn_max_retry);
  if (p.rcv_buf_sz != 0) CONFIG.rcvbuf_size = p.rcv_buf_sz;
  if (p.snd_buf_sz != 0) CONFIG.sndbuf_size = p.snd_buf_sz;
  // The reply shows the settings now in force, not the request's numbers. Sending four zeros is
  // thus a way to read them without a change.
  ustk_json_write_ctx* w = Begin(request);
  if (w == nullptr) return;
  ustk_json_write_object_begin(w);
  ustk_json_write_named_uint64(w, "init_cwnd", tcp_init_cwnd);
  ustk_json_write_named_uint64(w, "syn_max_retry", tcp_max_syn_retry);
  // Widened with its sign first, so a negative setting would appear as a number close to 2 to the
  // power of 64.
  ustk_json_write_named_uint64(w, "rcv_buf_size", static_cast<uint64_t>(static_cast<int64_t>(CONFIG.rcvbuf_size)));
  ustk_json_write_named_uint64(w, "snd_buf_size", static_cast<uint64_t>(static_cast<int64_t>(CONFIG.sndbuf_size)));
  ustk_json_write_object_end(w);
  ustk_jsonrpc_end_result(request, w);
}

// Lists the configured interfaces from CONFIG, without asking the port or the kernel.
void ustk_rpc_ifconfig(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  if (!NoParams(request, params)) return;
  ustk_json_write_ctx* w = Begin(request);
  if (w == nullptr) return;
  ustk_json_write_array_begin(w);
  for (int i = 0; i < CONFIG.eth_nums; ++i) {
    const eth_entry& e = CONFIG.eths[i];
    ustk_json_write_object_begin(w);
    ustk_json_write_named_string(w, "name", e.dev_name);
    ustk_json_write_named_uint32(w, "ifidx", static_cast<uint32_t>(e.ifindex));
    // The MTU is one global setting, so each interface shows the same number.
    ustk_json_write_named_uint32(w, "mtu", static_cast<uint32_t>(CONFIG.mtu));
    WriteMac(w, "hwaddr", e.haddr);
    WriteAddr(w, "netmask", e.netmask);
    WriteAddr(w, "ipaddr", e.ip_addr);
    ustk_json_write_object_end(w);
  }
  ustk_json_write_array_end(w);
  ustk_jsonrpc_end_result(request, w);
}

void ustk_rpc_dump_global_config(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  if (!NoParams(request, params)) return;
  ustk_json_write_ctx* w = Begin(request);
  if (w == nullptr) return;
  // The settings pass through int and are written unsigned: a setting of -1 appears as 4294967295.
  auto u32 = [&](const char* name, int v) { ustk_json_write_named_uint32(w, name, static_cast<uint32_t>(v)); };
  ustk_json_write_object_begin(w);
  u32("ustk core number", CONFIG.num_cores);
  ustk_json_write_named_array_begin(w, "cpus");
  // Lists the configured mask as it stands. Unlike ActiveCore it does not ask for a manager, so a
  // core that never came up is listed too.
  for (int cpu = 0; cpu < kUstkMaxCores; ++cpu) {
    if (CPU_ISSET(cpu, &CONFIG.cpu_mask)) ustk_json_write_uint32(w, static_cast<uint32_t>(cpu));
  }
  ustk_json_write_array_end(w);
  u32("max flows", CONFIG.max_concurrency);
  u32("tcp wait time", CONFIG.tcp_timewait);
  u32("tcp timeout", CONFIG.tcp_timeout);
  u32("snd buf size", CONFIG.sndbuf_size);
  u32("rcv buf size", CONFIG.rcvbuf_size);
  ustk_json_write_named_string(w, "rpc address", CONFIG.rpc_addr);
  u32("rpc core", CONFIG.rpc_cpu);
  // These paths are optional; when one is not set its member is left out and not written as null
  // or "".
  if (CONFIG.route_file != nullptr) ustk_json_write_named_string(w, "route configuraion file", CONFIG.route_file);
  if (CONFIG.arp_file != nullptr) ustk_json_write_named_string(w, "arp configuraion file", CONFIG.arp_file);
  if (CONFIG.port_file != nullptr) ustk_json_write_named_string(w, "port configuraion file", CONFIG.port_file);
  u32("number of rx mbufs pool size", CONFIG.rxmbuf_pool_size);
  u32("number of tx mbufs pool size", CONFIG.txmbuf_pool_size);
  u32("snd seg number", CONFIG.sock_snd_seg);
  u32("rcv seg number", CONFIG.sock_rcv_seg);
  u32("sock tx ring size", CONFIG.sock_tx_ring_size);
  u32("sock rx ring size", CONFIG.sock_rx_ring_size);
  u32("number of driver descriptor", CONFIG.nb_descs);
  u32("number of driver tx mbufs", CONFIG.nb_tx_mbufs);
  ustk_json_write_object_end(w);
  ustk_jsonrpc_end_result(request, w);
}

// Gives the same text as WriteAddr, since a byte from 0 to 255 prints alike as signed or unsigned.
// It expects network byte order too.
void WriteAddrU(ustk_json_write_ctx* w, const char* name, uint32_t addr) {
  const auto* b = reinterpret_cast<const uint8_t*>(&addr);
  ustk_json_write_named_string_fmt(w, name, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void ustk_rpc_dump_route_table(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  if (!NoParams(request, params)) return;
  ustk_json_write_ctx* w = Begin(request);
  if (w == nullptr) return;
  ustk_json_write_array_begin(w);
  // The table pointer is tested along with the count, so a count without a table gives an empty
  // array. "location" is the index in the table.
  for (int i = 0; i < CONFIG.routes && CONFIG.rtable != nullptr; ++i) {
    const route_entry& r = CONFIG.rtable[i];
    ustk_json_write_object_begin(w);
    ustk_json_write_named_uint32(w, "location", static_cast<uint32_t>(i));
    WriteAddrU(w, "destination", r.daddr);
    WriteAddrU(w, "getway", r.gwaddr);
    WriteAddrU(w, "source", r.saddr);
    WriteAddrU(w, "netmask", r.netmask);
    ustk_json_write_named_uint32(w, "out_if", static_cast<uint32_t>(r.nif));
    ustk_json_write_named_uint32(w, "prefix", static_cast<uint32_t>(r.prefix));
    ustk_json_write_object_end(w);
  }
  ustk_json_write_array_end(w);
  ustk_jsonrpc_end_result(request, w);
}

void ustk_rpc_dump_arp_table(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  if (!NoParams(request, params)) return;
  ustk_json_write_ctx* w = Begin(request);
  if (w == nullptr) return;
  ustk_json_write_array_begin(w);
  // As with the routes, no table means an empty array whatever the count says.
  for (int i = 0; i < CONFIG.arp_entries && CONFIG.arp_table != nullptr; ++i) {
    ustk_json_write_object_begin(w);
    WriteAddr(w, "ip", CONFIG.arp_table[i].ip);
    WriteMac(w, "hwaddr", CONFIG.arp_table[i].haddr);
    ustk_json_write_object_end(w);
  }
  ustk_json_write_array_end(w);
  ustk_jsonrpc_end_result(request, w);
}

void ustk_rpc_dump_neigh(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  if (!NoParams(request, params)) return;
  // The kernel tables are read on the control thread, so the master core does not wait for them.
  PostType(request, CTL_TASK_DUMP_NEIGH);
}

void ustk_rpc_sync_arp(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  if (!NoParams(request, params)) return;
  // The task's request is not answered by the thread: the reply is ours.
  if (!Post(request, alloc_and_init_ctl_task(CTL_TASK_SYNC_ARP, nullptr))) return;
  ustk_json_write_ctx* w = Begin(request);
  if (w == nullptr) return;
  // 0 says that the refresh was queued, not that it is done; a dump of the ARP table right
  // afterwards may still show the old entries.
  ustk_json_write_uint32(w, 0);
  ustk_jsonrpc_end_result(request, w);
}

// The request makes the round trip through the ring, so an answer shows that the control thread is
// alive and serving tasks, not just that the service is.
void ustk_rpc_echo(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  if (!NoParams(request, params)) return;
  PostType(request, CTL_TASK_ECHO);
}

// ---- streams ----

// What a dump shows of one stream, copied on its core.
struct StreamInfo {
  uint32_t id, saddr, daddr;
  // Ports are in host byte order here, while the addresses above keep the network order that
  // WriteAddr expects.
  uint16_t sport, dport;
  // The pointer is copied, not the text, and it is read later on the control thread.
  // TCPStateToString must therefore return text that outlives the stream.
  const char* state;
  // rcvq and sndq record whether the stream had these queues, so that the dump can leave a section
  // out and not show zeros for a queue that does not exist.
  bool rcvq, sndq, send_vars;
  uint64_t rcv[RCVQ_COUNTER_NUM];
  uint64_t snd[SNDQ_COUNTER_NUM];
  uint64_t fast_retrans, invalid_ack, paws_drops, no_timestamp;
  uint32_t free_rcv_seg, rcv_wnd, merged_len, total_len;
  int32_t tx_queue;
  uint32_t free_mbufs, free_snd_seg, sndq_len, rtxq_len, snd_size;
  uint32_t snd_nxt, rcv_nxt;
  uint8_t wscale_me, wscale_peer;
  uint32_t rto, mss, cwnd, ssthresh;
  uint64_t tcp_in, tcp_out, invalid_tcp_seq, invalid_payload_len, full_peer_win, xmit_queue_empty, no_snd_seg,
      retransmits;
};

// Handed to one core after another. Because ctl_run_on_core waits for each, one thread at a time
// appends to the vector and no lock is needed.
struct DumpWalk {
  int32_t session_id;  // negative: every stream
  std::vector<StreamInfo>* out;
};

// Called for each stream of a core, on that core's thread, where the stream cannot change
// underneath it. A copy is taken because the stream may be gone by the time the control thread
// writes the reply.
void CopyStream(tcp_stream* s, void* arg) {
  auto* walk = static_cast<DumpWalk*>(arg);
  if (walk->session_id >= 0 && s->id != static_cast<uint32_t>(walk->session_id)) return;
  // Zero-filled, so whatever the stream lacks below shows as 0.
  StreamInfo i{};
  i.id = s->id;
  i.saddr = s->saddr;
  i.daddr = s->daddr;
  // The stream keeps its ports in network order. Port 443 is held as 47873 on a little-endian host
  // and is turned back to 443 here.
  i.sport = ntohs(s->sport);
  i.dport = ntohs(s->dport);
  i.state = TCPStateToString(s);
  // A stream may have no receive variables, or have them without a queue; both end in null and
  // skip the block.
  const zsock_rcv_queue* rq = s->recv_vars != nullptr ? s->recv_vars->rcvq : nullptr;
  if (rq != nullptr) {
    i.rcvq = true;
    // The size comes from the destination, so the queue's counter array must have at least
    // RCVQ_COUNTER_NUM entries of 64 bits. The same holds for the send queue with
    // SNDQ_COUNTER_NUM.
    memcpy(i.rcv, rq->counters, sizeof(i.rcv));
    i.free_rcv_seg = rq->pool != nullptr ? rte_mempool_avail_count(rq->pool) : 0;
    i.rcv_wnd = s->recv_vars->rcv_wnd;
    i.merged_len = static_cast<uint32_t>(rq->merged_len);
    i.total_len = static_cast<uint32_t>(rq->total_len);
  }
  i.fast_retrans = s->fast_retrans;
  i.invalid_ack = s->invalid_ack;
  i.paws_drops = s->paws_drops;
  i.no_timestamp = s->no_timestamp;
  const stream_send_vars* sv = s->send_vars;
  const zsock_snd_queue* sq = sv != nullptr ? sv->sndq : nullptr;
  if (sq != nullptr) {
    i.sndq = true;
    memcpy(i.snd, sq->counters, sizeof(i.snd));
    i.free_mbufs = sq->payload_pool != nullptr ? rte_mempool_avail_count(sq->payload_pool) : 0;
    i.free_snd_seg = sq->seg_pool != nullptr ? rte_mempool_avail_count(sq->seg_pool) : 0;
    i.sndq_len = sq->sndq_len;
    i.rtxq_len = sq->rtxq_len;
    i.snd_size = sq->size;
  }
  i.tx_queue = s->tx_queue;
  i.snd_nxt = s->snd_nxt;
  i.rcv_nxt = s->rcv_nxt;
  // Tested apart from the queue: a stream with send variables but no send queue still shows its
  // window, MSS and timer values.
  if (sv != nullptr) {
    i.send_vars = true;
    i.wscale_me = sv->wscale_me;
    i.wscale_peer = sv->wscale_peer;
    i.rto = sv->rto;
    i.mss = sv->mss;
    i.cwnd = sv->cwnd;
    i.ssthresh = sv->ssthresh;
  }
  i.tcp_in = s->tcp_in;
  i.tcp_out = s->tcp_out;
  i.invalid_tcp_seq = s->invalid_tcp_seq;
  i.invalid_payload_len = s->invalid_payload_len;
  i.full_peer_win = s->full_peer_win;
  i.xmit_queue_empty = s->xmit_queue_empty;
  i.no_snd_seg = s->no_snd_seg;
  i.retransmits = s->retransmits;
  // The vector grows on the core's thread, so a dump of all streams costs the core time in
  // proportion to the number it holds.
  walk->out->push_back(i);
}

// The function that runs on the core; `arg` is the DumpWalk and goes through to CopyStream. A core
// without a flow table adds no streams.
void CopyCoreStreams(ustk_manager* core, void* arg) {
  if (core->tcp_flow_table != nullptr) wytcp_flow_for_each(core->tcp_flow_table, CopyStream, arg);
}

// Writes one copied stream on the control thread, with no access to the stream itself. The short
// form ends after the state.
void WriteStream(ustk_json_write_ctx* w, const StreamInfo& i, bool detailed) {
  ustk_json_write_object_begin(w);
  // The upper 8 bits and the lower 24 bits of the id are shown as two numbers: 33554437, which is
  // 0x02000005, prints as "2:5". A request for this stream has to give the undivided number.
  ustk_json_write_named_string_fmt(w, "session id", "%u:%u", i.id >> 24, i.id & 0xFFFFFF);
  WriteAddr(w, "saddr", i.saddr);
  WriteAddr(w, "daddr", i.daddr);
  ustk_json_write_named_uint32(w, "sport", i.sport);
  ustk_json_write_named_uint32(w, "dport", i.dport);
  ustk_json_write_named_string(w, "state", i.state);
  if (detailed) {
    if (i.rcvq) {
      ustk_json_write_named_object_begin(w, "RecvSocket");
      ustk_json_write_named_uint64(w, "queue drop seq err", i.rcv[RCVQ_DROP_SEQ_ERR]);
      ustk_json_write_named_uint64(w, "queue drop no seg", i.rcv[RCVQ_DROP_NO_SEG]);
      ustk_json_write_named_uint64(w, "queue drop no mem", i.rcv[RCVQ_DROP_NO_MEM]);
      ustk_json_write_named_uint64(w, "queue ooo", i.rcv[RCVQ_OOO]);
      // This counter and the ACK, PAWS and timestamp ones belong to the stream, not to the queue,
      // yet they are written in this section and so are missing when there is no receive queue.
      ustk_json_write_named_uint64(w, "fast retransmission", i.fast_retrans);
      ustk_json_write_named_uint64(w, "invalid ack", i.invalid_ack);
      ustk_json_write_named_uint64(w, "free rcv seg", i.free_rcv_seg);
      ustk_json_write_named_uint64(w, "paws", i.paws_drops);
      ustk_json_write_named_uint64(w, "no timestamp", i.no_timestamp);
      ustk_json_write_named_uint64(w, "shrink ooo", i.rcv[RCVQ_SHRINK_OOO]);
      ustk_json_write_named_uint64(w, "rcv wnd", i.rcv_wnd);
      ustk_json_write_named_uint64(w, "queue drop dup_pkts", i.rcv[RCVQ_DROP_DUP]);
      ustk_json_write_object_end(w);
    }
    if (i.sndq) {
      ustk_json_write_named_object_begin(w, "SendSocket");
      ustk_json_write_named_uint64(w, "tx queue snd seg error", i.snd[SNDQ_SEG_ERROR]);
      ustk_json_write_named_uint64(w, "tx queue snd data pool no nbuf", i.snd[SNDQ_DATA_POOL_NO_MBUF]);
      // The queue number is signed and is widened with its sign, so -1 would appear as
      // 18446744073709551615.
      ustk_json_write_named_uint64(w, "tx queue hash", static_cast<uint64_t>(static_cast<int64_t>(i.tx_queue)));
      ustk_json_write_named_uint64(w, "tx split snd seg", i.snd[SNDQ_SPLIT_SND_SEG]);
      ustk_json_write_named_uint64(w, "tx split rtx seg", i.snd[SNDQ_SPLIT_RTX_SEG]);
      ustk_json_write_named_uint64(w, "tx no send window", i.snd[SNDQ_NO_SEND_WINDOW]);
      ustk_json_write_named_uint64(w, "tx from backlog queue", i.snd[SNDQ_FROM_BACKLOG]);
      ustk_json_write_named_uint64(w, "tx oustanding", i.snd[SNDQ_OUTSTANDING]);
      ustk_json_write_named_uint64(w, "tx ring empty", i.snd[SNDQ_RING_EMPTY]);
      ustk_json_write_named_uint64(w, "tx length error", i.snd[SNDQ_LENGTH_ERROR]);
      ustk_json_write_named_uint32(w, "tx free mbufs", i.free_mbufs);
      ustk_json_write_named_uint32(w, "tx free snd seg", i.free_snd_seg);
      ustk_json_write_named_uint32(w, "tx snd queue len", i.sndq_len);
      ustk_json_write_named_uint32(w, "tx rtx queue len", i.rtxq_len);
      ustk_json_write_named_uint32(w, "tx snd buf size", i.snd_size);
      ustk_json_write_object_end(w);
    }
    ustk_json_write_named_uint32(w, "Recv-Q", i.merged_len);
    ustk_json_write_named_uint32(w, "Recv-Total-Q", i.total_len);
    // The sum of the send queue and the retransmission queue: 3000 and 1500 give 4500. Without a
    // send queue both are 0.
    ustk_json_write_named_uint32(w, "Send-Q", i.sndq_len + i.rtxq_len);
    ustk_json_write_named_uint32(w, "snd_nxt", i.snd_nxt);
    ustk_json_write_named_uint32(w, "rcv_nxt", i.rcv_nxt);
    ustk_json_write_named_string_fmt(w, "wscale", "%d,%d", i.wscale_me, i.wscale_peer);
    ustk_json_write_named_uint32(w, "rto", i.rto);
    ustk_json_write_named_uint32(w, "mss", i.mss);
    ustk_json_write_named_uint32(w, "cwnd", i.cwnd);
    ustk_json_write_named_uint32(w, "ssthresh", i.ssthresh);
    const NamedCounter c[] = {{"tcp_in", i.tcp_in},
                              {"tcp_out", i.tcp_out},
                              {"invalid_tcp_seq", i.invalid_tcp_seq},
                              {"invalid_payload_len", i.invalid_payload_len},
                              {"full_peer_win", i.full_peer_win},
                              {"xmit_queue_empty", i.xmit_queue_empty},
                              {"no_snd_seg", i.no_snd_seg},
                              {"retransmits", i.retransmits}};
    // Written as 32 bits, so a counter beyond 4294967295 starts again from 0: 4294967301 shows as
    // 5.
    for (const NamedCounter& k : c) ustk_json_write_named_uint32(w, k.name, static_cast<uint32_t>(k.value));
  }
  ustk_json_write_object_end(w);
}

struct DumpSessionParams {
  int32_t session_id;
  int32_t level;
};
// Both members are optional. One that is missing leaves the field as the handler set it, which is
// how the -1 defaults survive an empty object.
constexpr ustk_json_object_decoder kDumpSessionDecoders[] = {
    {"session_id", offsetof(DumpSessionParams, session_id), ustk_json_decode_int32, true},
    {"level", offsetof(DumpSessionParams, level), ustk_json_decode_int32, true},
};

void AnswerDumpSession(ctl_task* task) {
  DumpSessionParams p{};
  // The first bytes of the payload hold the function pointer that brought the thread here, and the
  // parameters follow directly. This offset and type must match what ustk_rpc_dump_session writes.
  memcpy(&p, static_cast<char*>(ctl_task_payload(task)) + sizeof(ctl_task_fn), sizeof(p));
  std::vector<StreamInfo> streams;
  DumpWalk walk{p.session_id, &streams};
  for (int cpu = 0; cpu < kUstkMaxCores; ++cpu) {
    // The result is not examined: a core that does not take the command in time adds no streams,
    // and the reply does not say so.
    if (ActiveCore(cpu)) ctl_run_on_core(cpu, CopyCoreStreams, &walk);
  }
  ustk_jsonrpc_request* request = ctl_task_request(task);
  // Begun after the walks, so no result is left open while the cores are being waited for.
  ustk_json_write_ctx* w = Begin(request);
  if (w == nullptr) return;
  ustk_json_write_array_begin(w);
  // Asking for one stream gives the detailed form, asking for all gives the short one. An id that
  // no stream has gives an empty array.
  for (const StreamInfo& i : streams) WriteStream(w, i, p.session_id >= 0);
  ustk_json_write_array_end(w);
  ustk_jsonrpc_end_result(request, w);
}

void ustk_rpc_dump_session(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  // -1 stands for all streams, so {} dumps them all. 0 is an ordinary id and selects just the
  // stream that has it.
  DumpSessionParams p{-1, -1};
  if (!Decode(request, params, kDumpSessionDecoders, &p, false)) return;
  ctl_task* task = alloc_ctl_call(request, AnswerDumpSession);
  // The parameters must be in place before Post, because the thread may start on the task at once.
  // They and the function pointer must together fit into kCtlTaskPayloadSize bytes. A null task is
  // passed on for Post to answer.
  if (task != nullptr) memcpy(static_cast<char*>(ctl_task_payload(task)) + sizeof(ctl_task_fn), &p, sizeof(p));
  Post(request, task);
}

struct LogStreamParams {
  uint32_t id;
  bool enable;
};
// Both members are required; a missing "enable" is an error and does not mean false.
constexpr ustk_json_object_decoder kLogStreamDecoders[] = {
    {"id", offsetof(LogStreamParams, id), ustk_json_decode_uint32, false},
    {"enable", offsetof(LogStreamParams, enable), ustk_json_decode_bool, false},
};

// Called for each stream of a core; the id is compared there, so streams other than the wanted one
// keep their setting.
void MarkStream(tcp_stream* s, void* arg) {
  const auto* p = static_cast<const LogStreamParams*>(arg);
  if (s->id == p->id) s->log_on = p->enable ? 1 : 0;
}

// Runs on the core that owns the table, so the mark is set by the same thread that works with the
// stream.
void MarkCoreStreams(ustk_manager* core, void* arg) {
  if (core->tcp_flow_table != nullptr) wytcp_flow_for_each(core->tcp_flow_table, MarkStream, arg);
}

// Visits all active cores, since the request does not say which one holds the stream. The answer
// is true even when no stream matched or a core did not respond.
void AnswerLogStream(ctl_task* task) {
  LogStreamParams p{};
  memcpy(&p, static_cast<char*>(ctl_task_payload(task)) + sizeof(ctl_task_fn), sizeof(p));
  for (int cpu = 0; cpu < kUstkMaxCores; ++cpu) {
    // The address of a local is passed, which holds good because the call does not return while
    // the core may still use it.
    if (ActiveCore(cpu)) ctl_run_on_core(cpu, MarkCoreStreams, &p);
  }
  ReplyTrue(ctl_task_request(task));
}

void ustk_rpc_set_log_stream(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  LogStreamParams p{};
  if (!Decode(request, params, kLogStreamDecoders, &p, true)) return;
  ctl_task* task = alloc_ctl_call(request, AnswerLogStream);
  // Same payload layout as for the session dump: function pointer first, then the parameters that
  // AnswerLogStream copies out.
  if (task != nullptr) memcpy(static_cast<char*>(ctl_task_payload(task)) + sizeof(ctl_task_fn), &p, sizeof(p));
  Post(request, task);
}

// For the close command ctx is the number of a stack core and arg a socket id on that core.
struct DebugParams {
  char* cmd;
  uint32_t ctx;
  int32_t arg;
};
constexpr ustk_json_object_decoder kDebugDecoders[] = {
    {"cmd", offsetof(DebugParams, cmd), ustk_json_decode_string, false},
    {"ctx", offsetof(DebugParams, ctx), ustk_json_decode_uint32, false},
    {"arg", offsetof(DebugParams, arg), ustk_json_decode_int32, false},
};

// Travels in two steps: copied in the task's payload to the control thread, then passed by pointer
// to the core, which fills in the result.
struct CloseCall {
  int cpu;
  int sockid;
  int result;
};

// Runs on the socket's core. The close call wants a context, so a zeroed one with just the core
// number is made for its duration.
void CloseOnCore(ustk_manager*, void* arg) {
  auto* c = static_cast<CloseCall*>(arg);
  ustk_context ctx{};
  ctx.cpu = c->cpu;
  c->result = ustk_close(&ctx, c->sockid);
}

void AnswerDebugClose(ctl_task* task) {
  CloseCall c{};
  memcpy(&c, static_cast<char*>(ctl_task_payload(task)) + sizeof(ctl_task_fn), sizeof(c));
  // Stands as the answer when the core is no longer active by the time the task runs.
  c.result = -1;
  // The socket belongs to core ctx: it is closed on that core's thread.
  if (ActiveCore(c.cpu) && !ctl_run_on_core(c.cpu, CloseOnCore, &c)) c.result = -1;
  ustk_jsonrpc_request* request = ctl_task_request(task);
  ustk_json_write_ctx* w = Begin(request);
  if (w == nullptr) return;
  ustk_json_write_int32(w, c.result);
  ustk_jsonrpc_end_result(request, w);
}

// Answers a bare number. Failures of the debug command come back as the result -1, not as an
// error.
void ReplyInt(ustk_jsonrpc_request* request, int32_t v) {
  ustk_json_write_ctx* w = Begin(request);
  if (w == nullptr) return;
  ustk_json_write_int32(w, v);
  ustk_jsonrpc_end_result(request, w);
}

// "close" is the one command it knows. An unknown command, a core number out of range and an
// inactive core are all answered with -1 at once, with no task made.
void ustk_rpc_debug(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  DebugParams p{};
  if (!Decode(request, params, kDebugDecoders, &p, false)) {
    // The command may have been decoded before a later member failed.
    free(p.cmd);
    return;
  }
  USTK_LOG(kUstkLogNotice, "debug req:%s\n", p.cmd);
  const bool close = strcmp(p.cmd, "close") == 0;
  free(p.cmd);
  // The range test must come first: ActiveCore indexes g_ustk with the number, and the unsigned
  // comparison also keeps the cast to int from going negative.
  if (!close || p.ctx >= static_cast<uint32_t>(kUstkMaxCores) || !ActiveCore(static_cast<int>(p.ctx))) {
    ReplyInt(request, -1);
    return;
  }
  CloseCall c{static_cast<int>(p.ctx), p.arg, -1};
  ctl_task* task = alloc_ctl_call(request, AnswerDebugClose);
  if (task != nullptr) memcpy(static_cast<char*>(ctl_task_payload(task)) + sizeof(ctl_task_fn), &c, sizeof(c));
  Post(request, task);
}

// ---- packet capture ----

struct PcapCreateParams {
  // This string, file and bpf_str are allocated by the decoder and released by FreePcapParams.
  char* capture_point;
  char* file;
  uint32_t count;
  uint32_t src;
  uint32_t dst;
  uint16_t src_port;
  uint16_t dst_port;
  uint32_t cpu;
  char* bpf_str;
};
// Only bpf_str may be left out. The other members must be present, and 0 in an address, port or
// count means that it sets no limit.
constexpr ustk_json_object_decoder kPcapCreateDecoders[] = {
    {"capture_point", offsetof(PcapCreateParams, capture_point), ustk_json_decode_string, false},
    {"file", offsetof(PcapCreateParams, file), ustk_json_decode_string, false},
    {"count", offsetof(PcapCreateParams, count), ustk_json_decode_uint32, false},
    {"src", offsetof(PcapCreateParams, src), ustk_json_decode_uint32, false},
    {"dst", offsetof(PcapCreateParams, dst), ustk_json_decode_uint32, false},
    {"src_port", offsetof(PcapCreateParams, src_port), ustk_json_decode_uint16, false},
    {"dst_port", offsetof(PcapCreateParams, dst_port), ustk_json_decode_uint16, false},
    {"cpu", offsetof(PcapCreateParams, cpu), ustk_json_decode_uint32, false},
    {"bpf_str", offsetof(PcapCreateParams, bpf_str), ustk_json_decode_string, true},
};

// The capture file's full path below log_dir, or a reason to refuse it.
const char* CaptureFile(const char* name, char out[kPcapFileLen]) {
  // Without a log directory there is no place for captures, so all of them are refused.
  if (CONFIG.log_dir[0] == '\0') return "capture files need the log_dir key of wytcp.conf";
  const size_t len = strlen(name);
  // The name becomes one path component: a slash, "." or ".." would lead out of the directory or
  // name the directory itself.
  if (len == 0 || len > 255 || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    return "file must be a plain name of at most 255 characters";
  }
  const int n = snprintf(out, kPcapFileLen, "%s/%s", CONFIG.log_dir, name);
  // snprintf returns the length it needed without the closing zero, so a result equal to the
  // buffer size already means that the path was cut off.
  if (n < 0 || n >= kPcapFileLen) return "file path below log_dir is too long";
  struct stat st {};
  // lstat looks at a link itself and does not follow it, so even a link that points nowhere counts
  // as an existing file. Any failure of the call lets the name through.
  if (lstat(out, &st) == 0) return "file exists";
  return nullptr;
}

// Fields that were never decoded are null, which free accepts. The pointers are not reset, so it
// must run once per struct; a string handed on elsewhere has to be set to null first.
void FreePcapParams(PcapCreateParams* p) {
  free(p->capture_point);
  free(p->file);
  free(p->bpf_str);
}

// Checks the request on the master core and hands a filled pcap_create_req to the control thread,
// which makes the session and answers. Each way out has to release the decoded strings.
void ustk_rpc_pcap_create(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  PcapCreateParams p{};
  if (!Decode(request, params, kPcapCreateDecoders, &p, false)) {
    FreePcapParams(&p);
    return;
  }
  uint32_t point = 0;
  if (strcmp(p.capture_point, "PKT_CAPTURE_DRIVER_TX") == 0) {
    point = 0;
  } else if (strcmp(p.capture_point, "PKT_CAPTURE_DRIVER_RX") == 0) {
    point = 1;
  } else {
    FreePcapParams(&p);
    Reply(request, USTK_JSONRPC_ERROR_INVALID_PARAMS, "Unsupported capture point");
    return;
  }
  char path[kPcapFileLen];
  // The refusal text is not part of the params, so it stays valid after they are freed.
  if (const char* why = CaptureFile(p.file, path)) {
    FreePcapParams(&p);
    Reply(request, USTK_JSONRPC_ERROR_INVALID_PARAMS, why);
    return;
  }
  USTK_LOG(kUstkLogNotice, "create pcap session at:%s, file:%s, count:%d (%s)\n", p.capture_point, path,
           static_cast<int>(p.count), p.count != 0 ? "enabled" : "disabled");
  ctl_task* task = alloc_and_init_ctl_task(CTL_TASK_PCAP_CREATE, request);
  if (task == nullptr) {
    FreePcapParams(&p);
    USTK_LOG(kUstkLogError, "failed to allocate task\n");
    Reply(request, USTK_JSONRPC_ERROR_INTERNAL_ERROR, "no memory");
    return;
  }
  // The request is built in place, so pcap_create_req must fit into the payload. The task starts
  // zero-filled, so fields not set below are 0.
  auto* req = static_cast<pcap_create_req*>(ctl_task_payload(task));
  req->point = point;
  // Goes through a signed 32-bit type and is widened with its sign: 100 stays 100, while
  // 4294967295 becomes 18446744073709551615.
  req->filter.count = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(p.count)));
  req->filter.src_ip = p.src;
  req->filter.dst_ip = p.dst;
  // The filter holds ports in network byte order, the request in host order. The addresses above
  // are copied as they come.
  req->filter.src_port = htons(p.src_port);
  req->filter.dst_port = htons(p.dst_port);
  // One value other than 0 turns the address and port filter on: a request with just dst_port 80
  // sets it, one with four zeros leaves it off.
  req->filter.tuple_filter = (p.src != 0 || p.dst != 0 || p.src_port != 0 || p.dst_port != 0) ? 1 : 0;
  // A count of 0 means no limit, so it must not be read as "stop after zero packets".
  req->filter.count_limited = p.count != 0 ? 1 : 0;
  req->filter.proto = 6;
  req->cpu = static_cast<int32_t>(p.cpu);
  snprintf(req->file, sizeof(req->file), "%s", path);
  req->bpf_text = p.bpf_str;
  // The filter text now belongs to the payload. Without this line FreePcapParams below would free
  // it while the task still points to it.
  p.bpf_str = nullptr;
  // These point into the task, so the log line has to come before the send; afterwards the thread
  // may already have finished with the task.
  const auto* s = reinterpret_cast<const uint8_t*>(&req->filter.src_ip);
  const auto* d = reinterpret_cast<const uint8_t*>(&req->filter.dst_ip);
  USTK_LOG(kUstkLogNotice, "set pdump%u.%u.%u.%u->%u.%u.%u.%u srcport=%d dport=%d count=%lu\n", s[0], s[1], s[2], s[3],
           d[0], d[1], d[2], d[3], p.src_port, p.dst_port, static_cast<unsigned long>(req->filter.count));
  FreePcapParams(&p);
  // Post is not used here because it would free the task without the filter text the payload owns.
  // The text goes first, as req lies inside the task. After a successful send neither may be
  // touched.
  if (send_ctl_cmd(task) < 0) {
    free(req->bpf_text);
    free_ctl_task(task);
    Reply(request, USTK_JSONRPC_ERROR_INTERNAL_ERROR, "operation failed");
  }
}

struct PcapDestroyParams {
  uint32_t session_id;
};
constexpr ustk_json_object_decoder kPcapDestroyDecoders[] = {
    {"session_id", offsetof(PcapDestroyParams, session_id), ustk_json_decode_uint32, false},
};

// Done right here on the master core without a task. The return value of destroy_pcap_session is
// passed to the client as the result, so a failure there is a number and not an error reply.
void ustk_rpc_pcap_destroy(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  PcapDestroyParams p{};
  if (!Decode(request, params, kPcapDestroyDecoders, &p, false)) return;
  USTK_LOG(kUstkLogNotice, "destroy pcap session %u\n", p.session_id);
  ReplyInt(request, destroy_pcap_session(static_cast<int32_t>(p.session_id)));
}

void ustk_rpc_pcap_list_caps(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  if (!NoParams(request, params, false)) return;
  USTK_LOG(kUstkLogNotice, "list pcap point\n");
  // The callee gets the request and writes the answer, so nothing is begun or ended here; the
  // session list below works the same way.
  list_all_caps(request);
}

void ustk_rpc_pcap_list_sessions(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  if (!NoParams(request, params, false)) return;
  USTK_LOG(kUstkLogNotice, "list pcap sessions\n");
  list_all_sessions(request);
}

}  // namespace

// The log methods and their old names.
USTK_RPC_REGISTER_CHANGING_STATE("log_set_print_level", ustk_rpc_log_set_print_level, kAnyState);
// The current name comes first and the old one second, both without quotes. A client that still
// uses the old name reaches the same handler.
USTK_RPC_REGISTER_ALIAS_DEPRECATED(log_set_print_level, set_log_print_level);
// Methods that just read use the plain form. Those that alter settings, streams, sockets, captures
// or the neighbours are registered as changing state, and a new method should be sorted the same
// way.
USTK_RPC_REGISTER("log_get_print_level", ustk_rpc_log_get_print_level, kAnyState);
USTK_RPC_REGISTER_ALIAS_DEPRECATED(log_get_print_level, get_log_print_level);
USTK_RPC_REGISTER_CHANGING_STATE("log_set_level", ustk_rpc_log_set_level, kAnyState);
USTK_RPC_REGISTER_ALIAS_DEPRECATED(log_set_level, set_log_level);
USTK_RPC_REGISTER("log_get_level", ustk_rpc_log_get_level, kAnyState);
USTK_RPC_REGISTER_ALIAS_DEPRECATED(log_get_level, get_log_level);
USTK_RPC_REGISTER_CHANGING_STATE("log_set_flag", ustk_rpc_log_set_flag, kAnyState);
USTK_RPC_REGISTER_ALIAS_DEPRECATED(log_set_flag, set_log_flag);
USTK_RPC_REGISTER_CHANGING_STATE("log_clear_flag", ustk_rpc_log_clear_flag, kAnyState);
USTK_RPC_REGISTER_ALIAS_DEPRECATED(log_clear_flag, clear_log_flag);
USTK_RPC_REGISTER("log_get_flags", ustk_rpc_log_get_flags, kAnyState);
USTK_RPC_REGISTER_ALIAS_DEPRECATED(log_get_flags, get_log_flags);

// The 22 management methods, in this order.
USTK_RPC_REGISTER_CHANGING_STATE("rpc_proc_tun", ustk_rpc_tcp_proc_tun, kAnyState);
USTK_RPC_REGISTER("rpc_get_hw_stats", ustk_rpc_get_hw_stats, kAnyState);
USTK_RPC_REGISTER("rpc_ifconfig", ustk_rpc_ifconfig, kAnyState);
USTK_RPC_REGISTER("rpc_get_hw_xstats", ustk_rpc_get_hw_xstats, kAnyState);
// The public name says TCP, but the reply holds the IPv4 and Ethernet groups too.
USTK_RPC_REGISTER("rpc_tcp_stats", ustk_rpc_tcpip_stats, kAnyState);
USTK_RPC_REGISTER("rpc_dump_session", ustk_rpc_dump_session, kAnyState);
USTK_RPC_REGISTER("rpc_dump_global_config", ustk_rpc_dump_global_config, kAnyState);
USTK_RPC_REGISTER("rpc_dump_route_table", ustk_rpc_dump_route_table, kAnyState);
USTK_RPC_REGISTER("rpc_dump_arp_table", ustk_rpc_dump_arp_table, kAnyState);
USTK_RPC_REGISTER("rpc_get_cpu_usage", ustk_rpc_get_cpu_usage, kAnyState);
USTK_RPC_REGISTER_CHANGING_STATE("rpc_log_stream", ustk_rpc_set_log_stream, kAnyState);
USTK_RPC_REGISTER("rpc_echo", ustk_rpc_echo, kAnyState);
// Counts as changing state although it answers just 0, because the task it queues refreshes the
// neighbours.
USTK_RPC_REGISTER_CHANGING_STATE("rpc_sync_arp", ustk_rpc_sync_arp, kAnyState);
USTK_RPC_REGISTER("rpc_get_mem_stats", ustk_rpc_get_mem_stats, kAnyState);
USTK_RPC_REGISTER("rpc_dump_neigh", ustk_rpc_dump_neigh, kAnyState);
USTK_RPC_REGISTER_CHANGING_STATE("rpc_pcap_create", ustk_rpc_pcap_create, kAnyState);
USTK_RPC_REGISTER_CHANGING_STATE("rpc_pcap_destroy", ustk_rpc_pcap_destroy, kAnyState);
USTK_RPC_REGISTER("rpc_pcap_list_caps", ustk_rpc_pcap_list_caps, kAnyState);
USTK_RPC_REGISTER("rpc_pcap_list_sessions", ustk_rpc_pcap_list_sessions, kAnyState);
// Registered as changing state because its close command ends a socket.
USTK_RPC_REGISTER_CHANGING_STATE("rpc_debug", ustk_rpc_debug, kAnyState);
USTK_RPC_REGISTER("rpc_get_flow_cnt", ustk_rpc_get_flow_cnt, kAnyState);
USTK_RPC_REGISTER("rpc_monitor_stats", ustk_rpc_monitor_stats, kAnyState);

}  // namespace zelbo::tolm::network::ustk
