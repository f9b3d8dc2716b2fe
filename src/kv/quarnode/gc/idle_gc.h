// The idle-GC scheduler: runs region GC when the server is idle and full GC
// on request. The cluster membership owns it.
#pragma once

#include <cstdint>

#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn::gc {

class IdleGc {
 public:
  IdleGc();
  ~IdleGc();
  IdleGc(const IdleGc&) = delete;
  IdleGc& operator=(const IdleGc&) = delete;

  // Arms the first cycle; once, when the server joins the cluster.
  void Start();
  // Full GC of every region of the server, the starts spread over `seconds`.
  void ScheduleRegions(uint32_t seconds, slotserverpb::GcLevel level);
  // One region's idle GC is over.
  void ScheduleNextRegion();
};

}  // namespace zelbo::tolm::kv::qn::gc
