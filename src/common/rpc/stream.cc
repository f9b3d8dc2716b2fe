/*
 * Carries ordered messages both ways over a gRPC stream, with flow control by byte counts. Write
 * queues a message, and PumpLocked packs the queue into frames and hands the transport one write
 * at a time; OnWriteDone pumps again. On the other side OnReadDone splits the frames into recvq_,
 * and Consume passes them to the handler on a worker, then reports the consumed total back, which
 * can make the peer writable again. Methods ending in Locked need mu_ held. User callbacks run on
 * the worker pool, and on_closed comes once the transport is done and the received messages are
 * delivered.
 */
#include "common/rpc/stream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <unordered_map>
#include <utility>

#include "common/mutex.h"
#include "common/rpc/log.h"
#include "common/rpc/protocol.h"
#include "common/rpc/runtime.h"
#include "common/rpc/stream_impl.h"

namespace zelbo::tolm::common::rpc {

using internal::NowUs;
using internal::Timer;
using internal::Workers;

namespace {

// Maps ids to streams and holds a reference to each, so a stream stays alive until Consume
// unregisters it, just before on_closed.
struct Registry {
  common::Mutex mu;
  std::unordered_map<StreamId, std::shared_ptr<StreamImpl>> streams GUARDED_BY(mu);
};
Registry& Reg() {
  static Registry* r = new Registry;  // leaked: streams may close during exit
  return *r;
}
std::atomic<StreamId> g_next_id{1};

void Register(const std::shared_ptr<StreamImpl>& s) {
  common::MutexLock l(Reg().mu);
  Reg().streams[s->id()] = s;
}
void Unregister(StreamId id) {
  common::MutexLock l(Reg().mu);
  Reg().streams.erase(id);
}

// Turns an absolute wall-clock time into one on the timer's clock by way of the distance from now.
// Due 12.1 s at 10.6 s gives 2 * 1000000 - 500000 = 1500000 us. A due time in the past gives a
// negative distance, hence a time point already reached.
Timer::Clock::time_point FromRealtime(const timespec* due) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t delta_us = (due->tv_sec - now.tv_sec) * 1000000LL + (due->tv_nsec - now.tv_nsec) / 1000;
  return Timer::Clock::now() + std::chrono::microseconds(delta_us);
}

// Goes through the pool even when the result is known at once, because Wait and OnWaitTimeout call
// this with mu_ held: a callback run directly would meet that lock as soon as it used the stream.
void RunWaiterCb(void (*cb)(StreamId, void*, int), StreamId id, void* arg, int err) {
  Workers::Instance().Submit([cb, id, arg, err] { cb(id, arg, err); });
}

constexpr uint8_t kFrameData = 0;
constexpr uint8_t kFrameFeedback = 1;
constexpr size_t kFrameHeader = 5;
// Queued messages packed into one gRPC message, up to this many bytes.
constexpr size_t kMaxCoalesceBytes = 256 * 1024;

// A header is the type byte and the payload length, lowest byte first: 300 becomes 2C 01 00 00.
// OnReadDone reads it back in the same order.
void AppendHeader(std::vector<grpc::Slice>* v, uint8_t type, uint32_t len) {
  const uint8_t h[kFrameHeader] = {type, uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
  v->emplace_back(h, kFrameHeader);  // small: inlined, no allocation
}

}  // namespace

// The returned reference keeps the stream alive after the registry's lock is released, even if it
// is unregistered meanwhile.
std::shared_ptr<StreamImpl> FindStream(StreamId id) {
  common::MutexLock l(Reg().mu);
  auto it = Reg().streams.find(id);
  return it == Reg().streams.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- public API

std::shared_ptr<StreamImpl> NewStream(bool is_client, const StreamOptions* options) {
  auto s = std::make_shared<StreamImpl>(g_next_id++, is_client, options ? *options : StreamOptions());
  Register(s);
  return s;
}

int StreamCreate(StreamId* request_stream, Controller& cntl, const StreamOptions* options) {
  // A controller carries one stream at most; a second create fails before anything is registered.
  if (cntl.request_stream_) return EINVAL;
  auto s = NewStream(/*is_client=*/true, options);
  cntl.request_stream_ = s;
  *request_stream = s->id();
  return 0;
}

int StreamWrite(StreamId id, const IOBuf& message) {
  auto s = FindStream(id);
  return s ? s->Write(message) : EINVAL;
}

void StreamWait(StreamId id, const timespec* due_time, void (*on_writable)(StreamId, void*, int), void* arg) {
  auto s = FindStream(id);
  if (!s) {
    RunWaiterCb(on_writable, id, arg, EINVAL);
    return;
  }
  s->Wait(due_time, on_writable, arg);
}

// Blocks on the callback form. The state can live on this stack because the function returns only
// after the callback has set done. A null due_time sets no limit.
int StreamWait(StreamId id, const timespec* due_time) {
  struct W {
    common::Mutex m;
    common::CondVar cv;
    bool done = false;
    int rc = 0;
  } w;
  StreamWait(
      id, due_time,
      [](StreamId, void* arg, int rc) {
        auto* w = static_cast<W*>(arg);
        common::MutexLock l(w->m);
        w->rc = rc;
        w->done = true;
        // Notified under the lock: otherwise the waiter could see done, return and destroy w
        // before this call has finished with it.
        w->cv.notify_one();
      },
      &w);
  common::MutexLock l(w.m);
  w.cv.wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(w.m) { return w.done; });
  return w.rc;
}

int StreamClose(StreamId id) {
  auto s = FindStream(id);
  return s ? s->Close() : EINVAL;
}

// ---------------------------------------------------------------- StreamImpl

StreamImpl::StreamImpl(StreamId id, bool is_client, const StreamOptions& opts)
    : id_(id), is_client_(is_client), opts_(opts), last_recv_us_(NowUs()) {}

void StreamImpl::AttachTransport(internal::StreamTransport* t, bool request_in_flight) {
  common::MutexLock l(mu_);
  transport_ = t;
  if (request_in_flight) writing_ = true;  // client: the request is the first write
}

void StreamImpl::Connect(grpc::ByteBuffer* first_msg, bool accepted) {
  common::MutexLock l(mu_);
  if (first_msg != nullptr) {  // server: the response goes out first
    Pending p;
    p.raw = *first_msg;
    // Goes to the front because messages may have been queued before the connection was up. Being
    // raw, it is sent without a frame header.
    p.size = first_msg->Length();
    p.is_raw = true;
    sendq_.push_front(std::move(p));
  }
  connected_ = true;
  if (!accepted) {
    local_closed_ = true;
    sendq_.clear();
  }
  last_recv_us_ = NowUs();
  if (accepted && opts_.idle_timeout_ms > 0) ArmIdleTimerLocked(opts_.idle_timeout_ms);
  PumpLocked();
  ReadLocked();
}

void StreamImpl::Abandon() {
  common::MutexLock l(mu_);
  // With close_sent_ set, PumpLocked returns at once, so neither data nor a close goes to the
  // transport from here on.
  local_closed_ = close_sent_ = true;
  sendq_.clear();
}

void StreamImpl::FailBeforeStart() {
  Wakeups wake;
  {
    common::MutexLock l(mu_);
    // With a transport attached, OnTransportDone ends the stream instead. Without one this method
    // sets transport_done_ itself, so that Consume still unregisters the stream and reports
    // on_closed.
    if (transport_ != nullptr || transport_done_) return;
    local_closed_ = close_sent_ = true;
    sendq_.clear();
    TakeWaitersLocked(EINVAL, &wake);
    transport_done_ = true;
    ScheduleConsumerLocked();
  }
  RunWaiters(&wake);
}

int StreamImpl::Write(const IOBuf& msg) {
  // A message must fit one gRPC message with its frame headers.
  if (msg.size() > static_cast<size_t>(internal::kMaxMessageSize) - 64) return EINVAL;
  common::MutexLock l(mu_);
  if (local_closed_ || close_sent_ || write_failed_ || transport_done_) return EINVAL;
  // EAGAIN means try again after StreamWait, EINVAL that the stream takes no more. The check comes
  // before this message's bytes are added to produced_, so its own size plays no part.
  if (!Writable()) return EAGAIN;
  Pending p;
  p.msg = msg;
  p.size = msg.size();
  produced_ += static_cast<int64_t>(p.size);
  sendq_.push_back(std::move(p));
  internal::Stats().stream_messages_sent.fetch_add(1, std::memory_order_relaxed);
  PumpLocked();
  return 0;
}

// Takes the waiters out under the lock; RunWaiters calls them after it is released. A timer that
// fires in between no longer finds its wid in OnWaitTimeout, so a waiter is called back only once.
void StreamImpl::TakeWaitersLocked(int err, Wakeups* out) {
  for (auto& w : waiters_) out->emplace_back(w, err);
  waiters_.clear();
}

void StreamImpl::RunWaiters(Wakeups* wake) {
  for (auto& [w, err] : *wake) {
    if (w.timer) Timer::Instance().Unschedule(w.timer);
    RunWaiterCb(w.cb, id_, w.arg, err);
  }
}

int StreamImpl::Close() {
  Wakeups wake;
  {
    common::MutexLock l(mu_);
    if (local_closed_) return 0;
    // Refuses new writes, but messages already queued still go out: PumpLocked sends the close
    // only after the queue is empty or a write has failed.
    local_closed_ = true;
    TakeWaitersLocked(EINVAL, &wake);
    PumpLocked();
  }
  RunWaiters(&wake);
  return 0;
}

void StreamImpl::Wait(const timespec* due, void (*cb)(StreamId, void*, int), void* arg) {
  common::MutexLock l(mu_);
  if (local_closed_ || write_failed_ || transport_done_) {
    RunWaiterCb(cb, id_, arg, EINVAL);
    return;
  }
  if (Writable()) {
    RunWaiterCb(cb, id_, arg, 0);
    return;
  }
  Waiter w{next_wid_++, cb, arg, 0};
  if (due != nullptr) {
    std::weak_ptr<StreamImpl> weak = weak_from_this();
    const uint64_t wid = w.wid;
    // The timer holds a weak reference, so it doesn't prolong the stream's life. OnWaitTimeout
    // needs mu_, held here until the waiter is in the list, so even a due time already past finds
    // it there.
    w.timer = Timer::Instance().Schedule(FromRealtime(due), [weak, wid] {
      if (auto s = weak.lock()) s->OnWaitTimeout(wid);
    });
  }
  waiters_.push_back(w);
}

void StreamImpl::OnWaitTimeout(uint64_t wid) {
  common::MutexLock l(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->wid == wid) {
      RunWaiterCb(it->cb, id_, it->arg, ETIMEDOUT);
      waiters_.erase(it);
      return;
    }
  }
}

