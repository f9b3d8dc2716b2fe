#include "kv/quarnode/slot/slot_service.h"

#include <memory>

namespace zelbo::tolm::kv::qn {

void SlotServiceWriteIO::Commit(int code) {
  // Owned from here on, so that a throwing callback still frees it.
  std::unique_ptr<SlotServiceWriteIO> self(this);
  const uint32_t bytes = written_bytes();
  callback_(code, bytes);
}

void SlotServiceReadIO::Commit(int code) {
  std::unique_ptr<SlotServiceReadIO> self(this);
  callback_(code, read_);
}

}  // namespace zelbo::tolm::kv::qn
