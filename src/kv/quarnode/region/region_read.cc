// Region read path: checks, index lookup, block-index cache update, block
// reads and their retry.
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "common/block_size.h"
#include "common/perf_clock/perf_clock.h"
#include "kv/communal/region_chunk/region_chunk.h"
#include "kv/quarnode/perf/counter.h"
#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/region/region_io.h"
#include "kv/quarnode/region/util.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

namespace {

// The first two failures may be retried, after 499 and 998 ms when the chunk was not missing; the
// third is answered with its error.
constexpr int kMaxReadRetries = 2;
constexpr int64_t kReadRetryStepMs = 499;

common::PerfLogger* ReadLogger(const std::shared_ptr<perf::SlotCounters>& counters) {
  return counters && counters->read_logger.enabled() ? &counters->read_logger : nullptr;
}

// What a discard leaves: a repeated block of zero bytes (or of none).
bool IsZeroRepeated(const slotdbpb::RegionBlock& block) {
  if (!block.has_repeated()) return false;
  for (char c : block.repeated().sequence()) {
    if (c != 0) return false;
  }
  return true;
}

}  // namespace

// Refusals are committed right here and not through HandleReadDone, so they reach neither the
// latency log nor the I/O counters.
void Region::Read(ReadIO* io) {
  int code = CheckReadIO(io);
  // The views of the result hold the block window in 32 bits.
  if (code == 0 && ReadWindowBytes(io->read_.offset_, io->read_.length_) >= kMaxReadWindow) {
    code = -error::kErrorKvInvalidParameters;
  }
  if (code != 0) {
    io->Commit(code);
    return;
  }
  TOLM_ASSERT(get_region_size() > 0);
  const int64_t current = get_version();
  // Version 0 asks for the newest data. It is pinned to the version seen now, so a later retry
  // looks up the same version even if writes arrived meanwhile.
  if (io->version_ == 0) {
    io->version_ = current;
    TLOG_LIMIT(slot_logger, info, 60, 1, "region={} current_version={} version=0", get_region_sn(), current);
  } else if (io->version_ < current) {
    TLOG_LIMIT(slot_logger, info, 60, 1, "region={} current_version={} version={}", get_region_sn(), current,
               io->version_);
  }
  io->read_.current_version_ = current;
  io->read_.Check();
  if (common::PerfLogger* logger = ReadLogger(slot_counters_)) logger->Begin(0);
  // Set once per request and not renewed by a retry, so the recorded latency includes failed
  // attempts and the waits between them.
  io->start_time_ = static_cast<int64_t>(common::PerfClock::FioNow());
  ReadObject(io);
}

// Returns 0 or a negative error code and leaves the request unchanged. The state is tested before
// the size, because a region that is not ready must get its own error and not trip the size check
// below.
int Region::CheckReadIO(ReadIO* io) {
  const int64_t offset = io->read_.offset_;
  const uint64_t length = io->read_.length_;
  if (io->version_ < 0 || offset < 0 || length == 0) return -error::kErrorKvInvalidParameters;
  if (offset % kSector != 0) return -error::kErrorSSOffsetUnaligned;
  if (length % kSector != 0) return -error::kErrorSSLengthUnaligned;
  const int s = state();
  if (s != kStateReady) return s == kStateClosed ? -error::kErrorSSRegionClosed : -error::kErrorSSRegionNotReady;
  const int64_t region_size = util::AddressableSize(get_region_size());
  TOLM_CHECK_GT(region_size, 0);
  // Past this test region_size - offset is at least 1, so the cast to unsigned below cannot turn a
  // negative number into a huge one.
  if (offset >= region_size) return -error::kErrorSSOffsetOutOfRange;
  // Compared as a remainder: a huge length cannot wrap the sum.
  if (length > static_cast<uint64_t>(region_size - offset)) return -error::kErrorSSLengthOutOfRange;
  return 0;
}

// Starts one attempt: index lookup, then block read. Both kinds of retry come back here, so
// nothing in it may depend on being the first attempt. last_lba_ is exclusive: first 3 and last 5
// mean two blocks.
void Region::ReadObject(ReadIO* io) {
  const uint32_t first = io->read_.first_lba_;
  const uint32_t count = io->read_.last_lba_ - first;
  TLOG_DEBUG(slot_logger, "version={} first_lba={} last_lba={}", io->version_, first, io->read_.last_lba_);
  // Must precede the query, whose callback finds the region through it. Being weak, it lets the
  // region go away while the lookup is pending.
  io->reading_region_ = weak_from_this();
  core_->index->QueryDataIndex(io->version_, first, count, io->bypass_cache_,
                               RegionIndex::FillQueryDone([io](common::Error err, RegionIndex::IndexPtr blocks,
                                                               bool partial, const RegionIndex::CacheFill& fill) {
                                 // The locked pointer keeps the region alive until the handler
                                 // below returns.
                                 std::shared_ptr<Region> self = io->reading_region_.lock();
                                 if (!self) {
                                   io->Commit(-error::kErrorSSRegionClosed);
                                   return;
                                 }
                                 self->HandleReadQueryIndex(io, err, blocks, partial, fill.allowed, fill.newest_stored);
                               }));
}

