#include "kv/quarnode/cli/health.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <boost/algorithm/string.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "chunk_master.pb.h"
#include "common/mutex.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/rpc/server.h"
#include "common/server_address.h"
#include "common/text.h"
#include "kv/communal/chunk/memchunk.h"
#include "kv/quarnode/cluster/cluster.h"
#include "kv/quarnode/cluster/context.h"
#include "kv/quarnode/cluster/mastercluster.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/gc/mgr/gc_server_reach.h"
#include "kv/quarnode/message/data_door_health.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/failing_opens.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/wal/failing_appends.h"
#include "kv/tolmdb/fs/fs.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::cli {

namespace {

std::string Mib(uint64_t bytes);
std::string LocalDiskWhy(const LocalDiskFacts& d);

// "slot 7 failing to open: <error>", "2 slots failing to open (3, 7): ...".
std::string FailingToOpen(const SlotFacts& s) {
  if (s.failing_slots.size() == 1 && s.failing_to_open == 1) {
    return fmt::format("slot {} failing to open: {}", s.failing_slots.front(), s.open_error);
  }
  std::string slots = s.failing_slots.empty() ? "" : fmt::format(" ({})", fmt::join(s.failing_slots, ", "));
  return fmt::format("{} slot{} failing to open{}: {}", s.failing_to_open, s.failing_to_open == 1 ? "" : "s", slots,
                     s.open_error);
}

// "3 closing, 7 opening", the first few of them.
std::string NotReadyList(const SlotFacts& s) {
  constexpr size_t kNamed = 8;
  std::vector<std::string> named;
  for (size_t i = 0; i < s.not_ready.size() && i < kNamed; ++i) {
    named.push_back(fmt::format("{} {}", s.not_ready[i].sn, s.not_ready[i].state));
  }
  std::string list = fmt::format("{}", fmt::join(named, ", "));
  if (s.not_ready.size() > kNamed) list += fmt::format(" and {} more", s.not_ready.size() - kNamed);
  return list;
}

// "slot 1 assigned by the master, not held", "2 slots ... (1, 3)".
std::string NotHeld(const SlotFacts& s) {
  if (s.not_held.empty()) return "";
  if (s.not_held.size() == 1) return fmt::format("slot {} assigned by the master, not held", s.not_held.front());
  return fmt::format("{} slots assigned by the master, not held ({})", s.not_held.size(), fmt::join(s.not_held, ", "));
}

// The master and the slots: unhealthy while nothing can be served, that is
// while no slot it holds is ready, or it holds none and has no master to
// give it one, or none of those the master gave it. Slots it cannot open
// are said first: between the master's tries they are not even held.
std::string SlotsWhy(const HealthFacts& f) {
  const bool contact = f.master.contact_age_ms >= 0 && f.master.contact_age_ms < f.master.lease_ms;
  if (f.slots.ready == 0 && f.slots.failing_to_open > 0) return FailingToOpen(f.slots);
  if (f.slots.held == 0 && !contact) {
    return f.master.masters.empty() ? "no slot and no master to give one"
                                    : fmt::format("no slot and no contact with the master ({})", f.master.masters);
  }
  if (f.slots.held == 0) return NotHeld(f.slots);
  if (f.slots.ready == 0) {
    const std::string list = NotReadyList(f.slots);
    return fmt::format("none of its {} slots is ready{}{}", f.slots.held, list.empty() ? "" : ": ", list);
  }
  return "";
}

std::string Seconds(int64_t ms) { return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000); }

// A lease renewed half its length ago or longer is one the renewals fail to
// keep: they come every eleventh of it, each waiting three elevenths at most
// (the stream client's every second, waiting 10 s of 30), and the node's own
// life check starts over with the master there. Once the whole lease has
// passed the node ends itself; until then it says how long it has left.
std::string LeaseRunningOut(std::string_view who, std::string_view peer, int64_t age_ms, int64_t lease_ms) {
  if (lease_ms <= 0 || age_ms < 0 || age_ms * 2 < lease_ms || age_ms >= lease_ms) return "";
  return fmt::format("the {}'s lease runs out in {}: no contact with {} for {} (the lease is {})", who,
                     Seconds(lease_ms - age_ms), peer, Seconds(age_ms), Seconds(lease_ms));
}

// The master the lease is kept with: the leader, or the masters asked.
std::string_view MasterPeer(const MasterFacts& m) { return m.leader.empty() ? m.masters : m.leader; }

// Slots held past a whole lease without contact may be another node's by
// now: the node ends itself at its next life check, and serves nothing safely
// until then. Without slots the slots' reason says it.
std::string LeaseWhy(const HealthFacts& f) {
  const MasterFacts& m = f.master;
  if (m.masters.empty() || m.lease_ms <= 0) return "";
  if (m.contact_age_ms < m.lease_ms) return LeaseRunningOut("master", MasterPeer(m), m.contact_age_ms, m.lease_ms);
  if (f.slots.held == 0) return "";
  return fmt::format("the master's lease is lost: no contact with {} for {} (the lease is {})", MasterPeer(m),
                     Seconds(m.contact_age_ms), Seconds(m.lease_ms));
}

uint64_t MemoryFree(const MemoryStoreFacts& m) { return m.held >= m.budget ? 0 : m.budget - m.held; }

std::string StoreWhy(const HealthFacts& f) {
  if (f.memory.budget != 0) return MemoryFree(f.memory) < kMemoryStoreFullBytes ? "the memory store is full" : "";
  return f.store != nullptr && f.store->full() ? "the store is full" : "";
}

