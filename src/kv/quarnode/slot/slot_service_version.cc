// The slot service's version operations over a list of regions of one slot
// (copy, versions capacity, rollback) and over one region (diff,
// compaction), its capacity query over regions of one slot, and the figures
// and repairs of one region that the console asks for. Each entry point only
// starts the region's work or reports its status: a client polls by
// repeating the request.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/server_address.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/region/copy_version.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_capacity.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/slot/region_chunk_usage.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/slot/slot_state.h"
#include "slotmasterrpc.pb.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace region {

// The region's own RollbackVersion takes the two versions as bare arguments, so this struct serves
// the lookup and the logs. FindRegion is a template that reads slot_sn and region_sn by name and
// logs the whole struct, so those two names and the formatter below belong together. A
// default-made one fails the batch check, which refuses a region_sn below 1.
struct RollbackVersionOptions {
  int32_t slot_sn = 0;
  int64_t region_sn = 0;
  int64_t rollback_version = 0;
  int64_t new_version = 0;
};

// Stands in the struct's own namespace so that argument-dependent lookup finds it when fmt streams
// the struct.
std::ostream& operator<<(std::ostream& os, const RollbackVersionOptions& o) {
  return os << "{slot_sn=" << o.slot_sn << ", region_sn=" << o.region_sn << ", rollback_version=" << o.rollback_version
            << ", new_version=" << o.new_version << "}";
}

}  // namespace region

}  // namespace zelbo::tolm::kv::qn

// A specialisation of fmt::formatter cannot be declared inside zelbo::tolm::kv::qn, so the
// namespaces close above and open again below. It has to stand before the first log call that
// formats the struct, or the code does not compile.
template <>
struct fmt::formatter<zelbo::tolm::kv::qn::region::RollbackVersionOptions> : fmt::ostream_formatter {};

namespace zelbo::tolm::kv::qn {

namespace {

// The region of a single-region operation: any lookup failure counts as
// "region not found", the slot without a worker as "slot not found".
template <typename Options>
int FindRegion(const SlotService& slots, const Options& options, const char* what,
               std::shared_ptr<region::Region>* region) {
  // Options needs slot_sn, region_sn and a formatter. The worker comes first because regions are
  // kept in one map per worker, and the region lookup has to be told which map to search.
  size_t worker = 0;
  if (!slots.GetSlotIoWorker(options.slot_sn, &worker)) {
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max, "{} slot not found: options={}", what,
               options);
    return -error::kErrorSSSlotNotFound;
  }
  const int rc = slots.GetIoWorkerRegion(options.region_sn, options.slot_sn, worker, region);
  if (rc != 0) {
    // The lookup's own code survives only in this log line; the caller gets "region not found" for
    // every non-zero code.
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "{}, get region error. options={}, err={}", what, options, rc);
    return -error::kErrorSSRegionNotFound;
  }
  return 0;
}

// A version job writes the slot's database (a copy logs its blocks first, a
// rollback raises the version at once): a slot moving away refuses it
// before any region acts, rather than failing it half run.
int CheckSlotTakesJob(const SlotService& slots, int32_t slot_sn, const char* what) {
  // Holding the shared_ptr keeps the slot alive while its states are read, even if it leaves the
  // table meanwhile.
  std::shared_ptr<Slot> slot;
  if (slots.GetSlot(slot_sn, &slot) != 0 || slot == nullptr) return -error::kErrorSSSlotNotFound;
  // Both states are read once into locals, so the log below shows the very values the decision was
  // made on, even when another thread changes them in between. The answer holds for this moment
  // only.
  const SlotStatus_State state = slot->state.load();
  const DBState db_state = slot->db->GetState();
  const int rc = CheckSlotTakesWrites(state, db_state);
  if (rc != 0) {
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "{} refused: slot={} moves away (state={}, db state={})", what, slot_sn,
               slotmasterpb::SlotStatus_State_Name(static_cast<slotmasterpb::SlotStatus_State>(state)),
               DBStateName(db_state));
  }
  return rc;
}

common::Error CopyRegionVersion(const SlotService& slots, const region::CopyVersionOptions& options,
                                slotserverpb::CopyStatus* status) {
  // The local pointer keeps the region alive for the length of the call. A failed lookup is told
  // twice: the status becomes kError_Copy and the returned error carries the code.
  std::shared_ptr<region::Region> region;
  if (int rc = FindRegion(slots, options, "copy region version", &region); rc != 0) {
    *status = slotserverpb::kError_Copy;
    return common::Error(rc);
  }
  return region->CopyVersion(options, status);
}

common::Error GetRegionVersionsCapacity(const SlotService& slots, const region::VersionsCapacityOptions& options,
                                        slotserverpb::CapacityStatus* status, int64_t* capacity) {
  // A failed lookup leaves *capacity as it was, so the caller sets it to 0 beforehand.
  std::shared_ptr<region::Region> region;
  if (int rc = FindRegion(slots, options, "region versions capacity", &region); rc != 0) {
    *status = slotserverpb::kError_Capacity;
    return common::Error(rc);
  }
  return region->GetVersionsCapacity(options, status, capacity);
}

common::Error RollbackRegionVersion(const SlotService& slots, const region::RollbackVersionOptions& options,
                                    slotserverpb::RollbackStatus* status, std::shared_ptr<region::Region>* region) {
  // The region goes back through the caller's pointer instead of staying local, because the caller
  // still needs its index to wait for the rollback record after this returns.
  if (int rc = FindRegion(slots, options, "rollback region version", region); rc != 0) {
    *status = slotserverpb::kError_Rollback;
    return common::Error(rc);
  }
  return (*region)->RollbackVersion(options.rollback_version, options.new_version, status);
}

