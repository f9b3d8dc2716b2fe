// The bytes of RPC-door writes the server holds at once: from the copy of a
// request into the transport's buffers to the write's answer. Those buffers
// also carry the log's chunk appends and every door's replies; writes that
// took them all would leave no append able to go out, and the writes would
// wait until they timed out. A write past the bound waits, its bytes still
// in the RPC layer's memory, until the writes before it left room; they go
// in the order they came. A write alone always goes in, so one larger than
// the bound is still served.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "common/mutex.h"

namespace zelbo::tolm::kv::qn::service {

class WriteBytesGate : public std::enable_shared_from_this<WriteBytesGate> {
 public:
  // Bytes entered, left when the hold goes: a write's answer that never
  // runs (its region dropped it) still gives them back.
  class Hold {
   public:
    Hold(std::shared_ptr<WriteBytesGate> gate, uint64_t bytes) : gate_(std::move(gate)), bytes_(bytes) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { gate_->Leave(bytes_); }

   private:
    const std::shared_ptr<WriteBytesGate> gate_;
    const uint64_t bytes_;
  };
  using Start = std::function<void(std::shared_ptr<Hold>)>;

  // `bound` 0: no bound. Made shared: holds keep it.
  static std::shared_ptr<WriteBytesGate> Make(uint64_t bound);
  WriteBytesGate(const WriteBytesGate&) = delete;
  WriteBytesGate& operator=(const WriteBytesGate&) = delete;

  // Runs `start` with the hold of `bytes`: now when they fit and nothing
  // waits (true), else once the writes before it left room (false), on the
  // thread whose hold went.
  bool Enter(uint64_t bytes, Start start);

  uint64_t bound() const { return bound_; }
  uint64_t held() const;
  size_t waiting() const;

 private:
  explicit WriteBytesGate(uint64_t bound) : bound_(bound) {}
  bool FitsLocked(uint64_t bytes) const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Leave(uint64_t bytes);

  const uint64_t bound_;
  mutable common::Mutex mu_;
  uint64_t held_ GUARDED_BY(mu_) = 0;
  std::deque<std::pair<uint64_t, Start>> waiting_ GUARDED_BY(mu_);
};

}  // namespace zelbo::tolm::kv::qn::service
