// Stand-ins for the map refresh and the free-chunk pool of a mounted file
// system: an fs master on 127.0.0.1 whose map requests are answered from a
// script or held until a test releases them, and an in-memory chunk store
// whose allocations wait for the ids a test hands them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "vantrel/client/testing/mem_chunk_client_wrapper.h"
#include "vantrel/client/testing/rpc_fakes.h"

namespace zelbo::tolm::vantrel::client::test {

// Grants client id 5 with an hour's lease, answers heartbeats with 0 and
// serves map requests: each takes the next scripted answer, or waits
// (held) while there is none.
class FakeFsMaster : public FakeMaster {
 public:
  FakeFsMaster();
  // Answers what is held (with an empty map), then stops serving.
  ~FakeFsMaster() override;
  // 0, or the server's code.
  int Start();
  const std::string& addr() const { return server_.addr(); }

  void QueueMap(const ::vantrel::GetFsMapResponse& rsp);
  // Answers the held request `i` (in order of arrival among those held);
  // false when there is none.
  bool ReleaseHeld(size_t i, const ::vantrel::GetFsMapResponse& rsp);
  size_t Held();
  // Map requests received, and when.
  size_t MapRequests();
  std::vector<std::chrono::steady_clock::time_point> MapRequestTimes();
  std::vector<uint32_t> MapRequestFsIds();
  // Up to 10 s.
  bool WaitHeld(size_t n);
  bool WaitMapRequests(size_t n);

  void DealGetFSMapRequest(google::protobuf::RpcController* c, const ::vantrel::GetFsMapRequest* q,
                           ::vantrel::GetFsMapResponse* p, google::protobuf::Closure* d) override;

 private:
  struct HeldCall {
    ::vantrel::GetFsMapResponse* response;
    google::protobuf::Closure* done;
  };

  FakeServer server_;
  bool started_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<::vantrel::GetFsMapResponse> script_;
  std::vector<HeldCall> held_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::vector<uint32_t> fs_ids_;
};

// Allocations wait until AnswerAlloc; everything else is the in-memory
// store's. Completions run in the polling thread's ProcessCompletion.
class AllocScriptedChunks : public MemChunkClientWrapper {
 public:
  int AioAllocChunk(store::cc::AioAllocChunkContext* ctx) override;
  int ProcessCompletion(uint32_t max) override;

  // Answers the oldest waiting allocation with `ids`, or with `code`
  // (negative, the chunk store's form) and no ids; false when none waits.
  bool AnswerAlloc(const std::vector<uint64_t>& ids, int code = 0);
  size_t HeldAllocs();
  // The count of every allocation asked for, in order.
  std::vector<uint32_t> AllocCounts();
  // Up to 10 s.
  bool WaitAllocs(size_t asked);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<store::cc::AioAllocChunkContext*> held_;
  std::deque<store::cc::AioAllocChunkContext*> ready_;
  std::vector<uint32_t> counts_;
};

}  // namespace zelbo::tolm::vantrel::client::test
