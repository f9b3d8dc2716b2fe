// The chunk servers' data path: chunk I/O requests (type 5, the 124-byte
// network::ChunkIORequest, an append's data then its metas as data) over
// the message library's protocol server on kernel TCP, answered with the
// 80-byte network::ChunkIOReply (type 6, a read's data then its metas as
// data). One listener and one worker (sub-queue 0) serve every chunk
// server; the request's disk_id names the vdisk. The worker hands each
// request to the handler and sends its answer once the handler is done
// with it, which for a change (append, seal, purge) is after the vdisk's
// force, on another thread: the worker goes on receiving meanwhile, so
// changes to several vdisks are forced at the same time. Both channels of a peer (its normal
// and its high-priority domain) are served: a peer must open both, as the
// chunk store client and the server's data door do by default
// (enable_high_priority_channel); one that opens one channel is refused
// at the handshake. The message library belongs to the process: at most
// one front per process, and a program that has one uses no other
// data-path transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "chunk_server.pb.h"
#include "network/network.h"

namespace zelbo::tolm::tools::chunkstore {

// One request in its RPC form, answered as the RPC front would: `done`
// runs once response and reply hold the answer, on any thread (the
// attachment is read during the call only).
using DataRequestHandler =
    std::function<void(const ::store::ChunkIORequest& request, std::string_view attachment,
                       ::store::ChunkIOResponse* response, std::string* reply, std::function<void()> done)>;

// The message library on kernel TCP at `ip`, one worker, both checksums
// (sampled) on, a normal and a high-priority domain: the front's
// (`service_type` 2) and its peers' (1). Installs the kernel TCP transport.
network::InitNetOption KernelTcpNetOptions(const std::string& ip, uint32_t service_type);

// The worker's pause each idle turn: 20 us, or the microseconds (1..10000)
// `env` gives, the value of QUARNODE_IO_IDLE_SLEEP_US, which the test suite
// sets for quarnode's I/O workers too: at 20 us an idle stand-in took a
// quarter of a CPU, and the suite runs many on a few cores.
std::chrono::microseconds DataPathIdlePause(const char* env);

// The worker's next idle pause after one of `last`, `quiet` since its last
// work: while changes wait for their forces (their answers wake it at
// once) twice the last, up to kDataPathLongestPause; else `pause` at first,
// then an eighth of the quiet, up to that bound. A force takes
// milliseconds, and a turn of 20 us each meanwhile cost more CPU than the
// changes themselves; so did the turns between a server's appends, which
// come a round trip apart. A request that comes waits one turn at most:
// after a quiet of q, at most q / 8.
constexpr std::chrono::microseconds kDataPathLongestPause{250};
std::chrono::microseconds DataPathNextPause(std::chrono::microseconds pause, std::chrono::microseconds last,
                                            bool under_way, std::chrono::microseconds quiet);

// Field by field between the two forms of a request and of its answer.
bool DataRequestToRpc(const void* head, size_t head_len, ::store::ChunkIORequest* out);
void RpcReplyToData(const ::store::ChunkIOResponse& response, void* out_head);

class DataPathFront {
 public:
  DataPathFront();
  ~DataPathFront();  // Stop()
  DataPathFront(const DataPathFront&) = delete;
  DataPathFront& operator=(const DataPathFront&) = delete;

  // Starts the library on `ip` and listens there, at `port` when it is
  // given and binds, else at a free port; requests go to `handler` on the
  // worker. "" or why not (nothing left running).
  std::string Start(const std::string& ip, DataRequestHandler handler, uint16_t port = 0);
  void Stop();
  // "ip:port" while started.
  std::string address() const;

  struct Worker;

 private:
  std::unique_ptr<Worker> worker_;
};

}  // namespace zelbo::tolm::tools::chunkstore
