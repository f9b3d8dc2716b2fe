#include "kv/quarnode/wal/append.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/executor/timed_executor.h"
#include "common/perf_clock/perf_clock.h"
#include "common/perf_logger.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/perf/counter.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/wal/failing_appends.h"
#include "kv/quarnode/wal/iometa.h"
#include "kv/quarnode/wal/wal.h"
#include "store/client/common/cc_types.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::wal {

AppendWAL::AppendWAL(std::shared_ptr<WALMeta> meta)
    : meta_(std::move(meta)), allocation_(std::make_shared<chunk::Allocation>(meta_)) {
  RegisterAppendClock(this, &append_sent_ns_);
}

AppendWAL::~AppendWAL() {
  UnregisterAppendClock(this);
  LeaveFailingList();
}

void AppendWAL::InitChunkList(const std::vector<uint64_t>& ids) { chunk_list_.AddChunk(ids); }

bool AppendWAL::IsBufferFull() const {
  if (io_sequence_.buffer.empty()) return false;
  const long limit = LiveSettings::Get().qn_wal_buffer_full;
  // Unsigned on purpose: a negative limit never refuses.
  return static_cast<uint32_t>(io_sequence_.buffer.size()) >= static_cast<uint32_t>(limit);
}

int64_t AppendWAL::get_region_sn() const {
  int64_t sn = 0;
  std::memcpy(&sn, meta_->user_tag(), sizeof(sn));
  return sn;
}

void AppendWAL::set_counters(std::shared_ptr<Counters> counters) {
  counters_ = counters;
  allocation_->set_counters(std::move(counters));
}

namespace {

constexpr int32_t kDiskFullBackoffMs = 1001;
constexpr uint32_t kNeedSealFirstBackoffMs = 9;
constexpr uint32_t kMaxBackoffMs = 399;
constexpr uint32_t kOtherFirstBackoffMs = 1;
// An append that took longer is reported (only while timing is on).
constexpr int64_t kSlowAppendNs = 59999999;
// appending_lsn_ while IO callbacks run outside an append: an IO logged from
// a callback only queues, instead of starting a cycle that would batch it
// into the container being completed.
constexpr int64_t kAnsweringLsn = -1;

int64_t Now() { return static_cast<int64_t>(common::PerfClock::FioNow()); }

uint32_t BufferBatch() {
  const long v = LiveSettings::Get().qn_wal_buffer_batch;
  return static_cast<uint32_t>(v);
}

int64_t IOTimeoutMs() { return append::IOTimeoutNs() / 1000000; }

// How long after writes failed for space a refusal for space fails its
// batch at once: a time-out, and the back-off before the next try.
int64_t StillFullNs() { return append::IOTimeoutNs() + int64_t{kDiskFullBackoffMs} * 1000000; }

// What a write failed for the time-out is told. "Chunk need seal" (every
// failed shard write but a full disk's) and "no chunk to be appended" are
// the chunk client's words for leaving a chunk: to a client the store could
// not be reached. The log meets "last append chunk error" only in a chunk it
// kept after a full disk, which some replica had taken part of: the full
// disk is the cause. A header without buffers is what a request without
// them is answered.
int TimedOutAnswer(int error) {
  switch (error) {
    case -error::kErrorChunkClientNeedSeal:
    case -error::kErrorChunkClientNoChunkToAppend:
      return -error::kErrorChunkClientConnectFail;
    case -error::kErrorChunkClientLastAppendChunk:
      return -error::kErrorChunkDiskFull;
    case -error::kErrorChunkClientNewObjectMem:
      return -error::kErrorNoMemory;
    default:
      return error;
  }
}

// What writes waiting for a failed refill are told. "Wrong parameters" is
// a pool id out of range, the server's data pool and not the request.
int RefillFailedAnswer(int error) {
  return error == -error::kErrorChunkClientWrongParameters ? -error::kErrorISInvalidDataPool : error;
}

}  // namespace

void AppendWAL::Close() {
  closed_ = true;
  // A closed log takes no writes: its failures are nobody's health.
  LeaveFailingList();
  allocation_->Close();
  // Writes waiting with no append in flight (a failed batch backing off, a
  // wait for a chunk) would be answered by the retry or the refill, which a
  // stopping server never runs: its timer and workers stop after the close.
  if (!in_flight_.self && appending_lsn_ != kAnsweringLsn &&
      !(io_sequence_.append.empty() && io_sequence_.buffer.empty())) {
    appending_lsn_ = 0;
    Closure();
  }
}

