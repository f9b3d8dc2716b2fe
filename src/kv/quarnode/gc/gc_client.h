// One region's GC job with the GC server: the job client that requests it
// (GcClient), the shared state of the job's stream and its answer writer
// (GcStreamCtl), and the stream's receiving end (GcClientStreamHandler),
// which serves the tasks the GC server pushes while it works.
//
// Ownership: the handler is made by GCRequest and owned by the stream (it
// deletes itself in on_closed); it holds the client, so a client whose
// stream opened lives until the stream closes. Every closure that answers
// later holds the stream control, never the handler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/rpc/stream.h"
#include "gcservicerpc.pb.h"
#include "kv/quarnode/gc/gc_db.h"
#include "kv/quarnode/gc/gc_info.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::common {
class Executor;
class TimedExecutor;
}  // namespace zelbo::tolm::common

namespace gcservicepb {
class GCService_Stub;
}  // namespace gcservicepb

namespace zelbo::tolm::kv::qn {
class SlotService;
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::region {
class Region;
}  // namespace zelbo::tolm::kv::qn::region

namespace zelbo::tolm::kv::qn::gc {

// What a GC job reaches beyond its stream. The server fills the process-wide
// one (SetGcJobEnv); a job may be given its own.
struct GcJobEnv {
  // Not held (none, or gone): data tasks answer "slot not found", busy
  // questions "not busy".
  std::weak_ptr<SlotService> slots;
  // The server stops; unset: never.
  std::function<bool()> is_stopped;
  // The cluster client's idle-GC step and GC-record drop; unset: nothing.
  std::function<void()> schedule_next_idle_gc;
  std::function<void(const std::vector<int64_t>& regions)> del_gc_info;
  // The server's general executor, slot flusher and timer; null: refused.
  common::Executor* executor = nullptr;
  common::Executor* flusher = nullptr;
  common::TimedExecutor* timer = nullptr;
  // Posts to I/O worker `key`; unset: the regions' (region::WorkerScheduler).
  std::function<bool(size_t key, std::function<void()>)> schedule;
  // The region's recent bandwidth is above its busy mark; unset: the slot
  // service's verdict.
  std::function<bool(int64_t region_sn)> is_region_busy;
  // Steady-clock nanoseconds; unset: std::chrono::steady_clock.
  std::function<int64_t()> now_ns;

  bool IsStopped() const { return is_stopped && is_stopped(); }
  std::shared_ptr<SlotService> Slots() const { return slots.lock(); }
  int64_t NowNs() const;
  // False when refused; `fn` is then dropped unrun.
  bool Execute(std::function<void()> fn) const;
  bool Flush(std::function<void()> fn) const;
  // Runs `fn` on the general executor at steady-clock `due_ns`; false when
  // the timer refused it.
  bool ExecuteAt(int64_t due_ns, std::function<void()> fn) const;
  bool Schedule(size_t key, std::function<void()> fn) const;
};

// The process-wide environment of GC jobs (by default: no slot service, never
// stopping).
void SetGcJobEnv(const GcJobEnv& env);
std::shared_ptr<const GcJobEnv> GetGcJobEnv();

class GcStreamCtl {
 public:
  static constexpr int32_t kReportTimeoutS = 10;

  explicit GcStreamCtl(std::function<int64_t()> now_ns);
  GcStreamCtl(const GcStreamCtl&) = delete;
  GcStreamCtl& operator=(const GcStreamCtl&) = delete;

  void SetStreamId(common::rpc::StreamId id);
  common::rpc::StreamId stream_id() const;
  // A job status report came: the job's heartbeat.
  void SetGcReportTime();
  // True from 10 s after the last report (or the construction) on.
  bool IsReportTimeout() const;
  // 0 while the stream may be open (also before it exists), 1 once closed.
  int GetStat() const;
  // Takes the id out under the lock and closes it outside: idempotent, and
  // only one caller closes the stream.
  void CloseStream();
  // Writes one answer on the stream; a failed write closes the stream.
  void GcTaskResponse(int result, bool is_get_region_busy_response, bool is_busy);

