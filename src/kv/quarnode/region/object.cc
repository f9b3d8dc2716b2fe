#include "kv/quarnode/region/object.h"

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/block_size.h"
#include "common/perf_clock/perf_clock.h"
#include "common/perf_logger.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/perf/counter.h"
#include "kv/quarnode/region/region_io.h"
#include "kv/quarnode/wal/append.h"
#include "kv/quarnode/wal/chunk.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::object {

namespace {

constexpr uint32_t kBlock = common::BLOCK_SIZE;
constexpr common::LogLimit kLimit = kEverySecondLogLimit;

uint64_t Now() { return common::PerfClock::FioNow(); }

// Counts an issued operation of the point and returns its start time, or 0
// when the logger is off (or absent).
uint64_t Begin(common::PerfLogger* logger, int point) {
  if (logger == nullptr || !logger->enabled()) return 0;
  logger->Begin(point);
  return Now();
}

// Records the latency since `start` when the logger is on at this end too
// and a start was taken.
void End(common::PerfLogger* logger, int point, uint64_t start) {
  if (logger == nullptr || start == 0 || !logger->enabled()) return;
  const uint64_t now = Now();
  logger->Record(point, now > start ? now - start : 0);
}

common::PerfLogger* WriteLogger(const std::shared_ptr<perf::SlotCounters>& counters) {
  return counters ? &counters->write_logger : nullptr;
}
common::PerfLogger* ReadLogger(const std::shared_ptr<perf::SlotCounters>& counters) {
  return counters ? &counters->read_logger : nullptr;
}

// The bytes a read of the location delivers: index lookups give locations
// of length 0, and a repeated block then reads as one block.
uint32_t ReadLength(const DataLocation& l) { return l.block.has_repeated() && l.length == 0 ? kBlock : l.length; }

// One location's completion inside a read of several: the data goes into
// `blocks` under the location's LBA, the first non-zero LSN is kept, and the
// first failure wins. True when this was the last completion.
template <typename Pieces>
bool ReadBack(uint32_t lba, uint32_t read_length, common::IOSlice&& data, int64_t lsn, int result, Pieces* blocks,
              int64_t* target_lsn, int32_t* ctx_result, int32_t* remaining) {
  if (result == 0) {
    if (!data.empty()) {
      const uint64_t data_size = data.size();
      TOLM_ASSERT(data_size == read_length);
      (*blocks)[lba] = std::move(data);
      if (*target_lsn == 0) *target_lsn = lsn;
    }
  } else if (*ctx_result == 0) {
    *ctx_result = result;
  }
  if (*remaining < 2) return true;
  --*remaining;
  return false;
}

// Per chunk, the chunk reads of this worker's region reads that are at the
// store; while writes come, the others wait here, in the order they came. A
// chunk's reads all go to its chunk servers, which take requests in order: a
// 64 KiB read of blocks written 4 KiB at a time is 16 chunk reads, and a
// reader 16 deep queued 256 of them ahead of a writer's append there (its
// writes fell to a quarter). Appends never wait here: one finds at most
// qn_read_chunk_inflight reads of a chunk queued ahead of it. Without writes
// reads are not held: bounded, reads alone lost an eighth of their rate.
struct ChunkGate {
  int64_t inflight = 0;
  bool draining = false;
  std::deque<std::function<void()>> waiting;
};
// Node-based: a gate stays where it is while others come and go.
thread_local std::unordered_map<uint64_t, ChunkGate> t_gates;

// Writes count as coming for this long after the last one, on any worker:
// a writer's next write comes a round trip after its last reply.
constexpr uint64_t kWritesQuietNs = 20000000;
std::atomic<uint64_t> s_writes_quiet_ns{kWritesQuietNs};
std::atomic<uint64_t> s_last_write_ns{0};

void NoteWrite() {
  const uint64_t now = Now();
  // One store a millisecond at most: every worker writes here.
  if (now > s_last_write_ns.load(std::memory_order_relaxed) + 1000000) {
    s_last_write_ns.store(now, std::memory_order_relaxed);
  }
}

bool WritesComing() {
  const uint64_t last = s_last_write_ns.load(std::memory_order_relaxed);
  return last != 0 && Now() < last + s_writes_quiet_ns.load(std::memory_order_relaxed);
}

bool Open(const ChunkGate& gate) {
  const int64_t bound = LiveSettings::Get().qn_read_chunk_inflight;
  return bound <= 0 || gate.inflight < bound || !WritesComing();
}

// Runs `issue`, one chunk read of `chunk_id` whose completion calls Leave
// first, now or once the chunk's gate has room.
void Enter(uint64_t chunk_id, std::function<void()> issue) {
  ChunkGate& gate = t_gates[chunk_id];
  if (gate.waiting.empty() && Open(gate)) {
    ++gate.inflight;
    issue();
    return;
  }
  gate.waiting.push_back(std::move(issue));
}

void Leave(uint64_t chunk_id) {
  const auto it = t_gates.find(chunk_id);
  TOLM_ASSERT(it != t_gates.end());
  ChunkGate& gate = it->second;
  --gate.inflight;
  // A read issued here that completes at once comes back in here.
  if (gate.draining) return;
  gate.draining = true;
  while (!gate.waiting.empty() && Open(gate)) {
    std::function<void()> issue = std::move(gate.waiting.front());
    gate.waiting.pop_front();
    ++gate.inflight;
    issue();
  }
  gate.draining = false;
  if (gate.inflight == 0 && gate.waiting.empty()) t_gates.erase(chunk_id);
}

// Runs issue(gated): at once and outside the gates while no bound holds
// (reads alone pay no map or allocation for it), else through the chunk's
// gate; a gated read's completion calls Leave first. A read let past while
// writes were quiet is not counted by a gate met later: the bound is off by
// at most the reads of the last 20 ms, once.
template <typename Issue>
void GatedRead(uint64_t chunk_id, Issue&& issue) {
  if (LiveSettings::Get().qn_read_chunk_inflight <= 0 || !WritesComing()) {
    issue(false);
    return;
  }
  Enter(chunk_id, [issue = std::forward<Issue>(issue)]() mutable { issue(true); });
}

// What a chunk read's completion keeps.
struct ChunkRead {
  DataLocation location;
  Object::ReadLBADone done;
  std::shared_ptr<perf::SlotCounters> counters;
  uint64_t start = 0;
  int64_t region_sn = 0;
};

DataLocation FailedLocation() {
  DataLocation l;
  l.lba = 0;
  l.length = 0;
  l.version = -1;
  return l;
}

}  // namespace