void Region::HandleReadQueryIndex(ReadIO* io, const common::Error& err,
                                  const std::shared_ptr<object::VersionBlocks>& blocks, bool partial,
                                  bool cache_allowed, int64_t newest_stored) {
  if (!err.ok()) {
    HandleReadDone(io, err.Code());
    return;
  }
  const int64_t start_ms = static_cast<int64_t>(common::PerfClock::FioNow() / 1000000);
  TOLM_ASSERT(blocks);
  const uint32_t count = io->read_.last_lba_ - io->read_.first_lba_;
  // A partial answer may lack blocks of the window, while a full one must have an entry for each;
  // a count that breaks this stops the process. The cache is updated before the entries are moved
  // out further down.
  if (partial) {
    TOLM_CHECK_LE(blocks->size(), static_cast<size_t>(count));
    if (cache_allowed) UpdateCache(io->version_, io->read_.first_lba_, count, *blocks, newest_stored);
  } else {
    TOLM_CHECK_EQ(blocks->size(), static_cast<size_t>(count));
    if (cache_allowed) UpdateCache(io->version_, *blocks, newest_stored);
  }
  const int64_t spent_ms = static_cast<int64_t>(common::PerfClock::FioNow() / 1000000) - start_ms;
  if (spent_ms > 9) {
    TLOG_LIMIT(slot_logger, warning, 10, 1, "slow update cache: {} ms. index_size={}.", spent_ms, blocks->size());
  }

  ReadData& r = io->read_;
  // Nothing reads the entries after this: their blocks move into the runs.
  object::ToVersionDataLocations(std::move(*blocks), &r.locations_);
  r.location_count_ = static_cast<int32_t>(r.locations_.size());
  // Cleared first because a retry reuses the request: an empty result, or a head without a chunk,
  // would otherwise keep the values of the failed attempt.
  r.index_version_ = 0;
  r.index_length_ = 0;
  r.chunk_id_ = 0;
  r.chunk_offset_ = 0;
  r.chunk_source_ = 0;
  if (!r.locations_.empty()) {
    const object::DataLocation& head = r.locations_.front();
    r.index_version_ = head.version;
    r.index_length_ = head.length;
    if (head.block.has_chunk()) {
      r.chunk_id_ = head.block.chunk().chunk_id();
      r.chunk_offset_ = static_cast<int32_t>(head.block.chunk().chunk_lba() * common::BLOCK_SIZE);
      r.chunk_source_ = static_cast<int32_t>(head.block.chunk().source());
    }
  }
  // Nothing stored in the window is a success with no locations, not an error; a direct read ends
  // here with its locations filled in.
  if (r.locations_.empty() || io->should_direct_read()) {
    HandleReadDone(io, 0);
    return;
  }
  ReadBlocks(io);
}

// Completes a partial answer so that the cache also learns which blocks hold nothing. With
// first_lba 10, count 3 and only 11 found, 10 and 12 are added as blanks of version 0. The work is
// done on a copy, since the caller still needs the entries as they were found.
void Region::UpdateCache(int64_t version, uint32_t first_lba, uint32_t count, const object::VersionBlocks& blocks,
                         int64_t newest_stored) {
  TOLM_ASSERT(count > 0);
  if (blocks.size() == count) {
    UpdateCache(version, blocks, newest_stored);
    return;
  }
  object::VersionBlocks copy = blocks;
  for (uint32_t lba = first_lba; lba < first_lba + count; ++lba) {
    // try_emplace leaves an existing entry alone, so a block that was found keeps its version.
    auto [it, inserted] = copy.try_emplace(lba, 0, slotdbpb::RegionBlock());
    slotdbpb::RegionBlock& block = it->second.second;
    // What was not found, and what a discard left, is cached as a blank
    // block of zeros; any other repeated block goes over as it is.
    if (block.block_case() == slotdbpb::RegionBlock::BLOCK_NOT_SET || IsZeroRepeated(block)) {
      block.mutable_blank()->set_byte(0);
    }
  }
  // The loop put each LBA of the window in, so an equal size proves that no entry lies outside it.
  TOLM_CHECK_EQ(copy.size(), static_cast<size_t>(count));
  TOLM_CHECK_EQ(copy.begin()->first, first_lba);
  TOLM_CHECK_EQ(copy.rbegin()->first + 1, first_lba + count);
  UpdateCache(version, copy, newest_stored);
}

void Region::UpdateCache(int64_t version, const object::VersionBlocks& blocks, int64_t newest_stored) {
  core_->index->UpdateCache(version, blocks, newest_stored);
}