void AppendWAL::AppendIO(const Op& op, const common::IOSlice& data, const common::IOSlice& metas, AppendDone done) {
  common::PerfLogger* perf = allocation_->perf_logger();
  const uint64_t start = perf->enabled() ? common::PerfClock::FioNow() : 0;
  (void)io_sequence_.add_io(op, data, metas, std::move(done));
  if (start != 0) perf->Record(kPointEnqueue, common::PerfClock::FioNow() - start);
  if (appending_lsn_ == 0) StartAppend();
}

void AppendWAL::StartAppend() {
  if (closed_) {
    Closure();
    return;
  }
  const int64_t sn = get_region_sn();
  TLOG_DEBUG(slot_logger, "region={}", sn);
  if (io_sequence_.has_timeout()) {
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "region={} has io timeout={}", sn, IOTimeoutMs());
  }
  if (!PrepareChunk()) {
    TLOG_DEBUG(slot_logger, "region={}: no chunk to append to yet.", sn);
    return;
  }
  common::IOSlice data;
  common::IOSlice metas;
  uint32_t option = 0;
  const uint32_t payload = PrepareData(&data, &metas, &option);
  if (data.empty() && payload != 0) {
    // No buffer for the new chunk's header: the batch is pushed back and
    // tried again, as a failed append is.
    const auto [from, to] = io_sequence_.append.from_to_lsn();
    appending_lsn_ = to;
    answered_sent_ns_ = 0;  // nothing was sent
    HandleAppendFailed(-error::kErrorChunkClientNewObjectMem, from, to, payload, appender_->chunk_id(),
                       appender_->length());
    return;
  }
  // A header-only append has data but no payload.
  if (data.empty()) {
    trace_ += TOLM_TRACE_POINT;
    TLOG_DEBUG(slot_logger, "region={}: nothing to append.", sn);
    TLOG_LIMIT(slot_logger, info, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "region={}: nothing to append.", sn);
    return;
  }
  trace_ += TOLM_TRACE_POINT;
  const auto [from, to] = io_sequence_.append.from_to_lsn();
  // Set before the call: the completion may run inside it.
  appending_lsn_ = to;
  const uint64_t chunk_id = appender_->chunk_id();
  TLOG_DEBUG(slot_logger, "region={} chunk={} lsn=[{}:{}]", sn, chunk_id, from, to);

  common::PerfLogger* perf = allocation_->perf_logger();
  int64_t start = 0;
  if (perf->enabled()) {
    perf->Begin(kPointChunkRtt);
    start = Now();
  }
  AppendOptions options;
  options.priority = option;
  options.flags = 0;
  // Held through the call as well: the completion may run inside it.
  auto self = shared_from_this();
  TOLM_ASSERT(!in_flight_.self);
  in_flight_ = InFlight{self, start, sn, chunk_id, from, to, payload};
  append_sent_ns_.store(start != 0 ? start : Now(), std::memory_order_relaxed);
  appender_->Append(data, metas, options, [this](int error, unsigned int length) { HandleAppended(error, length); });
  // The appender may have moved on already when the append completed inside
  // the call; only the logger is touched here.
  if (start != 0) perf->Record(kPointChunkApi, static_cast<uint64_t>(Now() - start));
}

void AppendWAL::HandleAppended(int error, unsigned int length) {
  // Moved out first: the completion starts the next append. `f.self` keeps
  // the log alive to the end.
  const InFlight f = std::move(in_flight_);
  answered_sent_ns_ = append_sent_ns_.load(std::memory_order_relaxed);
  append_sent_ns_.store(0, std::memory_order_relaxed);
  const int64_t answered = Now();
  NoteAppendAnswered(answered_sent_ns_, answered);
  int64_t now = 0;
  common::PerfLogger* p = allocation_->perf_logger();
  if (p->enabled() && f.start != 0) {
    now = answered;
    p->Record(kPointChunkRtt, static_cast<uint64_t>(now - f.start));
  }
  if (now - f.start > kSlowAppendNs) {
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "slow append {} ms: region={} chunk={}.", (now - f.start) / 1000000, f.sn, f.chunk_id);
  }
  HandleAppendDone(error, f.from, f.to, f.payload, f.chunk_id, length);
}

