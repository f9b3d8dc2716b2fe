/*
 * Holds the state of a region's copy job and decides what a repeated or competing request does to
 * it. ReadCopyIndex fills copy_indexes_ from the source, entries awaiting their write gather in
 * copy_blocks_, ResetBlocks counts each written batch, and SetCopyFinish or SetCopyFailed ends the
 * job. mutex_ covers status_ and failure_told_; the two containers are touched without it, so the
 * order of the job's phases is what keeps their users apart.
 */
#include "kv/quarnode/region/copy_version.h"

#include <mutex>
#include <utility>
#include <vector>

#include "common/block_size.h"
#include "common/mutex.h"
#include "kv/quarnode/log_limits.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

namespace pb = slotserverpb;

std::ostream& operator<<(std::ostream& os, const CopyVersionOptions& o) {
  return os << "{source_slot_sn=" << o.source_slot_sn << ", source_region_sn=" << o.source_region_sn
            << ", copy_version=" << o.copy_version << ", source_addr=" << o.source_addr.as_str()
            << ", slot_sn=" << o.slot_sn << ", region_sn=" << o.region_sn << "}";
}

CopyVersionHelper::CopyVersionHelper(const CopyVersionOptions& options) { ResetOptions(options); }

// Also serves the constructor, so a new helper and a restarted one begin alike. failure_told_ is
// left as it was: it matters only under kError_Copy, and SetCopyStatus sets it anew whenever that
// status is published.
void CopyVersionHelper::ResetOptions(const CopyVersionOptions& options) {
  options_ = options;
  copied_count_.exchange(0);
  copy_blocks_.clear();
  {
    common::MutexLock l(mutex_);
    status_ = pb::kInit_Copy;
  }
  // Swapping with an empty temporary gives the queue's memory back at once, which clear() need not
  // do.
  std::deque<pb::RegionIndex>().swap(copy_indexes_);
}

pb::CopyStatus CopyVersionHelper::Status() const {
  common::ReaderMutexLock l(mutex_);
  return status_;
}

// Publishing kError_Copy arms the one report of the failure. Status and flag change under one
// lock, so no request can see a new failure with the flag of an older one.
void CopyVersionHelper::SetCopyStatus(pb::CopyStatus status) {
  common::MutexLock l(mutex_);
  status_ = status;
  failure_told_ = status != pb::kError_Copy;
}

// Takes the lock exclusively because telling a failure changes failure_told_: of two requests
// racing after a failure, one reads kError_Copy and the other restarts. Setting *restart leaves
// the helper as it is; the new job begins with ResetOptions.
common::Error CopyVersionHelper::GetCopyStatus(const CopyVersionOptions& options, pb::CopyStatus* status,
                                               bool* restart) {
  common::MutexLock l(mutex_);
  const bool same =
      options.source_region_sn == options_.source_region_sn && options.copy_version == options_.copy_version;
  if (!same) {
    if (status_ != pb::kProcessing_Copy) {
      *restart = true;
      return common::Error();
    }
    TLOG_ERROR(slot_logger, "others copy is processing, request_copy={}, processing_options={}", options, options_);
    *status = pb::kError_Copy;
    return common::Error(error::kErrorSSCopyInProgress);
  }
  switch (status_) {
    case pb::kProcessing_Copy:
      TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "copy has exist, status is processing, options={}", options);
      *status = pb::kProcessing_Copy;
      break;
    case pb::kFinish_Copy:
      TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "copy has exist, status is finish, options={}", options);
      *status = pb::kFinish_Copy;
      break;
    case pb::kError_Copy:
      // The caller polls until it reads the end: a failure is told once,
      // and the same request after that starts the copy again.
      if (!failure_told_) {
        TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                   "copy has exist, status is error, options={}", options);
        *status = pb::kError_Copy;
        failure_told_ = true;
        break;
      }
      TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "copy has exist, status is error, restart copy, options={}", options);
      *restart = true;
      break;
    default:
      break;  // kInit_Copy: the caller's preset stays
  }
  return common::Error();
}

common::Error CopyVersionHelper::CheckCopyStatus(const CopyVersionOptions& options, bool asked_before,
                                                 bool* restart) const {
  common::ReaderMutexLock l(mutex_);
  const bool same =
      options.source_region_sn == options_.source_region_sn && options.copy_version == options_.copy_version;
  if (!same && status_ == pb::kProcessing_Copy) {
    TLOG_ERROR(slot_logger, "others copy is processing, request_copy={}, processing_options={}", options, options_);
    return common::Error(error::kErrorSSCopyInProgress);
  }
  // With a failed job of pair (5, 7) not yet told, a request for (5, 7) sets nothing, but with
  // asked_before it restarts, because the earlier request will have used up the report.
  if (!same || (status_ == pb::kError_Copy && (failure_told_ || asked_before))) *restart = true;
  return common::Error();
}

