// The parts of the node that only the program links: the real GC manager
// and idle GC, and the stream file system's client.
#include "kv/quarnode/gc/mgr/gc_mgr.h"
#include "kv/quarnode/node/node_env.h"
#include "kv/tolmdb/fs/stream_client/vantrel_facade.h"

namespace zelbo::tolm::kv::qn {

NodeParts ProgramNodeParts() {
  NodeParts parts;
  parts.gc_makers = gc::ServerGcMakers();
  parts.stream_fs = &db::RegisterVantrelFacade;
  return parts;
}

}  // namespace zelbo::tolm::kv::qn