void SetWritesQuietForTest(std::chrono::nanoseconds quiet) {
  s_writes_quiet_ns.store(quiet.count() >= 0 ? static_cast<uint64_t>(quiet.count()) : kWritesQuietNs);
}

Object::Object(int64_t region_sn, std::shared_ptr<perf::SlotCounters> counters)
    : region_sn_(region_sn), slot_counters_(std::move(counters)) {}

void Object::AttachCounters(wal::WAL* wal) const {
  if (!slot_counters_) return;
  // Aliasing: the log's counters keep the slot's whole set alive.
  wal->append()->set_counters(std::shared_ptr<wal::Counters>(slot_counters_, &slot_counters_->wal));
}

int Object::Init(std::shared_ptr<wal::WALMeta> meta, const std::vector<uint64_t>& chunk_ids) {
  auto append = std::make_shared<wal::AppendWAL>(std::move(meta));
  wal_ = std::make_shared<wal::WAL>(0, std::move(append));
  AttachCounters(wal_.get());
  return wal_->Load(chunk_ids);
}

int Object::Init(std::shared_ptr<wal::WAL> wal) {
  TOLM_ASSERT(wal);
  wal_ = std::move(wal);
  AttachCounters(wal_.get());
  return 0;
}

int Object::Load(std::shared_ptr<wal::WALMeta> meta, wal::ReplayWAL::IOBatchCallback callback) {
  TOLM_ASSERT(callback);
  std::weak_ptr<Object> weak_self = weak_from_this();
  // Only an object owned by a shared pointer can take its log at the end.
  TOLM_ASSERT(!weak_self.expired());
  auto replay = std::make_shared<wal::ReplayWAL>(std::move(meta));
  // The replay's pending steps keep it alive while it calls back; a strong
  // reference held by its own callback would never be released.
  std::weak_ptr<wal::ReplayWAL> weak_replay = replay;
  replay->Replay([weak_self = std::move(weak_self), weak_replay = std::move(weak_replay),
                  callback = std::move(callback)](int err, bool done, uint64_t last_chunk,
                                                  std::vector<wal::OpMeta>&& ops, int64_t max_lsn,
                                                  int64_t max_version) {
    if (err == 0 && done) {
      std::shared_ptr<wal::ReplayWAL> replay = weak_replay.lock();
      TOLM_ASSERT(replay);
      // A region dropped while it was opening takes no log.
      if (std::shared_ptr<Object> self = weak_self.lock()) self->Init(replay->CreateWAL());
    }
    return callback(err, done, last_chunk, std::move(ops), max_lsn, max_version);
  });
  return 0;
}