// One entry of a rollback batch as the region takes it.
region::RollbackVersionOptions RollbackOptionsOf(
    const slotserverpb::RollbackRegionsVersionRequest& request,
    const slotserverpb::RollbackRegionsVersionRequest::RollbackParameter& p) {
  // The slot comes from the request and the rest from the entry, so one batch cannot span two
  // slots. The check and the run both build their options here, which keeps what is run the same
  // as what was checked.
  region::RollbackVersionOptions options;
  options.slot_sn = request.slot_sn();
  options.region_sn = p.region_sn();
  options.rollback_version = p.rollback_version();
  options.new_version = p.new_version();
  return options;
}

// Every entry of a rollback batch, checked before any starts: a refused
// batch changes no region. A region named twice must ask the same pair.
int CheckRollbackBatch(const SlotService& slots, const slotserverpb::RollbackRegionsVersionRequest& request) {
  // Region to the (rollback_version, new_version) that its first entry asked for.
  std::map<int64_t, std::pair<int64_t, int64_t>> pairs;
  // Every entry names the request's slot: asked once, at the first entry
  // that gets that far.
  std::optional<int> slot_rc;
  for (const auto& p : request.rollback_paremeters()) {
    const region::RollbackVersionOptions options = RollbackOptionsOf(request, p);
    // try_emplace leaves an existing pair alone, so it->second is what the first entry for this
    // region asked, and a first entry compares equal to itself. Example: region 10 with (3, 8) is
    // stored, a second (3, 8) passes, and a later (4, 8) differs from the stored pair and refuses
    // the whole batch.
    const auto [it, first] = pairs.try_emplace(p.region_sn(), p.rollback_version(), p.new_version());
    // The new version must lie strictly above the one rolled back to: (3, 3) is refused, (3, 4)
    // passes. This runs before the lookup, so a malformed entry is answered as invalid parameters
    // even when its region does not exist.
    if (options.region_sn < 1 || options.rollback_version < 1 || options.rollback_version >= options.new_version ||
        it->second != std::pair(p.rollback_version(), p.new_version())) {
      TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "rollback regions versions parameters error: options={}, first={}", options, first);
      return -error::kErrorKvInvalidParameters;
    }
    std::shared_ptr<region::Region> region;
    if (int rc = FindRegion(slots, options, "rollback region version", &region); rc != 0) return rc;
    // Asked only after the region was found, so an unknown region is answered as such before the
    // slot can refuse. The code is kept even when it is 0, and the next line relies on it being
    // set by now.
    if (!slot_rc) slot_rc = CheckSlotTakesJob(slots, request.slot_sn(), "rollback region version");
    if (*slot_rc != 0) return *slot_rc;
    if (common::Error err = region->CheckRollback(options.rollback_version, options.new_version); !err.ok()) {
      return err.Code();
    }
  }
  return 0;
}

// One entry of a copy batch as the region takes it.
region::CopyVersionOptions CopyOptionsOf(const slotserverpb::CopyRegionsVersionRequest& request,
                                         const slotserverpb::CopyRegionsVersionRequest::CopyParameter& p) {
  // The source_ fields say where the data comes from; slot_sn and region_sn name the region that
  // receives it, in the request's slot.
  region::CopyVersionOptions options;
  options.source_slot_sn = p.source_slot_sn();
  options.source_region_sn = p.source_region_sn();
  options.copy_version = p.copy_version();
  options.source_addr = common::ServerAddress(p.source_slot_addr());
  options.slot_sn = request.slot_sn();
  options.region_sn = p.region_sn();
  return options;
}

// An address with ip 0 or port 0 counts as none. The receiving slot is tested here because
// CopyRegionsVersion has no slot test of its own: slot 0 is answered with invalid parameters,
// where the rollback and versions capacity calls answer "slot not found".
bool CopyParametersValid(const region::CopyVersionOptions& o) {
  return o.source_slot_sn >= 1 && o.source_region_sn >= 1 && o.copy_version >= 1 && o.source_addr.ip() != 0 &&
         o.source_addr.port() != 0 && o.slot_sn >= 1 && o.region_sn >= 1;
}

// Every entry of a copy batch, checked before any starts: a refused batch
// changes no region. A region named twice must ask the same copy (source
// region and version, what tells its jobs apart).
int CheckCopyBatch(const SlotService& slots, const slotserverpb::CopyRegionsVersionRequest& request) {
  // Keyed by the receiving region. Example: region 10 copying region 70 at version 4 may appear
  // twice, but region 10 with region 70 at version 5 then refuses the batch. Regions 10 and 11 may
  // both copy region 70, since their keys differ.
  std::map<int64_t, std::pair<int64_t, int64_t>> jobs;
  std::optional<int> slot_rc;  // asked once, as for a rollback batch
  for (const auto& p : request.copy_paremeters()) {
    const region::CopyVersionOptions options = CopyOptionsOf(request, p);
    const auto [it, first] = jobs.try_emplace(p.region_sn(), p.source_region_sn(), p.copy_version());
    if (!CopyParametersValid(options) || it->second != std::pair(p.source_region_sn(), p.copy_version())) {
      TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "copy region version parameters error: options={}, first={}", options, first);
      return -error::kErrorKvInvalidParameters;
    }
    std::shared_ptr<region::Region> region;
    if (int rc = FindRegion(slots, options, "copy region version", &region); rc != 0) return rc;
    if (!slot_rc) slot_rc = CheckSlotTakesJob(slots, request.slot_sn(), "copy region version");
    if (*slot_rc != 0) return *slot_rc;
    // The second argument is true when an earlier entry of this batch named the same region, which
    // by now is known to ask for the same copy.
    if (common::Error err = region->CheckCopy(options, !first); !err.ok()) {
      TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "copy region version error: options={}, err={}", options, err);
      return err.Code();
    }
  }
  return 0;
}

