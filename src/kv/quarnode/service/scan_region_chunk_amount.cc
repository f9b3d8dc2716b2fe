/*
 * Runs the chunk-amount scan over the server's slots and answers the RPCs that start and read it.
 * TryStartScan lets one caller win the ARRANGED state, and StartScan then makes a walker for each
 * slot. A walker asks its regions in turn through posted work, hands amounts to AddChunkAmount and
 * reports its end to SlotDone; the last slot triggers Finish. Amounts gather in scanning_results_
 * and move to results_ at the end, so the earlier result stays readable during a scan.
 */
#include "kv/quarnode/service/scan_region_chunk_amount.h"

#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include "common/error.h"
#include "common/mutex.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/proto/reply_header.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/service/region_service_impl.h"
#include "kv/quarnode/service/rpc_frame.h"
#include "kv/quarnode/slot/slot_service.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::scanregionchunkamount {

// ---- ScanRegionChunkAmount ----

size_t ScanRegionChunkAmount::ShardOf(int64_t region_sn) {
  return common::ParallelFlatHashMap<int64_t, int>::ShardOf(region_sn) % kShards;
}

void ScanRegionChunkAmount::ClearShards(Shards* shards) {
  for (Shard& s : *shards) {
    common::MutexLock l(s.lock);
    s.map.clear();
  }
}

void ScanRegionChunkAmount::TryStartScan(const slotserverpb::StartScanRegionChunkAmountRequest& request,
                                         slotserverpb::StartScanRegionChunkAmountResponse* reply) {
  if (CanStart()) {
    // Only the caller that won the start sets the limit; a request that joins a scan leaves that
    // scan's limit as it is, whatever its own says.
    SetRegionChunkAmountLimit(request.region_chunk_limit());
    StartScan();
  }
  reply->set_state(static_cast<slotserverpb::ScanRegionChunkAmountState>(scan_state_.load()));
}

bool ScanRegionChunkAmount::CanStart() {
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  int32_t state = scan_state_.load();
  while (true) {
    const int64_t last = last_start_ms_.load();
    // With a spacing of 5000 and a last start at 10000, a call at 14999 joins and one at 15000 may
    // start. A spacing of 0 or less turns this test off.
    const bool recent = spacing_ms_ > 0 && last != std::numeric_limits<int64_t>::min() && now_ms - last < spacing_ms_;
    if (state == slotserverpb::SCAN_STATE_ARRANGED || state == slotserverpb::SCAN_STATE_SCANNING || recent) {
      joined_.fetch_add(1, std::memory_order_relaxed);
      TLOG_LIMIT(
          slot_logger, debug, kBurstLogLimit.interval_s, kBurstLogLimit.max,
          "region chunk amount scan: a start joins the scan started {} ms ago, state={}", now_ms - last,
          slotserverpb::ScanRegionChunkAmountState_Name(static_cast<slotserverpb::ScanRegionChunkAmountState>(state)));
      return false;
    }
    // On failure the exchange reloads state, so the loop tests the new value and joins if another
    // caller has just arranged a scan.
    if (scan_state_.compare_exchange_weak(state, slotserverpb::SCAN_STATE_ARRANGED)) {
      // Stored by the winner alone, so joining calls do not push the spacing forward.
      last_start_ms_.store(now_ms);
      return true;
    }
  }
}

void ScanRegionChunkAmount::SetRegionChunkAmountLimit(int64_t limit) {
  if (limit > 0) {
    chunk_limit_ = limit;
    return;
  }
  const int64_t configured = LiveSettings::Get().ss_region_chunk_limit;
  if (configured > 0) {
    chunk_limit_ = configured;
    return;
  }
  // A limit below 1 would report every region: fall back to the default.
  TLOG_WARN(slot_logger, "ss_region_chunk_limit={} is not positive, the scan uses {}", configured,
            kDefaultRegionChunkLimit);
  chunk_limit_ = kDefaultRegionChunkLimit;
}

void ScanRegionChunkAmount::StartScan() {
  // results_ is left alone here, so readers keep the last published amounts while the new scan
  // runs.
  SetErr(common::Error(0));
  ClearShards(&scanning_results_);
  std::vector<int> slots;
  {
    // A slot walked twice would report twice and never let the count reach 0.
    std::unordered_set<int> seen;
    for (int slot : slots_->ListSlot()) {
      if (seen.insert(slot).second) slots.push_back(slot);
    }
  }
  SetSlots(slots);
  TLOG_INFO(slot_logger, "start scan slots={}", slots.size());
  // With no slots no walker would ever call SlotDone, so the scan is ended here and goes from
  // ARRANGED straight to its end state.
  if (slots.empty()) {
    Finish();
    return;
  }
  // Must come before the first walker starts: the walkers may all end before the loop below does,
  // and a later store would put SCANNING over the state Finish published.
  scan_state_.store(slotserverpb::SCAN_STATE_SCANNING);
  for (int slot : slots) {
    auto walker = std::make_shared<ScanSlotRegionChunkAmount>(slots_, workers_, slot);
    // The callbacks hold the scan so that it lives until the slot has reported; the scan keeps no
    // pointer to its walkers, so no cycle forms.
    auto self = shared_from_this();
    walker->Start(
        [self](int64_t region_sn, const RegionChunkAmount& amount) { self->AddChunkAmount(region_sn, amount); },
        [self, slot](common::Error err) { self->SlotDone(slot, err); });
  }
}