int Object::PartialLoad(std::shared_ptr<wal::WALMeta> meta, wal::ReplayWAL::IOBatchCallback callback) {
  auto replay = std::make_shared<wal::ReplayWAL>(std::move(meta));
  replay->PartialLoad(std::move(callback));
  return 0;
}

namespace {

wal::Op WriteOpOf(int32_t priority, int64_t version, const common::OffsetSlice& data) {
  NoteWrite();
  wal::Op op;
  op.cookie = priority;
  op.op = wal::kIOWrite;
  op.version = version;
  op.lba = static_cast<uint32_t>(data.offset() / kBlock);
  op.count = static_cast<uint32_t>(
      (TOLM_ALIGN_UP(data.offset_end(), int64_t{kBlock}) - TOLM_ALIGN_DOWN(data.offset(), int64_t{kBlock})) / kBlock);
  return op;
}

// The log's completion of a write: where it landed, to `done`; with
// `with_block` false the location's block stays unset (the caller keeps the
// chunk apart).
void WriteLanded(const std::shared_ptr<perf::SlotCounters>& counters, uint64_t start, int64_t version,
                 int64_t region_sn, int result, uint64_t chunk_id, const wal::Op& o, const Object::WriteDone& done,
                 bool with_block) {
  End(WriteLogger(counters), perf::kWritePointWal, start);
  DataLocation location = FailedLocation();
  if (result == 0) {
    location.lba = o.lba;
    location.length = o.length;
    location.version = version;
    if (with_block) {
      slotdbpb::RegionBlock::Chunk* chunk = location.block.mutable_chunk();
      chunk->set_chunk_id(chunk_id);
      chunk->set_chunk_lba(o.chunk_lba);
    }
  } else {
    TLOG_LIMIT(slot_logger, warning, kLimit.interval_s, kLimit.max,
               "write object callback: region={} version={} chunk_id={} chunk_lba={} length={}, ret={}", region_sn,
               version, chunk_id, o.chunk_lba, o.length, result);
  }
  done(std::move(location), o.lsn, result);
}

}  // namespace

void Object::Write(int32_t priority, int64_t version, const common::OffsetSlice& _offset_data, WriteDone done,
                   uint8_t log_flags) {
  TOLM_ASSERT(_offset_data.is_aligned());
  common::PerfLogger* logger = WriteLogger(slot_counters_);
  const uint64_t start = Begin(logger, perf::kWritePointWal);
  wal::Op op = WriteOpOf(priority, version, _offset_data);
  op.flags = log_flags;
  TOLM_ASSERT(wal_);
  wal_->Append(op, _offset_data.data(),
               [done = std::move(done), counters = slot_counters_, start, version, region_sn = region_sn_](
                   int result, uint64_t chunk_id, const wal::Op& o) {
                 WriteLanded(counters, start, version, region_sn, result, chunk_id, o, done, true);
               });
}

void Object::Write(WriteIO* io, int32_t priority, int64_t version, const common::OffsetSlice& _offset_data,
                   WriteDone done) {
  TOLM_ASSERT(_offset_data.is_aligned());
  WriteIO::ObjectStep& step = io->object_step_;
  step.done = std::move(done);
  step.counters = slot_counters_;
  step.start = Begin(WriteLogger(slot_counters_), perf::kWritePointWal);
  step.version = version;
  step.region_sn = region_sn_;
  wal::Op op = WriteOpOf(priority, version, _offset_data);
  TOLM_ASSERT(wal_);
  wal_->Append(op, _offset_data.data(), [io](int result, uint64_t chunk_id, const wal::Op& o) {
    // Taken out first: `done` answers the request, which goes with it.
    WriteIO::ObjectStep& s = io->object_step_;
    const WriteDone done = std::move(s.done);
    const std::shared_ptr<perf::SlotCounters> counters = std::move(s.counters);
    if (result == 0) {
      s.chunk_id = chunk_id;
      s.chunk_lba = o.chunk_lba;
    }
    WriteLanded(counters, s.start, s.version, s.region_sn, result, chunk_id, o, done, false);
  });
}

