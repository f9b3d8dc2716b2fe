// The TCP timers of a core: the retransmission wheel (3000 one-millisecond
// slots and an overflow slot for timers further away), the TIME_WAIT list
// and the idle-connection list. Times are the run loop's millisecond clock,
// compared by signed 32-bit difference. Run-loop thread only.
#pragma once

#include <cstdint>

#include "network/ustk/core.h"

namespace zelbo::tolm::network::ustk {

inline constexpr uint32_t kRtoWheelSlots = 3000;
inline constexpr uint32_t kRtoOverflowSlot = kRtoWheelSlots;
// Retransmissions before a stream is given up.
inline constexpr uint8_t TCP_MAX_RTX = 16;

struct rto_hashstore {
  uint32_t rto_now_idx;  // current slot
  uint32_t rto_now_ts;   // loop time of the current slot
  tcp_stream_list rto_list[kRtoWheelSlots + 1];
};

// SYN retransmissions in SYN_SENT; the management interface changes it.
extern uint8_t tcp_max_syn_retry;

// rto_hashstore, InitRTOHashstore, DestroyRTOHashstore, RemoveFromRTOList,
// RemoveFromTimewaitList and RemoveFromTimeoutList: tcp_engine.h.

// Arms the retransmission timer at the stream's ts_rto (nothing when armed).
void AddtoRTOList(ustk_manager* ustk, tcp_stream* stream);
// After new data was acknowledged: nrtx 0, re-armed at cur_ts + rto while
// data is outstanding.
void UpdateRetransmissionTimer(ustk_manager* ustk, tcp_stream* stream, uint32_t cur_ts);
// TIME_WAIT until cur_ts + tcp_timewait (again from now when there already).
void AddtoTimewaitList(ustk_manager* ustk, tcp_stream* stream, uint32_t cur_ts);
// The idle-connection list, used only while "tcp_timeout" is positive.
void AddtoTimeoutList(ustk_manager* ustk, tcp_stream* stream);
void UpdateTimeoutList(ustk_manager* ustk, tcp_stream* stream);

// The per-iteration checks; each looks at no more than `thresh` streams.
void CheckRtmTimeout(ustk_manager* ustk, uint32_t cur_ts, int thresh);
void CheckTimewaitExpire(ustk_manager* ustk, uint32_t cur_ts, int thresh);
void CheckConnectionTimeout(ustk_manager* ustk, uint32_t cur_ts, int thresh);
// One stream whose retransmission timer fired.
void HandleRTO(ustk_manager* ustk, uint32_t cur_ts, tcp_stream* stream);

}  // namespace zelbo::tolm::network::ustk