void ScanRegionChunkAmount::SetSlots(const std::vector<int>& slots) {
  // The set and the count must both be complete before any walker starts; if they were filled as
  // walkers ran, the count could reach 0 early.
  pending_slots_.clear();
  for (int slot : slots) pending_slots_.insert(slot);
  slot_count_.store(static_cast<int64_t>(slots.size()));
  pending_count_.store(static_cast<int32_t>(slots.size()));
}

void ScanRegionChunkAmount::AddChunkAmount(int64_t region_sn, const RegionChunkAmount& amount) {
  const uint64_t total = static_cast<uint64_t>(amount.chunk_num) + static_cast<uint64_t>(amount.gc_chunk_num) +
                         static_cast<uint64_t>(amount.last_gc_chunk_num);
  // A total equal to the limit counts as reached: with 25600, a region of 25000 + 400 + 200 chunks
  // is stored, and one chunk less is only logged. The limit is at least 1, so the unsigned cast
  // keeps its value.
  if (total < static_cast<uint64_t>(chunk_limit_)) {
    // One line a region and scan: bounded per worker.
    TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "slot={} region={} chunks={} gc_chunks={}.", amount.slot_sn, region_sn, amount.chunk_num,
               amount.gc_chunk_num + amount.last_gc_chunk_num);
    return;
  }
  Shard& s = scanning_results_[ShardOf(region_sn)];
  common::MutexLock l(s.lock);
  s.map[region_sn] = amount;
}

void ScanRegionChunkAmount::SlotDone(int slot_sn, const common::Error& err) {
  if (pending_slots_.erase(slot_sn) == 0) return;
  // Set before the count drops, because Finish reads the error to choose the end state. A later
  // error replaces an earlier one.
  if (err.Code() != 0) SetErr(err);
  // fetch_sub returns the value before the decrement, so 1 marks the last slot. With three slots
  // the calls see 3, 2 and 1, and only the third finishes.
  if (pending_count_.fetch_sub(1) == 1) Finish();
}

void ScanRegionChunkAmount::Finish() {
  for (size_t i = 0; i < kShards; ++i) {
    // Both locks are held for the swap, so no reader sees a half-moved shard. A failed scan
    // publishes too: what its slots found replaces the earlier result.
    common::MutexLock a(results_[i].lock);
    common::MutexLock b(scanning_results_[i].lock);
    results_[i].map.swap(scanning_results_[i].map);
  }
  ClearShards(&scanning_results_);
  const auto state = GetErr().Code() != 0 ? slotserverpb::SCAN_STATE_FAILED : slotserverpb::SCAN_STATE_FINISHED;
  scan_state_.store(state);
  TLOG_INFO(slot_logger, "finish scan slots={} state={}.", slot_count_.load(),
            slotserverpb::ScanRegionChunkAmountState_Name(state));
}

void ScanRegionChunkAmount::GetResult(const slotserverpb::GetResultOfRegionChunkAmountRequest& /*request*/,
                                      slotserverpb::GetResultOfRegionChunkAmountResponse* reply) {
  // The state first: Finish moves the amounts shard by shard and only then
  // publishes the end, so an ended state read here means results_ is whole.
  // Read after the maps, a shard could be missed while it moved.
  const auto state = static_cast<slotserverpb::ScanRegionChunkAmountState>(scan_state_.load());
  const common::Error err = GetErr();
  std::map<int64_t, RegionChunkAmount> merged;
  // A region the running scan has not stored keeps its earlier amount in the reply, even if it has
  // since fallen below the limit, until Finish swaps the maps.
  for (const Shards* shards : {&results_, &scanning_results_}) {
    for (const Shard& s : *shards) {
      common::ReaderMutexLock l(s.lock);
      for (const auto& [region_sn, amount] : s.map) merged[region_sn] = amount;  // the running scan wins
    }
  }
  for (const auto& [region_sn, amount] : merged) {
    auto* out = reply->add_amount();
    out->set_slot_sn(amount.slot_sn);
    out->set_region_sn(region_sn);
    out->set_chunk_amount(amount.chunk_num);
    out->set_gc_chunk_amount(amount.gc_chunk_num + amount.last_gc_chunk_num);
  }
  reply->set_state(state);
  if (err.Code() != 0) proto::SetReplyError(reply, err.Code());
}