uint32_t AppendWAL::PrepareData(common::IOSlice* data, common::IOSlice* metas, uint32_t* option) {
  common::PerfLogger* perf = allocation_->perf_logger();
  const bool timed = perf->enabled();
  const int64_t t0 = timed ? Now() : 0;
  data->clear();
  metas->clear();
  const int64_t sn = get_region_sn();

  auto free_bytes = [this] {
    // A new chunk begins with its header stripe: a batch must fit behind it.
    const uint32_t written = appender_->length();
    const uint32_t reserve = written == 0 ? appender_->GetStripeLen() : 0;
    const uint32_t left = appender_->chunk_size() - written;
    return left > reserve ? left - reserve : 0;
  };

  // The most one append to this chunk carries: the client's bound (each
  // shard's message fits one buffer of its route).
  const uint32_t bound = appender_->GetMaxAppendLen();
  const uint32_t carried = bound != 0 ? bound : UINT32_MAX;
  auto next_batch = [&] {
    auto size = static_cast<uint32_t>(io_sequence_.append.data.size());
    if (size != 0) return size;
    return io_sequence_.prepare_to_append(BufferBatch(), std::min(free_bytes(), carried), appender_->length(),
                                          appender_->GetStripeLen());
  };
  // A batch (one write: batches of more stay far smaller) longer than an
  // empty chunk holds behind its header fits no chunk of the log, and one
  // longer than an append carries fails in every chunk: carried on, it
  // would lay a header alone into chunk after chunk.
  const uint32_t stripe_len = appender_->GetStripeLen();
  const uint32_t chunk_room = appender_->chunk_size() > stripe_len ? appender_->chunk_size() - stripe_len : 0;
  const uint32_t room = std::min(chunk_room, carried);
  uint32_t n = next_batch();
  while (n > room) {
    if (n > chunk_room) {
      TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
                 "region={}: a write of {} bytes fits no chunk of {} bytes behind its header; refused.", sn, n,
                 appender_->chunk_size());
    } else {
      TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
                 "region={}: a write of {} bytes is more than one append to chunk {} carries ({}); refused.", sn, n,
                 appender_->chunk_id(), bound);
    }
    FailIOs(-error::kErrorSSLengthOutOfRange, false);
    n = next_batch();
  }
  if (n == 0) {
    TLOG_DEBUG(slot_logger, "region={}: nothing queued.", sn);
    TOLM_ASSERT(io_sequence_.append.empty() && io_sequence_.buffer.empty());
    return 0;
  }
  // A batch prepared for an earlier chunk (a retry, a header-only append)
  // may not fit the rest of this one: it goes to a new chunk, which holds
  // it (a longer one was refused above).
  if (appender_->length() != 0 && n > free_bytes()) {
    if (!MoveToUsableChunk()) {
      TLOG_DEBUG(slot_logger, "region={}: no chunk for the batch yet.", sn);
      return 0;
    }
  }
  const auto payload_len = static_cast<uint32_t>(io_sequence_.append.data.size());
  TOLM_CHECK_GT(payload_len, 0u);

  if (appender_->length() == 0) {
    const uint32_t stripe = appender_->GetStripeLen();
    // The header's block comes from the buffers the doors' requests and
    // replies share, which may all be taken: then nothing goes out now.
    common::ioslice::AllocFailureScope tolerate;
    if (data->resize(stripe) != 0 || tolerate.failures() != 0) {
      TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
                 "region={}: no buffer of {} bytes for a chunk header; the batch waits.", sn, stripe);
      data->clear();
      metas->clear();
      return payload_len;
    }
    const int ret = EncodeHeader(meta_->user_tag(), appended_lsn_, stripe, *data, metas);
    TOLM_CHECK_EQ(ret, 0);
    // The header goes alone when the two are more than one append takes.
    uint32_t most = chunkagent::GetMaxIOSize(appender_->chunk_id());
    if (const uint32_t b = appender_->GetMaxAppendLen(); b != 0) most = std::min(most, b);
    if (static_cast<uint64_t>(stripe) + payload_len > most) {
      *option = 1;
      TLOG_DEBUG(slot_logger, "region={}: header stripe goes alone.", sn);
      return 0;
    }
  }
  // Shared, not moved: the batch keeps its slices for a retry.
  data->append(io_sequence_.append.data);
  metas->append(io_sequence_.append.meta);
  const int64_t now = timed ? Now() : 0;
  for (auto& io : io_sequence_.append.ios) {
    *option = static_cast<uint32_t>(std::max(static_cast<int32_t>(*option), io->op.cookie));
    if (!io->prepared) {
      io->prepared = true;
      if (timed && io->op.start_ns != 0) perf->Record(kPointQueuing, static_cast<uint64_t>(now - io->op.start_ns));
    }
  }
  if (timed) perf->Record(kPointDequeue, static_cast<uint64_t>(Now() - t0));
  return payload_len;
}

