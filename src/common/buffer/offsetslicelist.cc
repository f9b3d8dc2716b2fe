/*
 * Both ways of adding data end in the same walk: fill_pad trims the new slice against each piece
 * in turn, and overwrite seeds a second list with the new slice and pads the old pieces in around
 * it. That walk keeps the pieces ascending and free of overlap. The two queries rely on this
 * order, finding the piece that holds the start and then stepping from neighbour to neighbour
 * until the end is reached or a gap shows.
 */
#include "common/buffer/offsetslicelist.h"

#include <string>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {

namespace {

// [(0, 4096), (8192, 4096)]
std::string FormatInfo(const std::vector<std::pair<int64_t, uint32_t>>& info) {
  std::string s = "[";
  for (size_t i = 0; i < info.size(); ++i) {
    if (i > 0) s += ", ";
    s += "(" + std::to_string(info[i].first) + ", " + std::to_string(info[i].second) + ")";
  }
  return s + "]";
}

}  // namespace

std::vector<std::pair<int64_t, uint32_t>> OffsetSliceList::dump_info() const {
  std::vector<std::pair<int64_t, uint32_t>> info;
  info.reserve(sl_.size());
  for (const OffsetSlice& p : sl_) info.emplace_back(p.offset(), static_cast<uint32_t>(p.data().size()));
  return info;
}

void OffsetSliceList::fill_pad(OffsetSlice s) {
  if (s.data().empty()) return;  // nothing to add; an empty piece would only get in the way
  for (auto it = sl_.begin(); it != sl_.end(); ++it) {
    OffsetSlice& p = *it;
    // Strictly greater, so at least one byte lies between s and p. Earlier rounds already moved s
    // past the pieces before p, so inserting here keeps the order.
    if (p.offset() > s.offset_end()) {
      sl_.insert(it, std::move(s));
      return;
    }
    // Touching p's front: [0, 100) before [100, 200) turns p into [0, 200). Only the piece behind
    // s is joined this way; a piece that ends where s starts stays separate.
    if (p.offset() == s.offset_end()) {
      s.data().append(std::move(p.data()));
      p.data() = std::move(s.data());
      p.set_offset(s.offset());
      return;
    }
    if (p.offset_end() <= s.offset()) continue;
    // s overlaps p: its bytes in front of p join p, the rest under p is dropped.
    if (s.offset() < p.offset()) {
      IOSlice joined;
      s.data().append_to(&joined, static_cast<uint64_t>(p.offset() - s.offset()), 0);
      joined.append(std::move(p.data()));
      p.data() = std::move(joined);
      p.set_offset(s.offset());
    }
    // p.offset_end() is the same before and after the join, since p grew only at its front. With s
    // = [0, 500) and p = [100, 200), p becomes [0, 200) and s goes on as [200, 500). When s ends
    // inside p, the count exceeds what s holds and s comes out empty.
    s.data().pop_front(static_cast<uint64_t>(p.offset_end() - s.offset()));
    s.set_offset(p.offset_end());
    if (s.data().empty()) return;
  }
  sl_.push_back(std::move(s));
}

void OffsetSliceList::overwrite(OffsetSlice s) {
  if (s.data().empty()) return;
  if (sl_.empty()) {
    sl_.push_back(std::move(s));
    return;
  }
  // The new slice goes in first, so the old pieces can only fill holes around it. Writing [2048,
  // 6144) over [0, 8192) gives [0, 6144) and [6144, 8192).
  OffsetSliceList fresh;
  fresh.sl_.push_back(std::move(s));
  for (OffsetSlice& p : sl_) fresh.fill_pad(std::move(p));
  sl_.swap(fresh.sl_);
}

bool OffsetSliceList::is_complete(int64_t _offset, int64_t _end) const {
  TOLM_ASSERT(_end >= _offset);
  if (_end < _offset) return false;
  // Only an empty range is complete whatever the list holds; a 1-byte range
  // needs its byte like any other.
  if (_end == _offset) return true;
  // The last piece has the highest end, so this one look rejects any range that runs past the
  // data.
  if (sl_.empty() || sl_.back().offset_end() < _end) return false;
  auto it = sl_.begin();
  for (; it != sl_.end(); ++it) {
    if (it->offset() > _offset) return false;
    if (_offset < it->offset_end()) break;
  }
  if (it == sl_.end()) return false;
  int64_t data_end = it->offset_end();
  while (data_end < _end) {
    if (++it == sl_.end()) return false;
    const int64_t data_offset = it->offset();
    if (data_offset > data_end) return false;
    if (data_offset < data_end) {
      TOLM_ASSERT(data_offset > data_end);
      return false;
    }
    data_end = it->offset_end();
  }
  return true;
}

bool OffsetSliceList::complete_slice(int64_t _offset, int64_t _end, OffsetSlice* _slice) const {
  TOLM_ASSERT(_slice);
  if (_slice == nullptr) return false;
  // Set before any check, so every later failure leaves the requested offset. From here on
  // offset_end() also serves as the cursor: it is the next byte still needed.
  _slice->set_offset(_offset);
  _slice->data().clear();
  TOLM_ASSERT(_end >= _offset);
  if (_end < _offset) return false;
  if (_end == _offset) return true;
  if (sl_.empty()) {
    TLOG_DEBUG(common_logger, "_offset={} _end={} sl_.empty().", _offset, _end);
    return false;
  }
  auto it = sl_.begin();
  for (; it != sl_.end(); ++it) {
    if (it->offset() > _offset) {
      _slice->data().clear();
      TLOG_DEBUG(common_logger, "iter->offset()={} > _offset={} _end={}.", it->offset(), _offset, _end);
      return false;
    }
    if (_offset < it->offset_end()) break;
  }
  if (it == sl_.end()) {
    _slice->data().clear();
    TLOG_DEBUG(common_logger, "_offset={} _end={} not matched {}.", _offset, _end, FormatInfo(dump_info()));
    return false;
  }
  // Only the first piece can be entered in the middle; later ones are read from their start, hence
  // pos = 0 below. For [100, 8000) over two 4096-byte pieces, the first gives 3996 bytes from pos
  // 100, the second 3904.
  uint64_t pos = static_cast<uint64_t>(_offset - it->offset());
  for (;;) {
    it->data().append_to(&_slice->data(), static_cast<uint64_t>(_end - _slice->offset_end()), pos);
    if (_slice->offset_end() == _end) return true;
    if (++it == sl_.end() || it->offset() > _slice->offset_end()) {
      _slice->data().clear();
      TLOG_DEBUG(common_logger, "_offset={} _end={} not matched {}.", _offset, _end, FormatInfo(dump_info()));
      return false;
    }
    const int64_t data_offset = it->offset();
    if (data_offset < _slice->offset_end()) {
      TOLM_ASSERT(data_offset > _slice->offset_end());
      _slice->data().clear();
      return false;
    }
    pos = 0;
  }
}

}  // namespace zelbo::tolm::common