// Writes over the rate limit are refused (-13131) while the store is short
// of free space: its clients feel it before it fills.
std::string WriteLimitWhy(const HealthFacts& f) {
  if (f.memory.budget != 0 || f.store == nullptr || f.store->full()) return "";
  const SpacePressure p = f.store->pressure();
  if (p.write_limit_mib <= 0) return "";
  return fmt::format("writes above {} MiB/s refused: the store is short of free space ({}% free)", p.write_limit_mib,
                     p.free_percent);
}

// Until the master tells the capacity (a few seconds after a start) a full
// store would read as fine; a store found full otherwise says so itself.
std::string StoreFillUnknownWhy(const HealthFacts& f) {
  if (f.memory.budget != 0 || f.store == nullptr || f.store->full() || f.store->capacity_age_s() >= 0) return "";
  return "the store's fill is not known yet (the master has not told its capacity)";
}

// The store's capacity comes from the master, who answers the last one it
// knew while the store is away: the appends say whether it takes writes.
std::string AppendsWhy(const AppendFacts& a) {
  if (a.failing_regions > 0 && a.failing_ms >= kAppendsFailingMs) {
    return fmt::format("chunk appends failing for {} in {} region{}", Seconds(a.failing_ms), a.failing_regions,
                       a.failing_regions == 1 ? "" : "s");
  }
  // A store that hangs answers nothing: the appends fail only once the
  // chunk client gives up on them, seconds later.
  if (a.unanswered_regions == 0) return "";
  return fmt::format("chunk appends unanswered for {} in {} region{}", Seconds(a.unanswered_ms), a.unanswered_regions,
                     a.unanswered_regions == 1 ? "" : "s");
}

// Writes are taken at the pace of their appends: a store that answers each
// late fails none, and leaves none unanswered for a second.
std::string SlowAppendsWhy(const AppendFacts& a) {
  if (a.slow == 0 || !AppendsWhy(a).empty()) return "";
  return fmt::format("chunk appends slow: {} answered {} or more after their send in the last {}, the slowest in {}",
                     a.slow, Seconds(wal::kSlowAppendAnswerNs / 1000000), Seconds(wal::kSlowAppendsWindowNs / 1000000),
                     Seconds(a.slowest_ms));
}

// A failed keep-alive is told at once, not at half the lease: the lease
// still holds and the slots serve, while the next renewals may fail too.
std::string KeepAliveWhy(const MasterFacts& m) {
  if (m.masters.empty() || m.keepalive_failed_ms_ago < 0 || m.contact_age_ms < 0 || m.lease_ms <= 0) return "";
  // From half the lease on the lease's own reason says it.
  if (m.contact_age_ms * 2 >= m.lease_ms) return "";
  return fmt::format("the master's keep-alive to {} failed {} ago ({}); the lease runs out in {}", MasterPeer(m),
                     Seconds(m.keepalive_failed_ms_ago), m.keepalive_error, Seconds(m.lease_ms - m.contact_age_ms));
}

// The stream client ends the process at its first failed heartbeat past
// the lease.
std::string FsLeaseWhy(const FsMasterFacts& m) {
  if (m.lease_ms <= 0 || m.contact_age_ms < m.lease_ms) {
    return LeaseRunningOut("fs master", m.master, m.contact_age_ms, m.lease_ms);
  }
  return fmt::format("the fs master's lease is lost: no contact with {} for {} (the lease is {})", m.master,
                     Seconds(m.contact_age_ms), Seconds(m.lease_ms));
}

// As the master's keep-alive: the fs master may be gone for good, and the
// lease holds only until it runs out.
std::string FsHeartbeatWhy(const FsMasterFacts& m) {
  if (m.lease_ms <= 0 || m.heartbeat_failed_ms_ago < 0 || m.contact_age_ms < 0) return "";
  if (m.contact_age_ms * 2 >= m.lease_ms) return "";
  return fmt::format("the fs master's heartbeat to {} failed {} ago ({}); the lease runs out in {}", m.master,
                     Seconds(m.heartbeat_failed_ms_ago), m.heartbeat_error, Seconds(m.lease_ms - m.contact_age_ms));
}

// What it serves without: a slot the master gave it that it cannot open,
// while others serve (with none ready the node is unhealthy, and says so).
std::string DegradedSlotsWhy(const HealthFacts& f) {
  return f.slots.ready > 0 && f.slots.failing_to_open > 0 ? FailingToOpen(f.slots) : "";
}

// A held slot not ready (closing, opening, moving) refuses its calls while
// the others serve; a routine move says so for as long as it lasts.
std::string NotReadySlotsWhy(const SlotFacts& s) {
  const int n = s.held - s.ready;
  if (s.ready == 0 || n <= 0) return "";
  if (n == 1 && s.not_ready.size() == 1) {
    return fmt::format("slot {} not ready: {}", s.not_ready.front().sn, s.not_ready.front().state);
  }
  const std::string list = NotReadyList(s);
  return fmt::format("{} slot{} not ready{}{}", n, n == 1 ? "" : "s", list.empty() ? "" : ": ", list);
}

// Writes go on while no GC job runs, until the store fills.
std::string GcServerWhy(const GcReachFacts& g) {
  if (g.endpoint.empty()) return "";
  return fmt::format("the GC server {} not reached for {}", g.endpoint, Seconds(g.unreachable_ms));
}

