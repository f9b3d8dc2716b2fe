#include "common/cli/segment.h"

#include <algorithm>

namespace zelbo::tolm::common::cli {

std::string LocalCliName(const std::string& endpoint) { return kLocalCliPrefix + endpoint; }

void SegmentSend(int64_t sn, const void* data, int length, int piece_size, const SegmentSendFn& send) {
  if (sn <= 0 || !send) return;
  ::cli::Segment seg;
  seg.set_sn(sn);
  std::string wire;
  if (data == nullptr || length <= 0) {
    seg.set_total(1);
    seg.set_index(0);
    seg.SerializeToString(&wire);
    send(wire.data(), static_cast<int>(wire.size()));
    return;
  }
  if (piece_size <= 0) piece_size = length;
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
  const int64_t sn = seg.sn();
  entries_.try_emplace(sn, CacheEntry{std::move(seg), Clock::now()});
}

template <typename T>
void SegmentReceiveCache<T>::AppendEntry(::cli::Segment& segment) {
  auto it = entries_.find(segment.sn());
  if (it == entries_.end()) return;
  ::cli::Segment& acc = it->second.segment;
  // Pieces of one sender arrive in order; anything else (a piece of another
  // sender under the same sn, a forged piece) would corrupt the message.
  if (segment.total() != acc.total() || segment.index() != acc.index() + 1) return;
  acc.mutable_payload()->append(segment.payload());
  if (segment.index() >= segment.total() - 1) {
    T msg;
    const int64_t sn = acc.sn();
    const bool ok = msg.ParseFromString(acc.payload());
    entries_.erase(it);
    if (ok) done_(sn, std::move(msg));
    return;
  }
  acc.set_index(segment.index());
  it->second.updated = Clock::now();
}

template <typename T>
std::size_t SegmentReceiveCache<T>::EraseExpired(Clock::time_point now, Clock::duration max_age) {
  return absl::erase_if(entries_, [&](const auto& kv) { return now - kv.second.updated > max_age; });
}

template class SegmentReceiveCache<::cli::Command>;
template class SegmentReceiveCache<::cli::Result>;

}  // namespace zelbo::tolm::common::cli
