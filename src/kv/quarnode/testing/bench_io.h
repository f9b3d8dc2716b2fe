// Region requests for benchmarks that keep a fixed number in flight: each
// answer counts into its round, and the last one wakes the bench thread.
#pragma once

#include <future>

#include "kv/quarnode/region/data_locaction.h"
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
  // `landed`, when set, receives where the write landed.
  explicit BenchWriteIO(BenchRound* round, object::DataLocation* landed = nullptr) : round_(round), landed_(landed) {}
  void Commit(int code) override {
    BenchRound* r = round_;
    if (landed_ != nullptr) *landed_ = written_;
    delete this;
    r->One(code);
  }

 private:
  BenchRound* round_;
  object::DataLocation* landed_;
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
