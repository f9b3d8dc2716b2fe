// The slots and regions of the server.
#pragma once

#include <cstdint>
#include <functional>

#include "kv/quarnode/metaindex/slot_status.h"

namespace zelbo::tolm::kv::qn {

class MetaService;

class SlotService {
 public:
  struct OpenOptions {
    MetaService* meta_service = nullptr;
    // Reports a slot's state to the master.
    std::function<void(int32_t slot, SlotStatus_State state)> report_state;
  };

  SlotService();
  ~SlotService();
  SlotService(const SlotService&) = delete;
  SlotService& operator=(const SlotService&) = delete;

  // Sizes the per-worker region maps to the I/O scheduler's worker count,
  // builds the slot-to-worker balancer and keeps the options. Opens no slot:
  // slots open when the master assigns them.
  void Open(const OpenOptions& options);
  // Closes all slots.
  void Close();

 private:
  OpenOptions options_;
};

}  // namespace zelbo::tolm::kv::qn
