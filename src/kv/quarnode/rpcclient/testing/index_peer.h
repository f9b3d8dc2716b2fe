// Stand-in for the peer-call tests: a peer storage server that serves
// ReadRegionIndex and ReadRegionIndexLba from a fixture index on 127.0.0.1.
#pragma once

#include <google/protobuf/service.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/rpc/server.h"
#include "common/server_address.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn::test {

class IndexPeerService : public slotserverpb::RegionService {
 public:
  // What a ReadRegionIndex call asked for.
  struct PageAsk {
    int32_t slot_sn;
    int64_t region_sn;
    int64_t version;
    int64_t offset;
    bool flush;
    int64_t limit;
  };

  void ReadRegionIndex(google::protobuf::RpcController* cntl, const slotserverpb::ReadRegionIndexRequest* req,
                       slotserverpb::ReadRegionIndexResponse* resp, google::protobuf::Closure* done) override;
  void ReadRegionIndexLba(google::protobuf::RpcController* cntl, const slotserverpb::ReadRegionIndexLbaRequest* req,
                          slotserverpb::ReadRegionIndexLbaResponse* resp, google::protobuf::Closure* done) override;

  // The fixture: index entries by LBA, and the chunk LBAs listed by
  // ReadRegionIndexLba.
  void SetEntry(uint32_t lba, const slotserverpb::RegionIndex& entry);
  void SetChunkLbas(std::set<uint32_t> lbas);
  // Non-zero: every reply's header carries this code.
  void SetHeaderError(int32_t code) { header_error_ = code; }
  // The next `n` ReadRegionIndex replies carry `code`, later ones are served.
  void SetHeaderErrorTimes(int32_t code, int n) {
    error_times_code_ = code;
    error_times_ = n;
  }
  // Serve every page from offset 0, whatever the request asks (a broken peer).
  void SetIgnoreOffset(bool on) { ignore_offset_ = on; }
  // Hold completions until ReleaseHeld (the caller then times out).
  void SetHold(bool on);
  void ReleaseHeld();

  std::vector<PageAsk> pages();
  std::vector<slotserverpb::ReadRegionIndexLbaRequest> lba_asks();
  int calls() const { return calls_.load(); }

 private:
  void Finish(google::protobuf::Closure* done);

  std::mutex mu_;
  std::map<uint32_t, slotserverpb::RegionIndex> entries_;
  std::set<uint32_t> chunk_lbas_;
  std::vector<PageAsk> pages_;
  std::vector<slotserverpb::ReadRegionIndexLbaRequest> lba_asks_;
  std::vector<google::protobuf::Closure*> held_;
  bool hold_ = false;
  std::atomic<int32_t> header_error_{0};
  std::atomic<int32_t> error_times_code_{0};
  std::atomic<int> error_times_{0};
  std::atomic<bool> ignore_offset_{false};
  std::atomic<int> calls_{0};
};

// IndexPeerService served on 127.0.0.1 with a port of its own.
class IndexPeer {
 public:
  IndexPeer();
  // On `at` (a peer started again on the port of one that stopped), with
  // `prepare` run on the service before it serves.
  IndexPeer(const common::ServerAddress& at, const std::function<void(IndexPeerService&)>& prepare);
  ~IndexPeer();
  IndexPeerService& service() { return service_; }
  common::ServerAddress address() const { return address_; }
  std::string address_text() const { return address_.as_str(); }
  // Stops serving; calls then fail to connect.
  void Stop();

 private:
  IndexPeerService service_;
  common::rpc::Server server_;
  common::ServerAddress address_;
};

// A chunk entry of the fixture index.
slotserverpb::RegionIndex ChunkEntry(uint32_t lba, uint64_t chunk_id, uint32_t chunk_lba);

}  // namespace zelbo::tolm::kv::qn::test
