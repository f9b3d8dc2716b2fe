// The version-copy job of one region: a version of another region (its
// source, usually on a peer server) is pulled index first, then copied block
// by block into this region at the same version. The helper keeps the job's
// options and status, the pulled source entries and the batch of entries
// waiting for their index write; the region drives the job.
//
// Threads: the status is read and written under the lock from any thread.
// The containers have one writer per phase: the pull (a copy executor
// thread) fills copy_indexes_ before the walk is posted to the region's
// worker, which alone touches both containers afterwards; ResetOptions runs
// on the worker only while no job is processing.
#pragma once

#include <fmt/ostream.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <ostream>
#include <shared_mutex>

#include "common/error.h"
#include "common/mutex.h"
#include "common/server_address.h"
#include "kv/quarnode/region/data_locaction.h"
#include "kv/quarnode/rpcclient/peer_call.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn::region {

struct CopyVersionOptions {
  int32_t source_slot_sn = 0;
  int64_t source_region_sn = 0;
  int64_t copy_version = 0;  // the receiving region gets the blocks at this version too
  common::ServerAddress source_addr;
  int32_t slot_sn = 0;  // the receiving region
  int64_t region_sn = 0;
};

// "{source_slot_sn=1, source_region_sn=2, copy_version=3, source_addr=ip:port, slot_sn=4, region_sn=5}".
std::ostream& operator<<(std::ostream& os, const CopyVersionOptions& options);

inline constexpr int64_t kDefaultCopyIndexPerNum = 10000;

// A copy job keeps at most this many 4 KiB blocks between their read and
// their landing in the log (512 KiB), so that the log's appender shares its
// appends among them; adjacent blocks of one source chunk are read together,
// at most kCopyRunBlocks (128 KiB) in one read.
inline constexpr uint32_t kCopyWindowBlocks = 128;
inline constexpr uint32_t kCopyRunBlocks = 32;
static_assert(kCopyRunBlocks <= kCopyWindowBlocks);

// How an index pull reaches the source server; the server hands over its
// cluster's peer stubs and the trust a peer must pass.
struct CopyPullSettings {
  // Null: no peer can be reached and every pull fails.
  SlotServerStubCache* stubs = nullptr;
  // The peer must lie in cluster_network (and be a storage server once the
  // cluster view can tell); the time-out of each page request.
  PeerCallOptions call;
  // Entries per page (qn_slot_copy_index_per_num); below 1 counts as the
  // default.
  int64_t read_limit = kDefaultCopyIndexPerNum;
};

class CopyVersionHelper {
 public:
  explicit CopyVersionHelper(const CopyVersionOptions& options);
  CopyVersionHelper(const CopyVersionHelper&) = delete;
  CopyVersionHelper& operator=(const CopyVersionHelper&) = delete;

  // Takes the options of a new job: no entry pulled, none collected, none
  // written, status kInit_Copy. Runs while no job does.
  void ResetOptions(const CopyVersionOptions& options);
  slotserverpb::CopyStatus Status() const;
  void SetCopyStatus(slotserverpb::CopyStatus status);

  // What a copy request does to the job. Jobs are told apart by
  // (source_region_sn, copy_version) only. The same pair reports a
  // processing or finished job (success), and a failed one once
  // (kError_Copy, success); the same pair after that, or another pair once
  // no job processes, sets *restart. Another pair
  // while a job processes is refused with kErrorSSCopyInProgress and
  // reports kError_Copy. *restart is only ever set to true.
  common::Error GetCopyStatus(const CopyVersionOptions& options, slotserverpb::CopyStatus* status, bool* restart);
  // What GetCopyStatus would answer, without acting: its refusal, or
  // *restart set when the request would start a new job. `asked_before`:
  // the same request comes after another (a failure is then told).
  common::Error CheckCopyStatus(const CopyVersionOptions& options, bool asked_before, bool* restart) const;

  // Empties the batch, then publishes kFinish_Copy.
  void SetCopyFinish();
  // Empties the pulled entries and the batch, then publishes kError_Copy,
  // so that a restart never sees a half-cleared job.
  void SetCopyFailed();
  // The batch was written: counts it and empties it.
  void ResetBlocks();

  // Blocking, on a copy executor thread: pulls the source region's whole
  // index at copy_version into copy_indexes_. `region_size` is the
  // receiving region's size in bytes. Besides the failures of the pull
  // itself, an index this region cannot take is refused with
  // kErrorSSBadRegionIndexValue before anything is queued: an entry without
  // a block, a chunk entry of chunk 0 or a repeated pattern longer than a
  // block. Entries at or past the region's end (where the pull stops) are
  // dropped with a warning.
  common::Error ReadCopyIndex(int64_t region_size, const CopyPullSettings& pull);

  const CopyVersionOptions& options() const { return options_; }
  // The pulled entries, ascending by LBA; the walk takes them from the front.
  std::deque<slotserverpb::RegionIndex>& copy_indexes() { return copy_indexes_; }
  // Entries collected and not yet written: LBA -> (version, block).
  object::VersionBlocks& copy_blocks() { return copy_blocks_; }
  // Entries written to the index in this job.
  int64_t copied_count() const { return copied_count_.load(); }

 private:
  std::deque<slotserverpb::RegionIndex> copy_indexes_;
  object::VersionBlocks copy_blocks_;
  std::atomic<int64_t> copied_count_{0};
  slotserverpb::CopyStatus status_ GUARDED_BY(mutex_) = slotserverpb::kInit_Copy;
  // Whether a request of the failed job's pair was answered kError_Copy.
  bool failure_told_ GUARDED_BY(mutex_) = true;
  CopyVersionOptions options_;
  mutable common::RwMutex mutex_;
};

}  // namespace zelbo::tolm::kv::qn::region

template <>
struct fmt::formatter<zelbo::tolm::kv::qn::region::CopyVersionOptions> : fmt::ostream_formatter {};
