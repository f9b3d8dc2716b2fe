// Kept apart from the fixture: the slot database's test surroundings and the
// door fixture each bring a test::LogCapture of their own.
#include <memory>

#include "kv/quarnode/cache/index_cache.h"
#include "kv/quarnode/testing/slot_db_env.h"
#include "kv/quarnode/testing/slot_db_fixture.h"

namespace zelbo::tolm::kv::qn::test {

std::shared_ptr<SlotDbTestEnv> MakeSlotDbEnv() {
  indexcache::IndexCache::SetFactory([](unsigned) { return std::make_shared<RecordingCache>(); });
  auto env = std::make_shared<SlotDbTestEnv>(SlotDbFs::kLocal);
  return std::shared_ptr<SlotDbTestEnv>(env.get(), [env](SlotDbTestEnv*) mutable {
    env.reset();
    indexcache::IndexCache::SetFactory(nullptr);
  });
}

}  // namespace zelbo::tolm::kv::qn::test
