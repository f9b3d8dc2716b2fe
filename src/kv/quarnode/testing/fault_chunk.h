// A chunk client that passes every call to another one (a MemChunk in the
// log tests) and can disturb appends: per call a result code, a completion
// inside the call, a reported chunk length, a late completion. It records
// every append it was asked for, and can report a chosen stripe length per
// chunk. Used on one I/O worker; the script and the record may be read and
// set from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kv/communal/chunk/forwarding_chunk_client.h"

namespace zelbo::tolm::kv::qn::test {

class FaultChunk : public communal::chunk::ForwardingChunkClient {
 public:
  // What one append meets. The default passes through untouched.
  struct AppendFault {
    int code = 0;  // non-zero: the append fails with it and writes nothing
    bool inline_done = false;
    std::optional<uint32_t> length;  // the chunk length reported instead
    std::chrono::milliseconds delay{0};
    // Completes only once ReleaseHeld was called (and after `delay`): a test
    // decides when the append lands instead of racing a timer.
    bool held = false;
    // With held: the append reaches the inner client only once released,
    // as one the network kept back reaches the store late.
    bool sent_on_release = false;
  };
  struct AppendCall {
    uint64_t chunk_id = 0;
    common::IOSlice data;
    common::IOSlice meta;
    uint32_t priority = 0;
    int result = 1;  // 1 until it completed
    int depth = 0;   // appends of this client running on the stack when it was asked
  };

  explicit FaultChunk(std::shared_ptr<communal::chunk::ChunkClient> inner);

  // Makes one over `inner` and installs it as the calling thread's client.
  static std::shared_ptr<FaultChunk> Install(std::shared_ptr<communal::chunk::ChunkClient> inner);

  // Faults of the next appends, in order; afterwards appends pass through.
  void ScriptAppends(std::vector<AppendFault> faults);
  // Every later append fails with `code` (0 ends it).
  void FailAllAppends(int code);
  // Lets held appends complete at the next completion round; any thread.
  void ReleaseHeld() { released_.store(true); }
  // The stripe length reported for one chunk.
  void SetStripe(uint64_t chunk_id, uint32_t stripe);
  // The largest append reported for every chunk (0: the inner client's);
  // a longer one fails as the store's route fails it (-12308, unscripted).
  void SetMaxAppend(uint32_t bytes);

  std::vector<AppendCall> appends() const;
  size_t append_count() const;
  // The inner client's completions, then the late ones that are due.
  int Completion(int max) override;
  using ForwardingChunkClient::AppendChunk;
  int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                  const AppendOptions& options, AppendChunkCallback callback) override;
  uint32_t GetStripeSize(uint64_t chunk_id) const override;
  uint32_t GetMaxAppendSize(uint64_t chunk_id) const override;

 private:
  struct Late {
    std::chrono::steady_clock::time_point due;
    std::function<void()> run;
    bool held = false;
  };
  void Finish(size_t index, int result);

  mutable std::mutex mu_;
  std::deque<AppendFault> script_;
  int fail_all_ = 0;
  std::map<uint64_t, uint32_t> stripes_;
  uint32_t max_append_ = 0;
  std::vector<AppendCall> calls_;
  std::deque<Late> late_;  // touched on the owner thread only
  int depth_ = 0;          // owner thread only
  std::atomic<bool> released_{false};
};

}  // namespace zelbo::tolm::kv::qn::test