void AppendWAL::HandleAppendDone(int error, int64_t _from_lsn, int64_t _to_lsn, uint32_t write_length,
                                 uint64_t chunk_id, uint32_t chunk_length) {
  trace_ += TOLM_TRACE_POINT;
  const int64_t sn = get_region_sn();
  const auto [cur_from_lsn, cur_to_lsn] = io_sequence_.append.from_to_lsn();
  if (_from_lsn != cur_from_lsn || _to_lsn != cur_to_lsn) {
    TLOG_ERROR(slot_logger,
               "region={} chunk={} lsn=[{}:{}] write_length={} chunk_length={}: ret={}. current chunk={} lsn=[{}:{}].",
               sn, chunk_id, _from_lsn, _to_lsn, write_length, chunk_length, error,
               appender_ ? appender_->chunk_id() : 0, cur_from_lsn, cur_to_lsn);
    TOLM_CHECK_EQ(_from_lsn, cur_from_lsn);
    TOLM_CHECK_EQ(_to_lsn, cur_to_lsn);
  }
  TOLM_CHECK_EQ(cur_to_lsn, appending_lsn_);
  if (error != 0) {
    HandleAppendFailed(error, _from_lsn, _to_lsn, write_length, chunk_id, chunk_length);
    return;
  }
  const uint32_t expected = appender_ && appender_->chunk_id() == chunk_id ? appender_->length() : 0;
  CheckAppendCallback(sn, chunk_id, write_length, expected, chunk_length);
  if (write_length != 0) {
    // Records landed: a later failure starts a new time-out. A header
    // alone does not end the run: a store with room for it but not for
    // the batch (a full disk) would hold the batch past its time-out.
    failing_since_ns_ = 0;
    run_append_error_ = 0;
    run_refill_error_ = 0;
    full_refused_ns_ = 0;
    if (failing_listed_) LeaveFailingList();
    const int64_t max_lsn = io_sequence_.finish_append(0, chunk_id, chunk_length - write_length);
    appended_lsn_ = std::max(appended_lsn_, max_lsn);
    retry_backoff_ms_ = 0;
    UpdateCounters(write_length);
  }
  appending_lsn_ = 0;
  StartAppend();
}

void AppendWAL::CheckAppendCallback(int64_t region_sn, uint64_t chunk_id, uint32_t data_length,
                                    uint32_t expected_length, uint32_t chunk_length) {
  if (chunk_length < expected_length) {
    TLOG_ERROR(slot_logger,
               "append region={} chunk={} data_length={} callback: chunk_length={} less than expected_length={}.",
               region_sn, chunk_id, data_length, chunk_length, expected_length);
  } else if (chunk_length > expected_length) {
    TLOG_WARN(slot_logger,
              "append region={} chunk={} data_length={} callback: chunk_length={} not equal to expected_length={}.",
              region_sn, chunk_id, data_length, chunk_length, expected_length);
  }
}

void AppendWAL::UpdateCounters(uint32_t write_length) {
  if (!counters_) return;
  const int64_t sec = perf::NowSecond();
  counters_->append_bytes.AddAt(static_cast<long>(write_length), sec);
  counters_->appends.AddAt(1, sec);
  counters_->largest_append.AddAt(static_cast<long>(write_length), sec);
}

void AppendWAL::FailIOs(int error, bool waiting_too) {
  const int64_t held = appending_lsn_;
  if (held == 0) appending_lsn_ = kAnsweringLsn;
  if (waiting_too) {
    io_sequence_.failed_all(error);
  } else {
    io_sequence_.append.finish_all(error, 0, 0);
  }
  appending_lsn_ = held;
}

void AppendWAL::Closure() {
  trace_ += TOLM_TRACE_POINT;
  LeaveFailingList();
  SealChunk();
  const int64_t held = appending_lsn_;
  if (held == 0) appending_lsn_ = kAnsweringLsn;
  // IOs logged from these callbacks are answered too, in LSN order; with an
  // append in flight they wait for its completion, whose cycle closes again.
  do {
    io_sequence_.failed_all(-error::kErrorSSRegionClosed);
  } while (held == 0 && !(io_sequence_.append.empty() && io_sequence_.buffer.empty()));
  appending_lsn_ = held;
  TLOG_INFO(slot_logger, "region={} log closed.", get_region_sn());
}

// --- chunks ---

bool AppendWAL::PrepareChunk() {
  if (appender_) {
    if (appender_->state() == ChunkAppender::kAppending) return false;
    if (appender_->is_writable()) {
      if (appender_->GetStripeLen() != 0) return true;
      TLOG_ERROR(slot_logger, "region={} chunk={}: the chunk client gives no stripe length; leaving the chunk.",
                 get_region_sn(), appender_->chunk_id());
    }
  }
  return MoveToUsableChunk();
}