void Object::Discard(int32_t priority, int64_t version, int64_t _offset, uint32_t _length, WriteDone done) {
  TOLM_ASSERT(_offset >= 0 && _length > 0);
  const int64_t aligned_offset = GetDiscardAlignedOffset(_offset);
  const int64_t aligned_end = GetDiscardAlignedEnd(_offset, _length);
  const int64_t offset_end = _offset + static_cast<int64_t>(_length);
  TOLM_ASSERT(_offset == aligned_offset);
  TOLM_ASSERT(offset_end == aligned_end);
  NoteWrite();
  TOLM_ASSERT(aligned_end > aligned_offset);
  common::PerfLogger* logger = WriteLogger(slot_counters_);
  const uint64_t start = Begin(logger, perf::kWritePointWal);
  wal::Op op;
  op.cookie = priority;
  op.op = wal::kIODiscard;
  op.version = version;
  op.lba = static_cast<uint32_t>(_offset / kBlock);
  op.count = _length / kBlock;
  TOLM_ASSERT(wal_);
  wal_->Discard(op, [done = std::move(done), counters = slot_counters_, start, version, length = _length,
                     region_sn = region_sn_](int result, const wal::Op& o) {
    End(WriteLogger(counters), perf::kWritePointWal, start);
    DataLocation location = FailedLocation();
    if (result == 0) {
      location.lba = o.lba;
      location.length = length;
      location.version = version;
      location.block.mutable_repeated();
    } else {
      TLOG_LIMIT(slot_logger, warning, kLimit.interval_s, kLimit.max,
                 "discard object callback: region={} version={} chunk_lba={} length={}, ret={}", region_sn, version,
                 o.chunk_lba, length, result);
    }
    done(std::move(location), o.lsn, result);
  });
}

void Object::ReadLBA(int32_t priority, const DataLocation& location, ReadLBADone done) {
  // Nothing here may touch `location` once done ran: it may belong to a
  // request that done answered and destroyed.
  if (location.block.has_blank()) {
    done(common::IOSlice(), 0, 0);
    return;
  }
  if (location.block.has_repeated()) {
    const uint32_t n = ReadLength(location);
    const std::string& sequence = location.block.repeated().sequence();
    common::IOSlice data;
    if (!sequence.empty()) {
      while (data.size() < n) data.append(sequence);
    }
    data.resize(n);
    done(std::move(data), 0, 0);
    return;
  }
  const uint64_t chunk_id = location.block.chunk().chunk_id();
  const uint32_t offset = location.block.chunk().chunk_lba() * kBlock;
  const uint32_t length = location.length;
  std::shared_ptr<perf::SlotCounters> counters = slot_counters_;
  common::PerfLogger* logger = ReadLogger(counters);
  const uint64_t start = Begin(logger, perf::kReadPointChunkRtt);
  wal::ReadOptions options;
  options.priority = static_cast<uint32_t>(priority);
  options.flags = 0;
  // One allocation for what the completion keeps: the callback is copied on
  // its way to the client.
  auto read = std::make_shared<ChunkRead>(ChunkRead{location, std::move(done), counters, start, region_sn_});
  GatedRead(chunk_id, [read, chunk_id, offset, length, options](bool gated) {
    wal::chunkagent::ReadChunk(
        chunk_id, offset, length, options,
        [read, chunk_id, gated](int result, const common::IOSlice& data, const common::IOSlice& metas) {
          if (gated) Leave(chunk_id);
          const DataLocation& l = read->location;
          End(ReadLogger(read->counters), perf::kReadPointChunkRtt, read->start);
          int64_t lsn = 0;
          if (result == 0) result = VerifyIO(read->region_sn, l, data, metas, &lsn);
          if (result != 0) {
            TLOG_LIMIT(slot_logger, warning, kLimit.interval_s, kLimit.max,
                       "read object callback: region={} version={} chunk={} chunk_lba={} length={}, lsn={} r={}",
                       read->region_sn, l.version, l.block.chunk().chunk_id(), l.block.chunk().chunk_lba(), l.length,
                       lsn, result);
          }
          common::IOSlice out = data;
          read->done(std::move(out), lsn, result);
        });
  });
  End(logger, perf::kReadPointChunkApi, start);
}

namespace {

// The end of a single-location read of a request: its data under the
// location's LBA, then the request's done (which may destroy it).
void EndReadOne(ReadIO* io, common::IOSlice&& data, int64_t lsn, int result) {
  ReadIO::ObjectStep& step = io->object_step_;
  io->read_.blocks_.clear();
  if (!data.empty()) io->read_.blocks_[io->read_.locations_.front().lba] = std::move(data);
  io->read_.lsn_ = lsn;
  step.counters.reset();
  Object::ReadIODone done = std::move(step.done);
  done(result);
}

}  // namespace