// Starts the next gRPC write (at most one in flight) or the close.
void StreamImpl::PumpLocked() {
  if (transport_ == nullptr || transport_done_ || writing_ || close_sent_) return;
  // Both counters are running totals, so one feedback frame covers all batches consumed since the
  // last one.
  const bool feedback_due = consumed_ > feedback_sent_;
  if (connected_ && !write_failed_ && (!sendq_.empty() || feedback_due)) {
    if (!sendq_.empty() && sendq_.front().is_raw) {
      inflight_ = std::move(sendq_.front().raw);
      sendq_.pop_front();
    } else {
      std::vector<grpc::Slice> slices;
      if (feedback_due) {
        uint8_t v[8];
        for (int i = 0; i < 8; ++i) v[i] = uint8_t(uint64_t(consumed_) >> (8 * i));
        AppendHeader(&slices, kFrameFeedback, 8);
        slices.emplace_back(v, 8);
        feedback_sent_ = consumed_;
      }
      size_t bytes = 0;
      // The first message is taken whatever its size; later ones only while the sum stays within
      // the limit. Of three messages of 100 KiB, two go together (200 KiB) and the third waits for
      // the next write, since 300 KiB exceeds 256 KiB.
      while (!sendq_.empty() && !sendq_.front().is_raw &&
             (bytes == 0 || bytes + sendq_.front().size <= kMaxCoalesceBytes)) {
        Pending& p = sendq_.front();
        AppendHeader(&slices, kFrameData, static_cast<uint32_t>(p.size));
        // The cast relies on IOBuf's blocks having exactly the layout of grpc::Slice.
        const auto* blocks = reinterpret_cast<const grpc::Slice*>(p.msg.blocks().data());
        slices.insert(slices.end(), blocks, blocks + p.msg.blocks().size());  // adds references
        bytes += p.size;
        sendq_.pop_front();
      }
      grpc::ByteBuffer bb(slices.data(), slices.size());
      inflight_.Swap(&bb);
    }
    writing_ = true;
    transport_->TWrite(&inflight_);
    return;
  }
  // Reached only when no write is running and none can start, so queued data and due feedback go
  // before the close. After a failed write the queue no longer matters.
  if (local_closed_ && (sendq_.empty() || write_failed_) && (connected_ || read_ended_)) {
    close_sent_ = true;
    transport_->TCloseWrite(/*graceful=*/!write_failed_ && !read_ended_);
  }
}

