// The bytes of RPC-door calls the server holds at once, one gate for writes
// and one for reads. A write holds from the copy of its request into the
// transport's buffers to its answer: those buffers also carry the log's
// chunk appends and every door's replies, and writes that took them all
// would leave no append able to go out. A read holds from its admission
// until its answer is handed to the RPC layer: reads all admitted before any
// answer exists would each take their data's memory at once. A call past the
// bound waits until the calls before it left room. Waiting calls queue by
// peer and the peers take turns, one call each, so a peer's small call waits
// for at most one call of each other waiting peer, not for their whole
// queues; one peer's calls go in the order they came. A call alone always
// goes in, so one larger than the bound is still served.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

#include "common/mutex.h"

namespace zelbo::tolm::kv::qn::service {

class BytesGate : public std::enable_shared_from_this<BytesGate> {
 public:
  // Bytes entered, left when the hold goes: an answer that never runs (its
  // region dropped it) still gives them back.
  class Hold {
   public:
    Hold(std::shared_ptr<BytesGate> gate, uint64_t bytes) : gate_(std::move(gate)), bytes_(bytes) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { gate_->Leave(bytes_); }

   private:
    const std::shared_ptr<BytesGate> gate_;
    const uint64_t bytes_;
  };
  using Start = std::function<void(std::shared_ptr<Hold>)>;

  // `bound` 0: no bound. Made shared: holds keep it.
  static std::shared_ptr<BytesGate> Make(uint64_t bound);
  BytesGate(const BytesGate&) = delete;
  BytesGate& operator=(const BytesGate&) = delete;

  // Runs `start` with the hold of `bytes`: now when they fit and nothing
  // waits (true), else once its turn among the waiting peers came and the
  // calls before it left room (false), on the thread whose hold went.
  // `peer` names the caller (the door passes the client's address).
  bool Enter(uint64_t peer, uint64_t bytes, Start start);

  uint64_t bound() const { return bound_; }
  uint64_t held() const;
  size_t waiting() const;

 private:
  using Call = std::pair<uint64_t, Start>;
  struct Queue {
    uint64_t peer = 0;
    std::deque<Call> calls;
  };

  explicit BytesGate(uint64_t bound) : bound_(bound) {}
  bool FitsLocked(uint64_t bytes) const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Leave(uint64_t bytes);

  const uint64_t bound_;
  mutable common::Mutex mu_;
  uint64_t held_ GUARDED_BY(mu_) = 0;
  size_t waiting_ GUARDED_BY(mu_) = 0;
  // Only peers with calls waiting: a peer's queue goes with its last call.
  std::unordered_map<uint64_t, Queue> queues_ GUARDED_BY(mu_);
  // The queues of `queues_` (whose nodes stay put), the next to go first.
  std::deque<Queue*> turns_ GUARDED_BY(mu_);
};

}  // namespace zelbo::tolm::kv::qn::service
