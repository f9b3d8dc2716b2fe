/*
 * Makes the shared instance on first use and never deletes it.
 */
#include "kv/quarnode/testing/fake_slot_io.h"

namespace zelbo::tolm::kv::qn::test {

FakeSlotIo& FakeSlotIo::Get() {
  static FakeSlotIo* f = new FakeSlotIo;
  return *f;
}

void FakeSlotIo::Reset() {}

}  // namespace zelbo::tolm::kv::qn::test