void StreamImpl::OnWriteDone(bool ok) {
  Wakeups wake;
  {
    common::MutexLock l(mu_);
    // Must be cleared before PumpLocked, which otherwise returns without starting the next write.
    writing_ = false;
    inflight_.Clear();
    if (!ok) {
      write_failed_ = local_closed_ = true;
      sendq_.clear();
      TakeWaitersLocked(EINVAL, &wake);
    }
    PumpLocked();
  }
  RunWaiters(&wake);
}

void StreamImpl::ReadLocked() {
  if (transport_ == nullptr || transport_done_ || reading_ || read_ended_ || read_paused_ || !connected_) return;
  if (!is_client_ && close_sent_) return;  // server: no Start* after Finish
  reading_ = true;
  transport_->TRead();
}

// Only a client drops its queue here. A server's queued messages are still written by PumpLocked,
// which then closes with graceful false because read_ended_ is set.
void StreamImpl::PeerClosedLocked(Wakeups* wake) {
  read_ended_ = true;
  local_closed_ = true;  // as in brpc, the peer's close closes both ways
  if (is_client_) {
    // The server sent its status: nothing more can be written.
    transport_->TReadFlowEnded();
    sendq_.clear();
  }
  TakeWaitersLocked(EINVAL, wake);
  PumpLocked();
  ScheduleConsumerLocked();
}

