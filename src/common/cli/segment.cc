/*
 * Cuts a serialized message into numbered cli::Segment pieces and joins them again on the
 * receiving side. Piece 0 opens a cache entry under sender and sn, AppendEntry extends it in
 * order, and the last piece parses the whole and hands it to done_. bytes_ must equal the payload
 * held in entries_, so every insert, append and erase adjusts it. Nothing here locks, so calls on
 * one cache must not overlap.
 */
#include "common/cli/segment.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace zelbo::tolm::common::cli {

std::string LocalCliName(const std::string& endpoint) { return kLocalCliPrefix + endpoint; }

// The process id fills the upper half and a counter from 1 the lower, so process 4711 starts with
// (4711 << 32) | 1.
uint64_t NewSenderId() {
  static std::atomic<uint32_t> next{0};
  return (static_cast<uint64_t>(::getpid()) << 32) | (next.fetch_add(1) + 1);
}

void SegmentSend(int64_t sn, const void* data, int length, int piece_size, const SegmentSendFn& send, uint64_t sender) {
  if (sn <= 0 || !send) return;
  ::cli::Segment seg;
  seg.set_sn(sn);
  seg.set_sender(sender);
  std::string wire;
  // An empty message still sends one piece, or the receiver would never learn of it.
  if (data == nullptr || length <= 0) {
    seg.set_total(1);
    seg.set_index(0);
    seg.SerializeToString(&wire);
    send(wire.data(), static_cast<int>(wire.size()));
    return;
  }
  if (piece_size <= 0) piece_size = length;
  // Rounds up: 450 bytes in pieces of 200 make 3, the last at offset 400 with 50 bytes. An
  // exception from send ends the loop with the later pieces unsent.
  const int total = length / piece_size + (length % piece_size != 0 ? 1 : 0);
  const char* bytes = static_cast<const char*>(data);
  seg.set_total(total);
  for (int index = 0; index < total; ++index) {
    const int64_t offset = static_cast<int64_t>(index) * piece_size;
    const int64_t len = std::min<int64_t>(piece_size, length - offset);
    seg.set_index(index);
    seg.set_payload(bytes + offset, static_cast<std::size_t>(len));
    wire.clear();
    seg.SerializeToString(&wire);
    send(wire.data(), static_cast<int>(wire.size()));
  }
}

template <typename T>
void SegmentReceiveCache<T>::HandleMessage(const void* data, std::size_t size) {
  const Clock::time_point now = Clock::now();
  if (now - last_sweep_ > std::chrono::seconds(1)) {
    EraseExpired(now);
    last_sweep_ = now;
  }
  ::cli::Segment seg;
  if (!seg.ParseFromArray(data, static_cast<int>(size))) return;
  if (seg.total() < 2) {
    T msg;
    if (msg.ParseFromString(seg.payload())) done_(seg.sn(), std::move(msg));
    return;
  }
  if (seg.index() != 0) {
    AppendEntry(seg);
    return;
  }
  // A repeated first piece leaves the open entry as it was.
  const Key key{seg.sender(), seg.sn()};
  if (entries_.contains(key)) return;
  // Read before seg is moved into the entry. Over a limit the message is not opened, and its later
  // pieces are dropped for want of an entry.
  const std::size_t bytes = seg.payload().size();
  if (entries_.size() >= kMaxPartials || bytes_ + bytes > kMaxPartialBytes) return;
  bytes_ += bytes;
  entries_.emplace(key, CacheEntry{std::move(seg), now});
}

template <typename T>
void SegmentReceiveCache<T>::AppendEntry(::cli::Segment& segment) {
  auto it = entries_.find(Key{segment.sender(), segment.sn()});
  if (it == entries_.end()) return;
  ::cli::Segment& acc = it->second.segment;
  // Pieces of one sender arrive in order; anything else (a forged piece)
  // would corrupt the message.
  if (segment.total() != acc.total() || segment.index() != acc.index() + 1) return;
  const std::size_t bytes = segment.payload().size();
  if (acc.payload().size() + bytes > kMaxMessageBytes || bytes_ + bytes > kMaxPartialBytes) {
    bytes_ -= acc.payload().size();
    entries_.erase(it);
    return;
  }
  acc.mutable_payload()->append(segment.payload());
  bytes_ += bytes;
  if (segment.index() >= segment.total() - 1) {
    T msg;
    // acc refers into the entry, so sn is copied and the payload parsed before the erase.
    const int64_t sn = acc.sn();
    const bool ok = msg.ParseFromString(acc.payload());
    bytes_ -= acc.payload().size();
    entries_.erase(it);
    if (ok) done_(sn, std::move(msg));
    return;
  }
  acc.set_index(segment.index());
  it->second.updated = Clock::now();
}

template <typename T>
std::size_t SegmentReceiveCache<T>::EraseExpired(Clock::time_point now, Clock::duration max_age) {
  return absl::erase_if(entries_, [&](const auto& kv) {
    if (now - kv.second.updated <= max_age) return false;
    bytes_ -= kv.second.segment.payload().size();
    return true;
  });
}

// The member templates are defined in this source file, so another message type needs its own line
// here to link.
template class SegmentReceiveCache<::cli::Command>;
template class SegmentReceiveCache<::cli::Result>;

}  // namespace zelbo::tolm::common::cli