// No request failed: writes may wait on it, reads of cached chunks need it not.
std::string StoreAnswerWhy(const StoreAnswerFacts& s) {
  if (s.masters.empty() || s.answered) return "";
  return fmt::format("the chunk store ({}) not answering for {}", s.masters, Seconds(s.unanswered_ms));
}

bool NotAnswering(const StoreAnswerFacts& s) { return !s.masters.empty() && !s.answered; }

// The workers not polling: the slots and connections bound to them wait,
// those of the others are served; with none polling nothing is.
std::string IoWorkersWhy(const IoWorkerFacts& w, bool unhealthy) {
  const size_t n = w.stalled.size();
  if (n == 0 || unhealthy != (n >= static_cast<size_t>(w.count))) return "";
  if (n == 1)
    return fmt::format("I/O worker {} not polling for {}", w.stalled.front().name, Seconds(w.stalled.front().ms));
  constexpr size_t kNamed = 8;
  std::vector<std::string> named;
  for (size_t i = 0; i < n && i < kNamed; ++i) {
    named.push_back(fmt::format("{} for {}", w.stalled[i].name, Seconds(w.stalled[i].ms)));
  }
  std::string list = fmt::format("{}", fmt::join(named, ", "));
  if (n > kNamed) list += fmt::format(" and {} more", n - kNamed);
  return fmt::format("{}{} I/O workers not polling: {}", unhealthy ? "all " : "", n, list);
}

boost::json::value IoWorkersJson(const IoWorkerFacts& w) {
  if (w.count == 0) return nullptr;
  boost::json::array stalled;
  for (const StalledWorker& s : w.stalled) stalled.push_back(boost::json::object{{"worker", s.name}, {"ms", s.ms}});
  return boost::json::object{{"count", w.count}, {"stall_bound_ms", kIoWorkerStallMs}, {"not_polling", stalled}};
}

struct StoreAsks {
  common::Mutex mu;
  std::string masters GUARDED_BY(mu);
  bool asked GUARDED_BY(mu) = false;
  bool asking GUARDED_BY(mu) = false;
  int64_t last_ns GUARDED_BY(mu) = 0;
  // The last answered ask's start: nothing came from the store since.
  int64_t answered_ns GUARDED_BY(mu) = -1;          // -1: none yet
  int64_t unanswered_since_ns GUARDED_BY(mu) = -1;  // -1: answered
};

StoreAsks& Asks() {
  // Never destroyed: a console thread may still ask while the process exits.
  static auto* a = new StoreAsks;
  return *a;
}

struct Verdict {
  const char* state = "fine";
  int code = 0;
  // The unhealthy reasons first.
  std::vector<std::string> why;
};

Verdict Judge(const HealthFacts& f) {
  Verdict v;
  for (std::string r :
       {RpcDoorWhy(f.rpc), DescribeDataDoor(f.data).why, SlotsWhy(f), LeaseWhy(f), FsLeaseWhy(f.fs_master), StoreWhy(f),
        AppendsWhy(f.appends), IoWorkersWhy(f.io_workers, true)}) {
    if (!r.empty()) v.why.push_back(std::move(r));
  }
  if (!v.why.empty()) v = {"unhealthy", 1, std::move(v.why)};
  for (std::string r :
       {KeepAliveWhy(f.master), FsHeartbeatWhy(f.fs_master), DegradedSlotsWhy(f), NotReadySlotsWhy(f.slots),
        NotHeld(f.slots), SlowAppendsWhy(f.appends), GcServerWhy(f.gc), StoreAnswerWhy(f.store_answer),
        IoWorkersWhy(f.io_workers, false), StoreFillUnknownWhy(f), WriteLimitWhy(f), LocalDiskWhy(f.db_disk)}) {
    // A slot not held is the unhealthy reason when it is all the master gave.
    if (r.empty() || std::find(v.why.begin(), v.why.end(), r) != v.why.end()) continue;
    if (v.code == 0) v.state = "degraded";
    v.why.push_back(std::move(r));
  }
  return v;
}

std::string MasterLine(const MasterFacts& m) {
  if (m.masters.empty()) return "master: none (no master client)";
  if (m.contact_age_ms < 0) return fmt::format("master: no contact yet ({})", m.masters);
  return fmt::format("master: {}, lease renewed {} ago ({} long){}", MasterPeer(m), Seconds(m.contact_age_ms),
                     Seconds(m.lease_ms), m.slot_stream ? "" : ", no slot stream");
}

// "; fs master: ..." only with the databases on the stream fs.
std::string FsMasterPart(const FsMasterFacts& m) {
  if (m.lease_ms <= 0) return "";
  return fmt::format("; fs master: {}, lease renewed {} ago ({} long)", m.master, Seconds(m.contact_age_ms),
                     Seconds(m.lease_ms));
}

std::string Mib(uint64_t bytes) {
  constexpr double kMiB = 1024.0 * 1024;
  constexpr double kGiB = kMiB * 1024;
  if (bytes >= (uint64_t{1} << 30)) return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / kGiB);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / kMiB);
}

// Said before it fills: a full disk closes the slots whose databases write.
std::string LocalDiskWhy(const LocalDiskFacts& d) {
  if (d.dir.empty() || !d.known || d.total_bytes == 0) return "";
  if (d.free_bytes * 100 >= d.total_bytes * kLocalDiskLowPercent || d.free_bytes >= kLocalDiskLowBytes) return "";
  return fmt::format("the slot databases' disk is nearly full: {} free of {} ({}%) under {}", Mib(d.free_bytes),
                     Mib(d.total_bytes), d.free_bytes * 100 / d.total_bytes, d.dir);
}

