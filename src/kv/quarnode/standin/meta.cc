// Placeholder of the slot database registry: empty, and nothing to close.
#include <utility>

#include "kv/quarnode/metaindex/meta_service.h"
#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn {

namespace {
void InUse() { QN_STANDIN_IN_USE("meta"); }
}  // namespace

MetaService::MetaService(SpaceSource space) : space_(std::move(space)) {}

common::Error MetaService::Open() {
  InUse();
  return common::Error::NoError();
}

void MetaService::Close() {}

}  // namespace zelbo::tolm::kv::qn
