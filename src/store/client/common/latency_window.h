// Latency averages of the last 15 seconds, kept per thread without locks:
// each window sums its samples and counts them in 15 one-second slots.
#pragma once

#include <array>
#include <cstdint>

namespace zelbo::tolm::store::cc {

// 15 one-second slots of one running total; slot = second mod 15.
class SecondSlots {
 public:
  static constexpr uint32_t kSlots = 15;

  void Add(uint32_t now_s, uint64_t value) {
    Expire(now_s);
    last_sec_ = now_s;
    const uint32_t idx = now_s % kSlots;
    if (idx == cur_idx_) {
      slots_[idx] += value;
    } else {
      slots_[idx] = value;
      cur_idx_ = idx;
    }
  }

  // The total over the slots still inside the window at `now_s`. Clears the
  // slots that passed without moving the window's own second.
  uint64_t Total(uint32_t now_s) {
    Expire(now_s);
    uint64_t total = 0;
    for (uint64_t v : slots_) total += v;
    return total;
  }

 private:
  void Expire(uint32_t now_s) {
    const uint32_t passed = now_s - last_sec_;
    const uint32_t n = passed < kSlots ? passed : kSlots;
    for (uint32_t k = 1; k <= n; ++k) slots_[(cur_idx_ + k) % kSlots] = 0;
  }

  uint32_t last_sec_ = 0;
  uint32_t cur_idx_ = 0;
  std::array<uint64_t, kSlots> slots_{};
};

// Samples (a latency in nanoseconds at a second) and their average over the
// last 15 seconds; 0 when none fell inside.
class LatencyWindow {
 public:
  void Add(int64_t now_s, uint64_t latency) {
    sum_.Add(static_cast<uint32_t>(now_s), latency);
    count_.Add(static_cast<uint32_t>(now_s), 1);
  }
  uint64_t Average(int64_t now_s) {
    const uint64_t sum = sum_.Total(static_cast<uint32_t>(now_s));
    const uint64_t count = count_.Total(static_cast<uint32_t>(now_s));
    return count == 0 ? 0 : sum / count;
  }

 private:
  SecondSlots sum_;
  SecondSlots count_;
};

}  // namespace zelbo::tolm::store::cc
