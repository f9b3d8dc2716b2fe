// Packet capture of the stack's traffic to pcap files. A session names a
// capture point (0: what the cores hand the driver, 1: what they receive
// from it), a file, a packet limit, an address and port filter and a BPF
// filter. The cores copy matching packets on their own bursts into the
// session's pool and ring; one dumper thread writes them through libpcap.
// Files go only below the configured log directory.
#pragma once

#include <cstdint>

#include "network/ustk/jsonrpc/jsonrpc.h"

struct rte_mbuf;

namespace zelbo::tolm::network::ustk {

constexpr int kPcapPoints = 64;
constexpr int kPcapFileLen = 256;

// Addresses and ports in network order; 0 matches any.
struct pcap_filter {
  uint32_t src_ip;
  uint32_t dst_ip;
  uint16_t src_port;
  uint16_t dst_port;
  uint8_t proto;  // 6
  uint8_t tuple_filter;
  uint8_t count_limited;
  uint64_t count;
  uint64_t taken;
};

// The payload of a capture task. `file` is the checked full path.
struct pcap_create_req {
  uint32_t point;
  pcap_filter filter;
  int32_t cpu;
  char* bpf_text;  // owned, or null
  char file[kPcapFileLen];
};
static_assert(sizeof(pcap_create_req) <= 516, "fits a control task");

// At start-up (no session, no dumper); 0 or -1.
int init_pcap();
// At shut-down: ends the sessions and the dumper, closes their files.
void fini_pcap();

// On the control thread: the session id, or -1 after logging why. The
// file must not exist; it is created 0600.
int32_t create_pcap_session(uint32_t point, const char* file, const pcap_filter* filter, int32_t cpu,
                            const char* bpf_text);
// Marks a session for the dumper to release: 0, or -1 when unknown.
int32_t destroy_pcap_session(int32_t id);

// The hook of the cores' bursts (direction = capture point); never changes
// or drops the packets.
void capture_pkt(uint16_t port, uint16_t queue, rte_mbuf** pkts, uint16_t n, int direction);

// The replies of "rpc_pcap_list_caps" and "rpc_pcap_list_sessions".
void list_all_caps(ustk_jsonrpc_request* request);
void list_all_sessions(ustk_jsonrpc_request* request);

// Whether a dumper thread runs (tests).
bool pcap_dumper_running();

}  // namespace zelbo::tolm::network::ustk
