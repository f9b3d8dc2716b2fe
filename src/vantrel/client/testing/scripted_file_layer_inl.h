// OnLoop of scripted_file_layer.h.
#pragma once

#include <future>
#include <utility>

#include "vantrel/client/client/work_queue.h"

namespace zelbo::tolm::vantrel::client::test {

// Queues fn on the client's loop, retrying until accepted, then blocks for its result; called from
// the loop itself, it would wait forever.
template <typename F>
auto OnLoop(Client& client, F fn) -> decltype(fn()) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto done = task.get_future();
  auto* t = &task;
  while (!client.work_queue()->SubmitJob([t] { (*t)(); }, kJobPrio0)) {
  }
  return done.get();
}

}  // namespace zelbo::tolm::vantrel::client::test