// What frees room once GC has no garbage to take: the blocks are live.
constexpr std::string_view kChunkStoreHelp =
    "GC frees only overwritten blocks: with live data in the way, delete a region or give the store more room";
constexpr std::string_view kMemoryStoreHelp =
    "overwritten blocks stay in memory (no GC server reaches them): delete a region, or start with a larger "
    "QUARNODE_MEMSTORE_MAX_BYTES";

// Said with or without a capacity: the text says it in both.
void GcServerJson(const GcReachFacts& g, boost::json::object* o) {
  if (!g.endpoint.empty()) {
    (*o)["gc_server_unreachable"] = {{"endpoint", g.endpoint}, {"ms", g.unreachable_ms}};
  } else {
    (*o)["gc_server_unreachable"] = nullptr;
  }
  if (!g.named.empty()) {
    (*o)["gc_server"] = {{"endpoint", g.named}, {"reached", g.named_reached}, {"tried_ms_ago", g.named_tried_ms_ago}};
  } else {
    (*o)["gc_server"] = nullptr;
  }
}

boost::json::object StoreObject(const HealthFacts& f) {
  boost::json::object o;
  if (f.memory.budget != 0) {
    const uint64_t free = MemoryFree(f.memory);
    o["kind"] = "memory";
    o["state"] = free < kMemoryStoreFullBytes ? "full" : "fine";
    o["budget_bytes"] = f.memory.budget;
    o["used_bytes"] = f.memory.held;
    o["free_percent"] = f.memory.budget > 0 ? free * 100 / f.memory.budget : 0;
    return o;
  }
  o["kind"] = "chunk store";
  slotmasterpb::SpaceCapacityInfo capacity;
  if (f.store == nullptr || !f.store->GetSpaceCapacity(&capacity)) {
    o["state"] = f.store != nullptr && f.store->full() ? "full" : "unknown";
    GcServerJson(f.gc, &o);
    return o;
  }
  const SpacePressure p = f.store->pressure();
  const int64_t total = std::max<int64_t>(capacity.total_capacity(), 0);
  const int64_t free = std::clamp<int64_t>(capacity.available_capacity(), 0, total);
  o["state"] = f.store->full()                   ? "full"
               : (p.gc || p.write_limit_mib > 0) ? "short of free space"
               : NotAnswering(f.store_answer)    ? "not answering"
                                                 : "fine";
  o["total_bytes"] = total;
  o["free_bytes"] = free;
  o["free_percent"] = total > 0 ? free * 100 / total : 0;
  o["capacity_age_s"] = f.store->capacity_age_s();
  o["gc_below_percent"] = p.gc_below_percent;
  o["gc"] = p.gc ? "collecting" : "idle";
  o["gc_jobs"] = p.gc_starts;
  o["write_limit_mib"] = p.write_limit_mib;
  o["refused_appends"] = p.store_refusals;
  GcServerJson(f.gc, &o);
  return o;
}

boost::json::value StoreAnswerJson(const StoreAnswerFacts& s) {
  if (s.masters.empty()) return nullptr;
  return boost::json::object{{"masters", s.masters},
                             {"answered", s.answered},
                             {"unanswered_ms", s.unanswered_ms},
                             {"asked_ms_ago", s.asked_ms_ago}};
}

boost::json::array NotReadyJson(const SlotFacts& s) {
  boost::json::array a;
  for (const NotReadySlot& n : s.not_ready) a.push_back(boost::json::object{{"slot", n.sn}, {"state", n.state}});
  return a;
}