bool AppendWAL::MoveToUsableChunk() {
  while (MoveNextChunk()) {
    if (appender_->GetStripeLen() != 0) return true;
    // Headers and batch cuts need the stripe; such a chunk cannot be used.
    TLOG_ERROR(slot_logger, "region={} chunk={}: the chunk client gives no stripe length; leaving the chunk.",
               get_region_sn(), appender_->chunk_id());
  }
  return false;
}

bool AppendWAL::MoveNextChunk() {
  const int64_t sn = get_region_sn();
  uint64_t next = 0;
  bool ok = SealChunkMoveNext(&next);
  int size = 0;
  while (ok) {
    size = chunkagent::GetChunkSize(next);
    if (size > 0) break;
    // The id stays in the region's stored list for the replay; the log goes
    // on with the next one instead of stopping the server.
    TLOG_ERROR(slot_logger, "region={} chunk={}: no chunk size: err={}; skipping the chunk.", sn, next,
               common::Error(size));
    ok = chunk_list_.Next(&next);
  }
  if (!ok) {
    TLOG_LIMIT(slot_logger, info, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "region={} no chunk available.", sn);
    AllocateChunk(true);
    return false;
  }
  TOLM_CHECK_GT(size, 0);
  TLOG_INFO(slot_logger, "region={} start chunk={}.", sn, next);
  appender_ = std::make_unique<ChunkAppender>(next, static_cast<uint32_t>(size));
  const auto threshold = static_cast<uint32_t>(chunk::Allocation::GetAllocThreshold());
  if (threshold >= static_cast<uint32_t>(chunk_list_.size())) {
    TLOG_DEBUG(slot_logger, "region={}", sn);
    AllocateChunk(false);
  }
  return true;
}

bool AppendWAL::SealChunkMoveNext(uint64_t* chunk_id) {
  if (appender_) {
    SealChunk();
    return chunk_list_.Next(chunk_id);
  }
  return chunk_list_.GetChunk(chunk_id);
}

void AppendWAL::SealChunk() {
  if (!appender_) return;
  const int64_t sn = get_region_sn();
  const uint64_t id = appender_->chunk_id();
  const uint32_t length = appender_->length();
  TLOG_INFO(slot_logger, "region={} seal chunk={} to len={}.", sn, id, length);
  appender_->SafeSeal([sn, id, length](int error, unsigned int sealed) {
    if (error != 0) {
      TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
                 "region={} seal chunk={} to len={} failed: err={}.", sn, id, length, common::Error(error));
    } else if (sealed < length) {
      TLOG_ERROR(slot_logger, "region={} seal chunk={} to len={} != sealed={}.", sn, id, length, sealed);
    } else {
      TLOG_INFO(slot_logger, "region={} seal chunk={}: sealed={}.", sn, id, sealed);
    }
  });
  // The seal finishes in the background; it holds nothing of the appender.
  appender_.reset();
}

void AppendWAL::AllocateChunk(bool waiting) {
  if (closed_) {
    Closure();
    return;
  }
  if (waiting) {
    waiting_for_chunk_ = true;
    if (failing_since_ns_ != 0) ArmWaitTimeout();
  }
  trace_ += TOLM_TRACE_POINT;
  TLOG_DEBUG(slot_logger, "region={}", get_region_sn());
  const uint64_t worker = meta_->io_worker();
  auto self = shared_from_this();
  // A refill already running absorbs this call; its completion is the one
  // that resumes or fails a waiting append.
  allocation_->Apply([self, worker](int result, std::vector<uint64_t> ids) {
    scheduler::Scheduler* s = wal::WorkerScheduler();
    if (s == nullptr || !s->Schedule(worker, __FILE__, __LINE__,
                                     [self, result, ids = std::move(ids)] { self->HandleAllocated(result, ids); })) {
      TLOG_ERROR(slot_logger, "region={}: worker={} is gone; allocation result dropped.", self->get_region_sn(),
                 worker);
    }
  });
}

