#include "kv/quarnode/service/bytes_gate.h"

#include <vector>

namespace zelbo::tolm::kv::qn::service {

std::shared_ptr<BytesGate> BytesGate::Make(uint64_t bound) { return std::shared_ptr<BytesGate>(new BytesGate(bound)); }

bool BytesGate::FitsLocked(uint64_t bytes) const { return bound_ == 0 || held_ == 0 || held_ + bytes <= bound_; }

bool BytesGate::Enter(uint64_t bytes, Start start) {
  {
    common::MutexLock l(mu_);
    if (!waiting_.empty() || !FitsLocked(bytes)) {
      waiting_.emplace_back(bytes, std::move(start));
      return false;
    }
    held_ += bytes;
  }
  start(std::make_shared<Hold>(shared_from_this(), bytes));
  return true;
}

void BytesGate::Leave(uint64_t bytes) {
  std::vector<std::pair<uint64_t, Start>> go;
  {
    common::MutexLock l(mu_);
    held_ -= bytes;
    while (!waiting_.empty() && FitsLocked(waiting_.front().first)) {
      held_ += waiting_.front().first;
      go.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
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
  return waiting_.size();
}

}  // namespace zelbo::tolm::kv::qn::service
