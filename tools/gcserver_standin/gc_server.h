// The GC server: serves GCService.GCJob over the RPC layer and carries each
// job out over the stream the storage server opens with it. Up to max_jobs
// jobs run at once, and beside them up to max_delete_jobs of regions being
// deleted; those beyond wait in a queue (up to max_queued, each told
// kStatusQueueing every report interval meanwhile), in the order they came.
// Jobs are those of a storage server's region: a second job of the same
// server, slot and region while one runs is refused, one while one waits
// takes the waiting one's place, and a job is refused when the queue is full. Several storage servers may use it: on
// the local file system each has its slot database tree (db_roots).
//
// A job: flush the slot database (FlushDb), read the region's records from
// it read-only, delete what an earlier job released and clear that list (a
// released chunk the region's index still names goes back to its GC chunk
// list instead: that job's index moves did not last), plan (gc_plan.h),
// copy the live blocks of the collected chunks with their block metas into
// new chunks of the same pool (named in the region's GC chunk list before
// the first byte goes in; sealed before the index moves), repoint the index
// (ModifyDataIndex), drop superseded entries
// (DeleteDataIndex), record the lists (FlushDataIndex), FinishJob, and only
// then delete the collected chunks. A chunk that a live region of the slot
// also names (in its block index or its lists) is never collected nor
// deleted: it stays for that region. Job status reports go every
// timer_interval seconds meanwhile. A job that cannot go on before the index
// moved ends with FinishJob carrying the error and changes nothing the
// server reads.
//
// A job of a region being deleted (kJobLevelDelete) moves nothing: it reads
// the region's chunk lists the same way, deletes every chunk they name (not
// the server's current chunks, when the request names any, nor a chunk that
// a live region of the slot still names in its block index or its lists)
// and finishes with delete_region set, after which the server removes the
// region for good. A chunk already gone counts as deleted, so a job that
// failed in the middle leaves the rest to the next one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/server.h"
#include "tools/gcserver_standin/stream_slot_db.h"

namespace zelbo::tolm::tools::gcserver {

struct GcServerOptions {
  std::string listen = "127.0.0.1:9300";
  // Where the storage server's slot databases are (its db_fs_type): 1 the
  // local file system, the "tolm_db_local_fs" tree below db_root; 0 the
  // stream file system, read by a helper process (stream_slot_db.h).
  int db_fs_type = 1;
  // The tree of the servers db_roots does not name ("" : none).
  std::string db_root = "tolm_db_local_fs";
  // Per storage server ("ip:port", its address as its job requests name
  // it), its own tree.
  std::map<std::string, std::string> db_roots;
  // Jobs run at once, and jobs that may wait beyond those. Jobs of regions
  // being deleted copy nothing and spend their time waiting for the
  // server's flush (up to 11 s): up to max_delete_jobs of them run beside
  // the max_jobs others.
  int max_jobs = 4;
  int max_delete_jobs = 32;
  int max_queued = 256;
  StreamDbOptions stream;
  // The chunk store's master, and the store client's call time-out.
  std::string chunkstore = "127.0.0.1:9210";
  int64_t store_timeout_ms = 10000;
  // Garbage share from which a chunk is collected, per job level.
  double normal_rate = 0.5;
  double idle_rate = 0.2;
  double deep_rate = 0.0;
  bool keep_versions = false;
  int64_t answer_timeout_ms = 60000;
  // Faults: refuse the next N jobs with this code; wait before every task;
  // close the stream of the next job after K answered tasks (0: never).
  int fail_jobs = 0;
  int fail_code = 13003;
  int64_t task_delay_ms = 0;
  int drop_stream_after = 0;
  // One line per event; stdout by default.
  std::function<void(const std::string&)> log;
  // Called after each chunk a delete-level job deleted (tests take the
  // chunk store away here).
  std::function<void(uint64_t chunk)> on_chunk_deleted;
};

class GcServer {
 public:
  explicit GcServer(GcServerOptions options);
  ~GcServer();
  GcServer(const GcServer&) = delete;
  GcServer& operator=(const GcServer&) = delete;

  // "" or why not.
  std::string Start();
  std::string address() const { return address_; }
  void Stop();

  // Jobs ended, and of them finished without an error; jobs refused; the
  // most that ran at once.
  int jobs_ended() const;
  int jobs_finished() const;
  int jobs_refused() const;
  int most_running() const;
  // What is kept of job streams: this server's (one per job that waits or
  // runs), and the process's handlers the RPC layer may still call (one per
  // stream not closed yet, of every GcServer).
  size_t streams_kept() const;
  static size_t handlers_kept();

  struct State;
  class Service;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<Service> service_;
  common::rpc::Server server_;
  std::string address_;
  bool stopped_ = false;
};

}  // namespace zelbo::tolm::tools::gcserver