void StreamImpl::OnReadDone(bool ok, grpc::ByteBuffer* msg) {
  Wakeups wake;
  {
    common::MutexLock l(mu_);
    reading_ = false;
    if (!ok) {
      PeerClosedLocked(&wake);
    } else {
      IOBuf all;
      internal::AppendByteBuffer(*msg, &all);
      msg->Clear();
      const bool was_writable = Writable();
      bool bad = false;
      while (!all.empty()) {  // frames are split by reference
        uint8_t h[kFrameHeader];
        if (all.cutn(h, kFrameHeader) != kFrameHeader) {
          bad = true;
          break;
        }
        // The last byte is widened before the shift, as 0x80 << 24 would not fit an int. Bytes 2C
        // 01 00 00 give 300.
        const size_t len = h[1] | h[2] << 8 | h[3] << 16 | size_t(h[4]) << 24;
        if (len > all.size()) {
          bad = true;
          break;
        }
        IOBuf m;
        all.cutn(&m, len);
        // A feedback frame of another length matches neither branch and counts as malformed. The
        // maximum below keeps the peer's total from going backwards.
        if (h[0] == kFrameFeedback && len == 8) {
          uint8_t v[8] = {};
          m.copy_to(v, 8);
          int64_t c = 0;
          for (int i = 7; i >= 0; --i) c = (c << 8) | v[i];
          remote_consumed_ = std::max(remote_consumed_, c);
        } else if (h[0] == kFrameData) {
          recv_bytes_ += static_cast<int64_t>(m.size());
          recvq_.push_back(std::move(m));
          last_recv_us_ = NowUs();
        } else {
          bad = true;
          break;
        }
      }
      if (bad) {
        RPC_LOG_LIMIT(BLOG_WARNING, 10, 5, "stream {}: malformed frame from the peer, closing", id_);
        // Makes PumpLocked skip further writes and close without grace. Frames split off before
        // the bad one stay in recvq_ and still reach the handler.
        write_failed_ = true;
        sendq_.clear();
        PeerClosedLocked(&wake);
      } else {
        if (!was_writable && Writable()) TakeWaitersLocked(0, &wake);
        // Stops reading while the handler is behind; Consume resumes it. With a limit of 1000
        // bytes, 1200 buffered pause the reads, and a consumed batch of 300 leaves 900 and
        // restarts them. A limit of 0 never pauses.
        if (opts_.max_buf_size > 0 && recv_bytes_ >= opts_.max_buf_size) read_paused_ = true;
        ScheduleConsumerLocked();
        ReadLocked();
      }
    }
  }
  RunWaiters(&wake);
}

void StreamImpl::OnTransportDone() {
  Wakeups wake;
  {
    common::MutexLock l(mu_);
    transport_done_ = true;
    transport_ = nullptr;
    sendq_.clear();
    TakeWaitersLocked(EINVAL, &wake);
    if (idle_timer_) Timer::Instance().Unschedule(idle_timer_);
    if (rpc_timer_) Timer::Instance().Unschedule(rpc_timer_);
    idle_timer_ = rpc_timer_ = 0;
    ScheduleConsumerLocked();
  }
  RunWaiters(&wake);
}

void StreamImpl::ScheduleConsumerLocked() {
  if (consumer_scheduled_) return;
  if (recvq_.empty() && !idle_pending_ && !(transport_done_ && !closed_notified_)) return;
  consumer_scheduled_ = true;
  // The task owns a reference, so the stream outlives its own removal from the registry inside
  // Consume.
  Workers::Instance().Submit([self = shared_from_this()] { self->Consume(); });
}

