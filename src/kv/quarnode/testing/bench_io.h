// Region requests for benchmarks that keep a fixed number in flight: each
// answer counts into its round, and the last one wakes the bench thread.
#pragma once

#include <future>

#include "kv/quarnode/region/region_io.h"

namespace zelbo::tolm::kv::qn::test {

struct BenchRound {
  explicit BenchRound(int in_flight) : in_flight(in_flight) {}
  const int in_flight;
  int done = 0;
  int failed = 0;
  std::promise<void> finished;
  void One(int code) {
    if (code != 0) ++failed;
    if (++done == in_flight) finished.set_value();
  }
};

class BenchWriteIO : public WriteIO {
 public:
  explicit BenchWriteIO(BenchRound* round) : round_(round) {}
  void Commit(int code) override {
    BenchRound* r = round_;
    delete this;
    r->One(code);
  }

 private:
  BenchRound* round_;
};

// A read that did not come back as one whole block counts as failed.
class BenchReadIO : public ReadIO {
 public:
  explicit BenchReadIO(BenchRound* round) : round_(round) {}
  void Commit(int code) override {
    BenchRound* r = round_;
    const bool whole = read_.blocks_.size() == 1;
    delete this;
    r->One(code == 0 && !whole ? -1 : code);
  }

 private:
  BenchRound* round_;
};

}  // namespace zelbo::tolm::kv::qn::test
