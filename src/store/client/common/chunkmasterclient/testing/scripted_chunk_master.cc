/*
 * Runs an RPC server whose handlers answer from values a test has set and log the requests they
 * get. The setters, the handlers and Calls() share that state under one mutex, because requests
 * may arrive while the test changes or reads it. A handler logs first and takes the lock again to
 * read the script, so a change made in between already shows in its answer. Stop() ends the
 * serving but keeps the log, which can still be read afterwards.
 */
#include "store/client/common/chunkmasterclient/testing/scripted_chunk_master.h"

#include <gtest/gtest.h>

#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "common/rpc/server.h"

namespace zelbo::tolm::store::cc::test {

namespace pb = google::protobuf;

// Both the service and the holder of the server that calls it. The server is declared last, so it
// is destroyed first, while the script and the log still exist.
struct ScriptedChunkMaster::Impl : public ::store::ChunkMasterService {
  mutable std::mutex mu;
  std::vector<Call> calls;
  bool leader = true;
  std::vector<::store::CDMapInfo> cdmap_info;
  // Shared by the five data calls; an ask ignores it.
  int code = 0;
  ::store::ChunkDistributionMapResponse map;
  ::store::PoolListResponse pools;
  std::vector<uint64_t> alloc_ids;
  common::rpc::Server server;

  // Takes `mu` itself, so a handler must call it before locking: std::mutex is not recursive.
  void Record(const char* method, pb::RpcController* base, const pb::Message& req) {
    // A controller of another type gives null, and the call is logged with log id 0.
    auto* cntl = dynamic_cast<common::rpc::Controller*>(base);
    std::lock_guard<std::mutex> l(mu);
    calls.push_back({method, cntl != nullptr ? cntl->log_id() : 0, req.SerializeAsString()});
  }
  int Code() {
    std::lock_guard<std::mutex> l(mu);
    return code;
  }

  void DealAskRequest(pb::RpcController* cntl, const ::store::AskChunkMasterRequest* req,
                      ::store::AskChunkMasterResponse* resp, pb::Closure* done) override {
    // Declared before the lock, so it is destroyed after it: `done` runs once the response is
    // filled and `mu` is free again.
    common::rpc::ClosureGuard guard(done);
    Record("ask", cntl, *req);
    std::lock_guard<std::mutex> l(mu);
    resp->set_success(leader);
    for (const auto& info : cdmap_info) *resp->add_cdmap_info() = info;
  }
  void DealPoolListRequest(pb::RpcController* cntl, const ::store::PoolListRequest* req,
                           ::store::PoolListResponse* resp, pb::Closure* done) override {
    common::rpc::ClosureGuard guard(done);
    Record("pool_list", cntl, *req);
    std::lock_guard<std::mutex> l(mu);
    *resp = pools;
    // Overwrites any r in the scripted pools: pools with r 5 and code 0 answer 0.
    resp->set_r(code);
  }
  void DealPoolCapRequest(pb::RpcController* cntl, const ::store::PoolCapacityRequest* req,
                          ::store::PoolCapacityResponse* resp, pb::Closure* done) override {
    common::rpc::ClosureGuard guard(done);
    Record("pool_cap", cntl, *req);
    resp->set_r(Code());
  }
  void DealChunkAllocRequest(pb::RpcController* cntl, const ::store::ChunkAllocRequest* req,
                             ::store::ChunkAllocResponse* resp, pb::Closure* done) override {
    common::rpc::ClosureGuard guard(done);
    Record("alloc", cntl, *req);
    std::lock_guard<std::mutex> l(mu);
    resp->set_r(code);
    // The ids are neither used up nor matched to the count asked for, and they go out beside a
    // non-zero r too.
    for (uint64_t id : alloc_ids) resp->add_chunk_id(id);
  }
  void DealChunkDistributionMapRequest(pb::RpcController* cntl, const ::store::ChunkDistributionMapRequest* req,
                                       ::store::ChunkDistributionMapResponse* resp, pb::Closure* done) override {
    common::rpc::ClosureGuard guard(done);
    Record("map", cntl, *req);
    std::lock_guard<std::mutex> l(mu);
    *resp = map;
    // Here the map's own r survives a zero code: a map with r 7 answers 7 under code 0, and 5
    // under code 5.
    if (code != 0) resp->set_r(code);
  }
  void DealClusterInfoRequest(pb::RpcController* cntl, const ::store::ClusterInfoRequest* req,
                              ::store::ClusterInfoResponse* resp, pb::Closure* done) override {
    common::rpc::ClosureGuard guard(done);
    Record("cluster_info", cntl, *req);
    resp->set_r(Code());
  }
};

ScriptedChunkMaster::ScriptedChunkMaster() : impl_(std::make_shared<Impl>()) {
  EXPECT_EQ(0, impl_->server.AddService(impl_.get()));
  // Port 0 lets the system choose a free port, so the address can be read only after the start.
  EXPECT_EQ(0, impl_->server.Start("127.0.0.1:0", nullptr));
  address_ = impl_->server.listen_address().as_str();
}

ScriptedChunkMaster::~ScriptedChunkMaster() { Stop(); }

void ScriptedChunkMaster::Stop() {
  impl_->server.Stop();
  impl_->server.Join();
}

void ScriptedChunkMaster::SetLeader(bool leader, std::vector<::store::CDMapInfo> cdmap_info) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->leader = leader;
  // The list is replaced, not extended: SetLeader(false) also empties one set earlier.
  impl_->cdmap_info = std::move(cdmap_info);
}

void ScriptedChunkMaster::SetCode(int r) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->code = r;
}

void ScriptedChunkMaster::SetMap(const ::store::ChunkDistributionMapResponse& map) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->map = map;
}

void ScriptedChunkMaster::SetPoolList(const ::store::PoolListResponse& pools) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->pools = pools;
}

void ScriptedChunkMaster::SetAllocIds(std::vector<uint64_t> ids) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->alloc_ids = std::move(ids);
}

std::vector<ScriptedChunkMaster::Call> ScriptedChunkMaster::Calls() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->calls;
}

std::vector<ScriptedChunkMaster::Call> ScriptedChunkMaster::Calls(const std::string& method) const {
  std::vector<Call> out;
  // Calls() returns a copy made under the lock, so moving entries out of it leaves the log whole.
  for (Call& c : Calls()) {
    if (c.method == method) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace zelbo::tolm::store::cc::test
