// A protocol client's requests in flight, by sequence number: where each
// request's send context is and how far its sending has got. The reply
// handler, the send-completion callback and the reply-timeout handler find a
// request here. One table per client, used only on the client's thread: no
// lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <unordered_map>

namespace zelbo::tolm::network {

struct SendMsgCtx;

enum MsgState : int {
  MSG_POSTED = 1,       // handed to the transport
  MSG_REPOSTED = 3,     // sent again after a reply time-out
  MSG_SEND_DONE = 4,    // the send completed: the request reached the peer
  MSG_SEND_FAILED = 5,  // the send completion reported a failure
};

struct MsgInfo {
  SendMsgCtx* send_ctx = nullptr;  // the client's; never owned or read here
  MsgState state = MSG_POSTED;
};

class MsgBuffer {
 public:
  using Map = std::unordered_map<int64_t, MsgInfo>;

  MsgBuffer() = default;
  explicit MsgBuffer(size_t buckets) : map_(buckets) {}

  // Enters the pair unless the sequence number is present: the entry there
  // stays as it is.
  void Push(int64_t seq, const MsgInfo& info);
  // Stores any state; an absent entry stays absent.
  void ModifyMsgState(int64_t seq, MsgState state);
  // 0 with the entry copied to `out` and removed; -11823 with `out`
  // untouched when there is none.
  int Pop(int64_t seq, MsgInfo* out);
  // 1 when an entry was removed, else 0.
  int Erase(int64_t seq);
  // For look-ups that must not remove the entry.
  Map& GetMap() { return map_; }

 private:
  Map map_;
};

// Lines of 15 blanks and "total : N", then "seq: S, state: N" per entry in
// the map's order; each line ends with a flushed line break.
std::ostream& operator<<(std::ostream& os, MsgBuffer& buffer);

}  // namespace zelbo::tolm::network
