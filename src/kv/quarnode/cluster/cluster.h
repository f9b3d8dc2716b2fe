// Cluster membership: the master client, the GC manager and idle GC.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "kv/quarnode/metaindex/slot_status.h"

namespace zelbo::tolm::kv::qn {

class Cluster {
 public:
  Cluster();
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Joins the cluster as `name`: builds the master client from the
  // configuration, starts the GC manager and idle GC and opens the master
  // connection (leader search, registration, slot stream).
  common::Error Open(const std::string& name);
  // Leaves; a repeated call does nothing.
  void Close();
  // Reports a slot's state to the master; -13001 without a master client.
  common::Error ReportSlotStatus(int32_t slot, SlotStatus_State state);
};

}  // namespace zelbo::tolm::kv::qn
