// The chunk store client's process-wide options, apart from the facade
// (libchunkclient.h) so that the chunk-server and chunk-master clients,
// below it, read them without including it. GetInstance is defined with
// the facade's set-up, which owns the record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelbo::tolm::store::cc {

// The process-wide options. Written only by the set-up, before any client
// thread starts; read without locks afterwards.
struct ChunkClientOptions {
  // The record, made on first use. After ChunkClient::GlobalFinit it is gone
  // and a call fails a check, until ChunkClientSetUseBrpc or the next
  // GlobalInit makes a fresh one.
  static ChunkClientOptions* GetInstance();

  int64_t cm_rpc_timeout_ms = 10000;      // chunk master calls; connecting may take 3 times it
  int64_t cs_rpc_timeout_ms = 10000;      // chunk server RPC calls
  std::vector<std::string> cm_addr_list;  // chunk masters, "ip:port"
  std::vector<std::string> fm_addr_list;  // fs masters of the stream file system
  bool use_brpc = false;                  // chunk I/O over the RPC layer, not the data path
  bool vantrelclient_use_rdma = false;    // the stream file system's chunk clients use the data path
  bool high_priority_channel = false;     // the data path has a high-priority channel to poll
  std::string conn_type;                  // data-path channels: "SHARED" or "DEDICATED"
  std::string channel_transport_type;     // data-path channels' network type
  std::string rdma_transport_mode;
  uint64_t chunk_not_append_timeout = 86400000;  // ms without an append before a cached chunk is dropped
  uint64_t seal_txn_timeout_ms = 5000;           // delay before a seal is retried
  uint32_t max_sparse_io_cnt = 256;              // segments of one sparse read
  uint32_t max_sparse_io_size = 2097152;         // bytes of one sparse read
  uint32_t updatecdmap_intervel_ms = 3000;       // period of the chunk master probe
  uint32_t chunk_cnt_threshold = 2048;           // appending erasure-coded chunks before the alarm
  uint32_t check_chunk_cnt_intervel_s = 120;     // period of the record log
};

}  // namespace zelbo::tolm::store::cc