using RollbackResults = std::vector<slotserverpb::RollbackRegionsVersionResponse_RollbackResult>;

// A running rollback is told once its record is stored: told before, a
// restart would load the region below the new version the answer raised it
// to. A job that failed first answers kError_Rollback for its region.
void AnswerRollbacksOnceStored(RollbackResults results, const std::vector<std::shared_ptr<region::Region>>& running,
                               std::function<void(int, const RollbackResults&)> complete) {
  // Shared by the callbacks, which may run after the function has returned; the last holder frees
  // it. Each callback writes only its own element of results, so they need no lock, but the vector
  // must not be resized once the first is registered. The acquire-release decrement makes those
  // writes visible to whichever thread answers.
  struct Waiting {
    RollbackResults results;
    std::function<void(int, const RollbackResults&)> complete;
    // Starts at 1 for the registering loop itself. With two running rollbacks the count goes to 2
    // and then 3; even if both callbacks run at once it only falls back to 1, and the Done after
    // the loop brings it to 0. Starting at 0, a first callback that finished early would answer
    // before the second was registered.
    std::atomic<size_t> left{1};
    void Done() {
      if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) complete(0, results);
    }
  };
  auto waiting = std::make_shared<Waiting>();
  waiting->results = std::move(results);
  waiting->complete = std::move(complete);
  for (size_t i = 0; i < running.size(); ++i) {
    // The index i is used for both vectors, so running needs one element per result, null where
    // there is nothing to wait for. Such a result keeps the status it already has.
    region::RegionIndex* index = running[i] ? running[i]->region_index() : nullptr;
    if (index == nullptr) continue;
    // Counted before registering, in case the callback runs before WhenRollbackStored returns.
    // Relaxed order is enough, because the loop's own count still holds the answer back.
    waiting->left.fetch_add(1, std::memory_order_relaxed);
    index->WhenRollbackStored([waiting, i](bool stored) {
      if (!stored) waiting->results[i].set_status(slotserverpb::kError_Rollback);
      waiting->Done();
    });
  }
  // Gives up the loop's own count. When no rollback is running, this call is the one that answers,
  // before the function returns.
  waiting->Done();
}

// Diff and compaction pass the lookup's own code on.
int FindRegionOf(const SlotService& slots, int32_t slot_sn, int64_t region_sn, std::shared_ptr<region::Region>* region,
                 bool* no_worker) {
  // The flag tells a slot without a worker apart from a lookup that failed, whatever code the
  // lookup gives. It is only ever set to true here, so the caller has to start it at false.
  size_t worker = 0;
  if (!slots.GetSlotIoWorker(slot_sn, &worker)) {
    *no_worker = true;
    return -error::kErrorSSSlotNotFound;
  }
  return slots.GetIoWorkerRegion(region_sn, slot_sn, worker, region);
}

}  // namespace

// A capacity call of `size` entries: entry(i, worker) answers entry i on the
// slot's worker (0, or the code that ends the call); finish answers once.
struct SlotService::CapacitySteps {
  int32_t slot_sn = 0;
  int size = 0;
  // The first entry not yet answered. It is kept from step to step and only grows, until it equals
  // size. One step at a time touches it: posting the rest is the last thing a step does with a
  // call that goes on.
  int next = 0;
  std::function<int(int, size_t)> entry;
  // The versions entry i names (none: 0).
  std::function<int64_t(int)> versions;
  // Run once per call, since it may move the results out. The request may be gone afterwards, so
  // neither entry nor versions may be called after it.
  std::function<void(int)> finish;
};

// Answers entries until the step is full, then posts the rest to the slot's worker, so a long call
// takes the worker in pieces. Each way out either finishes the call or hands it to the next step;
// the shared pointer passed along keeps it alive between steps.
void SlotService::RunCapacitySteps(const std::shared_ptr<CapacitySteps>& call, size_t worker) const {
  // A step has two limits, the number of entries here and the number of versions in the loop
  // below.
  const int end = std::min(call->size, call->next + kCapacityStepEntries);
  int64_t versions = 0;
  for (const int first = call->next; call->next < end; ++call->next) {
    if (call->versions) {
      versions += call->versions(call->next);
      // The first entry of a step runs however many versions it names; otherwise an entry above
      // the limit would be put off for ever. Example with a limit of 100 and entries naming 60, 30
      // and 20: the sums are 60, 90 and 110, so the third stops the step before it is answered. It
      // opens the next step, where the sum starts again from 0.
      if (call->next > first && versions > kCapacityStepVersions) break;
    }
    if (const int rc = call->entry(call->next, worker); rc != 0) return call->finish(rc);
  }
  if (call->next == call->size) return call->finish(0);
  // The rest waits behind the worker's reads and writes. A slot closed
  // meanwhile (and maybe opened again elsewhere) ends the call.
  if (!GetSlotIoWorker(call->slot_sn, &worker)) return call->finish(-error::kErrorSSSlotNotFound);
  // The worker is looked up again when the step runs, since the slot may have changed hands while
  // the step was queued. The closure holds a bare this, so the service has to outlive the steps it
  // posted.
  auto rest = [this, call, worker] {
    size_t now = 0;
    if (!GetSlotIoWorker(call->slot_sn, &now) || now != worker) return call->finish(-error::kErrorSSSlotNotFound);
    RunCapacitySteps(call, worker);
  };
  // A refused post never runs the closure, so the call has to be ended here or its caller would
  // wait for ever.
  if (!Post(worker, std::move(rest))) call->finish(-error::kErrorKvShutdown);
}

