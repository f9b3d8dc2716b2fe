// The TCP engine's side until it exists: a core's streams are never on a
// sender list or a timer, epoll events go nowhere and a TCP segment is
// dropped.
#include "network/ustk/tcp_engine.h"
#include "network/ustk/tcp_zc_buffer.h"

namespace zelbo::tolm::network::ustk {

namespace {

void NoTimer(ustk_manager*, uint32_t, int) {}
void NoCalls(ustk_manager*, uint32_t) {}
void NoList(ustk_manager*, tcp_sender*, uint32_t, int) {}
int NoTcpInput(ustk_manager*, uint32_t, int, rte_mbuf*, const rte_ipv4_hdr*, int) { return 0; }

}  // namespace

const tcp_engine_ops tcp_engine_func = {
    NoTimer, NoTimer, NoTimer, NoCalls, NoCalls, NoList, NoList, NoList, tcp_free_session_resource, NoTcpInput};
const tcp_engine_ops* current_tcp_engine = &tcp_engine_func;

rto_hashstore* InitRTOHashstore() { return nullptr; }
void DestroyRTOHashstore(rto_hashstore*) {}
int ustk_close(ustk_context*, int) { return 0; }

tcp_sender* RemoveFromControlList(ustk_manager*, tcp_stream*) { return nullptr; }
tcp_sender* RemoveFromSendList(ustk_manager*, tcp_stream*) { return nullptr; }
tcp_sender* RemoveFromACKList(ustk_manager*, tcp_stream*) { return nullptr; }
void RemoveFromRTOList(ustk_manager*, tcp_stream*) {}
void RemoveFromTimewaitList(ustk_manager*, tcp_stream*) {}
void RemoveFromTimeoutList(ustk_manager*, tcp_stream*) {}
int AddEpollEvent(ustk_epoll*, int, stack_socket*, uint32_t) { return 0; }

}  // namespace zelbo::tolm::network::ustk
