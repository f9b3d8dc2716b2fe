// The appender's queue of log IOs and its batch in flight.
//
// The appender keeps one append in flight. IOs that arrive meanwhile wait in
// `buffer`; when the append completes, the next batch is gathered from the
// front, bounded in bytes and cut where possible so that the chunk's written
// length ends on a stripe boundary. Every IO's `done` runs exactly once:
// with its chunk location when its batch lands, or with a failure code. A
// sequence destroyed with IOs inside drops them without calling back, so the
// owner fails everything first (failed_all).
//
// Single-threaded: everything, callbacks included, runs on the region's I/O
// worker. Callbacks may call add_io again (a released write is logged at
// once); such an IO is queued for the next cycle and answered then.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/recycled.h"
#include "kv/quarnode/wal/types.h"

namespace zelbo::tolm::kv::qn::wal::append {

// start > 0 and now >= start + timeout; an unstamped start (0) never times
// out. Times are common::PerfClock nanoseconds.
bool IsTimesUp(int64_t start, int64_t timeout, int64_t now);
// The same against the process clock and qn_wal_io_timeout_ms.
bool IsTimesUp(int64_t start);
// qn_wal_io_timeout_ms of the thread's configuration snapshot, in ns: 0
// for a value below 0, at most about 146 years.
int64_t IOTimeoutNs();

// One queued operation, owned from creation to completion.
// Its storage is reused by the thread's next IOs.
struct IO : common::Recycled<IO> {
  Op op;
  common::IOSlice data;  // whole 4096-byte blocks
  common::IOSlice meta;  // 64 bytes per data block
  AppendDone done;
  bool prepared = false;  // set by the appender when first batched
};

// The waiting IOs, in arrival (LSN) order.
struct IOBuffer {
  std::deque<std::unique_ptr<IO>> ios;

  size_t size() const { return ios.size(); }
  bool empty() const { return ios.empty(); }

  // Some waiting IO, at any position, has timed out.
  bool has_timeout() const;
  bool has_timeout(int64_t now, int64_t timeout) const;
  // Fails the timed-out IOs at the front with (result, 0, op), reading the
  // clock once; stops at the first IO that has not timed out. Returns how
  // many were failed.
  uint32_t fail_timedout(int result);
  uint32_t fail_timedout(int result, int64_t now, int64_t timeout);
  // Fails every waiting IO front to back with (result, 0, op). result != 0.
  void failed_all(int result);
};

// The batch in flight: its IOs in LSN order and their data and metas
// concatenated (blocks shared, not copied).
struct IOAppend {
  common::IOSlice data;
  common::IOSlice meta;
  std::vector<std::unique_ptr<IO>> ios;

  bool empty() const { return ios.empty(); }
  void add_io(std::unique_ptr<IO>&& io);
  // Completes the batch. Result 0: each op gets its chunk_lba (counting from
  // chunk_offset) and length, and done(0, chunk_id, op) runs in LSN order;
  // returns the highest LSN. Otherwise done(result, 0, op) for each; returns
  // 0. The IOs are deleted after the last callback; 0 for an empty batch.
  int64_t finish_all(int result, uint64_t chunk_id, uint32_t chunk_offset);
  // Gives the batch up with `result` when deadline_up(); returns whether it
  // did.
  bool fail_deadline(int result);
  // The batch's newest IO has timed out.
  bool deadline_up() const;
  bool deadline_up(int64_t now, int64_t timeout) const;
  // LSNs of the first and the last IO; (0, 0) when empty.
  std::pair<int64_t, int64_t> from_to_lsn() const;
};

struct IOSequence {
  IOBuffer buffer;
  IOAppend append;

  // Queues a new IO. When nothing waits and nothing is in flight it goes
  // straight into the batch and the result is true (start an append now);
  // otherwise it waits in `buffer` and the result is false.
  bool add_io(const Op& op, const common::IOSlice& data, const common::IOSlice& meta, AppendDone&& done);
  // Moves waiting IOs into the batch and returns the batch's data size:
  // the longest prefix within min(max_batch_bytes, chunk_free_bytes) that
  // ends the chunk on a stripe boundary, else as much as fits (all when all
  // fit); an empty batch always takes at least the front IO. An
  // erasure-coded append that begins inside a stripe goes out in two rounds
  // (its data shards, then its code shards once they succeeded), so a
  // batch that ended mid-stripe would cost every IO of the next one a
  // second round; the IOs past the boundary lose one round and lead the
  // next batch. stripe_length > 0.
  uint32_t prepare_to_append(uint32_t max_batch_bytes, uint32_t chunk_free_bytes, uint32_t chunk_written_bytes,
                             uint32_t stripe_length);
  int64_t finish_append(int result, uint64_t chunk_id, uint32_t chunk_offset) {
    return append.finish_all(result, chunk_id, chunk_offset);
  }
  // Fails the batch, then every waiting IO. result != 0.
  void failed_all(int result);
  bool has_timeout() const;
};

}  // namespace zelbo::tolm::kv::qn::wal::append