void ScanRegionChunkAmount::SetErr(const common::Error& err) {
  common::MutexLock l(err_mutex_);
  err_ = err;
}

common::Error ScanRegionChunkAmount::GetErr() const {
  common::ReaderMutexLock l(err_mutex_);
  return err_;
}

// ---- ScanSlotRegionChunkAmount ----

void ScanSlotRegionChunkAmount::Start(AmountCallback amount_callback, DoneCallback done_callback) {
  // Both callbacks must be in place first, since a slot with no regions calls done_callback_
  // straight from NextRegion.
  amount_callback_ = std::move(amount_callback);
  done_callback_ = std::move(done_callback);
  Init();
  NextRegion();
}

void ScanSlotRegionChunkAmount::Init() {
  region_sns_.clear();
  for (const std::shared_ptr<region::Region>& r : slots_->ListRegion(slot_sn_)) {
    if (!r) continue;
    if (r->state() == region::Region::kStateDeleting || r->IsMetaDeleted()) continue;
    region_sns_.push_back(r->get_region_sn());
  }
}

void ScanSlotRegionChunkAmount::NextRegion() {
  if (region_sns_.empty()) {
    done_callback_(common::Error(0));
    return;
  }
  const int64_t region_sn = region_sns_.front();
  region_sns_.pop_front();
  std::shared_ptr<region::Region> region;
  // The region may have gone since Init listed its number, so it is looked up again; a failure
  // here ends the whole slot's walk.
  const int rc = slots_->GetRegion(region_sn, slot_sn_, &region);
  if (rc != 0) {
    SetRegionDone(common::Error(rc), region_sn, RegionChunkAmount{});
    return;
  }
  auto self = shared_from_this();
  const bool posted = workers_->Schedule(region->worker_key(), __FILE__, __LINE__, [self, region, region_sn]() {
    region->StartQueryChunkAmount([self, region_sn](int code, const RegionChunkAmount& amount) {
      self->SetRegionDone(common::Error(code), region_sn, amount);
    });
  });
  // A refused post (the slot's worker has stopped) never answers: count the
  // slot as done, or the scan would stay SCANNING for ever.
  if (!posted) SetRegionDone(common::Error(-error::kErrorSSSlotNotFound), region_sn, RegionChunkAmount{});
}

// A good answer leads to the next region, so a slot has one query in flight at a time. An error
// ends the walk: the regions still queued are not asked, while amounts already passed on stay.
void ScanSlotRegionChunkAmount::SetRegionDone(common::Error err, int64_t region_sn, const RegionChunkAmount& amount) {
  if (err.Code() == 0) {
    amount_callback_(region_sn, amount);
    NextRegion();
  } else {
    done_callback_(std::move(err));
  }
}

}  // namespace zelbo::tolm::kv::qn::scanregionchunkamount

namespace zelbo::tolm::kv::qn::service {

using scanregionchunkamount::ScanRegionChunkAmount;

void RegionServiceImpl::StartScanRegionChunkAmount(google::protobuf::RpcController* controller,
                                                   const slotserverpb::StartScanRegionChunkAmountRequest* request,
                                                   slotserverpb::StartScanRegionChunkAmountResponse* response,
                                                   google::protobuf::Closure* done) {
  ReplyGuard guard(done, controller);
  // 0 asks for the configured limit; a negative one is no limit at all.
  if (request->region_chunk_limit() < 0) {
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "refused region chunk amount scan: region_chunk_limit={}", request->region_chunk_limit());
    proto::SetReplyError(response, -error::kErrorKvInvalidParameters);
    // Without this Run the guard's destructor would fail the call with ELOGOFF instead of replying
    // with the error set above.
    guard.Run();
    return;
  }
  std::shared_ptr<ScanRegionChunkAmount> scan = std::atomic_load(&chunk_amount_scan_);
  if (!scan) {
    auto made = std::make_shared<ScanRegionChunkAmount>(slot_service_, workers_, scan_spacing_);
    std::shared_ptr<ScanRegionChunkAmount> expected;
    // The loser of a race uses the winner's object (left in `expected`).
    scan = std::atomic_compare_exchange_strong(&chunk_amount_scan_, &expected, made) ? made : expected;
  }
  scan->TryStartScan(*request, response);
  guard.Run();
}

void RegionServiceImpl::GetRegionChunkAmount(google::protobuf::RpcController* controller,
                                             const slotserverpb::GetResultOfRegionChunkAmountRequest* request,
                                             slotserverpb::GetResultOfRegionChunkAmountResponse* response,
                                             google::protobuf::Closure* done) {
  ReplyGuard guard(done, controller);
  const std::shared_ptr<ScanRegionChunkAmount> scan = std::atomic_load(&chunk_amount_scan_);
  // Before the first start there is no scan object, and the response goes out unfilled.
  if (scan) scan->GetResult(*request, response);
  guard.Run();
}

}  // namespace zelbo::tolm::kv::qn::service