  // The tasks' gate. A job is requested before the region's version is
  // raised for it, so that a job the GC server refuses raises none; the
  // tasks the GC server pushes before the raise wait here, in order (job
  // status reports pass: they only feed the heartbeat and the GC record).
  // Held from HoldTasks until ReleaseTasks replays them on its caller's
  // thread, or AbortTasks drops them and closes the stream.
  void HoldTasks();
  // True when the gate took the task (parked, or dropped after an abort).
  bool ParkTask(gcservicepb::StreamTask* task);
  // The stream's handler; DetachTasks waits for a replay on another thread
  // that is inside it.
  void AttachTasks(std::function<int(gcservicepb::StreamTask&)> dispatch);
  void DetachTasks();
  void ReleaseTasks();
  void AbortTasks();
  // Aborts only a gate still held (a job whose start did not finish).
  void AbortHeldTasks();
  size_t parked_tasks() const;

  // The version recoveries the region had started when the job's version
  // was raised (region::Region::recoveries_started); the job's index
  // changes carry it. region::Region::kNoRecoveryCount (-1) until then.
  void SetJobRecoveries(int64_t recoveries) { job_recoveries_.store(recoveries); }
  int64_t job_recoveries() const { return job_recoveries_.load(); }
  // The region object whose version was raised for the job. A slot closed
  // and reopened serves the region through a new object over a new
  // database, whose recovery count starts again: the job's index changes,
  // its index flush and its flush waits are refused there
  // (-kErrorSSRegionClosed). Unset: a job that raised no version.
  void SetJobRegion(std::weak_ptr<region::Region> region);
  std::weak_ptr<region::Region> job_region() const;

  // The garbage count the job took from its region when it started. Once
  // the stream is over (SettleGarbage) the share the job did not collect
  // goes back through `give_back`, so that the region's pressure GC picks
  // it again: all of it unless the job finished without an error, else the
  // share of the chunks its first plan would remove that its index flushes
  // did not name as collected (a job that found the store full part-way).
  // A take after the settle goes back at once.
  void TookGarbage(uint64_t blocks, std::function<void(uint64_t blocks)> give_back);
  // The first submitted plan's chunks to remove; later plans change nothing.
  void NotePlannedChunks(int64_t chunks);
  void NoteCollectedChunks(int64_t chunks);
  void NoteFinished(int code);
  bool FinishSeen() const;
  // Once; later calls give nothing. The count given back.
  uint64_t SettleGarbage();

 private:
  enum class Gate { kOpen, kHeld, kReplaying, kAborted };

  const std::function<int64_t()> now_ns_;
  mutable common::Mutex stream_mutex_;
  int32_t stat_ GUARDED_BY(stream_mutex_) = 0;
  common::rpc::StreamId stream_id_ GUARDED_BY(stream_mutex_) = common::rpc::INVALID_STREAM_ID;
  mutable common::Mutex report_mutex_;
  int64_t report_time_ns_ GUARDED_BY(report_mutex_);
  const int32_t report_timeout_s_ = kReportTimeoutS;  // never changes
  mutable common::Mutex gate_mutex_;
  common::CondVar gate_idle_;
  Gate gate_ GUARDED_BY(gate_mutex_) = Gate::kOpen;
  std::deque<gcservicepb::StreamTask> parked_ GUARDED_BY(gate_mutex_);
  std::function<int(gcservicepb::StreamTask&)> dispatch_;  // guarded by gate_mutex_
  std::thread::id replaying_on_ GUARDED_BY(gate_mutex_);
  bool in_dispatch_ GUARDED_BY(gate_mutex_) = false;
  std::atomic<int64_t> job_recoveries_{-1};
  mutable common::Mutex job_mutex_;
  std::weak_ptr<region::Region> job_region_ GUARDED_BY(job_mutex_);
  mutable common::Mutex garbage_mutex_;
  uint64_t garbage_taken_ GUARDED_BY(garbage_mutex_) = 0;
  std::function<void(uint64_t)> give_back_ GUARDED_BY(garbage_mutex_);
  int64_t planned_chunks_ GUARDED_BY(garbage_mutex_) = -1;  // -1: no plan yet
  int64_t collected_chunks_ GUARDED_BY(garbage_mutex_) = 0;
  bool finished_ok_ GUARDED_BY(garbage_mutex_) = false;
  bool finish_seen_ GUARDED_BY(garbage_mutex_) = false;
  bool garbage_settled_ GUARDED_BY(garbage_mutex_) = false;
};

// The answer of one task, sent at most once whichever path gets there first
// (a task's notification may run again after an earlier answer).
class GcTaskAnswer {
 public:
  explicit GcTaskAnswer(std::shared_ptr<GcStreamCtl> ctl) : ctl_(std::move(ctl)) {}
  // True when this call sent the answer.
  bool Send(int result);
  bool sent() const { return sent_.load(); }
  const std::shared_ptr<GcStreamCtl>& ctl() const { return ctl_; }