std::string HealthJson(const HealthFacts& f, const Verdict& v) {
  boost::json::object o;
  // The state first: a reader (the console tool) may look at it alone.
  o["state"] = v.state;
  boost::json::array reasons;
  for (const std::string& r : v.why) reasons.emplace_back(r);
  o["reasons"] = std::move(reasons);
  o["rpc_door"] = {{"serving", f.rpc.serving},
                   {"out_of_descriptors", f.rpc.out_of_descriptors},
                   {"full", f.rpc.full},
                   {"refused_full", f.rpc.refused_full},
                   {"open_connections", f.rpc.open}};
  o["data_door"] = {{"serving", f.data.listening},
                    {"full", f.data.full},
                    {"max_connections", f.data.max_connections},
                    {"open_connections", f.data.open},
                    {"refused_per_peer", f.data.refused_per_peer},
                    {"refused_full", f.data.refused_full},
                    {"closed_at_handshake_limit", f.data.closed_handshake},
                    {"closed_idle", f.data.closed_idle},
                    {"closed_to_make_room", f.data.evicted_idle},
                    {"workers_data_ports",
                     {{"open_connections", f.data.channels_open},
                      {"refused_per_peer", f.data.channels_refused},
                      {"closed_at_handshake_limit", f.data.channels_closed_handshake}}}};
  boost::json::object master{{"masters", f.master.masters},
                             {"leader", f.master.leader},
                             {"lease_ms", f.master.lease_ms},
                             {"slot_stream", f.master.slot_stream}};
  if (f.master.contact_age_ms >= 0) {
    master["lease_renewed_ms_ago"] = f.master.contact_age_ms;
  } else {
    master["lease_renewed_ms_ago"] = nullptr;
  }
  if (f.master.keepalive_failed_ms_ago >= 0) {
    master["keepalive_failed"] = {{"ms_ago", f.master.keepalive_failed_ms_ago}, {"error", f.master.keepalive_error}};
  } else {
    master["keepalive_failed"] = nullptr;
  }
  o["master"] = std::move(master);
  if (f.fs_master.lease_ms > 0) {
    boost::json::object fs{{"master", f.fs_master.master},
                           {"lease_ms", f.fs_master.lease_ms},
                           {"lease_renewed_ms_ago", f.fs_master.contact_age_ms}};
    if (f.fs_master.heartbeat_failed_ms_ago >= 0) {
      fs["heartbeat_failed"] = {{"ms_ago", f.fs_master.heartbeat_failed_ms_ago},
                                {"error", f.fs_master.heartbeat_error}};
    } else {
      fs["heartbeat_failed"] = nullptr;
    }
    o["fs_master"] = std::move(fs);
  } else {
    o["fs_master"] = nullptr;
  }
  o["slots"] = {{"held", f.slots.held},
                {"ready", f.slots.ready},
                {"not_ready", NotReadyJson(f.slots)},
                {"failing_to_open", f.slots.failing_to_open},
                {"failing_slots", boost::json::value_from(f.slots.failing_slots)},
                {"open_error", f.slots.failing_to_open > 0 ? boost::json::value(f.slots.open_error) : nullptr},
                {"assigned_not_held", boost::json::value_from(f.slots.not_held)}};
  o["store"] = StoreObject(f);
  o["chunk_store"] = StoreAnswerJson(f.store_answer);
  o["chunk_appends"] = {{"failing_regions", f.appends.failing_regions},
                        {"failing_ms", f.appends.failing_ms},
                        {"unanswered_regions", f.appends.unanswered_regions},
                        {"unanswered_ms", f.appends.unanswered_ms},
                        {"slow", f.appends.slow},
                        {"slowest_ms", f.appends.slowest_ms}};
  o["io_workers"] = IoWorkersJson(f.io_workers);
  if (f.db_disk.dir.empty() || !f.db_disk.known) {
    o["db_disk"] = nullptr;
  } else {
    o["db_disk"] = {{"dir", f.db_disk.dir},
                    {"free_bytes", f.db_disk.free_bytes},
                    {"total_bytes", f.db_disk.total_bytes},
                    {"low_below_percent", kLocalDiskLowPercent}};
  }
  return boost::json::serialize(o);
}

}  // namespace

namespace {

// The GC server the master names for a region the node holds (the question
// a job asks first); a node that holds none has nothing to collect.
std::function<common::Error(std::string*)> GcServerOfHeldRegion(const ServerObjects& server) {
  Cluster* cluster = server.cluster;
  const SlotService* slots = server.slots;
  if (cluster == nullptr || cluster->masters() == nullptr || slots == nullptr) return {};
  return [cluster, slots](std::string* endpoint) {
    // Without a known leader the ask would first look for one, and with a
    // keep-alive failed since the last renewal it would wait out the
    // request's time-out: health would wait on either, and the master's own
    // part says why.
    const MasterCluster& m = *cluster->masters();
    if (m.GetLeaderState() == MasterCluster::NoLeader || m.LastKeepAliveFailure().at_ns > m.LastAlive()) {
      return common::Error(error::kErrorKvNotInitialized);
    }
    std::vector<int64_t> regions;
    for (int sn : slots->ListSlot()) {
      if (!slots->ListSlotRegion(sn, &regions) || regions.empty()) continue;
      int64_t task_id = 0;
      return cluster->GetReapNode(regions.front(), endpoint, &task_id);
    }
    return common::Error(error::kErrorSSRegionNotFound);
  };
}

}  // namespace

HealthFacts GatherHealth(const common::rpc::Server& door, const ServerObjects& server) {
  HealthFacts f;
  f.rpc = RpcDoorOf(door);
  f.data = network::GetServerConnStats();
  if (const Cluster* cluster = server.cluster; cluster != nullptr && cluster->masters() != nullptr) {
    const MasterCluster& m = *cluster->masters();
    f.master.masters = m.options().addr_list;
    if (m.GetLeaderState() != MasterCluster::NoLeader) f.master.leader = m.GetLeaderAddr().as_str();
    const int64_t last = m.LastAlive();
    if (last > 0) f.master.contact_age_ms = std::max<int64_t>(0, (common::context::Context::NowNs() - last) / 1000000);
    f.master.lease_ms = m.ttl_ms();
    f.master.slot_stream = m.IsStreamValid();
    if (const MasterCluster::KeepAliveFailure failed = m.LastKeepAliveFailure(); failed.at_ns > last) {
      f.master.keepalive_failed_ms_ago =
          std::max<int64_t>(0, (common::context::Context::NowNs() - failed.at_ns) / 1000000);
      f.master.keepalive_error = failed.error;
    }
  }
  kv::db::ClientLease fs_lease = kv::db::FS::PooledClientLease();
  f.fs_master = {std::move(fs_lease.master), fs_lease.renewed_ms_ago, fs_lease.lease_ms, -1, ""};
  if (fs_lease.heartbeat_failed_ms_ago >= 0) {
    f.fs_master.heartbeat_failed_ms_ago = fs_lease.heartbeat_failed_ms_ago;
    // The stream client's codes are the catalogue's, given positive.
    const int code = fs_lease.heartbeat_error;
    f.fs_master.heartbeat_error = fmt::format("{}", kv::db::FsError(code > 0 ? -code : code));
  }
  std::vector<int32_t> assigned;
  std::set<int32_t> held;
  if (const SlotService* slots = server.slots) {
    // Before the table: a slot the master gives meanwhile is held already.
    assigned = slots->AssignedSlots();
    for (int sn : slots->ListSlot()) {
      std::shared_ptr<Slot> slot;
      if (slots->GetSlot(sn, &slot) != 0) continue;
      ++f.slots.held;
      held.insert(sn);
      std::string why = SlotNotReadyWhy(slot->state.load());
      if (why.empty()) {
        ++f.slots.ready;
      } else {
        f.slots.not_ready.push_back({sn, std::move(why)});
      }
    }
  }
  const FailingOpens opens = FailingOpensNow();
  f.slots.failing_to_open = opens.slots;
  f.slots.failing_slots = opens.slot_sns;
  f.slots.open_error = opens.last_error;
  // Those failing to open are said as such.
  for (int32_t sn : assigned) {
    if (held.count(sn) == 0 && std::find(opens.slot_sns.begin(), opens.slot_sns.end(), sn) == opens.slot_sns.end()) {
      f.slots.not_held.push_back(sn);
    }
  }
  // Before the store's part reads the answer. A store gone silent is asked
  // again by the node's main loop alone: health never waits on it.
  if (ChunkStoreAnswerAt(common::context::Context::NowNs()).answered) ProbeChunkStoreWhenDue(server.chunk_masters);
  GatherStore(&f, server.space);
  const wal::FailingAppends failing = wal::FailingAppendsNow();
  f.appends = {failing.regions,
               failing.longest_ns / 1000000,
               failing.unanswered_regions,
               failing.longest_unanswered_ns / 1000000,
               failing.slow_appends,
               failing.slowest_ns / 1000000};
  f.io_workers = GatherIoWorkers(server.workers);
  if (!server.local_db_dir.empty()) f.db_disk = StatLocalDisk(server.local_db_dir);
  return f;
}

