// The TCP engine's side until it exists: a core has no streams, so its
// queues are empty records, its timers and lists have nothing to do and a
// TCP segment is dropped.
#include <cstdlib>

#include "network/ustk/tcp_engine.h"

namespace zelbo::tolm::network::ustk {

struct stream_queue {
  int size;
};
struct internal_stream_queue {
  int size;
};

namespace {

void NoTimer(ustk_manager*, uint32_t, int) {}
void NoCalls(ustk_manager*, uint32_t) {}
void NoList(ustk_manager*, tcp_sender*, uint32_t, int) {}
void NoSessions(ustk_manager*) {}
int NoTcpInput(ustk_manager*, uint32_t, int, rte_mbuf*, const rte_ipv4_hdr*, int) { return 0; }

template <typename Queue>
Queue* NewQueue(int size) {
  auto* q = static_cast<Queue*>(calloc(1, sizeof(Queue)));
  if (q != nullptr) q->size = size;
  return q;
}

}  // namespace

const tcp_engine_ops tcp_engine_func = {NoTimer, NoTimer, NoTimer, NoCalls,    NoCalls,
                                        NoList,  NoList,  NoList,  NoSessions, NoTcpInput};
const tcp_engine_ops* current_tcp_engine = &tcp_engine_func;

stream_queue* CreateStreamQueue(int size) { return NewQueue<stream_queue>(size); }
void DestroyStreamQueue(stream_queue* queue) { free(queue); }
internal_stream_queue* CreateInternalStreamQueue(int size) { return NewQueue<internal_stream_queue>(size); }
void DestroyInternalStreamQueue(internal_stream_queue* queue) { free(queue); }
int InitializeTCPStreamManager(ustk_manager*) { return 0; }
rto_hashstore* InitRTOHashstore() { return nullptr; }
void DestroyRTOHashstore(rto_hashstore*) {}
void DestroyResidueFlows(ustk_manager*) {}
int ustk_close(ustk_context*, int) { return 0; }
const char* TCPStateToString(const tcp_stream*) { return "TCP_ST_CLOSED"; }

}  // namespace zelbo::tolm::network::ustk
