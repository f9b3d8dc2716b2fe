/*
 * Serves region index reads from an in-memory fixture and records what callers asked, so tests can
 * script a peer's answers, errors and delays. A handler logs the request and fills the reply under
 * mu_, then passes the completion to Finish, which runs it or parks it while holding is on. Error
 * codes travel in the reply header, so the RPC itself still succeeds. IndexPeer ties the service
 * to a server, and stopping it releases parked completions first.
 */
#include "kv/quarnode/rpcclient/testing/index_peer.h"

#include <stdexcept>
#include <utility>

#include "common/rpc/closure.h"

namespace zelbo::tolm::kv::qn::test {

void IndexPeerService::ReadRegionIndex(google::protobuf::RpcController*,
                                       const slotserverpb::ReadRegionIndexRequest* req,
                                       slotserverpb::ReadRegionIndexResponse* resp, google::protobuf::Closure* done) {
  ++calls_;
  {
    std::lock_guard<std::mutex> l(mu_);
    pages_.push_back({req->slot_sn(), req->region_sn(), req->version(), req->offset(), req->flush(), req->limit()});
    // The lasting code is tested first, so the counted errors are not used up while it is set.
    if (int32_t code = header_error_.load(); code != 0) {
      resp->mutable_header()->mutable_err()->set_code(code);
    } else if (error_times_.load() > 0) {
      --error_times_;
      resp->mutable_header()->mutable_err()->set_code(error_times_code_.load());
    } else if (req->limit() < 1) {
      resp->mutable_header()->mutable_err()->set_code(-22);
    } else {
      // Offsets count in steps of 4096: offset 8192 gives first = 2. With entries at 1, 5 and 9
      // and limit 1, the page is entry 5 alone, as gaps are skipped.
      const uint32_t first = ignore_offset_ ? 0 : static_cast<uint32_t>(req->offset() / 4096);
      for (auto it = entries_.lower_bound(first); it != entries_.end() && resp->indexs_size() < req->limit(); ++it) {
        *resp->add_indexs() = it->second;
      }
    }
  }
  // Must stay outside the block above: Finish locks mu_ again, and a std::mutex cannot be locked
  // twice by one thread.
  Finish(done);
}

void IndexPeerService::ReadRegionIndexLba(google::protobuf::RpcController*,
                                          const slotserverpb::ReadRegionIndexLbaRequest* req,
                                          slotserverpb::ReadRegionIndexLbaResponse* resp,
                                          google::protobuf::Closure* done) {
  ++calls_;
  {
    std::lock_guard<std::mutex> l(mu_);
    lba_asks_.push_back(*req);
    if (int32_t code = header_error_.load(); code != 0) {
      resp->mutable_header()->mutable_err()->set_code(code);
    } else {
      for (uint32_t lba : chunk_lbas_) resp->add_lbas(lba);
    }
  }
  Finish(done);
}

void IndexPeerService::Finish(google::protobuf::Closure* done) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (hold_) {
      held_.push_back(done);
      return;
    }
  }
  done->Run();
}

void IndexPeerService::SetEntry(uint32_t lba, const slotserverpb::RegionIndex& entry) {
  std::lock_guard<std::mutex> l(mu_);
  entries_[lba] = entry;
  // Overwrites the LBA inside the entry so that it agrees with the map key.
  entries_[lba].set_lba(lba);
}

void IndexPeerService::SetChunkLbas(std::set<uint32_t> lbas) {
  std::lock_guard<std::mutex> l(mu_);
  chunk_lbas_ = std::move(lbas);
}

void IndexPeerService::SetHold(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  hold_ = on;
}

void IndexPeerService::ReleaseHeld() {
  std::vector<google::protobuf::Closure*> held;
  {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = false;
    // Swapped under the same lock that clears hold_, so a call finishing now is either in this
    // list or sees hold_ off and completes itself. The closures then run unlocked.
    held.swap(held_);
  }
  for (auto* done : held) done->Run();
}

std::vector<IndexPeerService::PageAsk> IndexPeerService::pages() {
  std::lock_guard<std::mutex> l(mu_);
  return pages_;
}

std::vector<slotserverpb::ReadRegionIndexLbaRequest> IndexPeerService::lba_asks() {
  std::lock_guard<std::mutex> l(mu_);
  return lba_asks_;
}

IndexPeer::IndexPeer() {
  // Port 0 lets the system choose a free port; the real one is read back below.
  if (server_.AddService(&service_) != 0 || server_.Start("127.0.0.1:0", nullptr) != 0) {
    throw std::runtime_error("cannot start the index peer on 127.0.0.1");
  }
  address_ = server_.listen_address();
}

IndexPeer::IndexPeer(const common::ServerAddress& at, const std::function<void(IndexPeerService&)>& prepare) {
  // Runs before Start, so the first request already meets the prepared fixture.
  if (prepare) prepare(service_);
  if (server_.AddService(&service_) != 0 || server_.Start(at, nullptr) != 0) {
    throw std::runtime_error("cannot start the index peer on " + at.as_str());
  }
  address_ = server_.listen_address();
}

IndexPeer::~IndexPeer() {
  service_.ReleaseHeld();
  Stop();
}

void IndexPeer::Stop() {
  // Comes before Join, which could otherwise wait for calls whose completions are still parked.
  service_.ReleaseHeld();
  server_.Stop(0);
  server_.Join();
}

slotserverpb::RegionIndex ChunkEntry(uint32_t lba, uint64_t chunk_id, uint32_t chunk_lba) {
  slotserverpb::RegionIndex e;
  e.set_lba(lba);
  e.mutable_chunk()->set_chunk_id(chunk_id);
  e.mutable_chunk()->set_chunk_lba(chunk_lba);
  return e;
}

}  // namespace zelbo::tolm::kv::qn::test