// Entries still in the batch are dropped uncounted, so the last batch has to go through
// ResetBlocks first to show in copied_count().
void CopyVersionHelper::SetCopyFinish() {
  copy_blocks_.clear();
  SetCopyStatus(pb::kFinish_Copy);
}

// copied_count_ keeps the failed job's number until ResetOptions.
void CopyVersionHelper::SetCopyFailed() {
  copy_blocks_.clear();
  std::deque<pb::RegionIndex>().swap(copy_indexes_);
  SetCopyStatus(pb::kError_Copy);
}

void CopyVersionHelper::ResetBlocks() {
  copied_count_.fetch_add(static_cast<int64_t>(copy_blocks_.size()));
  copy_blocks_.clear();
}

namespace {

// Why this region cannot take the entry; null when it can.
const char* RefuseEntry(const pb::RegionIndex& e, int64_t region_blocks) {
  // ReadCopyIndex has cut the tail already, so this catches an entry past the end that is followed
  // by one inside, that is, entries out of order.
  if (static_cast<int64_t>(e.lba()) >= region_blocks) return "lba past the region's end";
  switch (e.block_case()) {
    case pb::RegionIndex::kBlank:
      return nullptr;
    case pb::RegionIndex::kRepeated:
      return e.repeated().sequence().size() > common::BLOCK_SIZE ? "repeated pattern longer than a block" : nullptr;
    case pb::RegionIndex::kChunk:
      return e.chunk().chunk_id() == 0 ? "chunk entry of chunk 0" : nullptr;
    default:
      return "entry without a block";
  }
}

}  // namespace

common::Error CopyVersionHelper::ReadCopyIndex(int64_t region_size, const CopyPullSettings& pull) {
  if (pull.stubs == nullptr) {
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "no peer stubs for the index pull, copy_options={}", options_);
    return common::Error(error::kErrorKvNotInitialized);
  }
  int64_t limit = pull.read_limit;
  if (limit < 1) {
    // Pages of 0 entries would never end the pull.
    TLOG_WARN(slot_logger, "qn_slot_copy_index_per_num={} below 1, pulling pages of {}", limit,
              kDefaultCopyIndexPerNum);
    limit = kDefaultCopyIndexPerNum;
  }
  CopyIndexSource source;
  source.address = options_.source_addr.as_str();
  source.slot_sn = options_.source_slot_sn;
  source.region_sn = options_.source_region_sn;
  source.version = options_.copy_version;
  std::vector<pb::RegionIndex> entries;
  // The qualifier is needed: inside the class a plain ReadCopyIndex finds this member, which hides
  // the free function.
  common::Error err = qn::ReadCopyIndex(*pull.stubs, source, region_size, limit, pull.call, &entries);
  if (!err.ok()) return err;

  const int64_t region_blocks = region_size / common::BLOCK_SIZE;
  // The pages rise, so entries past the region's end form the tail; the pull
  // stopped there. They are dropped: nothing is written outside the region.
  size_t inside = entries.size();
  while (inside > 0 && static_cast<int64_t>(entries[inside - 1].lba()) >= region_blocks) --inside;
  // With 16 blocks and LBAs 3, 15, 16 and 20, `inside` ends at 2, and the warning names 2 entries
  // and first_lba=16. It has to read entries[inside] before the resize.
  if (inside < entries.size()) {
    TLOG_WARN(slot_logger,
              "copy index past the region's end dropped: entries={} first_lba={}, region_size={}, "
              "copy_options={}",
              entries.size() - inside, entries[inside].lba(), region_size, options_);
    entries.resize(inside);
  }
  // A pass of its own before the one that queues: a bad last entry must not leave the entries
  // before it in copy_indexes_.
  for (const pb::RegionIndex& e : entries) {
    if (const char* why = RefuseEntry(e, region_blocks)) {
      TLOG_ERROR(slot_logger,
                 "bad copy index entry: lba={} version={} block_case={}: {}, region_size={}, "
                 "copy_options={}",
                 e.lba(), e.version(), static_cast<int>(e.block_case()), why, region_size, options_);
      return common::Error(error::kErrorSSBadRegionIndexValue);
    }
  }
  for (pb::RegionIndex& e : entries) {
    TLOG_DEBUG(slot_logger, "copy index: {}", e.ShortDebugString());
    copy_indexes_.push_back(std::move(e));
  }
  return common::Error();
}

}  // namespace zelbo::tolm::kv::qn::region