// Works in two passes: the whole batch is checked, then each copy is started or asked for its
// status, with one result per entry in request order. A null complete is accepted here, unlike in
// the rollback: the copies still start and nobody is told.
void SlotService::CopyRegionsVersion(
    const slotserverpb::CopyRegionsVersionRequest& request,
    std::function<void(int, const std::vector<slotserverpb::CopyRegionsVersionResponse_CopyResult>&)> complete) {
  std::vector<slotserverpb::CopyRegionsVersionResponse_CopyResult> results;
  if (request.copy_paremeters().empty()) {
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "copy region version parameters error, copy_paremeters empty.");
    if (complete) complete(-error::kErrorKvInvalidParameters, results);
    return;
  }
  if (const int rc = CheckCopyBatch(*this, request); rc != 0) {
    if (complete) complete(rc, results);
    return;
  }
  for (const auto& p : request.copy_paremeters()) {
    // Checked by CheckCopyBatch.
    const region::CopyVersionOptions options = CopyOptionsOf(request, p);
    // Overwritten by the region, or by kError_Copy when the lookup fails.
    slotserverpb::CopyStatus status = slotserverpb::kInit_Copy;
    common::Error err = CopyRegionVersion(*this, options, &status);
    if (!err.ok()) {
      TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "copy region version error: options={}, err={}", options, err);
      // Entries before this one have already been handed to their regions and are not taken back.
      // Their rows go out with the error: if the third of three entries fails, the answer is the
      // code and two rows.
      if (complete) complete(err.Code(), results);
      return;
    }
    TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "get copy region version status success, options={}, status={}", options, static_cast<int>(status));
    auto& r = results.emplace_back();
    r.set_slot_sn(request.slot_sn());
    r.set_region_sn(p.region_sn());
    r.set_status(status);
  }
  TLOG_INFO(slot_logger, "copy regions version success");
  if (complete) complete(0, results);
}

// The first step runs on the calling thread and later ones on the slot's worker. The steps read
// the request by reference, so it has to stay alive until complete is called, not just until this
// function returns.
void SlotService::GetRegionsVersionsCapacity(
    const slotserverpb::GetRegionsVersionCapacityRequest& request,
    std::function<void(int, std::vector<slotserverpb::GetRegionsVersionCapacityResponse_CapacityResult>)> complete) {
  using Result = slotserverpb::GetRegionsVersionCapacityResponse_CapacityResult;
  if (request.capacity_paremeters().empty() || !complete) {
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "get region version capacity parameters error, capacity_paremeters empty or callback nullptr., "
               "paremeters.size()={}",
               request.capacity_paremeters_size());
    if (complete) complete(-error::kErrorKvInvalidParameters, {});
    return;
  }
  if (request.slot_sn() < 1) {
    // Logged first: the answer may free the request.
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "get region version capacity slot not found., slot={}", request.slot_sn());
    complete(-error::kErrorSSSlotNotFound, {});
    return;
  }
  // Shared between entry, which adds rows, and finish, which hands them out; both may run after
  // this function has returned.
  auto results = std::make_shared<std::vector<Result>>();
  results->reserve(static_cast<size_t>(request.capacity_paremeters_size()));
  auto call = std::make_shared<CapacitySteps>();
  call->slot_sn = request.slot_sn();
  call->size = request.capacity_paremeters_size();
  // Counts the versions as sent, repeats included. It only decides where a step ends, not what is
  // answered.
  call->versions = [&request](int i) { return int64_t{request.capacity_paremeters(i).versions_size()}; };
  call->entry = [this, &request, results](int i, size_t /*worker*/) {
    const auto& p = request.capacity_paremeters(i);
    region::VersionsCapacityOptions options;
    options.clone = p.clone();
    options.slot_sn = request.slot_sn();
    options.region_sn = p.region_sn();
    options.versions.insert(p.versions().begin(), p.versions().end());
    options.clone_version = p.clone_version();
    options.clone_slot_addr = p.clone_slot_addr();
    options.clone_slot_sn = p.clone_slot_sn();
    options.clone_region_sn = p.clone_region_sn();
    bool valid = options.slot_sn >= 1 && options.region_sn >= 1 && !options.versions.empty();
    // The clone source is looked at only when the clone flag is set; a plain query may leave those
    // three fields empty.
    if (valid && options.clone) {
      valid = options.clone_slot_sn != 0 && options.clone_region_sn != 0 && !options.clone_slot_addr.empty();
    }
    if (!valid) {
      TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "region versions capacity parameters error: options={}", options);
      return -error::kErrorKvInvalidParameters;
    }
    slotserverpb::CapacityStatus status = slotserverpb::kInit_Capacity;
    int64_t capacity = 0;
    // One failing entry ends the whole call. Rows are added only after success, so they follow the
    // request's order and stop just before the entry that failed.
    common::Error err = GetRegionVersionsCapacity(*this, options, &status, &capacity);
    if (!err.ok()) {
      TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "region versions capacity error: options={}, err={}", options, err);
      return err.Code();
    }
    TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "region versions capacity success, options={}, status={}, capacity={}", options,
               static_cast<int>(status), capacity);
    auto& r = results->emplace_back();
    r.set_slot_sn(request.slot_sn());
    r.set_region_sn(p.region_sn());
    r.set_capacity(capacity);
    r.set_status(status);
    return 0;
  };
  // On an error the rows gathered so far are passed along with the code. The size is logged before
  // the rows are moved out.
  call->finish = [results, complete = std::move(complete)](int code) {
    if (code == 0) TLOG_INFO(slot_logger, "get regions version capacity success, entries={}", results->size());
    complete(code, std::move(*results));
  };
  // The worker number 0 is only a filler: this entry function ignores it, and RunCapacitySteps
  // looks up the real worker before it posts a further step.
  RunCapacitySteps(call, 0);
}