// Runs on a worker; at most one instance per stream, so batches of one
// stream never overlap and keep their order.
void StreamImpl::Consume() {
  std::vector<IOBuf> batch;
  std::vector<IOBuf*> ptrs;
  for (;;) {
    bool idle = false, closed = false;
    {
      common::MutexLock l(mu_);
      if (idle_pending_) {
        idle_pending_ = false;
        idle = true;
      } else if (!recvq_.empty()) {
        const size_t n = std::min(recvq_.size(), std::max<size_t>(1, opts_.messages_in_batch));
        for (size_t i = 0; i < n; ++i) {
          batch.push_back(std::move(recvq_.front()));
          recvq_.pop_front();
        }
      } else if (transport_done_ && !closed_notified_) {
        closed_notified_ = closed = true;
      } else {
        // Cleared under the same lock that found nothing to do: a message arriving later then
        // schedules a new run instead of being left in the queue.
        consumer_scheduled_ = false;
        return;
      }
    }
    if (idle) {
      if (opts_.handler) opts_.handler->on_idle_timeout(id_);
      continue;
    }
    if (closed) {
      // Unregistered first, so a call made with this id from on_closed finds no stream and gets
      // EINVAL.
      Unregister(id_);
      if (opts_.handler) opts_.handler->on_closed(id_);
      continue;
    }
    // Summed before the handler runs, since it gets mutable buffers and may empty them; the
    // counters must drop by what OnReadDone added.
    int64_t bytes = 0;
    ptrs.clear();
    for (auto& m : batch) {
      bytes += static_cast<int64_t>(m.size());
      ptrs.push_back(&m);
    }
    internal::Stats().stream_messages_received.fetch_add(batch.size(), std::memory_order_relaxed);
    // Called without mu_, so the handler may write to or close this stream. The pointers are good
    // only until it returns, as the batch is cleared next.
    if (opts_.handler) opts_.handler->on_received_messages(id_, ptrs.data(), ptrs.size());
    batch.clear();
    common::MutexLock l(mu_);
    recv_bytes_ -= bytes;
    consumed_ += bytes;  // the FEEDBACK frame rides the next write
    PumpLocked();
    if (read_paused_ && recv_bytes_ < opts_.max_buf_size) {
      read_paused_ = false;
      ReadLocked();
    }
  }
}

void StreamImpl::ArmIdleTimerLocked(int64_t delay_ms) {
  std::weak_ptr<StreamImpl> weak = weak_from_this();
  idle_timer_ = Timer::Instance().Schedule(Timer::Clock::now() + std::chrono::milliseconds(delay_ms), [weak] {
    if (auto s = weak.lock()) s->OnIdleTimer();
  });
}

// One timer serves the whole period instead of being reset by each message. If it fires 300 ms
// after the last message with a 1000 ms timeout, it is armed again for 700 + 1 ms; the extra one
// makes up for the division rounding down.
void StreamImpl::OnIdleTimer() {
  common::MutexLock l(mu_);
  idle_timer_ = 0;
  if (transport_done_ || closed_notified_) return;
  const int64_t period_us = opts_.idle_timeout_ms * 1000;
  const int64_t idle_us = NowUs() - last_recv_us_;
  if (idle_us >= period_us) {
    idle_pending_ = true;
    // Starts a new period, so a stream that stays silent is reported once per timeout, not at
    // every check.
    last_recv_us_ = NowUs();
    ScheduleConsumerLocked();
    ArmIdleTimerLocked(opts_.idle_timeout_ms);
  } else {
    ArmIdleTimerLocked((period_us - idle_us) / 1000 + 1);
  }
}

void StreamImpl::ArmRpcTimeout(int64_t timeout_ms) {
  common::MutexLock l(mu_);
  std::weak_ptr<StreamImpl> weak = weak_from_this();
  rpc_timer_ = Timer::Instance().Schedule(Timer::Clock::now() + std::chrono::milliseconds(timeout_ms), [weak] {
    auto s = weak.lock();
    if (!s) return;
    common::MutexLock l(s->mu_);
    // The timer has fired, so its id is forgotten and no later call unschedules it. mu_ is held
    // while arming, so this can't run before the id is stored.
    s->rpc_timer_ = 0;
    if (!s->transport_done_ && s->transport_ != nullptr) s->transport_->TRpcTimeout();
  });
}

void StreamImpl::DisarmRpcTimeout() {
  common::MutexLock l(mu_);
  if (rpc_timer_) Timer::Instance().Unschedule(rpc_timer_);
  rpc_timer_ = 0;
}

}  // namespace zelbo::tolm::common::rpc
