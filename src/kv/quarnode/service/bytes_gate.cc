#include "kv/quarnode/service/bytes_gate.h"

#include <vector>

namespace zelbo::tolm::kv::qn::service {

std::shared_ptr<BytesGate> BytesGate::Make(uint64_t bound) { return std::shared_ptr<BytesGate>(new BytesGate(bound)); }

bool BytesGate::FitsLocked(uint64_t bytes) const { return bound_ == 0 || held_ == 0 || held_ + bytes <= bound_; }

bool BytesGate::Enter(uint64_t peer, uint64_t bytes, Start start) {
  {
    common::MutexLock l(mu_);
    // Under the bound with nothing waiting (most calls) it goes straight in.
    if (waiting_ != 0 || !FitsLocked(bytes)) {
      // The last in the turns first: a lone peer waiting finds its queue
      // without a look-up.
      Queue* q = !turns_.empty() && turns_.back()->peer == peer ? turns_.back() : nullptr;
      if (q == nullptr) {
        auto [it, first] = queues_.try_emplace(peer);
        q = &it->second;
        if (first) {
          q->peer = peer;
          turns_.push_back(q);
        }
      }
      q->calls.emplace_back(bytes, std::move(start));
      ++waiting_;
      return false;
    }
    held_ += bytes;
  }
  start(std::make_shared<Hold>(shared_from_this(), bytes));
  return true;
}

void BytesGate::Leave(uint64_t bytes) {
  std::vector<Call> go;
  {
    common::MutexLock l(mu_);
    held_ -= bytes;
    // The peer whose turn it is goes first or blocks the others: skipping a
    // large call that does not fit yet would let small ones starve it.
    while (!turns_.empty()) {
      Queue* q = turns_.front();
      if (!FitsLocked(q->calls.front().first)) break;
      held_ += q->calls.front().first;
      go.push_back(std::move(q->calls.front()));
      q->calls.pop_front();
      --waiting_;
      turns_.pop_front();
      if (q->calls.empty()) {
        queues_.erase(q->peer);
      } else {
        turns_.push_back(q);
      }
    }
  }
  for (auto& [b, start] : go) start(std::make_shared<Hold>(shared_from_this(), b));
}

uint64_t BytesGate::held() const {
  common::MutexLock l(mu_);
  return held_;
}

size_t BytesGate::waiting() const {
  common::MutexLock l(mu_);
  return waiting_;
}

}  // namespace zelbo::tolm::kv::qn::service