// Goes through three stages: check the whole batch, start each rollback or ask for its status,
// then hold the answer until the records of the running ones are stored. A null complete is
// refused before anything starts.
void SlotService::RollbackRegionsVersion(
    const slotserverpb::RollbackRegionsVersionRequest& request,
    std::function<void(int, const std::vector<slotserverpb::RollbackRegionsVersionResponse_RollbackResult>&)>
        complete) {
  std::vector<slotserverpb::RollbackRegionsVersionResponse_RollbackResult> results;
  if (request.rollback_paremeters().empty() || !complete) {
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "rollback region version parameters error, rollback_paremeters empty or callback nullptr., "
               "paremeters.size()={}",
               request.rollback_paremeters_size());
    if (complete) complete(-error::kErrorKvInvalidParameters, results);
    return;
  }
  if (request.slot_sn() < 1) {
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "rollback region version slot not found., slot={}", request.slot_sn());
    complete(-error::kErrorSSSlotNotFound, results);
    return;
  }
  if (const int rc = CheckRollbackBatch(*this, request); rc != 0) {
    complete(rc, results);
    return;
  }
  // Per result: the region when its rollback runs, else null.
  std::vector<std::shared_ptr<region::Region>> running;
  // Each turn adds one element to results and one to running. The two must stay the same length,
  // because the wait below matches them by index.
  for (const auto& p : request.rollback_paremeters()) {
    const region::RollbackVersionOptions options = RollbackOptionsOf(request, p);
    if (options.region_sn < 1 || options.rollback_version < 1 || options.rollback_version >= options.new_version) {
      TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "rollback regions versions parameters error: options={}", options);
      complete(-error::kErrorKvInvalidParameters, results);
      return;
    }
    slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
    std::shared_ptr<region::Region> region;
    common::Error err = RollbackRegionVersion(*this, options, &status, &region);
    if (!err.ok()) {
      TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "rollback region versions error: options={}, err={}", options, err);
      complete(err.Code(), results);
      return;
    }
    TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "rollback region versions success, options={}, status={}", options, static_cast<int>(status));
    auto& r = results.emplace_back();
    r.set_slot_sn(request.slot_sn());
    r.set_region_sn(p.region_sn());
    r.set_status(status);
    // Only a rollback in progress has a record to wait for; with any other status the region is
    // let go here. The status is compared rather than taken from the region again, so the wait
    // matches the row just written.
    running.push_back(status == slotserverpb::kProcessing_Rollback ? std::move(region) : nullptr);
  }
  // From here complete belongs to the wait. It is called either right away on this thread or from
  // the callback that reports the last record.
  AnswerRollbacksOnceStored(std::move(results), running, std::move(complete));
}