void AppendWAL::HandleAllocated(int result, const std::vector<uint64_t>& ids) {
  trace_ += TOLM_TRACE_POINT;
  const int64_t sn = get_region_sn();
  TLOG_DEBUG(slot_logger, "region={}: ret={} chunks={}", sn, result, ids.size());
  if (result != 0) {
    TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "region={}: alloc chunk failed: err={}.", sn, common::Error(result));
    if (!waiting_for_chunk_) return;
    CountStoreFull(result);
    run_refill_error_ = result;
    const bool lasting = store::cc::IsNoNeedToRetry(result) || result == -error::kErrorSSRegionClosed ||
                         result == -error::kErrorKvShutdown;
    if (!closed_ && !lasting && WithinTimeout()) {
      // A store away for less than the log's time-out is waited out: the
      // IOs stay queued and the refill is asked for again.
      InspectRetryBackoff(result);
      TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
                 "region={}: asking for chunks again in {} ms.", sn, retry_backoff_ms_);
      auto self = shared_from_this();
      RunLater([self] { self->AllocateChunk(true); });
      return;
    }
    waiting_for_chunk_ = false;
    EndFailingRun();
    // Appends failed first: theirs is the cause the writes are told.
    FailIOs(run_append_error_ != 0 ? TimedOutAnswer(run_append_error_) : RefillFailedAnswer(result), true);
    // IOs logged from those callbacks start a new cycle (and allocation).
    if (appending_lsn_ == 0 && !io_sequence_.buffer.empty()) StartAppend();
    return;
  }
  chunk_list_.AddChunk(ids);
  if (!waiting_for_chunk_) return;
  waiting_for_chunk_ = false;
  TLOG_INFO(slot_logger, "region={}: alloc {} chunks.", sn, ids.size());
  if (appending_lsn_ == 0) StartAppend();
  // The store answered the refill and no write waits (the time-out failed
  // them): nothing fails any more. A run left going would keep health
  // unhealthy until the next write, however long the region stays idle.
  if (appending_lsn_ == 0 && io_sequence_.buffer.empty() && (failing_since_ns_ != 0 || failing_listed_)) {
    failing_since_ns_ = 0;
    run_append_error_ = 0;
    run_refill_error_ = 0;
    LeaveFailingList();
  }
}

// --- failed appends ---

namespace {
std::atomic<uint64_t> s_store_full_appends{0};
}  // namespace

uint64_t StoreFullAppends() { return s_store_full_appends.load(std::memory_order_relaxed); }

// Also the refusal that ends a time-out: it is no retry, but the writes it
// fails were refused for space, and skipping it left the free-space check a
// gap of two back-offs between counted refusals while every write failed.
void AppendWAL::CountStoreFull(int error) {
  if (error == -error::kErrorChunkDiskFull) s_store_full_appends.fetch_add(1, std::memory_order_relaxed);
}

void AppendWAL::InspectRetryBackoff(int _ret) {
  TOLM_ASSERT(!store::cc::IsNoNeedToRetry(_ret));
  switch (_ret) {
    case -error::kErrorChunkClientNoChunkToAppend:
      retry_backoff_ms_ = 0;
      break;
    case -error::kErrorChunkDiskFull:
      retry_backoff_ms_ = kDiskFullBackoffMs;
      break;
    case -error::kErrorChunkClientNewObjectMem:  // buffers come back as requests end
    case -error::kErrorChunkClientNeedSeal: {
      uint32_t next = retry_backoff_ms_ == 0 ? kNeedSealFirstBackoffMs : static_cast<uint32_t>(retry_backoff_ms_) * 2;
      if (next > kMaxBackoffMs) next = kMaxBackoffMs;
      retry_backoff_ms_ = static_cast<int32_t>(next);
      break;
    }
    default: {
      // Doubled: a store that refuses at once must not be asked again at
      // once, each time with a fresh chunk.
      uint32_t next = retry_backoff_ms_ <= 0 ? kOtherFirstBackoffMs : static_cast<uint32_t>(retry_backoff_ms_) * 2;
      if (next > kMaxBackoffMs) next = kMaxBackoffMs;
      retry_backoff_ms_ = static_cast<int32_t>(next);
      break;
    }
  }
}

bool AppendWAL::WithinTimeout(int64_t waited_since_ns) {
  const int64_t now = Now();
  if (failing_since_ns_ == 0) {
    failing_since_ns_ = now;
    EnterFailingAppends(this, waited_since_ns > 0 && waited_since_ns < now ? waited_since_ns : now);
    failing_listed_ = true;
  }
  return now - failing_since_ns_ < append::IOTimeoutNs();
}

namespace {
// How long a run the time-out ended stays on health's list at least: longer
// than a back-off and the failing call after it.
constexpr int64_t kFailingLingerMinNs = int64_t{2000} * 1000000;
}  // namespace

void AppendWAL::EndFailingRun() {
  failing_since_ns_ = 0;
  if (failing_listed_) EndFailingAppends(this, Now() + std::max(append::IOTimeoutNs(), kFailingLingerMinNs));
}

void AppendWAL::LeaveFailingList() {
  if (!failing_listed_) return;
  LeaveFailingAppends(this);
  failing_listed_ = false;
}