 private:
  const std::shared_ptr<GcStreamCtl> ctl_;
  std::atomic<bool> sent_{false};
};

class GcClient : public std::enable_shared_from_this<GcClient> {
 public:
  static constexpr int32_t kTimerIntervalS = 3;
  static constexpr int32_t kCallTimeoutMs = 2000;
  static constexpr int kMaxRetry = 32;

  // `ip` and `port` in network byte order, as common::StrToInAddr yields
  // them. `env` null: the process-wide one.
  static std::shared_ptr<GcClient> Create(const std::string& gc_host, uint32_t ip, uint16_t port, int32_t pool_id,
                                          int32_t slot_sn, int64_t region_sn, int64_t gc_version,
                                          slotserverpb::GcLevel level, gcservicepb::JobLevel job_level,
                                          std::shared_ptr<GcInfo> gc_info,
                                          const std::vector<uint64_t>& current_chunk_ids, std::shared_ptr<GcDB> gc_db,
                                          int64_t task_id, std::shared_ptr<const GcJobEnv> env = nullptr);
  ~GcClient();
  GcClient(const GcClient&) = delete;
  GcClient& operator=(const GcClient&) = delete;

  // Opens the channel and the stream and makes the GCJob call (blocking, at
  // most 2000 ms). -1 "init channel to reapnode failed." for an endpoint
  // that is not a literal "a.b.c.d:port" with non-zero address and port
  // (stub_ unchanged); -1 "create stream to reapnode failed."; or the
  // failed call's code and text, the stream closed.
  common::Error GCRequest();

  std::string GetGcHost() const { return gc_host_; }
  bool IsHeartbeatTimeout() const { return stream_ctl_->IsReportTimeout(); }
  int GetStat() const { return stream_ctl_->GetStat(); }

  const std::shared_ptr<GcStreamCtl>& stream_ctl() const { return stream_ctl_; }
  const GcJobEnv& env() const { return *env_; }
  const std::shared_ptr<const GcJobEnv>& env_ptr() const { return env_; }
  int32_t slot_sn() const { return slot_sn_; }
  int64_t region_sn() const { return region_sn_; }
  int64_t task_id() const { return task_id_; }
  slotserverpb::GcLevel level() const { return level_; }
  bool has_stub() const { return stub_ != nullptr; }

 private:
  GcClient(const std::string& gc_host, uint32_t ip, uint16_t port, int32_t pool_id, int32_t slot_sn, int64_t region_sn,
           int64_t gc_version, slotserverpb::GcLevel level, gcservicepb::JobLevel job_level,
           std::shared_ptr<GcInfo> gc_info, const std::vector<uint64_t>& current_chunk_ids, std::shared_ptr<GcDB> gc_db,
           int64_t task_id, std::shared_ptr<const GcJobEnv> env);

