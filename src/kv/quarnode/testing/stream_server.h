// Installs what the slot stream sees of the server for one test: a stopping
// flag the test sets and a slot service of the test's making (none by
// default). The destructor removes it again.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/slot/slot_service.h"

namespace zelbo::tolm::kv::qn::test {

class ScopedStreamServer {
 public:
  explicit ScopedStreamServer(std::shared_ptr<SlotService> slots = nullptr) : slots_(std::move(slots)) {
    auto server = std::make_shared<StreamServer>();
    server->is_stopped = [stopping = stopping_] { return stopping->load(); };
    server->slot_service = [slots = slots_] { return slots; };
    SetStreamServer(std::move(server));
  }
  ~ScopedStreamServer() { SetStreamServer(nullptr); }
  ScopedStreamServer(const ScopedStreamServer&) = delete;
  ScopedStreamServer& operator=(const ScopedStreamServer&) = delete;

  void set_stopping(bool stopping) { stopping_->store(stopping); }
  const std::shared_ptr<SlotService>& slots() const { return slots_; }

 private:
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SlotService> slots_;
};

// Installs a stream server whose slot service is `slots` for as long as the
// test keeps it: held weakly, so the test decides when the service goes.
inline void SetWeakStreamServer(const std::shared_ptr<SlotService>& slots) {
  auto server = std::make_shared<StreamServer>();
  std::weak_ptr<SlotService> weak = slots;
  server->slot_service = [weak] { return weak.lock(); };
  SetStreamServer(std::move(server));
}

}  // namespace zelbo::tolm::kv::qn::test
