#include "kv/quarnode/wal/iosequence.h"

#include <algorithm>
#include <limits>

#include "common/perf_clock/perf_clock.h"
#include "kv/quarnode/conf.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::wal::append {

namespace {

int64_t Now() { return static_cast<int64_t>(common::PerfClock::FioNow()); }

}  // namespace

bool IsTimesUp(int64_t start, int64_t timeout, int64_t now) { return start > 0 && now >= start + timeout; }

int64_t IOTimeoutNs() {
  // A value meant as "wait long" must not wrap round into one that fails
  // every write at once: at most half the clock's range, so that a start
  // plus the time-out stays inside it too; below 0 is 0, as it acted.
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1000000 / 2;
  const long ms = LiveSettings::Get().qn_wal_io_timeout_ms;
  return std::clamp<int64_t>(ms, 0, kMaxMs) * 1000000;
}

bool IsTimesUp(int64_t start) { return start > 0 && IsTimesUp(start, IOTimeoutNs(), Now()); }

// --- IOBuffer ---

bool IOBuffer::has_timeout() const { return !ios.empty() && has_timeout(Now(), IOTimeoutNs()); }

bool IOBuffer::has_timeout(int64_t now, int64_t timeout) const {
  for (const auto& io : ios) {
    if (IsTimesUp(io->op.start_ns, timeout, now)) return true;
  }
  return false;
}

uint32_t IOBuffer::fail_timedout(int result) {
  if (ios.empty()) return 0;
  return fail_timedout(result, Now(), IOTimeoutNs());
}

uint32_t IOBuffer::fail_timedout(int result, int64_t now, int64_t timeout) {
  uint32_t failed = 0;
  // The IO leaves the queue before its callback runs: the callback may queue
  // a new IO behind the ones still waiting.
  while (!ios.empty() && IsTimesUp(ios.front()->op.start_ns, timeout, now)) {
    std::unique_ptr<IO> io = std::move(ios.front());
    ios.pop_front();
    io->done(result, 0, io->op);
    ++failed;
  }
  return failed;
}

void IOBuffer::failed_all(int result) {
  const int ret = result;
  TOLM_ASSERT(ret != 0);
  // Callbacks may queue new IOs; those stay for the next cycle instead of
  // landing in the container being walked.
  std::deque<std::unique_ptr<IO>> failing;
  failing.swap(ios);
  for (auto& io : failing) io->done(result, 0, io->op);
}

// --- IOAppend ---

void IOAppend::add_io(std::unique_ptr<IO>&& io) {
  data.append(io->data);
  meta.append(io->meta);
  ios.push_back(std::move(io));
}

int64_t IOAppend::finish_all(int result, uint64_t chunk_id, uint32_t chunk_offset) {
  data.clear();
  meta.clear();
  if (ios.empty()) return 0;
  // `ios` stays filled while the callbacks run, so an IO a callback queues
  // waits in the buffer instead of joining a batch that is being completed.
  int64_t max_lsn = 0;
  if (result == 0) {
    uint32_t offset = chunk_offset;
    for (size_t i = 0; i < ios.size(); ++i) {
      IO* io = ios[i].get();
      Op& op = io->op;
      op.chunk_lba = offset / kBlockSize;
      op.length = static_cast<uint32_t>(io->data.size());
      TOLM_ASSERT(max_lsn < op.lsn);
      io->done(0, chunk_id, op);
      max_lsn = op.lsn;
      offset += op.length;
    }
  } else {
    for (size_t i = 0; i < ios.size(); ++i) {
      IO* io = ios[i].get();
      TOLM_ASSERT(max_lsn < io->op.lsn);
      io->done(result, 0, io->op);
    }
  }
  ios.clear();
  return max_lsn;
}

bool IOAppend::fail_deadline(int result) {
  if (!deadline_up()) return false;
  finish_all(result, 0, 0);
  return true;
}

bool IOAppend::deadline_up() const { return !ios.empty() && IsTimesUp(ios.back()->op.start_ns); }

bool IOAppend::deadline_up(int64_t now, int64_t timeout) const {
  return !ios.empty() && IsTimesUp(ios.back()->op.start_ns, timeout, now);
}

std::pair<int64_t, int64_t> IOAppend::from_to_lsn() const {
  if (ios.empty()) return {0, 0};
  return {ios.front()->op.lsn, ios.back()->op.lsn};
}

// --- IOSequence ---

bool IOSequence::add_io(const Op& op, const common::IOSlice& data, const common::IOSlice& meta, AppendDone&& done) {
  auto io = std::make_unique<IO>();
  io->op = op;
  io->data = data;
  io->meta = meta;
  io->done = std::move(done);
  if (buffer.empty() && append.empty()) {
    append.add_io(std::move(io));
    return true;
  }
  buffer.ios.push_back(std::move(io));
  return false;
}

uint32_t IOSequence::prepare_to_append(uint32_t max_batch_bytes, uint32_t chunk_free_bytes,
                                       uint32_t chunk_written_bytes, uint32_t stripe_length) {
  const uint32_t current = static_cast<uint32_t>(append.data.size());
  if (buffer.empty()) return current;
  if (max_batch_bytes != 0 && current >= max_batch_bytes) return current;
  TOLM_ASSERT(stripe_length > 0);

  const uint32_t limit = max_batch_bytes < chunk_free_bytes ? max_batch_bytes : chunk_free_bytes;
  uint32_t total = current;
  size_t cut = 0;  // IOs up to the last stripe-aligned one; 0: none
  size_t overflow = buffer.size();
  for (size_t i = 0; i < buffer.size(); ++i) {
    total += static_cast<uint32_t>(buffer.ios[i]->data.size());
    if (total > limit) {
      overflow = i;
      break;
    }
    if ((chunk_written_bytes + total) % stripe_length == 0) cut = i + 1;
  }

  size_t take;
  if (cut > 0) {
    take = cut;
  } else if (overflow == buffer.size()) {
    take = buffer.size();
  } else if (overflow > 0) {
    take = overflow;
  } else {
    // The front IO alone overflows: an empty batch still takes it, so the
    // log always makes progress.
    take = current == 0 ? 1 : 0;
  }
  for (size_t i = 0; i < take; ++i) {
    append.add_io(std::move(buffer.ios.front()));
    buffer.ios.pop_front();
  }
  return static_cast<uint32_t>(append.data.size());
}

void IOSequence::failed_all(int result) {
  const int ret = result;
  TOLM_ASSERT(ret != 0);
  append.finish_all(result, 0, 0);
  buffer.failed_all(result);
}

bool IOSequence::has_timeout() const { return append.deadline_up() || buffer.has_timeout(); }

}  // namespace zelbo::tolm::kv::qn::wal::append