  std::unique_ptr<gcservicepb::GCService_Stub> stub_;
  const std::string gc_host_;
  const uint32_t ip_;
  const uint16_t port_;
  const int32_t pool_id_;
  const int32_t slot_sn_;
  const int64_t region_sn_;
  const int64_t gc_version_;
  const slotserverpb::GcLevel level_;
  const gcservicepb::JobLevel job_level_;
  const std::vector<uint64_t> current_chunk_ids_;
  const std::shared_ptr<const GcJobEnv> env_;
  const std::shared_ptr<GcStreamCtl> stream_ctl_;
  const std::shared_ptr<GcInfo> gc_info_;
  const std::shared_ptr<GcDB> gc_db_;
  const int64_t task_id_;
  const int32_t timer_interval_ = kTimerIntervalS;
};

class GcClientStreamHandler : public common::rpc::StreamInputHandler {
 public:
  // The members are released in reverse order: client, info, db, control.
  GcClientStreamHandler(std::shared_ptr<GcStreamCtl> stream_ctl, std::shared_ptr<GcDB> gc_db,
                        std::shared_ptr<GcInfo> gc_info, std::shared_ptr<GcClient> gc_client);
  ~GcClientStreamHandler() override;

  int on_received_messages(common::rpc::StreamId id, common::rpc::IOBuf* const messages[], size_t size) override;
  void on_idle_timeout(common::rpc::StreamId id) override;
  // Deletes the handler.
  void on_closed(common::rpc::StreamId id) override;

  // 0 when the task was taken (its answer may follow from another thread),
  // non-zero when refused: the rest of the batch is dropped.
  int HandleMsg(gcservicepb::StreamTask& task);

  int ProcessSubmitGcInfo(const gcservicepb::SubmitGcInfo& info);
  int ProcessJobStatusReport(const gcservicepb::JobStatusReport& report);
  int ProcessFinishJob(gcservicepb::FinishJob& job);
  int ProcessGetRegionBusyStatus(const gcservicepb::GetRegionBusyStatus& request);
  int ProcessModifyDataIndex(const gcservicepb::ModifyDataIndex& request);
  int HandleDeleteDataIndex(const gcservicepb::DeleteDataIndex& request);
  int ProcessFlushDataIndex(const gcservicepb::FlushDataIndex& request);
  int ProcessModifyChunkList(const gcservicepb::ModifyChunkList& request);
  int ProcessUpdateDelChunkLegacy(const gcservicepb::UpdateDelchunkLegacy& request);
  int ProcessFlushDB(const gcservicepb::FlushDb& request);

  // The chunk-list job's steps; they answer through `answer`.
  static int ProcessGcChunkList(const gcservicepb::ModifyChunkList& request, const std::shared_ptr<GcDB>& gc_db,
                                const std::shared_ptr<GcTaskAnswer>& answer);
  static int ProcessRecordGcChunkList(const gcservicepb::ModifyChunkList& request, const std::shared_ptr<GcDB>& gc_db,
                                      const std::shared_ptr<GcTaskAnswer>& answer);

 private:
  // A task naming another region (or slot, where read) than the job's is
  // answered -kErrorKvInvalidParameters and changes nothing: true then.
  bool RefuseForeign(const char* task, int32_t slot_sn, bool check_slot, int64_t region_sn);

  std::shared_ptr<GcStreamCtl> stream_ctl_;
  std::shared_ptr<GcDB> gc_db_;
  std::shared_ptr<GcInfo> gc_info_;
  std::shared_ptr<GcClient> gc_client_;
  uint64_t cur_mark_ = 0;  // GcInfo's mark of this job's plan; 0: none came
};

// On the slot's I/O worker: rewrites the region's index entries to their new
// blocks; `done` once.
// `job_recoveries`: the job's count of the region's recoveries
// (GcStreamCtl::job_recoveries); `job_region`: GcStreamCtl::job_region.
// -kErrorSSRegionClosed, nothing changed, when the slot now serves the
// region through another object than the job's.
void ModifyDataIndexRoutine(const GcJobEnv& env, int32_t slot_sn, int64_t region_sn,
                            const std::vector<gcservicepb::DataIndex>& data_index, int64_t job_recoveries,
                            const std::weak_ptr<region::Region>& job_region, std::function<void(common::Error)> done);
// On the slot's I/O worker: deletes the (LBA, version) entries; `done` once.
void DeleteDataIndexRoutine(const GcJobEnv& env, int32_t slot_sn, int64_t region_sn,
                            std::multimap<uint32_t, int64_t> entries, int64_t job_recoveries,
                            const std::weak_ptr<region::Region>& job_region,
                            std::function<void(const common::Error&)> done);

}  // namespace zelbo::tolm::kv::qn::gc