void AppendWAL::ArmWaitTimeout() {
  if (wait_timeout_armed_) return;
  common::TimedExecutor* timer = meta_->timer();
  if (timer == nullptr) return;
  const int64_t left_ns = std::max<int64_t>(failing_since_ns_ + append::IOTimeoutNs() - Now(), 0);
  const uint64_t worker = meta_->io_worker();
  // Weak: a log closed and dropped meanwhile is not kept for the check.
  std::weak_ptr<AppendWAL> weak = weak_from_this();
  auto post = [weak, worker] {
    scheduler::Scheduler* s = wal::WorkerScheduler();
    if (s != nullptr) {
      (void)s->Schedule(worker, __FILE__, __LINE__, [weak] {
        if (auto self = weak.lock()) self->CheckWaitTimeout();
      });
    }
  };
  const auto due = std::chrono::steady_clock::now() + std::chrono::nanoseconds(left_ns) + std::chrono::milliseconds(1);
  wait_timeout_armed_ = timer->DoExecuteAt(__FILE__, __LINE__, due, post) != 0;
}

void AppendWAL::CheckWaitTimeout() {
  wait_timeout_armed_ = false;
  // An append in flight or its retry answers by itself.
  if (closed_ || !waiting_for_chunk_ || failing_since_ns_ == 0 || appending_lsn_ != 0) return;
  if (WithinTimeout()) {
    ArmWaitTimeout();
    return;
  }
  const int answer = run_append_error_ != 0   ? TimedOutAnswer(run_append_error_)
                     : run_refill_error_ != 0 ? RefillFailedAnswer(run_refill_error_)
                                              : -error::kErrorChunkClientConnectFail;
  TLOG_LIMIT(slot_logger, error, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
             "region={}: no chunk yet {} ms into failures of the store, the log's time-out: err={}.", get_region_sn(),
             (Now() - failing_since_ns_) / 1000000, common::Error(answer));
  EndFailingRun();
  FailIOs(answer, true);
  // The refill still runs and resumes the log when it lands; what is
  // logged meanwhile waits a time-out of its own.
  (void)WithinTimeout();
  ArmWaitTimeout();
}

void AppendWAL::RunLater(std::function<void()> fn) {
  if (retry_backoff_ms_ == 0) {
    fn();
    return;
  }
  const uint64_t worker = meta_->io_worker();
  auto post = [sn = get_region_sn(), worker, fn = std::move(fn)] {
    scheduler::Scheduler* s = wal::WorkerScheduler();
    if (s == nullptr || !s->Schedule(worker, __FILE__, __LINE__, std::function<void()>(fn))) {
      TLOG_ERROR(slot_logger, "region={}: worker={} is gone; retry dropped.", sn, worker);
    }
  };
  common::TimedExecutor* timer = meta_->timer();
  const uint64_t id =
      timer == nullptr
          ? 0
          : timer->DoExecuteAt(__FILE__, __LINE__,
                               std::chrono::steady_clock::now() + std::chrono::milliseconds(retry_backoff_ms_), post);
  if (id == 0) {
    // Without the timer the retry goes at once rather than never.
    TLOG_ERROR(slot_logger, "region={}: no timer for the retry; retrying now.", get_region_sn());
    post();
  }
}

