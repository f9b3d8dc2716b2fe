// The GC manager: runs region GC jobs with the GC server and keeps the GC
// records of the regions. The cluster membership owns it, through the
// interface GcManager; ServerGcMakers makes it and the idle GC the ones
// every cluster client of the process gets.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "gcservicerpc.pb.h"
#include "kv/quarnode/gc/gc_info.h"
#include "kv/quarnode/gc/gc_services.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn {
class MetaService;
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::gc {

class GcClient;
struct GcJobEnv;
class GcSteps;
class GcStreamCtl;

class GcMgr : public GcManager {
 public:
  using Env = GcManager::Env;

  GcMgr();
  ~GcMgr() override;
  GcMgr(const GcMgr&) = delete;
  GcMgr& operator=(const GcMgr&) = delete;

  // Prepares the manager for the server at `local_addr` ("ip:port") named
  // `server_name`, reading GC records through `meta`.
  common::Error Init(const std::string& local_addr, const std::string& server_name, MetaService* meta) override;
  // Before Init.
  void SetEnv(Env env) override;
  // Drops the job clients; a step of a start that comes due later (posted,
  // or a retry armed on the timer) does nothing, and the steps already
  // running are waited for (but the caller's own). The destructor closes.
  void Close() override;

  static constexpr int kReachTimeoutMs = 1000;
  // A delete-level job the GC server refused (all its places taken) is
  // asked for again this many times, the waits doubling from 1 s up to 60 s,
  // each drawn from its upper half: nothing else would collect the region
  // until the next idle cycle.
  static constexpr int kDeleteJobRetries = 8;
  // The wait after the first refused job of a region, doubling with each
  // refusal in a row up to 60 s; a job taken ends it.
  static constexpr int64_t kRefusedStartWaitMs = 1000;

  // Starts one region's GC (`gc_host` is only logged: the job runs on the
  // GC server the master names). On the general executor the master is
  // asked for the GC server first; when it names one that takes
  // connections, the job is requested there at the region's version. Only
  // once the GC server took the job is the version raised (at the master,
  // then in the region, with its check info); until then the job's tasks
  // wait. A refused job raises no version, and a slot that is not ready
  // (read-only, closing, opening) gets no job. A start of a region whose
  // job runs or is being started, or whose last job the GC server refused
  // within kRefusedStartWaitMs (doubled per refusal in a row), asks nothing:
  // the GC server would refuse it, or take a second job of the region and
  // raise its version again. Delete starts are not held back.
  common::Error StartGc(int pool_id, int slot_sn, int64_t region_sn, slotserverpb::GcLevel level,
                        const std::string& gc_host, bool force) override;
  // Whether a start of the region's GC is under way (from StartGc until its
  // job is requested or given up) or a job client of the region still runs.
  bool GcUnderWay(int64_t region_sn) override;
  // The region's last and current GC records (in that order, as a region's
  // GC record hands them out) and its size.
  common::Error GetGcInfo(slotserverpb::GcInfo* last_info, slotserverpb::GcInfo* cur_info, int pool_id, int slot_sn,
                          int64_t region_sn, int64_t* region_size) override;
  common::Error GetGcInfoFromDb(int pool_id, int slot_sn) override;
  // Erases the GC records of the listed regions; a region without one is
  // skipped.
  void DelGcInfo(const std::vector<int64_t>& region_sns) override;

  // Merges each run of consecutive GC versions of the region: the block-index
  // versions the run spans are compacted and the run's GC-version records but
  // the last deleted. `done` is called once: with the code of the first
  // failing step at once on this thread, or with 0 from the general executor
  // (on this thread when the executor refuses the post). The slot database
  // and the executor come from the GC job environment.
  static void CompactionGcversion(int64_t slot_sn, int64_t region_sn, std::function<void(int)> done);

  // The store the compaction works on; the slot database in the server.
  struct GcVersionStore {
    std::function<common::Error(std::vector<int64_t>* versions)> list;
    // Compacts the block-index versions from `from` up to `to`; *count grows
    // by the entries dropped.
    std::function<common::Error(int64_t from, int64_t to, int* count)> compact;
    // Deletes the GC-version records of [from, to).
    std::function<common::Error(int64_t from, int64_t to)> delete_range;
    // Posts the success callback; false when refused.
    std::function<bool(std::function<void()>)> post;
  };
  static void CompactionGcversion(int64_t slot_sn, int64_t region_sn, const GcVersionStore& store,
                                  std::function<void(int)> done);

  // Counts for tests and the console: the job clients kept for a region and
  // the regions with a GC record.
  size_t ClientCount(int64_t region_sn);
  size_t InfoCount();
  // Starts of the region not yet over (their job requested and its version
  // raised, or given up).
  size_t StartCount(int64_t region_sn);

 private:
  // The GC server the master named for one start.
  struct GcServer {
    std::string endpoint;
    int64_t task_id = 0;
    int refused = 0;  // times it refused this start's job so far
  };
  // Starts under way by region; shared with the tokens, which may outlive
  // the manager in a queue that never runs.
  struct Starts {
    common::Mutex mu;
    std::map<int64_t, int> by_region GUARDED_BY(mu);
  };
  // Held by every step of one start; the start ends with its last copy.
  using StartToken = std::shared_ptr<void>;

  std::shared_ptr<const GcJobEnv> Jobs() const;
  StartToken TrackStart(int64_t region_sn);
  // Why a new start of the region would be in vain (a job of it runs, a
  // start is under way, its last job was refused a moment ago); nullptr
  // when it may go on, its start then tracked in `*token`.
  const char* ClaimStart(int64_t region_sn, StartToken* token);
  // Whether one of the region's job clients still runs (its stream open,
  // its reports in time).
  bool JobRuns(int64_t region_sn) EXCLUSIVE_LOCKS_REQUIRED(client_mutex_);
  // Hands an idle cycle's turn on to the next region.
  void NextIdleRegion(slotserverpb::GcLevel level);
  // Posts the preparation step; `server` set: the master named it already
  // (a retry).
  void Launch(int32_t slot_sn, int64_t region_sn, slotserverpb::GcLevel level, const std::string& endpoint, bool retry,
              std::shared_ptr<const GcServer> server, StartToken token);
  void Prepare(int32_t slot_sn, int64_t region_sn, slotserverpb::GcLevel level, const std::string& endpoint, bool retry,
               std::shared_ptr<const GcServer> server, StartToken token);
  // The master's GC server for the region, checked to take connections.
  common::Error FindGcServer(int64_t region_sn, GcServer* server);
  // One start's job, as the steps hand it on.
  struct JobStart {
    int32_t meta_pool = 0;
    int32_t slot_sn = 0;
    int64_t region_sn = 0;
    int64_t version = 0;  // the version the job collects up to
    gcservicepb::JobLevel job_level = gcservicepb::kJobLevelNormal;
    slotserverpb::GcLevel level = slotserverpb::kNormal;
    std::vector<uint64_t> chunk_ids;
    std::string endpoint;
    bool retry = false;
    // False for a region being deleted: no version, no check info.
    bool raise_version = true;
  };
  // Requests the job (its tasks held until the version is raised); only an
  // accepted job raises the region's version.
  void RunJob(const JobStart& job, std::shared_ptr<const GcServer> server, StartToken token);
  // The master's new version, then the region's raise and check info on its
  // worker; a failure closes the job's stream.
  void RaiseVersion(const JobStart& job, std::shared_ptr<GcClient> client, std::shared_ptr<const GcServer> server,
                    StartToken token);
  void WriteCheckInfo(const JobStart& job, int64_t new_version, std::shared_ptr<GcStreamCtl> ctl, StartToken token);
  // The delete of a region whose chunks live in this process: its listed
  // chunks deleted through the region worker's chunk client, then the region
  // cleared as a GC server's finished delete job would have it.
  void DeleteInProcess(int32_t slot_sn, int64_t region_sn, size_t worker, StartToken token);
  void FinishInProcessDelete(int32_t slot_sn, int64_t region_sn, StartToken token);
  // Arms the next try of a delete-level job the GC server refused, within
  // kDeleteJobRetries; the start stays under way until then.
  void RetryRefusedJob(int32_t slot_sn, int64_t region_sn, slotserverpb::GcLevel level,
                       std::shared_ptr<const GcServer> server, StartToken token);

  uint32_t ip_ = 0;    // network byte order
  uint16_t port_ = 0;  // network byte order
  std::string node_name_;
  MetaService* index_service_ = nullptr;
  Env env_;
  common::Mutex client_mutex_;
  bool closed_ GUARDED_BY(client_mutex_) = false;
  std::multimap<int64_t, std::shared_ptr<GcClient>> clients_ GUARDED_BY(client_mutex_);
  // Regions whose last job the GC server refused: refusals in a row, and
  // until when a new start waits.
  struct Refusals {
    int count = 0;
    int64_t until_ns = 0;
  };
  std::map<int64_t, Refusals> refused_ GUARDED_BY(client_mutex_);
  common::Mutex info_mutex_;
  std::map<int64_t, std::shared_ptr<GcInfo>> infos_ GUARDED_BY(info_mutex_);
  std::shared_ptr<Starts> starts_ = std::make_shared<Starts>();
  // Every deferred step of a start runs through it: a step may come due
  // long after the manager is gone (a retry waits up to 60 s).
  std::shared_ptr<GcSteps> steps_;
};

// The makers of this manager and the idle GC (idle_gc.h): the program's GC,
// which the server object installs (InstallGcMakers).
GcMakers ServerGcMakers();

}  // namespace zelbo::tolm::kv::qn::gc