LocalDiskFacts StatLocalDisk(const std::string& dir) {
  LocalDiskFacts d;
  d.dir = dir;
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return d;
  d.known = true;
  d.free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  d.total_bytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  return d;
}

IoWorkerFacts GatherIoWorkers(const scheduler::Scheduler* workers) {
  IoWorkerFacts w;
  if (workers == nullptr || !workers->started()) return w;
  w.count = workers->WorkerCount();
  for (int i = 0; i < w.count; ++i) {
    const scheduler::IoWorker* worker = workers->GetWorker(static_cast<size_t>(i));
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(worker->SinceLastTurn()).count();
    if (ms >= kIoWorkerStallMs) w.stalled.push_back({worker->Name(), ms});
  }
  std::stable_sort(w.stalled.begin(), w.stalled.end(),
                   [](const StalledWorker& a, const StalledWorker& b) { return a.ms > b.ms; });
  return w;
}

std::string SlotNotReadyWhy(int state) {
  switch (state) {
    case SlotStatus_State_READY:
      return "";
    case SlotStatus_State_UNDEFINED:
    case SlotStatus_State_UP:
      return "opening";
    case SlotStatus_State_PRE_READY:
      return "opened in part (moving in)";
    case SlotStatus_State_FINAL_LOAD_LOG:
      return "loading its log (moving in)";
    case SlotStatus_State_READ_ONLY_DB:
      return "read-only (moving out)";
    case SlotStatus_State_CLOSING:
      return "closing";
    case SlotStatus_State_DOWN:
      return "closed";
    case SlotStatus_State_REPAIRING:
      return "repairing";
    case SlotStatus_State_STOPPED:
      return "stopped";
    default:
      return fmt::format("in state {}", state);
  }
}

void ProbeGcServerWhenDue(const ServerObjects& server) {
  // No GC server is named under the memory store.
  if (Env::get_env()->memstore) return;
  (void)gc::ProbeNamedGcServerNow(GcServerOfHeldRegion(server));
}

void ProbeChunkStoreWhenDue(const std::string& masters) {
  if (Env::get_env()->memstore || masters.empty()) return;
  (void)ProbeChunkStore(
      masters, [](const std::string& m) { return AskChunkStore(m, kStoreAskTimeoutMs); },
      common::context::Context::NowNs());
}

