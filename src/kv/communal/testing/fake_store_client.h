// A chunk store client stand-in with the store's completion contract: each
// submission is accepted or refused; an accepted context gets `ret` written
// and its completion called exactly once, from ProcessCompletion on the
// polling thread; a refused one is never called.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

#include "store/client/common/cc_types.h"

namespace zelbo::tolm::kv::communal::chunk::test {

class FakeStoreClient {
 public:
  // The next submission is refused with `code` (non-zero); refusals queue up
  // and are used in order, after them submissions are accepted.
  void RefuseNext(int code) { refusals_.push_back(code); }

  // Submits a plain context. `result` is what the store writes into `ret`.
  template <typename Context>
  int Submit(Context* context, int result = 0) {
    if (int code = TakeRefusal(); code != 0) return code;
    pending_.push_back([context, result](const int* forced) {
      context->ret = forced != nullptr ? *forced : result;
      context->callback_complete(context);
    });
    return 0;
  }

  // Submits a batch read: every member succeeds when `failed_ret` is 0, else
  // every member fails with it. The batch's `ret` is written only on failure.
  int Submit(store::cc::AioBatchReadChunkContext* batch, int failed_ret = 0) {
    if (int code = TakeRefusal(); code != 0) return code;
    pending_.push_back([batch, failed_ret](const int* forced) {
      const int ret = forced != nullptr ? *forced : failed_ret;
      for (auto* member : batch->contexts) {
        member->ret = ret;
        ++(ret == 0 ? batch->success_cnt : batch->failed_cnt);
      }
      if (ret != 0) batch->ret = ret;
      batch->callback_complete_(batch);
    });
    return 0;
  }

  // Completes up to `max` operations (127 when max <= 0) that were accepted
  // before this poll; ones submitted from inside a completion wait for the
  // next poll. Returns how many completed.
  int ProcessCompletion(int max) {
    if (max <= 0) max = 127;
    int done = 0;
    for (size_t ready = pending_.size(); done < max && ready > 0; --ready) {
      auto complete = std::move(pending_.front());
      pending_.pop_front();
      complete(nullptr);
      ++done;
    }
    return done;
  }

  // Completes everything accepted with `code`, as the store client does
  // when it goes; what those completions submit is completed too.
  void CompleteAll(int code) {
    while (!pending_.empty()) {
      auto complete = std::move(pending_.front());
      pending_.pop_front();
      complete(&code);
    }
  }

  size_t pending() const { return pending_.size(); }

 private:
  int TakeRefusal() {
    if (refusals_.empty()) return 0;
    const int code = refusals_.front();
    refusals_.pop_front();
    return code;
  }

  std::deque<int> refusals_;
  std::deque<std::function<void(const int* forced)>> pending_;
};

}  // namespace zelbo::tolm::kv::communal::chunk::test