void Object::ReadOne(ReadIO* io) {
  const DataLocation& location = io->read_.locations_.front();
  if (!location.block.has_chunk()) {
    ReadLBA(io->priority_, location,
            [io](common::IOSlice&& data, int64_t lsn, int result) { EndReadOne(io, std::move(data), lsn, result); });
    return;
  }
  // As ReadLBA's chunk read, its state in the request: the location stays
  // in the request's list until done runs.
  ReadIO::ObjectStep& step = io->object_step_;
  std::shared_ptr<perf::SlotCounters> counters = slot_counters_;
  common::PerfLogger* logger = ReadLogger(counters);
  const uint64_t start = Begin(logger, perf::kReadPointChunkRtt);
  step.counters = counters;
  step.start = start;
  step.region_sn = region_sn_;
  wal::ReadOptions options;
  options.priority = static_cast<uint32_t>(io->priority_);
  options.flags = 0;
  const uint64_t chunk_id = location.block.chunk().chunk_id();
  GatedRead(chunk_id, [io, chunk_id, offset = location.block.chunk().chunk_lba() * kBlock, length = location.length,
                       options](bool gated) {
    wal::chunkagent::ReadChunk(
        chunk_id, offset, length, options,
        [io, chunk_id, gated](int result, const common::IOSlice& data, const common::IOSlice& metas) {
          if (gated) Leave(chunk_id);
          const ReadIO::ObjectStep& s = io->object_step_;
          const DataLocation& l = io->read_.locations_.front();
          End(ReadLogger(s.counters), perf::kReadPointChunkRtt, s.start);
          int64_t lsn = 0;
          if (result == 0) result = VerifyIO(s.region_sn, l, data, metas, &lsn);
          if (result != 0) {
            TLOG_LIMIT(slot_logger, warning, kLimit.interval_s, kLimit.max,
                       "read object callback: region={} version={} chunk={} chunk_lba={} length={}, lsn={} r={}",
                       s.region_sn, l.version, l.block.chunk().chunk_id(), l.block.chunk().chunk_lba(), l.length, lsn,
                       result);
          }
          common::IOSlice out = data;
          EndReadOne(io, std::move(out), lsn, result);
        });
  });
  End(logger, perf::kReadPointChunkApi, start);
}

void Object::Read(ReadIO* io, ReadIODone _done) {
  TOLM_ASSERT(_done);
  const ReadLocations& to_read = io->read_.locations_;
  TOLM_ASSERT(!to_read.empty());
  const int32_t priority = io->priority_;
  if (to_read.size() == 1) {
    io->object_step_.done = std::move(_done);
    ReadOne(io);
    return;
  }
  const size_t n = to_read.size();
  auto ctx = std::make_shared<ReadTransactionMultipleContext>();
  ctx->io = io;
  ctx->done = std::move(_done);
  ctx->remaining = static_cast<int32_t>(n);
  // By index, with the count taken first: the last completion may answer
  // and destroy the request (and its list) inside the last ReadLBA call.
  for (size_t i = 0; i < n; ++i) {
    const DataLocation& l = to_read[i];
    ReadLBA(priority, l,
            [ctx, lba = l.lba, read_length = ReadLength(l)](common::IOSlice&& data, int64_t lsn, int result) {
              ReadIO* io = ctx->io;
              if (ReadBack(lba, read_length, std::move(data), lsn, result, &io->read_.blocks_, &io->read_.lsn_,
                           &ctx->result, &ctx->remaining)) {
                ctx->done(ctx->result);
              }
            });
  }
}

void Object::Read(int32_t priority, const Locations& locations, ReadDone done) {
  TOLM_ASSERT(done);
  if (locations.empty()) {
    done(DataSet(), 0, 0);
    return;
  }
  if (locations.size() == 1) {
    ReadLBA(priority, locations.front(),
            [lba = locations.front().lba, done = std::move(done)](common::IOSlice&& data, int64_t lsn, int result) {
              DataSet blocks;
              if (result == 0 && !data.empty()) blocks[lba] = std::move(data);
              done(std::move(blocks), lsn, result);
            });
    return;
  }
  const size_t n = locations.size();
  auto ctx = std::make_shared<ReadMultipleContext>();
  ctx->done = std::move(done);
  ctx->remaining = static_cast<int32_t>(n);
  // By index, as above: the caller's list may go with the last completion.
  for (size_t i = 0; i < n; ++i) {
    const DataLocation& l = locations[i];
    ReadLBA(priority, l,
            [ctx, lba = l.lba, read_length = ReadLength(l)](common::IOSlice&& data, int64_t lsn, int result) {
              if (ReadBack(lba, read_length, std::move(data), lsn, result, &ctx->blocks, &ctx->lsn, &ctx->result,
                           &ctx->remaining)) {
                ctx->done(std::move(ctx->blocks), ctx->lsn, ctx->result);
              }
            });
  }
}

void Object::Close() {
  if (wal_) wal_->Close();
}

}  // namespace zelbo::tolm::kv::qn::object