void SlotService::DiffRegionVersion(const slotserverpb::DiffRegionVersionRequest& request,
                                    std::function<void(common::Error, const std::set<uint32_t>&)> complete) {
  // The source must lie strictly below the target, so equal versions are refused rather than
  // answered with an empty set. A negative source gets past this test and is caught after the
  // lookup, so for an unknown region the lookup's code is answered instead.
  if (request.region_sn() < 1 || request.slot_sn() < 1 || request.source_version() >= request.target_version() ||
      !complete) {
    // Logged first: the answer may free the request.
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "differ region version parameters error: region={}, slot={}, source_version={}, target_version={}",
               request.region_sn(), request.slot_sn(), request.source_version(), request.target_version());
    if (complete) complete(common::Error(error::kErrorKvInvalidParameters), {});
    return;
  }
  std::shared_ptr<region::Region> region;
  bool no_worker = false;
  const int rc = FindRegionOf(*this, request.slot_sn(), request.region_sn(), &region, &no_worker);
  // Answered without a log line, unlike a failed region lookup.
  if (no_worker) return complete(common::Error(error::kErrorSSSlotNotFound), {});
  if (rc != 0) {
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "diff region version, get region error. region={}, slot={}, status={}", request.region_sn(),
               request.slot_sn(), rc);
    return complete(common::Error(rc), {});
  }
  // Version 0 stands for the empty region: none lies below it. A target
  // farther above the region's version than a write may go unasked is no
  // version of this region.
  const int64_t increase = LiveSettings::Get().qn_region_version_reasonable_increase;
  const int64_t current = region->get_version();
  // Example with an allowed increase of 5 and the region at version 10: target 15 passes, target
  // 16 is refused. The order of the two tests matters too: once the source is known not to be
  // negative, the target is at least 1, so the subtraction works on a positive number.
  if (request.source_version() < 0 || request.target_version() - current > increase) {
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "differ region version parameters error: region={}, slot={}, source_version={}, target_version={}, "
               "region version={}",
               request.region_sn(), request.slot_sn(), request.source_version(), request.target_version(), current);
    return complete(common::Error(error::kErrorKvInvalidParameters), {});
  }
  region::DiffVersionOptions options;
  options.region_sn = request.region_sn();
  options.slot_sn = request.slot_sn();
  options.source_version = request.source_version();
  options.target_version = request.target_version();
  options.offset = request.offset();
  options.length = request.length();
  TLOG_TRACE(slot_logger,
             "start call region->DiffVersion: region={}, slot={}, source_version={}, target_version={}, offset={}, "
             "length={}",
             options.region_sn, options.slot_sn, options.source_version, options.target_version, options.offset,
             options.length);
  // complete is moved and options copied into the callback, so the callback depends on neither the
  // request nor this stack frame.
  region->DiffVersion(
      options, [complete = std::move(complete), options](common::Error err, const std::set<uint32_t>& lbas) {
        if (!err.ok()) {
          // The set is ordered, so its first and last elements are the lowest and highest LBA.
          // Blocks 3, 7 and 20 are logged as 3 in [3, 20], and an empty set as 0 in [0, 0].
          TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                     "diff region version error: region={}, slot={}, source_version={}, target_version={}, err={}",
                     options.region_sn, options.slot_sn, options.source_version, options.target_version, err);
        } else {
          // How many and where: every LBA of a large region is megabytes a line.
          TLOG_INFO(slot_logger,
                    "diff region version success: region={}, slot={}, source_version={}, target_version={}, "
                    "lbas={} in [{}, {}]",
                    options.region_sn, options.slot_sn, options.source_version, options.target_version, lbas.size(),
                    lbas.empty() ? 0 : *lbas.begin(), lbas.empty() ? 0 : *lbas.rbegin());
        }
        complete(std::move(err), lbas);
      });
}

// Start version 0 is allowed, and the end must lie strictly above the start. Each failure is
// answered with -1 in place of a status, so a caller should look at the error first.
void SlotService::CompactRegionVersion(const slotserverpb::CompactRegionVersionRequest& request,
                                       std::function<void(common::Error, int)> complete) {
  if (request.region_sn() < 1 || request.slot_sn() < 1 || !complete || request.start_version() < 0 ||
      request.start_version() >= request.end_version()) {
    // Logged first: the answer may free the request.
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "compact region version parameters error: region={}, slot={}, start_version={}, end_version={}",
               request.region_sn(), request.slot_sn(), request.start_version(), request.end_version());
    if (complete) complete(common::Error(error::kErrorKvInvalidParameters), -1);
    return;
  }
  std::shared_ptr<region::Region> region;
  bool no_worker = false;
  const int rc = FindRegionOf(*this, request.slot_sn(), request.region_sn(), &region, &no_worker);
  if (no_worker) return complete(common::Error(error::kErrorSSSlotNotFound), -1);
  if (rc != 0) {
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "compact region version, get region error. region={}, slot={}, status={}", request.region_sn(),
               request.slot_sn(), rc);
    return complete(common::Error(rc), -1);
  }
  // Comes after the region lookup, so an unknown region is answered with the lookup's code even
  // while the slot is moving away.
  if (const int slot_rc = CheckSlotTakesJob(*this, request.slot_sn(), "compact region version"); slot_rc != 0) {
    return complete(common::Error(slot_rc), -1);
  }
  region::CompactRegionVersionOptions options;
  options.region_sn = request.region_sn();
  options.slot_sn = request.slot_sn();
  options.start_version = request.start_version();
  options.end_version = request.end_version();
  const int64_t region_sn = request.region_sn();
  region->CompactRegionVersion(options, [&complete, region_sn](common::Error err, int status) {
    if (!err.ok()) {
      TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "compact region version, update error, sn={} callback error={}", region_sn, err);
      complete(std::move(err), -1);
      return;
    }
    TLOG_INFO(slot_logger, "compact region version success, sn={} callback success", region_sn);
    complete(common::Error(), status);
  });
}

// Has to be called on the slot's worker, because the first entries are read on the calling thread;
// debug builds assert it. As in GetRegionsVersionsCapacity, the request is read by reference in
// later steps and has to live until complete is called.
void SlotService::GetRegionsCapacity(
    const slotserverpb::GetRegionsCapacityRequest& request,
    std::function<void(int, std::vector<slotserverpb::GetRegionsCapacityResponse_CapacityResult>)> complete) {
  using Result = slotserverpb::GetRegionsCapacityResponse_CapacityResult;
  if (request.region_sns().empty()) {
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "get regions capacity parameters error, regions empty.");
    return complete(-error::kErrorKvInvalidParameters, {});
  }
  // Without this test a value outside the enum would reach the default case of the switch below
  // and be answered as a total capacity.
  if (!slotserverpb::RegionCapacityType_IsValid(request.capacity_type())) {
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "get regions capacity parameters error, capacity type {}.", static_cast<int>(request.capacity_type()));
    return complete(-error::kErrorKvInvalidParameters, {});
  }
  // Copied out of the request because the callbacks below use it after this function has returned.
  const int32_t slot_sn = request.slot_sn();
  size_t worker = 0;
  if (!GetSlotIoWorker(slot_sn, &worker)) {
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "get region capacity slot not found: slot_sn={}", slot_sn);
    return complete(-error::kErrorSSSlotNotFound, {});
  }