void AppendWAL::HandleAppendFailed(int error, int64_t from_lsn, int64_t to_lsn, uint32_t write_length,
                                   uint64_t chunk_id, uint32_t chunk_length) {
  const int64_t sn = get_region_sn();
  const uint32_t written = appender_ ? appender_->length() : 0;
  // The memory store holds as much as it may: the batch fails with that
  // answer at once and later batches try again, since deleted chunks give
  // memory back; as after a time-out, not in a chunk holding records.
  if (error == -error::kErrorNoMemory && !closed_) {
    TLOG_LIMIT(slot_logger, error, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "region={} chunk={} lsn=[{}:{}]: memory store full; failing the batch.", sn, chunk_id, from_lsn, to_lsn);
    FailIOs(error, false);
    LeaveChunkWithRecords();
    appending_lsn_ = 0;
    if (!io_sequence_.buffer.empty()) StartAppend();
    return;
  }

  TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max,
             "region={} chunk={} lsn=[{}:{}] append failed: data_length={} chunk_length={} remember_chunk_len={}, "
             "err={}.",
             sn, chunk_id, from_lsn, to_lsn, write_length, chunk_length, written, common::Error(error));
  if (closed_) {
    // Cleared first: Closure answers what waits, and later IOs must start a
    // cycle of their own to be answered.
    appending_lsn_ = 0;
    Closure();
    return;
  }

  // Answers no retry can mend: a pool that is not open, a batch the store
  // refuses as such, a batch larger than an empty chunk can hold.
  bool give_up = store::cc::IsNoNeedToRetry(error) || error == -error::kErrorChunkClientWrongParameters;
  if (error == -error::kErrorChunkClientExceedLength && appender_) {
    const uint32_t stripe = appender_->GetStripeLen();
    give_up = written <= stripe && static_cast<uint64_t>(stripe) + write_length > appender_->chunk_size();
  }
  if (give_up) {
    const bool waiting_too = store::cc::IsNoNeedToRetry(error);
    TLOG_ERROR(slot_logger, "region={} chunk={} lsn=[{}:{}]: append cannot succeed: err={}; failing {}.", sn, chunk_id,
               from_lsn, to_lsn, common::Error(error), waiting_too ? "every queued IO" : "the batch");
    SealChunk();
    // The list still names the sealed chunk as current; the next cycle must
    // start a fresh one instead of continuing in it.
    uint64_t next = 0;
    (void)chunk_list_.Next(&next);
    FailIOs(error, waiting_too);
    appending_lsn_ = 0;
    if (!io_sequence_.buffer.empty()) StartAppend();
    return;
  }

  run_append_error_ = error;
  CountStoreFull(error);
  const int answer = TimedOutAnswer(error);
  const bool store_full = answer == -error::kErrorChunkDiskFull;
  // The batch goes on in the next chunk, however old its IOs: a chunk that
  // must be sealed or an append cut short does not make a write fail. Only
  // appends failing for the whole time-out do: then the batch, and the IOs
  // that waited as long, fail with the last answer, and later ones get a
  // time-out of their own, unless the store goes on refusing for space.
  const bool within = WithinTimeout(answered_sent_ns_);
  const int64_t now = Now();
  const bool still_full = store_full && full_refused_ns_ != 0 && now - full_refused_ns_ < StillFullNs();
  if (within && !still_full) {
    InspectRetryBackoff(error);
  } else {
    if (still_full) {
      TLOG_LIMIT(slot_logger, error, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
                 "region={} chunk={} lsn=[{}:{}]: the store refuses for space still, {} ms after writes failed so: "
                 "err={}.",
                 sn, chunk_id, from_lsn, to_lsn, (now - full_refused_ns_) / 1000000, common::Error(error));
      // The next batch waits for room as long as after any refusal.
      InspectRetryBackoff(error);
    } else {
      TLOG_ERROR(slot_logger, "region={} chunk={} lsn=[{}:{}]: appends failed for {} ms, the log's time-out: err={}.",
                 sn, chunk_id, from_lsn, to_lsn, (now - failing_since_ns_) / 1000000, common::Error(error));
    }
    EndFailingRun();
    // A store that refused the batch for space for the whole time-out
    // takes the writes queued behind it no sooner: each batch of them would
    // wait out a time-out of its own, their clients' time-outs long past.
    // They never reached the store and are refused with it now, and so is
    // the next batch the store refuses for space soon after. An unreachable
    // store's may come back any moment and keep their own wait.
    if (store_full) full_refused_ns_ = now;
    FailIOs(answer, store_full);
    if (!store_full) (void)io_sequence_.buffer.fail_timedout(answer);
    LeaveChunkWithRecords();
  }
  trace_ += TOLM_TRACE_POINT;
  const uint64_t worker = meta_->io_worker();
  TLOG_WARN(slot_logger, "region={} lsn=[{}:{}], try next {} ms, worker={}.", sn, from_lsn, to_lsn, retry_backoff_ms_,
            worker);
  auto self = shared_from_this();
  RunLater([self, from_lsn, to_lsn, worker] { self->RetryAppend(from_lsn, to_lsn, worker); });
}

void AppendWAL::LeaveChunkWithRecords() {
  // The failed writes' LSNs never reach the chunk. A chunk kept writable
  // (a full store) that holds records already would take the next ones
  // behind a hole the replay refuses: they go to a new chunk instead,
  // behind a header naming the last LSN that landed.
  if (appender_ && appender_->is_writable() && appender_->length() > appender_->GetStripeLen()) {
    SealChunk();
    uint64_t next = 0;
    (void)chunk_list_.Next(&next);
  }
}

void AppendWAL::RetryAppend(int64_t from_lsn, int64_t to_lsn, uint64_t worker) {
  TLOG_INFO(slot_logger, "region={} lsn=[{}:{}], io_worker={}.", get_region_sn(), from_lsn, to_lsn, worker);
  appending_lsn_ = 0;
  StartAppend();
}

}  // namespace zelbo::tolm::kv::qn::wal