namespace {

// The asks of one probe; the last ask to end frees it.
struct AskRound {
  common::Mutex mu;
  common::CondVar cv;
  int pending GUARDED_BY(mu) = 0;
  bool answered GUARDED_BY(mu) = false;
  common::Error last GUARDED_BY(mu) = common::Error(error::kErrorKvInvalidParameters);
};

// The channels of the masters asked last, one per master, kept from ask to
// ask: a channel made for each ask opened and closed a connection per
// master a second while health was polled, each left in TIME_WAIT.
struct StoreChannels {
  common::Mutex mu;
  std::map<std::string, std::shared_ptr<common::rpc::Channel>> by_addr GUARDED_BY(mu);
};

StoreChannels& Channels() {
  static StoreChannels* const channels = new StoreChannels;  // outlives every ask
  return *channels;
}

// The kept channels to `addrs`, in their order, made where there is none;
// null where one cannot be made. Those of masters not in `addrs` go.
std::vector<std::shared_ptr<common::rpc::Channel>> ChannelsTo(const std::vector<std::string>& addrs) {
  StoreChannels& c = Channels();
  common::MutexLock lock(c.mu);
  std::erase_if(c.by_addr,
                [&](const auto& kept) { return std::find(addrs.begin(), addrs.end(), kept.first) == addrs.end(); });
  std::vector<std::shared_ptr<common::rpc::Channel>> out;
  out.reserve(addrs.size());
  for (const std::string& addr : addrs) {
    std::shared_ptr<common::rpc::Channel>& kept = c.by_addr[addr];
    if (!kept) {
      auto channel = std::make_shared<common::rpc::Channel>();
      common::rpc::ChannelOptions options;
      options.max_retry = 0;
      if (channel->Init(addr, &options) == 0) kept = std::move(channel);
    }
    out.push_back(kept);
  }
  std::erase_if(c.by_addr, [](const auto& kept) { return kept.second == nullptr; });
  return out;
}

// A failed ask may have left its channel broken: the next ask makes another.
void DropChannel(const std::string& addr, const std::shared_ptr<common::rpc::Channel>& channel) {
  StoreChannels& c = Channels();
  common::MutexLock lock(c.mu);
  auto it = c.by_addr.find(addr);
  if (it != c.by_addr.end() && it->second == channel) c.by_addr.erase(it);
}

// One master's ask, freed when it ends (after the probe may have stopped
// waiting for it: it ends by its own time-out then).
struct MasterAsk : google::protobuf::Closure {
  std::shared_ptr<AskRound> round;
  std::string addr;
  std::shared_ptr<common::rpc::Channel> channel;
  common::rpc::Controller cntl;
  ::store::AskChunkMasterRequest request;
  ::store::AskChunkMasterResponse response;

  void Run() override {
    const bool failed = cntl.Failed();
    {
      common::MutexLock lock(round->mu);
      --round->pending;
      // A follower's answer is an answer: the store is there.
      if (!failed) {
        round->answered = true;
      } else {
        round->last = common::Error(cntl.ErrorCode(), cntl.ErrorText().c_str());
      }
      round->cv.notify_all();
    }
    if (failed) DropChannel(addr, channel);
    delete this;
  }
};

// A steady-clock time as the wall clock's local time.
std::string WallTime(int64_t steady_ns) {
  const auto wall =
      std::chrono::system_clock::now() - std::chrono::nanoseconds(common::context::Context::NowNs() - steady_ns);
  return common::LocalTimeText(static_cast<int64_t>(std::chrono::system_clock::to_time_t(wall)));
}

}  // namespace

common::Error AskChunkStore(const std::string& masters, int timeout_ms) {
  std::vector<std::string> addrs;
  boost::split(addrs, masters, boost::is_any_of(","), boost::token_compress_on);
  std::vector<std::string> literal;
  for (std::string addr : addrs) {
    boost::trim(addr);
    uint16_t n_port = 0;
    const uint32_t n_ip = common::StrToInAddr(addr, &n_port);
    // Literal addresses only, as the store client's channels take them.
    if (n_ip == 0 || n_port == 0 || common::InAddrToStr(n_ip, n_port) != addr) continue;
    literal.push_back(std::move(addr));
  }
  const std::vector<std::shared_ptr<common::rpc::Channel>> channels = ChannelsTo(literal);
  auto round = std::make_shared<AskRound>();
  // All at once: a silent master would take the others' time.
  for (size_t i = 0; i < literal.size(); ++i) {
    if (!channels[i]) continue;
    auto ask = std::make_unique<MasterAsk>();
    ask->channel = channels[i];
    ask->addr = literal[i];
    ask->cntl.set_timeout_ms(timeout_ms);
    ask->round = round;
    {
      common::MutexLock lock(round->mu);
      ++round->pending;
    }
    MasterAsk* const raw = ask.release();
    ::store::ChunkMasterService_Stub(raw->channel.get()).DealAskRequest(&raw->cntl, &raw->request, &raw->response, raw);
  }
  common::MutexLock lock(round->mu);
  // A little past the asks' own time-out: they end by it.
  round->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms + 100),
                     [&]() EXCLUSIVE_LOCKS_REQUIRED(round->mu) { return round->answered || round->pending == 0; });
  if (round->answered) return common::Error::NoError();
  return round->pending > 0 ? common::Error(common::rpc::ERPCTIMEDOUT) : round->last;
}

bool ProbeChunkStore(const std::string& masters, const std::function<common::Error(const std::string&)>& ask,
                     int64_t now_ns) {
  StoreAsks& a = Asks();
  {
    common::MutexLock lock(a.mu);
    if (a.asking || (a.asked && a.masters == masters && now_ns - a.last_ns < kStoreAskEveryNs)) return false;
    // Other masters: their own answers and pace.
    if (a.masters != masters) {
      a.unanswered_since_ns = a.answered_ns = -1;
      a.last_ns = 0;
    }
    a.masters = masters;
    a.asking = true;
  }
  // Without the lock: an ask may take its whole time-out.
  const common::Error result = ask(masters);
  // One line per change of answer, written without the lock.
  std::string change;
  {
    common::MutexLock lock(a.mu);
    a.asking = false;
    a.asked = true;
    a.last_ns = std::max(a.last_ns, now_ns);
    if (result.ok()) {
      a.answered_ns = std::max(a.answered_ns, now_ns);
      if (a.unanswered_since_ns >= 0) {
        change = fmt::format("the chunk store ({}) answering again after {}", masters,
                             Seconds(std::max<int64_t>(0, now_ns - a.unanswered_since_ns) / 1000000));
      }
      a.unanswered_since_ns = -1;
    } else if (a.unanswered_since_ns < 0) {
      // The store may have gone right after that answer: counting from this
      // ask would say it went later.
      a.unanswered_since_ns = a.answered_ns >= 0 ? a.answered_ns : now_ns;
      change = fmt::format("the chunk store ({}) not answering since {}: {}", masters, WallTime(a.unanswered_since_ns),
                           result);
    }
  }
  if (!change.empty()) TLOG_WARN(slot_logger, "{}", change);
  return true;
}