#ifndef NDEBUG
  // The regions and their kept figures belong to the slot's worker.
  TOLM_ASSERT(scheduler::IoWorker::GetTlsIndex() == static_cast<int>(worker));
#endif
  if (request.capacity_type() == slotserverpb::kChunkUsage) {
    // The set drops repeats, so regions 30, 30, 31 give at most one row each for 30 and 31, in
    // ascending order since the rows come from a map. The other capacity types go through the list
    // as sent and answer three rows.
    std::set<int64_t> regions(request.region_sns().begin(), request.region_sns().end());
    auto usage = std::make_shared<region::SlotRegionChunkUsage>(
        this, slot_sn, regions,
        [slot_sn, complete = std::move(complete)](int code, const std::map<int64_t, uint64_t>& usage) {
          std::vector<Result> out;
          // A failed usage query answers its code with no rows at all, whereas the stepwise types
          // below pass on the rows they already have.
          if (code == 0) {
            for (const auto& [region_sn, bytes] : usage) {
              auto& r = out.emplace_back();
              r.set_slot_sn(slot_sn);
              r.set_region_sn(region_sn);
              r.set_capacity(static_cast<int64_t>(bytes));
            }
          }
          complete(code, std::move(out));
        });
    usage->Run();
    return;
  }
  auto results = std::make_shared<std::vector<Result>>();
  results->reserve(static_cast<size_t>(request.region_sns_size()));
  auto call = std::make_shared<CapacitySteps>();
  call->slot_sn = slot_sn;
  call->size = request.region_sns_size();
  // Only the valid capacity reads the versions, so only it counts them against a step. Each entry
  // counts the whole list again: 40 versions and a limit of 100 give 40, 80, 120, so the third
  // region waits for the next step, if the entry limit has not ended this one sooner.
  if (request.capacity_type() == slotserverpb::kValidCapacity) {
    call->versions = [&request](int /*i*/) { return int64_t{request.versions_size()}; };
  }
  // The versions are copied once into the vector form the region takes and reused for each entry,
  // while the region numbers and the capacity type are still read from the request.
  call->entry = [this, &request, results, slot_sn,
                 versions = std::vector<int64_t>(request.versions().begin(), request.versions().end())](int i,
                                                                                                        size_t on) {
    const int64_t region_sn = request.region_sns(i);
    std::shared_ptr<region::Region> region;
    // The region is looked up when its turn comes, on the worker the step found for the slot, so
    // one that went away between two steps ends the call here instead of being read.
    if (int rc = GetIoWorkerRegion(region_sn, slot_sn, on, &region); rc != 0) {
      TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "get region capacity, get region error. region_sn={}, err={}", region_sn, rc);
      return -error::kErrorSSRegionNotFound;
    }
    uint64_t capacity = 0;
    switch (request.capacity_type()) {
      case slotserverpb::kChunkCapacity:
        region->GetTotalCapacity(&capacity);
        break;
      case slotserverpb::kValidCapacity:
        region->GetVaidLbaCapacity(versions, &capacity);
        break;
      default:  // kTotalCapacity; kChunkUsage went above
        region->GetTotalLbaCapacity(&capacity);
        break;
    }
    auto& r = results->emplace_back();
    r.set_slot_sn(slot_sn);
    r.set_region_sn(region_sn);
    r.set_capacity(static_cast<int64_t>(capacity));
    return 0;
  };
  // Moves the rows out, which is sound only because a call finishes once.
  call->finish = [results, complete = std::move(complete)](int code) { complete(code, std::move(*results)); };
  RunCapacitySteps(call, worker);
}

// ---- figures and repairs of one region ----

int SlotService::PostRegionStep(int32_t slot_sn, int64_t region_sn, RegionStep step) const {
  // Returns 0 once the step is queued, not once it has run. With any other code the step will
  // never run, so the caller has to answer by itself. That split is what gives each request below
  // a single answer.
  size_t worker = 0;
  if (!GetSlotIoWorker(slot_sn, &worker)) return -error::kErrorSSSlotNotFound;
  auto run = [this, slot_sn, region_sn, worker, step = std::move(step)] {
    std::shared_ptr<region::Region> region;
    const int rc = GetIoWorkerRegion(region_sn, slot_sn, worker, &region);
    // The region is passed only with code 0. With any other code the step gets null, even if the
    // lookup filled the pointer, so a step must test rc before it touches the region.
    step(rc, rc == 0 ? region : nullptr);
  };
  return Post(worker, std::move(run)) ? 0 : -error::kErrorKvShutdown;
}

