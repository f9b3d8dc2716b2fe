// A fixed set of long-lived threads for the library's tests. Sub-queue ids
// are never reused and the transport accepts only ids below its worker
// count, so cases that attach threads run on these, which take their ids
// (0, 1, ... in order) while the test program starts.
#pragma once

#include <cstdint>
#include <functional>

namespace zelbo::tolm::network::test {

class TestWorkers {
 public:
  static constexpr int kCount = 4;
  static TestWorkers& Get();

  // The sub-queue id of worker i.
  uint32_t id(int i) const;
  // Runs `fn` on worker i and waits for it.
  void Run(int i, const std::function<void()>& fn);

 private:
  TestWorkers();
  struct Worker;
  Worker* workers_[kCount];
};

}  // namespace zelbo::tolm::network::test
