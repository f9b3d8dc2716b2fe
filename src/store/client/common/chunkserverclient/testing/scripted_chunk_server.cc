/*
 * Runs an RPC server on a loopback port that answers each chunk request with one preset reply and
 * records what it received. A test sets the reply and attachment, sends requests to the server's
 * address and then reads back the calls. Handler and test share this state under one mutex, and
 * reads return copies.
 */
#include "store/client/common/chunkserverclient/testing/scripted_chunk_server.h"

#include <gtest/gtest.h>

#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "common/rpc/server.h"

namespace zelbo::tolm::store::cc::test {

namespace pb = google::protobuf;

struct ScriptedChunkServer::Impl : public ::store::ChunkServerService {
  mutable std::mutex mu;
  std::vector<Call> calls;
  ::store::ChunkIOResponse reply;
  std::string attachment;
  common::rpc::Server server;

  void DealChunkIORequest(pb::RpcController* base, const ::store::ChunkIORequest* req, ::store::ChunkIOResponse* resp,
                          pb::Closure* done) override {
    // Declared before the lock, so it is destroyed after it: done runs once the reply is filled in
    // and the mutex is free.
    common::rpc::ClosureGuard guard(done);
    auto* cntl = dynamic_cast<common::rpc::Controller*>(base);
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(
        {cntl != nullptr ? cntl->log_id() : 0, *req, cntl != nullptr ? cntl->request_attachment().to_string() : ""});
    *resp = reply;
    if (cntl != nullptr && !attachment.empty()) cntl->response_attachment().append(attachment);
  }
};

ScriptedChunkServer::ScriptedChunkServer() : impl_(std::make_shared<Impl>()) {
  EXPECT_EQ(0, impl_->server.AddService(impl_.get()));
  // Port 0 lets the system pick a free port, so the address is read back after Start.
  EXPECT_EQ(0, impl_->server.Start("127.0.0.1:0", nullptr));
  address_ = impl_->server.listen_address().as_str();
}

ScriptedChunkServer::~ScriptedChunkServer() { Stop(); }

void ScriptedChunkServer::Stop() {
  impl_->server.Stop();
  impl_->server.Join();
}

void ScriptedChunkServer::SetReply(const ::store::ChunkIOResponse& reply) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->reply = reply;
}

void ScriptedChunkServer::SetReplyAttachment(const std::string& bytes) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->attachment = bytes;
}

std::vector<ScriptedChunkServer::Call> ScriptedChunkServer::Calls() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->calls;
}

}  // namespace zelbo::tolm::store::cc::test
