/*
 * Implements the table as thin operations on one hash map: Push enters a request, ModifyMsgState
 * rewrites its state in place, and Pop or Erase takes it out.
 */
#include "network/protocol/msg_buffer.h"

#include <iomanip>
#include <ostream>

#include "common/error.h"

namespace zelbo::tolm::network {

void MsgBuffer::Push(int64_t seq, const MsgInfo& info) { map_.emplace(seq, info); }

void MsgBuffer::ModifyMsgState(int64_t seq, MsgState state) {
  auto it = map_.find(seq);
  if (it != map_.end()) {
    it->second.state = state;
  }
}

int MsgBuffer::Pop(int64_t seq, MsgInfo* out) {
  auto it = map_.find(seq);
  if (it == map_.end()) {
    return -error::kErrorNetworkMessageNotInSendBuffer;
  }
  *out = it->second;
  // Must follow the copy: erasing invalidates the iterator and destroys the entry.
  map_.erase(it);
  return 0;
}

int MsgBuffer::Erase(int64_t seq) { return map_.erase(seq) != 0 ? 1 : 0; }

// Takes a non-const reference because GetMap has no const form.
std::ostream& operator<<(std::ostream& os, MsgBuffer& buffer) {
  const MsgBuffer::Map& map = buffer.GetMap();
  os << std::setw(15) << ""
     << "total : " << map.size() << std::endl;
  for (const auto& [seq, info] : map) {
    os << std::setw(15) << ""
       << "seq: " << seq << ", state: " << static_cast<int>(info.state) << std::endl;
  }
  return os;
}

}  // namespace zelbo::tolm::network