StoreAnswerFacts ChunkStoreAnswerAt(int64_t now_ns) {
  StoreAsks& a = Asks();
  common::MutexLock lock(a.mu);
  if (!a.asked) return {};
  const bool answered = a.unanswered_since_ns < 0;
  return {a.masters, answered, answered ? 0 : std::max<int64_t>(0, now_ns - a.unanswered_since_ns) / 1000000,
          std::max<int64_t>(0, now_ns - a.last_ns) / 1000000};
}

void GatherStore(HealthFacts* f, const SpaceCache* space) {
  // The memory store's truth; the master's capacity (the stand-in's made-up
  // one in the memory run) says nothing of it.
  if (Env::get_env()->memstore) {
    f->memory.budget = communal::chunk::MemChunk::MemoryBudget();
    f->memory.held = communal::chunk::MemChunk::HeldBytes();
  } else {
    f->store = space;
  }
  // The last try's: a stopped GC server would hold each answer a second.
  const gc::GcServerReach reach = gc::UnreachableGcServerNow();
  const gc::NamedGcServer named = gc::NamedGcServerNow();
  f->gc = {reach.endpoint, reach.unreachable_ns / 1000000, named.endpoint, named.reached, named.tried_ns_ago / 1000000};
  // The last answer: the node's main loop asks when due (never under the
  // memory store), so a reader that asks nothing still has it.
  f->store_answer = ChunkStoreAnswerAt(common::context::Context::NowNs());
}

std::string StoreJson(const HealthFacts& f) {
  boost::json::object o = StoreObject(f);
  // Health has it beside the store's object.
  o["chunk_store"] = StoreAnswerJson(f.store_answer);
  return boost::json::serialize(o);
}

std::string StoreLine(const HealthFacts& f) {
  if (f.memory.budget != 0) {
    const uint64_t free = MemoryFree(f.memory);
    std::string line = fmt::format("store: memory, {}; used {} of {} (QUARNODE_MEMSTORE_MAX_BYTES), {}% free",
                                   free < kMemoryStoreFullBytes ? "full" : "fine", Mib(f.memory.held),
                                   Mib(f.memory.budget), free * 100 / f.memory.budget);
    // Short of a tenth: what frees memory, before writes fail with -11001.
    if (free < f.memory.budget / 10) line += fmt::format(" ({})", kMemoryStoreHelp);
    return line;
  }
  if (f.store == nullptr) return "store: unknown; the server has no space cache";
  std::string line = f.store->FillLine();
  // The capacity is the last one told: its "fine" would say the store works.
  constexpr std::string_view kHead = "store: ";
  if (const size_t end = line.find(';');
      NotAnswering(f.store_answer) && line.rfind(kHead, 0) == 0 && end != std::string::npos) {
    const std::string word = line.substr(kHead.size(), end - kHead.size());
    const std::string said = fmt::format("not answering for {}", Seconds(f.store_answer.unanswered_ms));
    line.replace(kHead.size(), word.size(), word == "fine" ? said : word + ", " + said);
  }
  const SpacePressure p = f.store->pressure();
  if (f.store->full() || p.gc || p.write_limit_mib > 0) line += fmt::format(" ({})", kChunkStoreHelp);
  // Its answer is as old as the last ask, up to a second or so.
  if (!f.store_answer.masters.empty() && f.store_answer.asked_ms_ago >= 0) {
    line += fmt::format("; chunk store asked {} ago", Seconds(f.store_answer.asked_ms_ago));
  }
  // The jobs counted above include the ones that never reached it.
  if (!f.gc.endpoint.empty()) {
    line += fmt::format("; the GC server {} not reached for {}: no GC job runs", f.gc.endpoint,
                        Seconds(f.gc.unreachable_ms));
  }
  return line;
}

// The slots failing to open and their error are the reasons'.
std::string SlotsLine(const HealthFacts& f) {
  std::string line = fmt::format("slots: {} held, {} ready", f.slots.held, f.slots.ready);
  if (f.slots.failing_to_open > 0) line += fmt::format(", {} failing to open", f.slots.failing_to_open);
  if (!f.slots.not_held.empty()) line += fmt::format(", {} assigned not held", f.slots.not_held.size());
  return line;
}

HealthAnswer AnswerHealth(const HealthFacts& facts, const HealthOptions& options) {
  bool json = false;
  for (const auto& [key, value] : options) {
    if (key == "format" && (value == "json" || value == "text")) {
      json = value == "json";
    } else {
      return {22, kHealthUsage};
    }
  }
  const Verdict v = Judge(facts);
  HealthAnswer a;
  a.code = v.code;
  if (json) {
    a.text = HealthJson(facts, v);
    return a;
  }
  a.text = v.why.empty() ? v.state : fmt::format("{}: {}", v.state, fmt::join(v.why, "; "));
  a.text += fmt::format("; open connections: {}; {}; {}{}; {}; {}", facts.rpc.open, DescribeDataDoor(facts.data).text,
                        MasterLine(facts.master), FsMasterPart(facts.fs_master), SlotsLine(facts), StoreLine(facts));
  return a;
}

}  // namespace zelbo::tolm::kv::qn::cli
