// The data store of one region: block-aligned writes and discards become
// records of the region's write-ahead log, and blocks are read back from the
// log's chunks, each checked against its block meta. The object keeps no
// index: a write hands back where it landed, and a read is given the
// locations the region index found.
//
// One object per region, owned through std::shared_ptr (made with
// std::make_shared) and used only on the region's I/O worker, where every
// completion also runs. Completions may run before the call that started
// them returns: blank and repeated locations are served from memory, and a
// log with a full buffer refuses at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/buffer/offsetslicelist.h"
#include "kv/quarnode/region/block.h"
#include "kv/quarnode/region/data_locaction.h"
#include "kv/quarnode/wal/replay.h"
#include "kv/quarnode/wal/wal.h"

namespace zelbo::tolm::kv::qn {
class ReadIO;
class WriteIO;
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::perf {
struct SlotCounters;
}

namespace zelbo::tolm::kv::qn::object {

class Object : public std::enable_shared_from_this<Object> {
 public:
  // (location, LSN, result). On failure the location is {0, 0, -1, unset}
  // and the LSN is the op's (0 when the log refused it before numbering).
  // The location is the callee's to keep (moved out of the completion).
  using WriteDone = std::function<void(DataLocation&&, int64_t, int)>;
  using ReadIODone = std::function<void(int)>;
  // (blocks by LBA, LSN, result).
  using ReadDone = std::function<void(DataSet&&, int64_t, int)>;
  using ReadLBADone = std::function<void(common::IOSlice&&, int64_t, int)>;

  // `counters` may be null: then no latency point is touched.
  Object(int64_t region_sn, std::shared_ptr<perf::SlotCounters> counters);
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // A new region: a log whose first record gets LSN 1, over the chunk ids
  // it already owns. Replaces a previous log. Always 0.
  int Init(std::shared_ptr<wal::WALMeta> meta, const std::vector<uint64_t>& chunk_ids);
  // A log built elsewhere (a replay's); must not be null. Always 0.
  int Init(std::shared_ptr<wal::WAL> wal);
  // Replays the region's log; batches and the outcome reach `callback`
  // unchanged, on the region's I/O worker. Before the call that ends a
  // successful replay, the object takes the log that continues it. Always 0.
  int Load(std::shared_ptr<wal::WALMeta> meta, wal::ReplayWAL::IOBatchCallback callback);
  // Replays sealed chunks only; the object gets no log. Always 0.
  int PartialLoad(std::shared_ptr<wal::WALMeta> meta, wal::ReplayWAL::IOBatchCallback callback);

  // Whole blocks only (fatal otherwise); needs a log. done runs once.
  // `log_flags` (wal::kOpFlag*) are logged with the record.
  void Write(int32_t priority, int64_t version, const common::OffsetSlice& data, WriteDone done, uint8_t log_flags = 0);
  // The same with its state kept in the request (io->object_step_; `io`
  // lives until done runs): the log's closure holds `io` alone, in place.
  // A successful write's location has no block: its chunk id and chunk LBA
  // are in io->object_step_.
  void Write(WriteIO* io, int32_t priority, int64_t version, const common::OffsetSlice& data, WriteDone done);
  // [offset, offset + length): whole blocks, at least one (fatal otherwise);
  // needs a log. It reads back as zeros. done runs once.
  void Discard(int32_t priority, int64_t version, int64_t offset, uint32_t length, WriteDone done);

  // Reads io->read_.locations_ (not empty) into io->read_.blocks_ and sets
  // io->read_.lsn_; done(result) runs once. With several locations a
  // failure does not stop the others: done runs after the last with the
  // first failure, and the blocks that were read stay in the map.
  void Read(ReadIO* io, ReadIODone done);
  // The same for a list of locations; an empty list answers at once.
  void Read(int32_t priority, const Locations& locations, ReadDone done);
  // One location: a blank block gives no data; a repeated block its
  // sequence repeated to the location's length (4096 for length 0); a chunk
  // block the verified chunk data with its LSN (the data also on failure).
  void ReadLBA(int32_t priority, const DataLocation& location, ReadLBADone done);

  // Closes the log when there is one.
  void Close();

  int64_t region_sn() const { return region_sn_; }
  const std::shared_ptr<wal::WAL>& wal() const { return wal_; }

 private:
  // Gives the log the slot's log counters.
  void AttachCounters(wal::WAL* wal) const;
  // Read of a request's single location, its state in io->object_step_.
  void ReadOne(ReadIO* io);

  const int64_t region_sn_;
  std::shared_ptr<wal::WAL> wal_;
  std::shared_ptr<perf::SlotCounters> slot_counters_;
};

// How long writes count as coming after the last one, which makes region
// reads keep to qn_read_chunk_inflight per chunk; negative: the default.
void SetWritesQuietForTest(std::chrono::nanoseconds quiet);

// A read of several locations of a ReadIO; the completions of its reads own
// it together.
struct ReadTransactionMultipleContext {
  ReadIO* io = nullptr;
  Object::ReadIODone done;
  int32_t remaining = 0;
  int32_t result = 0;
};

// A read of several locations of a list.
struct ReadMultipleContext {
  Object::ReadDone done;
  int32_t remaining = 0;
  int32_t result = 0;
  DataSet blocks;
  int64_t lsn = 0;
};

}  // namespace zelbo::tolm::kv::qn::object