void SlotService::GetSingleSnapshotCapacity(int64_t region_sn, int32_t slot_sn, int64_t start_version,
                                            int64_t end_version, std::function<void(common::Error, int64_t)> complete) {
  // Kept behind a shared pointer because two places may need it: the step, which is moved away
  // when it is posted, and the failure branch below, which runs when the step was never queued.
  auto answer = std::make_shared<std::function<void(common::Error, int64_t)>>(std::move(complete));
  auto step = [region_sn, slot_sn, start_version, end_version, answer](int rc,
                                                                       const std::shared_ptr<region::Region>& region) {
    if (rc != 0) {
      TLOG_ERROR(slot_logger,
                 "get singal snapshot, get region error, region_sn={}, slot_sn={}, start_version={}, end_version={}, "
                 "status={}",
                 region_sn, slot_sn, start_version, end_version, rc);
      // The lookup's code goes to the log only; the caller is told "region not found" for each
      // failure.
      return (*answer)(common::Error(error::kErrorSSRegionNotFound), 0);
    }
    // This callback holds only the shared answer, so the region may call it after the step itself
    // is gone.
    region->GetGetSingleSnapshotCapacity(start_version, end_version,
                                         [answer](int code, int64_t bytes) { (*answer)(common::Error(code), bytes); });
  };
  // Reached with the answer still unused: a non-zero code means that neither the step nor the
  // region's callback will run.
  if (int rc = PostRegionStep(slot_sn, region_sn, std::move(step)); rc != 0) {
    TLOG_ERROR(slot_logger, "get singal snapshot, get iowork error, region_sn={}, slot_sn={}, error={}", region_sn,
               slot_sn, rc == -error::kErrorKvShutdown ? "worker refused" : "not found iowork");
    (*answer)(common::Error(rc), 0);
  }
}

void SlotService::GetAllSnapshotCapacity(
    int64_t region_sn, int32_t slot_sn, const std::set<int64_t>& versions,
    std::function<void(common::Error, const std::map<int64_t, int64_t>&)> complete) {
  auto answer =
      std::make_shared<std::function<void(common::Error, const std::map<int64_t, int64_t>&)>>(std::move(complete));
  // versions is copied into the step, since the caller's set may be gone by the time the worker
  // gets to it.
  auto step = [region_sn, slot_sn, versions, answer](int rc, const std::shared_ptr<region::Region>& region) {
    if (rc != 0) {
      TLOG_ERROR(slot_logger, "get all snapshot capacity, get region error, region_sn={}, slot_sn={}, status={}",
                 region_sn, slot_sn, rc);
      return (*answer)(common::Error(error::kErrorSSRegionNotFound), {});
    }
    region->GetGetAllSnapshotCapacity(versions, [answer](int code, const std::map<int64_t, int64_t>& capacities) {
      (*answer)(common::Error(code), capacities);
    });
  };
  if (int rc = PostRegionStep(slot_sn, region_sn, std::move(step)); rc != 0) {
    TLOG_ERROR(slot_logger, "get all snapshot capacity iowork error, region_sn={}, slot_sn={}, error={}", region_sn,
               slot_sn, rc == -error::kErrorKvShutdown ? "worker refused" : "not found iowork");
    (*answer)(common::Error(rc), {});
  }
}

void SlotService::GetCheckInfo(int64_t region_sn, int32_t slot_sn,
                               std::function<void(common::Error, const slotdbpb::CheckPoint&, int64_t)> complete) {
  auto answer =
      std::make_shared<std::function<void(common::Error, const slotdbpb::CheckPoint&, int64_t)>>(std::move(complete));
  // Works like the capacity queries above. A failure on the way to the region answers an empty
  // checkpoint and version 0, so the error has to be read before the two values.
  auto step = [region_sn, slot_sn, answer](int rc, const std::shared_ptr<region::Region>& region) {
    if (rc != 0) {
      TLOG_ERROR(slot_logger, "get checkInfo, iowork error, sn={}, slot_sn={}, status={}", region_sn, slot_sn, rc);
      return (*answer)(common::Error(error::kErrorSSRegionNotFound), slotdbpb::CheckPoint(), 0);
    }
    region->GetCheckInfo([answer](int32_t code, const slotdbpb::CheckPoint& checkpoint, int64_t version) {
      (*answer)(common::Error(code), checkpoint, version);
    });
  };
  if (int rc = PostRegionStep(slot_sn, region_sn, std::move(step)); rc != 0) {
    TLOG_ERROR(slot_logger, "get checkinfo error, region_sn={}, slot_sn={}, error={}", region_sn, slot_sn,
               rc == -error::kErrorKvShutdown ? "worker refused" : "not found iowork");
    (*answer)(common::Error(rc), slotdbpb::CheckPoint(), 0);
  }
}

// Has no callback: the caller gets no result, and the outcome, good or bad, is found only in the
// log. The work runs later on the slot's worker, so a return from here does not mean that the
// region was changed.
void SlotService::RecoveryVersion(int64_t region_sn, int32_t slot_sn, int64_t version) {
  auto step = [region_sn, slot_sn, version](int rc, const std::shared_ptr<region::Region>& region) {
    if (rc != 0) {
      TLOG_ERROR(slot_logger, "recovery region version, iowork error, sn={}, slot_sn={}, status={}", region_sn, slot_sn,
                 rc);
      return;
    }
    region->RecoveryVersion(version, [region_sn, slot_sn](int code, int64_t valid_version, int64_t recovered) {
      if (code != 0) {
        TLOG_ERROR(slot_logger, "recovery region version error, sn={}, slot_sn={}, code={}", region_sn, slot_sn, code);
        return;
      }
      TLOG_INFO(slot_logger, "recovery region version success, sn={}, slot_sn={}, valid_version={}, recovery_num={}",
                region_sn, slot_sn, valid_version, recovered);
    });
  };
  // The only trace of a request that was never queued, as there is nobody to answer.
  if (int rc = PostRegionStep(slot_sn, region_sn, std::move(step)); rc != 0) {
    TLOG_ERROR(slot_logger, "recovery region version error, region_sn={}, slot_sn={}, error={}", region_sn, slot_sn,
               rc == -error::kErrorKvShutdown ? "worker refused" : "not found iowork");
  }
}

}  // namespace zelbo::tolm::kv::qn
