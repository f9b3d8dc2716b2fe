// The TCP engine's table for the run loop, and the requests that socket
// API callers queued for the core (connects, sends, window updates, closes,
// resets and destructions).
#include "network/ustk/tcp/tcp_engine.h"

#include "network/ustk/base/log.h"
#include "network/ustk/config.h"
#include "network/ustk/tcp/tcp_in.h"
#include "network/ustk/tcp/tcp_out.h"
#include "network/ustk/tcp/tcp_stream.h"
#include "network/ustk/tcp/tcp_util.h"
#include "network/ustk/tcp/tcp_zc_buffer.h"
#include "network/ustk/tcp/timer.h"

namespace zelbo::tolm::network::ustk {

namespace {

void LogState(const tcp_stream* s, const char* text) {
  USTK_LOG_FLAG(USTK_LOG_STATE, kUstkLogInfo, text, StreamIdHi(s), StreamIdLo(s));
}

// ESTABLISHED to FIN_WAIT_1, CLOSE_WAIT to LAST_ACK; other states stay.
void CloseTransition(tcp_stream* s) {
  if (s->state == TCP_ST_ESTABLISHED) {
    SetStreamState(s, TCP_ST_FIN_WAIT_1);
    LogState(s, "stream: %u:%u: TCP_ST_FIN_WAIT_1\n");
  } else if (s->state == TCP_ST_CLOSE_WAIT) {
    SetStreamState(s, TCP_ST_LAST_ACK);
    LogState(s, "stream: %u:%u: TCP_ST_LAST_ACK\n");
  }
}

// The close and reset requests come once the socket let go (or, for a
// stream of a closed listener's accept queue, never had one): a stream
// the engine closed meanwhile (a peer's RST, a receive queue it could not
// make) has nobody else to free it.

// A stream the peer reset: closed with reason RESET and destroyed.
void DestroyReset(ustk_manager* ustk, tcp_stream* s) {
  if (s->state == TCP_ST_CLOSED) {
    USTK_LOG(kUstkLogError, "Stream already closed.\n");
  } else {
    CloseStream(s, TCP_ST_CLOSED, RESET);
    LogState(s, "stream: %u:%u: TCP_ST_CLOSED\n");
  }
  DestroyTCPStream(ustk, s);
}

void CloseNow(ustk_manager* ustk, tcp_stream* s, uint32_t cur_ts) {
  if (s->state == TCP_ST_CLOSED) {
    USTK_LOG(kUstkLogError, "Already closed connection!\n");
    DestroyTCPStream(ustk, s);
    return;
  }
  CloseTransition(s);
  AddtoControlList(ustk, s, cur_ts);
}

void ResetNow(ustk_manager* ustk, tcp_stream* s, uint32_t cur_ts) {
  if (s->state == TCP_ST_CLOSED) {
    USTK_LOG(kUstkLogError, "Stream already closed.\n");
    DestroyTCPStream(ustk, s);
    return;
  }
  CloseStream(s, TCP_ST_CLOSED, CLOSE);
  LogState(s, "stream: %u:%u: TCP_ST_CLOSED\n");
  AddtoControlList(ustk, s, cur_ts);  // the control writer sends the RST
}

bool OnLists(const stream_send_vars* sv) { return sv->on_control_list || sv->on_send_list || sv->on_ack_list; }

// A stream the engine destroyed while a request of it waited: it goes once
// it has left every request queue, and the request is not taken.
bool DestroyedMeanwhile(ustk_manager* ustk, tcp_stream* s) {
  if (!s->delay_free) return false;
  if (!OnRequestQueue(s->send_vars)) {
    s->delay_free = 0;
    DestroyTCPStream(ustk, s);
  }
  return true;
}

}  // namespace

void HandleApplicationCalls(ustk_manager* ustk, uint32_t cur_ts) {
  while (tcp_stream* s = StreamDequeue(ustk->connectq)) {
    s->send_vars->on_connectq = 0;
    if (!DestroyedMeanwhile(ustk, s)) AddtoControlList(ustk, s, cur_ts);
  }
  while (tcp_stream* s = StreamDequeue(ustk->sendq)) {
    s->send_vars->on_sendq = 0;
    if (!DestroyedMeanwhile(ustk, s)) AddtoSendList(ustk, s, cur_ts);
  }
  while (tcp_stream* s = StreamDequeue(ustk->ackq)) {
    s->send_vars->on_ackq = 0;
    if (!DestroyedMeanwhile(ustk, s)) EnqueueACK(ustk, s, cur_ts, ACK_ONCE);
  }
  while (tcp_stream* s = StreamDequeue(ustk->closeq)) {
    stream_send_vars* sv = s->send_vars;
    sv->on_closeq = 0;
    if (DestroyedMeanwhile(ustk, s)) continue;
    // The FIN follows everything queued.
    sv->fss = sv->sndq != nullptr ? sv->sndq->sndq_seq + sv->sndq->sndq_len : s->snd_nxt;
    if (CONFIG.tcp_timeout > 0) RemoveFromTimeoutList(ustk, s);
    if (s->have_reset) {
      DestroyReset(ustk, s);
    } else if (sv->on_control_list) {
      sv->on_closeq_int = 1;
      StreamInternalEnqueue(ustk->closeq_int, s);
    } else if (sv->on_send_list || sv->on_ack_list) {
      CloseTransition(s);
      s->control_wait = 1;
    } else {
      CloseNow(ustk, s, cur_ts);
    }
  }
  for (int n = ustk->closeq_int != nullptr ? ustk->closeq_int->count : 0; n > 0; --n) {
    tcp_stream* s = StreamInternalDequeue(ustk->closeq_int);
    if (s == nullptr) break;
    if (s->delay_free) {
      s->send_vars->on_closeq_int = 0;
      DestroyedMeanwhile(ustk, s);
      continue;
    }
    if (s->send_vars->on_control_list) {
      StreamInternalEnqueue(ustk->closeq_int, s);
      continue;
    }
    s->send_vars->on_closeq_int = 0;
    CloseNow(ustk, s, cur_ts);
  }
  while (tcp_stream* s = StreamDequeue(ustk->resetq)) {
    stream_send_vars* sv = s->send_vars;
    sv->on_resetq = 0;
    if (DestroyedMeanwhile(ustk, s)) continue;
    if (CONFIG.tcp_timeout > 0) RemoveFromTimeoutList(ustk, s);
    if (s->have_reset) {
      DestroyReset(ustk, s);
    } else if (OnLists(sv)) {
      sv->on_resetq_int = 1;
      StreamInternalEnqueue(ustk->resetq_int, s);
    } else {
      ResetNow(ustk, s, cur_ts);
    }
  }
  for (int n = ustk->resetq_int != nullptr ? ustk->resetq_int->count : 0; n > 0; --n) {
    tcp_stream* s = StreamInternalDequeue(ustk->resetq_int);
    if (s == nullptr) break;
    if (s->delay_free) {
      s->send_vars->on_resetq_int = 0;
      DestroyedMeanwhile(ustk, s);
      continue;
    }
    if (OnLists(s->send_vars)) {
      StreamInternalEnqueue(ustk->resetq_int, s);
      continue;
    }
    s->send_vars->on_resetq_int = 0;
    ResetNow(ustk, s, cur_ts);
  }
  while (tcp_stream* s = StreamDequeue(ustk->destroyq)) DestroyTCPStream(ustk, s);
}

namespace {

void WriteControl(ustk_manager* ustk, tcp_sender* sender, uint32_t cur_ts, int thresh) {
  WriteTCPControlList(ustk, sender, cur_ts, thresh);
}
void WriteAck(ustk_manager* ustk, tcp_sender* sender, uint32_t cur_ts, int thresh) {
  WriteTCPACKList(ustk, sender, cur_ts, thresh);
}
void WriteData(ustk_manager* ustk, tcp_sender* sender, uint32_t cur_ts, int thresh) {
  WriteTCPDataList(ustk, sender, cur_ts, thresh);
}

}  // namespace

const tcp_engine_ops tcp_engine_func = {CheckRtmTimeout,
                                        CheckTimewaitExpire,
                                        CheckConnectionTimeout,
                                        HandleApplicationCalls,
                                        FlushEpollEvents,
                                        WriteControl,
                                        WriteAck,
                                        WriteData,
                                        tcp_free_session_resource,
                                        ProcessTCPPacket};
const tcp_engine_ops* current_tcp_engine = &tcp_engine_func;

}  // namespace zelbo::tolm::network::ustk