void Region::ReadBlocks(ReadIO* io) {
  TOLM_ASSERT(core_->object);
  io->reading_region_ = weak_from_this();
  core_->object->Read(io, [io](int error) {
    std::shared_ptr<Region> self = io->reading_region_.lock();
    if (!self) {
      // Without the region there is no retry and no accounting, but the rule of HandleReadDone
      // still holds: a failed read hands over no blocks. A read that succeeded is still answered
      // with its data.
      if (error != 0) io->read_.blocks_.clear();
      io->Commit(error);
      return;
    }
    // True means the retry has taken the request over; it may already be answered and destroyed,
    // so it must not be touched here.
    if (error != 0 && self->ReadFailureRetry(io, error)) return;
    self->HandleReadDone(io, error);
  });
}

// Returns true when another attempt owns the request, false when the caller must still answer it.
// A missing chunk leads to a new lookup at once; other errors wait for a timer.
bool Region::ReadFailureRetry(ReadIO* io, int error) {
  ++io->retries_;
  if (io->retries_ > kMaxReadRetries) return false;
  if (communal::regionchunk::IsChunkNotFound(error)) {
    std::multimap<uint32_t, int64_t> stale;
    for (const object::DataLocation& l : io->read_.locations_) stale.emplace(l.lba, l.version);
    // Done before the test below, so a second failure that gets no retry still drops its cached
    // locations for later readers.
    core_->index->InvalidateCache(stale);
    // Only a first failure is looked up again: a chunk missing after a timed retry is answered
    // with the error.
    if (io->retries_ != 1) return false;
    TLOG_WARN(slot_logger,
              "region={} versoin={} chunk not found, maybe deleted by GC, re-query index and try again once.",
              get_region_sn(), io->version_);
    object::KeepChunks(&io->read_.locations_);
    io->read_.locations_.clear();
    io->read_.blocks_.clear();
    // Stays set for the rest of the request, so a timed retry that follows skips the cache as
    // well.
    io->bypass_cache_ = true;
    ReadObject(io);
    return true;
  }
  const int64_t delay_ms = kReadRetryStepMs * io->retries_;
  // The key is copied because the timer may fire after the region is gone, when worker_key_ can no
  // longer be read.
  const uint64_t worker_key = worker_key_;
  std::weak_ptr<Region> weak = weak_from_this();
  // Shared by the timer and FailReadRetries. Whichever first exchanges `claimed` to true owns the
  // request; the other must not even read wait->io's target, which may be destroyed.
  auto wait = std::make_shared<ReadRetryWait>(io);
  const bool armed = env_->run_after(delay_ms, [weak, worker_key, wait] {
    PostOrRun(worker_key, [weak, wait] {
      if (wait->claimed.exchange(true)) return;  // the close answered it
      ReadIO* io = wait->io;
      // What the failed read left was never verified.
      io->read_.blocks_.clear();
      std::shared_ptr<Region> self = weak.lock();
      if (!self) {
        io->Commit(-error::kErrorSSRegionClosed);
        return;
      }
      // Drops the entry before the new attempt, so the list holds only requests that are waiting.
      std::erase(self->read_retry_waits_, wait);
      self->ReadObject(io);
    });
  });
  // Listed only when the timer was armed. On false the caller answers the request, and an entry
  // left in the list would answer it a second time.
  if (armed) read_retry_waits_.push_back(std::move(wait));
  return armed;
}

// Answers the waiting reads as closed without waiting for their timers. The list is moved into the
// closure, which needs no region to run; a timer that fires later finds its wait claimed and
// returns.
void Region::FailReadRetries() {
  if (read_retry_waits_.empty()) return;
  std::vector<std::shared_ptr<ReadRetryWait>> waits = std::exchange(read_retry_waits_, {});
  PostOrRun(worker_key_, [waits] {
    for (const std::shared_ptr<ReadRetryWait>& wait : waits) {
      if (wait->claimed.exchange(true)) continue;
      wait->io->read_.blocks_.clear();
      wait->io->Commit(-error::kErrorSSRegionClosed);
    }
  });
}

// The common end of reads that passed the checks, whether they succeeded or not. Only successes
// count as I/O, by the requested length, even for a direct read that moved no data.
void Region::HandleReadDone(ReadIO* io, int error) {
  if (common::PerfLogger* logger = ReadLogger(slot_counters_); logger != nullptr && io->start_time_ != 0) {
    logger->Record(0, common::PerfClock::FioNow() - static_cast<uint64_t>(io->start_time_));
  }
  if (error == 0) {
    const long bytes = static_cast<long>(io->read_.length_);
    // One second value for all counters, so a read is not split across two seconds.
    const int64_t s = static_cast<int64_t>(common::PerfClock::FioNow()) / kNsPerSecond;
    io_bytes_.AddAt(bytes, s);
    io_count_.AddAt(1, s);
    io_max_bytes_.AddAt(bytes, s);
    if (slot_counters_ && slot_counters_->read_logger.enabled()) {
      perf::ReadCounters& c = slot_counters_->read_counters;
      (io->should_direct_read() ? c.direct_read : c.normal_read).AddAt(bytes, s);
    }
  } else {
    // A failed read may leave blocks that were never verified: none of them
    // may reach the requester.
    io->read_.blocks_.clear();
  }
  // Must stay last: the request is destroyed by it.
  io->Commit(error);
}

}  // namespace zelbo::tolm::kv::qn::region
