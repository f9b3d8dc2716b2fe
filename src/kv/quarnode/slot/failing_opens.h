// The slots whose last opening failed, process-wide, for the console's
// health: a slot the master gave the node that it cannot open (its database
// unreadable, its disk full) leaves the slot table between the master's
// retries, and the node would look like one with no slot to serve. A failed
// opening enters the slot, one that succeeds removes it; an entry that no
// opening renewed for kFailingOpenLingerNs is dropped (the master gave the
// slot to another node, or stopped asking), and so is one whose opening a
// close overtook or the server's stop ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace zelbo::tolm::kv::qn {

// Longer than the master's longest pause between two tries of an opening.
inline constexpr int64_t kFailingOpenLingerNs = int64_t{120} * 1000 * 1000 * 1000;

// The perf clock's ns.
void NoteSlotOpening(int32_t slot_sn, const common::Error& result, int64_t now_ns);
void NoteSlotOpening(int32_t slot_sn, const common::Error& result);

struct FailingOpens {
  int slots = 0;
  std::vector<int32_t> slot_sns;  // ascending
  std::string last_error;         // of the latest failure
};
FailingOpens FailingOpensAt(int64_t now_ns);
FailingOpens FailingOpensNow();

}  // namespace zelbo::tolm::kv::qn
