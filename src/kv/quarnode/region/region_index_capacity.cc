// The background computation of a version capacity and the base LBAs of a
// clone, fetched once from the server of its source.
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "common/block_size.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/proto/peer_address.h"
#include "kv/quarnode/region/region_env.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

namespace {

// The backend counts granules of 1024 blocks.
constexpr int64_t kGranuleBytes = static_cast<int64_t>(common::BLOCK_SIZE) * 1024;

// Hands a state change to the worker picked by `key`, so that the capacity fields change there and
// not on the computing thread. With no scheduler, or one that refuses, the closure is dropped
// after a rate-limited warning and the fields keep their values. Callers pass their own
// `__LINE__`, so the scheduler is told which step was posted.
void PostCapacityStep(uint64_t key, int line, std::function<void()>&& closure) {
  scheduler::Scheduler* s = region::WorkerScheduler();
  if (s == nullptr || !s->Schedule(key, __FILE__, line, std::move(closure))) {
    TLOG_LIMIT(slot_logger, warning, 1, 1, "region index: worker={} refused a capacity step", key);
  }
}

// "a.b.c.d:port" and nothing else: the address chooses the host the server
// calls, so a text the usual reading would stretch is refused.
bool IsStrictPeerAddress(const std::string& address) {
  const proto::PeerAddress peer = proto::ParsePeerAddress(address);
  if (peer.ip == 0 || peer.port == 0) return false;
  return address == fmt::format("{}.{}.{}.{}:{}", peer.ip >> 24, (peer.ip >> 16) & 0xff, (peer.ip >> 8) & 0xff,
                                peer.ip & 0xff, peer.port);
}

}  // namespace

// Counts on the calling thread and writes no member here: the outcome travels to the I/O worker
// through PostCapacityFinish or PostCapacityReset. Each path posts exactly one of the two, since
// both clear `capacity_computing_`; a new early return must do the same.
void RegionIndex::ComputerVersionCapacity(const VersionCapacityComputerOptions& options) {
  int64_t count = 0;
  const common::Error err = options.clone ? ComputerVersionCapacityWithBaseLba(options, &count)
                                          : backend_->ComputerVersionCapacity(options.versions, &count);
  if (!err.ok()) {
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "version computer failed, computer error. region={}, options={}, err={}", region_sn_, options, err);
    PostCapacityReset();
    return;
  }
  TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
             "version computer success, set status to finish. region={}, options={}, lba_num={}", region_sn_, options,
             count);
  PostCapacityFinish(count);
}

// Settles the base LBA set before counting: stored record first, then a remote fetch that is
// written back. `*count` is passed on to the last backend call alone, so an earlier failure leaves
// the caller's value as it was.
common::Error RegionIndex::ComputerVersionCapacityWithBaseLba(const VersionCapacityComputerOptions& options,
                                                              int64_t* count) {
  std::set<uint32_t> base_lbas;
  common::Error err = backend_->ReadBaseLbas(&base_lbas);
  // This test must come before the general failure branch, because code 1 is not ok() either. A
  // stored but empty set reads back as success and therefore causes no fetch.
  if (err.Is(1)) {
    // No record yet: the source's server lists them, once.
    err = ReadRemoteIndexLba(options.remote_slot_addr, options.clone_slot_sn, options.clone_region_sn,
                             options.clone_version, 0, 0, &base_lbas);
    if (!err.ok()) {
      TLOG_ERROR(slot_logger, "ReadRemoteIndexLba err, region={}optoins: {}, err={}", region_sn_, options, err);
      return err;
    }
    // Stored before the count, so that a later computation finds the record even if this count
    // fails. If the store fails, the fetched set is discarded and the next computation asks the
    // source again.
    err = backend_->WriteBaseLbas(base_lbas);
    if (!err.ok()) {
      TLOG_ERROR(slot_logger, "WriteBaseLbas err, region={}optoins: {}, err={}", region_sn_, options, err);
      return err;
    }
  } else if (!err.ok()) {
    TLOG_ERROR(slot_logger, "ReadBaseLbas err, region={}optoins: {}, err={}", region_sn_, options, err);
    return err;
  }
  TLOG_INFO(slot_logger, "ReadBaseLbas success, region={}optoins: {}, base_lbas={}", region_sn_, options,
            base_lbas.size());
  return backend_->ComputerVersionCapacityWithBaseLba(options.versions, base_lbas, count);
}

common::Error RegionIndex::ReadRemoteIndexLba(const std::string& address, int32_t slot_sn, int64_t region_sn,
                                              int64_t version, int64_t offset, int64_t length,
                                              std::set<uint32_t>* lbas) {
  // Checked before the environment is looked up, so a malformed address gives the parameter error
  // whether or not a reader is installed.
  if (!IsStrictPeerAddress(address)) {
    const common::Error err(error::kErrorKvInvalidParameters);
    // The caller's record prints the address, escaped.
    TLOG_ERROR(slot_logger, "ReadRemoteIndexLba remote_addr is not ip:port, region={}, slot_sn={}, err={}", region_sn_,
               slot_sn, err);
    return err;
  }
  // The local shared_ptr keeps the environment alive for the whole remote call.
  std::shared_ptr<const RegionEnv> env = env_ ? env_ : DefaultRegionEnv();
  // Calling an empty std::function would throw, so an environment without a reader is answered
  // with an error code.
  if (!env->read_remote_index_lba) return common::Error(error::kErrorKvNotInitialized);
  return env->read_remote_index_lba(address, slot_sn, region_sn, version, offset, length, lbas);
}

void RegionIndex::PostCapacityFinish(int64_t count) {
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  PostCapacityStep(io_worker_, __LINE__, [weak, count] {
    // The index may be gone by now: then there is nothing to update.
    std::shared_ptr<RegionIndex> self = weak.lock();
    if (!self) return;
    // Converts granules to bytes: a count of 3 becomes 3 * 1024 * BLOCK_SIZE.
    self->capacity_ = count * kGranuleBytes;
    self->capacity_computing_ = false;
    self->capacity_status_ = slotserverpb::kFinish_Capacity;
  });
}

// Undoes the request state after a failed computation. `capacity_` is left alone, so its earlier
// value stays until a later finish step overwrites it.
void RegionIndex::PostCapacityReset() {
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  PostCapacityStep(io_worker_, __LINE__, [weak] {
    std::shared_ptr<RegionIndex> self = weak.lock();
    if (!self) return;
    // An empty set: the next request for any set computes again.
    self->capacity_versions_.clear();
    self->capacity_computing_ = false;
    self->capacity_status_ = slotserverpb::kInit_Capacity;
  });
}

}  // namespace zelbo::tolm::kv::qn::region
