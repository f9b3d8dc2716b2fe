/*
 * Runs one GC job of a region against a GC server over an RPC stream. GCRequest builds the stream
 * and its handler and makes the call that starts the job; tasks then arrive on the handler, which
 * dispatches them by payload, while answers go back through the shared stream control. The control
 * is also where threads meet: its separate mutexes guard the stream id, the heartbeat, the task
 * gate and the garbage account. Tasks held at the gate are replayed through the same dispatch as
 * live ones. When the handler dies, it detaches from the gate, marks an unfinished job as cut
 * short and settles the garbage the job had taken.
 */
#include "kv/quarnode/gc/gc_client.h"

#include <google/protobuf/service.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/executor/executor.h"
#include "common/executor/timed_executor.h"
#include "common/mutex.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/server_address.h"
#include "kv/quarnode/door_settings.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::gc {

namespace rpc = common::rpc;

namespace {

// Guards only the pointer. The environment behind it is const, so a caller that has copied the
// shared_ptr reads it without this lock.
common::Mutex s_env_mu;
std::shared_ptr<const GcJobEnv> s_env GUARDED_BY(s_env_mu);

std::string JoinIds(const std::vector<uint64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ",";
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

}  // namespace

// ---------------------------------------------------------------- GcJobEnv

int64_t GcJobEnv::NowNs() const {
  // A supplied clock replaces the steady clock completely, so heartbeat deadlines follow it.
  if (now_ns) return now_ns();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool GcJobEnv::Execute(std::function<void()> fn) const {
  common::Executor* e = executor;
  return e != nullptr && e->DoExecute(__FILE__, __LINE__, std::move(fn));
}

bool GcJobEnv::Flush(std::function<void()> fn) const {
  common::Executor* e = flusher;
  return e != nullptr && e->DoExecute(__FILE__, __LINE__, std::move(fn));
}

// The due time is built as a steady_clock time point whether or not now_ns is set. The timer's
// non-zero return counts as accepted; zero is reported as a refusal.
bool GcJobEnv::ExecuteAt(int64_t due_ns, std::function<void()> fn) const {
  common::TimedExecutor* t = timer;
  if (t == nullptr) return false;
  const std::chrono::steady_clock::time_point when{std::chrono::nanoseconds(due_ns)};
  return t->DoExecuteAt(__FILE__, __LINE__, when, std::move(fn)) != 0;
}

// The hook, when set, decides alone: its refusal is returned and the region scheduler is not tried
// after it.
bool GcJobEnv::Schedule(size_t key, std::function<void()> fn) const {
  if (schedule) return schedule(key, std::move(fn));
  scheduler::Scheduler* s = region::WorkerScheduler();
  return s != nullptr && s->Schedule(key, __FILE__, __LINE__, std::move(fn));
}

// Copies the environment before taking the lock, then swaps the pointer. Jobs already created keep
// the snapshot they hold; a new one reaches only later GetGcJobEnv calls.
void SetGcJobEnv(const GcJobEnv& env) {
  auto next = std::make_shared<const GcJobEnv>(env);
  common::MutexLock l(s_env_mu);
  s_env = std::move(next);
}

// Builds the default on first use, so the result is never null even when SetGcJobEnv was not
// called.
std::shared_ptr<const GcJobEnv> GetGcJobEnv() {
  common::MutexLock l(s_env_mu);
  if (!s_env) s_env = std::make_shared<const GcJobEnv>();
  return s_env;
}

// ------------------------------------------------------------- GcStreamCtl

GcStreamCtl::GcStreamCtl(std::function<int64_t()> now_ns) : now_ns_(std::move(now_ns)), report_time_ns_(now_ns_()) {}

void GcStreamCtl::SetStreamId(rpc::StreamId id) {
  common::MutexLock l(stream_mutex_);
  stream_id_ = id;
}

rpc::StreamId GcStreamCtl::stream_id() const {
  common::MutexLock l(stream_mutex_);
  return stream_id_;
}

void GcStreamCtl::SetGcReportTime() {
  // The clock is a caller-supplied function, so it runs before the lock is taken and not under it.
  const int64_t now = now_ns_();
  common::MutexLock l(report_mutex_);
  report_time_ns_ = now;
}

bool GcStreamCtl::IsReportTimeout() const {
  const int64_t now = now_ns_();
  int64_t deadline = 0;
  {
    common::MutexLock l(report_mutex_);
    // The cast comes before the multiplication because 10 * 1'000'000'000 does not fit in 32 bits.
    // A report at 5'000'000'000 ns gives a deadline of 15'000'000'000 ns, and a clock reading of
    // exactly that value already counts as timed out.
    deadline = report_time_ns_ + static_cast<int64_t>(report_timeout_s_) * 1'000'000'000;
  }
  // Read after report_mutex_ is released, so the two mutexes are not nested. The id serves only
  // the log lines.
  const rpc::StreamId id = stream_id();
  if (now >= deadline) {
    TLOG_DEBUG(slot_logger, "stream id: {}, timeout.", id);
    return true;
  }
  TLOG_TRACE(slot_logger, "stream id: {}, not timeout.", id);
  return false;
}

int GcStreamCtl::GetStat() const {
  int stat = 0;
  {
    common::MutexLock l(stream_mutex_);
    stat = stat_;
  }
  TLOG_DEBUG(slot_logger, "this: {}, stat: {}", static_cast<const void*>(this), stat);
  return stat;
}

void GcStreamCtl::CloseStream() {
  rpc::StreamId old_id = rpc::INVALID_STREAM_ID;
  int32_t old_stat = 0;
  {
    common::MutexLock l(stream_mutex_);
    old_id = stream_id_;
    old_stat = stat_;
    // Swapping in the invalid id decides who closes: a second caller finds it and returns early.
    // The state becomes 1 even if no stream was ever set.
    stream_id_ = rpc::INVALID_STREAM_ID;
    stat_ = 1;
  }
  if (old_id == rpc::INVALID_STREAM_ID) {
    TLOG_INFO(slot_logger, "this:{},stat:{},change to: {}", static_cast<const void*>(this), old_stat, 1);
    return;
  }
  // Must stay outside stream_mutex_. Closing leads to on_closed, which deletes the handler; that
  // can release the last reference to the client, whose destructor calls CloseStream and takes the
  // same mutex.
  rpc::StreamClose(old_id);
  TLOG_INFO(slot_logger, "this: {},stream id:{},stat: {},change to:{}", static_cast<const void*>(this), old_id,
            old_stat, 1);
}

void GcStreamCtl::SetJobRegion(std::weak_ptr<region::Region> region) {
  common::MutexLock l(job_mutex_);
  job_region_ = std::move(region);
}

std::weak_ptr<region::Region> GcStreamCtl::job_region() const {
  common::MutexLock l(job_mutex_);
  return job_region_;
}

void GcStreamCtl::TookGarbage(uint64_t blocks, std::function<void(uint64_t)> give_back) {
  bool settled = false;
  {
    // The settled flag and the account are read and changed under one lock, so a take lands either
    // in the account or in the immediate return below. Several takes add up, 40 and then 25 make
    // 65, and the callback of the latest one receives the whole sum.
    common::MutexLock l(garbage_mutex_);
    settled = garbage_settled_;
    if (!settled) {
      garbage_taken_ += blocks;
      give_back_ = give_back;
    }
  }
  // The job is over already: nothing of it collects this garbage.
  if (settled && blocks > 0 && give_back) give_back(blocks);
}

void GcStreamCtl::NotePlannedChunks(int64_t chunks) {
  common::MutexLock l(garbage_mutex_);
  // The value -1 means no plan yet. A negative count is stored as 0, which still counts as the
  // first plan and shuts out later ones.
  if (planned_chunks_ < 0) planned_chunks_ = std::max<int64_t>(0, chunks);
}

void GcStreamCtl::NoteCollectedChunks(int64_t chunks) {
  common::MutexLock l(garbage_mutex_);
  // Negative counts add nothing, so the total cannot shrink.
  collected_chunks_ += std::max<int64_t>(0, chunks);
}

void GcStreamCtl::NoteFinished(int code) {
  common::MutexLock l(garbage_mutex_);
  // Only code 0 counts as success. A finish with an error still sets finish_seen_, so the job does
  // not read as cut short, yet all of its garbage goes back.
  finished_ok_ = code == 0;
  finish_seen_ = true;
}

bool GcStreamCtl::FinishSeen() const {
  common::MutexLock l(garbage_mutex_);
  return finish_seen_;
}

// Works out the amount under the lock and calls back outside it. A successful job that had no plan
// owes nothing, since -1 is not above the collected count; the same holds once collected reaches
// planned.
uint64_t GcStreamCtl::SettleGarbage() {
  uint64_t due = 0;
  std::function<void(uint64_t)> give_back;
  {
    common::MutexLock l(garbage_mutex_);
    if (garbage_settled_) return 0;
    // Set before the amount is known, so a concurrent TookGarbage returns its blocks itself and
    // does not add to an account nobody will read again.
    garbage_settled_ = true;
    const uint64_t taken = garbage_taken_;
    if (!finished_ok_) {
      due = taken;
    } else if (planned_chunks_ > collected_chunks_) {
      // Garbage is not known per chunk: the share of the chunks left.
      const double left = static_cast<double>(planned_chunks_ - collected_chunks_) / planned_chunks_;
      // With 100 blocks taken, 3 chunks planned and 1 collected, left is 2/3 and 66.67 rounds up
      // to 67. Rounding up favours giving back; the minimum keeps floating-point rounding from
      // returning more than was taken.
      due = std::min(taken, static_cast<uint64_t>(std::ceil(static_cast<double>(taken) * left)));
    }
    // Moved out even when nothing is due, so the control lets go of whatever the callback
    // captured.
    give_back = std::move(give_back_);
  }
  if (due == 0 || !give_back) return 0;
  give_back(due);
  return due;
}

// Builds the reply, then writes it to whatever stream id is current at that moment. If
// serialization fails, nothing is written and the stream stays open.
void GcStreamCtl::GcTaskResponse(int result, bool is_get_region_busy_response, bool is_busy) {
  gcservicepb::GcStreamResponse response;
  response.mutable_header()->set_error_code(result);
  response.mutable_header()->set_is_get_region_busy_response(is_get_region_busy_response);
  response.set_is_busy(is_busy);
  if (result != 0) TLOG_ERROR(slot_logger, "this:{}, result:{}", static_cast<const void*>(this), result);
  std::string bytes;
  if (!response.SerializeToString(&bytes)) {
    TLOG_ERROR(slot_logger, "GcStreamResponse SerializeToZeroCopyStream failed");
    return;
  }
  rpc::IOBuf buf;
  buf.append(std::move(bytes));
  // Only the copy of the id is locked, not the write. If another thread closes the stream in
  // between and the write fails, the CloseStream below finds the invalid id and just returns.
  const rpc::StreamId id = stream_id();
  const int rc = rpc::StreamWrite(id, buf);
  if (rc != 0) {
    TLOG_ERROR(slot_logger, "GcStreamResponse StreamWrite failed,error code:{}", rc);
    CloseStream();
  }
}

void GcStreamCtl::HoldTasks() {
  common::MutexLock l(gate_mutex_);
  // Only an open gate can be held. An aborted one stays aborted, and a replay in progress is not
  // interrupted.
  if (gate_ == Gate::kOpen && parked_.empty()) gate_ = Gate::kHeld;
}

// True means the caller must neither handle nor read the task again, as its content may have been
// moved away. False means the caller handles it now.
bool GcStreamCtl::ParkTask(gcservicepb::StreamTask* task) {
  common::MutexLock l(gate_mutex_);
  switch (gate_) {
    case Gate::kOpen:
      return false;
    case Gate::kAborted:
      // After an abort the task is swallowed without an answer.
      return true;
    default:
      break;
  }
  // Reached while the gate is held or replaying. Because reports pass here, one may be handled on
  // the stream's thread while ReleaseTasks runs another task on its own thread.
  if (task->payload_case() == gcservicepb::StreamTask::kJobStatusReport) return false;
  parked_.push_back(std::move(*task));
  return true;
}

void GcStreamCtl::AttachTasks(std::function<int(gcservicepb::StreamTask&)> dispatch) {
  common::MutexLock l(gate_mutex_);
  dispatch_ = std::move(dispatch);
}

void GcStreamCtl::DetachTasks() {
  common::MutexLock l(gate_mutex_);
  // Clearing the handler also ends the loop in ReleaseTasks after the task it is running.
  dispatch_ = nullptr;
  // A replay inside the handler on this very thread (it closed the stream)
  // cannot be waited for; it holds its own copy of the handler's call.
  if (replaying_on_ == std::this_thread::get_id()) return;
  // The dispatch function captures the handler as a raw pointer, so the handler's destructor must
  // not go on while another thread is inside it. The wait gives up gate_mutex_, which the
  // replaying thread needs to clear in_dispatch_.
  gate_idle_.wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(gate_mutex_) { return !in_dispatch_; });
}

void GcStreamCtl::ReleaseTasks() {
  common::MutexLock l(gate_mutex_);
  if (gate_ != Gate::kHeld) return;
  // This state keeps ParkTask queueing during the replay. With A and B parked and C arriving while
  // A runs, the order stays A, B, C; an open gate would let C overtake B.
  gate_ = Gate::kReplaying;
  replaying_on_ = std::this_thread::get_id();
  // Tasks arriving meanwhile queue behind: the order stays the GC server's.
  while (!parked_.empty() && dispatch_) {
    gcservicepb::StreamTask task = std::move(parked_.front());
    parked_.pop_front();
    // Called through a copy, because the handler may detach during the call and so clear dispatch_
    // while it is executing.
    std::function<int(gcservicepb::StreamTask&)> dispatch = dispatch_;
    in_dispatch_ = true;
    // Unlocked for the call, so that new tasks can be parked and the gate can be aborted or
    // detached meanwhile. The loop condition reads the shared state afresh after relocking.
    l.unlock();
    const int r = dispatch(task);
    l.lock();
    in_dispatch_ = false;
    gate_idle_.notify_all();
    // A refused task ends its batch; what was parked behind it goes too.
    if (r != 0) parked_.clear();
  }
  // Drops what is left when the loop ended because the handler detached. HoldTasks relies on an
  // open gate having an empty queue.
  parked_.clear();
  replaying_on_ = std::thread::id();
  // An AbortTasks call during a dispatch has set kAborted, and the replay must not reopen that
  // gate.
  if (gate_ == Gate::kReplaying) gate_ = Gate::kOpen;
}

void GcStreamCtl::AbortTasks() {
  {
    common::MutexLock l(gate_mutex_);
    // The gate is shut before the stream is closed, so tasks that still arrive in between are
    // dropped.
    gate_ = Gate::kAborted;
    parked_.clear();
  }
  // Called after gate_mutex_ is released, since closing the stream leads to the handler's
  // destructor, and DetachTasks there takes that mutex.
  CloseStream();
}

void GcStreamCtl::AbortHeldTasks() {
  {
    common::MutexLock l(gate_mutex_);
    if (gate_ != Gate::kHeld) return;
  }
  AbortTasks();
}

size_t GcStreamCtl::parked_tasks() const {
  common::MutexLock l(gate_mutex_);
  return parked_.size();
}

bool GcTaskAnswer::Send(int result) {
  // The atomic exchange picks one winner among racing callers. The flag is set even when there is
  // no control, so such an answer also counts as used up. True means the answer was handed to the
  // control, not that the write succeeded.
  if (sent_.exchange(true)) return false;
  if (ctl_ == nullptr) return false;
  ctl_->GcTaskResponse(result, false, false);
  return true;
}

// ---------------------------------------------------------------- GcClient

std::shared_ptr<GcClient> GcClient::Create(const std::string& gc_host, uint32_t ip, uint16_t port, int32_t pool_id,
                                           int32_t slot_sn, int64_t region_sn, int64_t gc_version,
                                           slotserverpb::GcLevel level, gcservicepb::JobLevel job_level,
                                           std::shared_ptr<GcInfo> gc_info,
                                           const std::vector<uint64_t>& current_chunk_ids, std::shared_ptr<GcDB> gc_db,
                                           int64_t task_id, std::shared_ptr<const GcJobEnv> env) {
  // The constructor reads the clock through the environment straight away, so a null one must be
  // replaced first.
  if (env == nullptr) env = GetGcJobEnv();
  // The constructor is private, which rules out make_shared. The client must be owned by a
  // shared_ptr because GCRequest calls shared_from_this.
  return std::shared_ptr<GcClient>(new GcClient(gc_host, ip, port, pool_id, slot_sn, region_sn, gc_version, level,
                                                job_level, std::move(gc_info), current_chunk_ids, std::move(gc_db),
                                                task_id, std::move(env)));
}

// The clock closure copies env_ after it was filled: members initialize in declaration order, and
// env_ is declared before stream_ctl_. The closure's own reference keeps the environment alive as
// long as the control, which may outlive the client.
GcClient::GcClient(const std::string& gc_host, uint32_t ip, uint16_t port, int32_t pool_id, int32_t slot_sn,
                   int64_t region_sn, int64_t gc_version, slotserverpb::GcLevel level, gcservicepb::JobLevel job_level,
                   std::shared_ptr<GcInfo> gc_info, const std::vector<uint64_t>& current_chunk_ids,
                   std::shared_ptr<GcDB> gc_db, int64_t task_id, std::shared_ptr<const GcJobEnv> env)
    : gc_host_(gc_host),
      ip_(ip),
      port_(port),
      pool_id_(pool_id),
      slot_sn_(slot_sn),
      region_sn_(region_sn),
      gc_version_(gc_version),
      level_(level),
      job_level_(job_level),
      current_chunk_ids_(current_chunk_ids),
      env_(std::move(env)),
      stream_ctl_(std::make_shared<GcStreamCtl>([e = env_] { return e->NowNs(); })),
      gc_info_(std::move(gc_info)),
      gc_db_(std::move(gc_db)),
      task_id_(task_id) {
  TLOG_INFO(slot_logger,
            "this<{}>, gc server host={}, slot ip={}, slot port={}, pool={}, slot={}, region={}, level={}, gc "
            "version={}, current chunk id={}, task id={}",
            static_cast<const void*>(this), gc_host_, ip_, port_, pool_id_, slot_sn_, region_sn_,
            gcservicepb::JobLevel_Name(job_level_), gc_version_, JoinIds(current_chunk_ids_), task_id_);
}

GcClient::~GcClient() {
  TLOG_INFO(slot_logger, "this={}.region_sn={}.task_id={}", static_cast<const void*>(this), region_sn_, task_id_);
  // Closures that answer later may still hold the control. This marks it closed for them and
  // closes the stream if an id is still set.
  stream_ctl_->CloseStream();
}

common::Error GcClient::GCRequest() {
  // Only a literal IPv4 endpoint: the channel would also resolve names, and
  // the GC server must be the one the master named.
  uint16_t n_port = 0;
  const uint32_t n_ip = common::StrToInAddr(gc_host_, &n_port);
  auto channel = std::make_unique<rpc::Channel>();
  rpc::ChannelOptions options;
  options.protocol = "baidu_std";
  options.connection_type = "pooled";
  options.timeout_ms = kCallTimeoutMs;
  options.max_retry = kMaxRetry;
  options.peer_kind = kGcPeerKind;
  // Turning the parsed address back into text and comparing it rejects any spelling that parses
  // but is not the exact form. The checks short-circuit, so Init never sees a rejected endpoint.
  if (n_ip == 0 || n_port == 0 || common::InAddrToStr(n_ip, n_port) != gc_host_ ||
      channel->Init(gc_host_, &options) != 0) {
    TLOG_ERROR(slot_logger, "init channel to reapnode: {} failed.", gc_host_);
    return common::Error(-1, "init channel to reapnode failed.");
  }
  // The stub takes ownership of the channel and deletes it, hence the release.
  stub_ =
      std::make_unique<gcservicepb::GCService_Stub>(channel.release(), google::protobuf::Service::STUB_OWNS_CHANNEL);
  TLOG_INFO(slot_logger, "init new channel to reapnode: {}", gc_host_);

  rpc::Controller cntl;
  // The constructor attaches the handler to the task gate at once, and the reference it takes on
  // this client keeps the client alive until the handler is deleted.
  auto* handler = new GcClientStreamHandler(stream_ctl_, gc_db_, gc_info_, shared_from_this());
  rpc::StreamOptions stream_options;
  stream_options.handler = handler;
  rpc::StreamId stream_id = rpc::INVALID_STREAM_ID;
  if (rpc::StreamCreate(&stream_id, cntl, &stream_options) != 0) {
    // No stream was made, so no on_closed will come to delete the handler. Its destructor also
    // gives back garbage the job had already taken. Once StreamCreate succeeds, the stream owns
    // the handler and this function must not delete it.
    delete handler;
    TLOG_ERROR(slot_logger, "create stream to reapnode: {} failed.", cntl.remote_side().as_str());
    return common::Error(-1, "create stream to reapnode failed.");
  }

  gcservicepb::GCJobRequest request;
  request.set_ip(ip_);
  request.set_port(port_);
  request.set_pool_id(pool_id_);
  request.set_slot_sn(slot_sn_);
  request.set_region_sn(region_sn_);
  request.set_job_level(job_level_);
  request.set_version(gc_version_);
  for (uint64_t id : current_chunk_ids_) request.add_slot_server_current_chunk_id(id);
  request.set_timer_interval(timer_interval_);
  request.set_task_id(task_id_);
  gcservicepb::GCJobResponse response;

  // The GC server may push tasks as soon as it accepts the stream, before
  // the call returns: their answers need the id already.
  stream_ctl_->SetStreamId(stream_id);
  // The null completion callback makes the call synchronous, so the controller can be examined
  // right after it.
  stub_->GCJob(&cntl, &request, &response, nullptr);
  if (cntl.Failed()) {
    // Taking the id out of the control first keeps a later CloseStream, such as the one in the
    // client's destructor, from closing this stream again.
    stream_ctl_->SetStreamId(rpc::INVALID_STREAM_ID);
    rpc::StreamClose(stream_id);
    common::Error err(cntl.ErrorCode(), cntl.ErrorText().c_str());
    TLOG_ERROR(slot_logger, "create stream id: {} to reapnode: {} failed, err: {}", stream_id,
               cntl.remote_side().as_str(), err);
    return err;
  }
  TLOG_INFO(slot_logger, "create stream id: {} to reapnode: {}, latency={}us", stream_id, cntl.remote_side().as_str(),
            cntl.latency_us());
  return common::Error::NoError();
}

// --------------------------------------------------- GcClientStreamHandler

GcClientStreamHandler::GcClientStreamHandler(std::shared_ptr<GcStreamCtl> stream_ctl, std::shared_ptr<GcDB> gc_db,
                                             std::shared_ptr<GcInfo> gc_info, std::shared_ptr<GcClient> gc_client)
    : stream_ctl_(std::move(stream_ctl)),
      gc_db_(std::move(gc_db)),
      gc_info_(std::move(gc_info)),
      gc_client_(std::move(gc_client)) {
  // Captures the raw pointer, which is valid only until DetachTasks runs in the destructor.
  if (stream_ctl_) stream_ctl_->AttachTasks([this](gcservicepb::StreamTask& task) { return HandleMsg(task); });
}

GcClientStreamHandler::~GcClientStreamHandler() {
  if (stream_ctl_) {
    // Must come first: a replay on another thread may still be using the members that the steps
    // below read and the destructor then releases.
    stream_ctl_->DetachTasks();
    // Killed GC server, dropped call: the job ends here, and must not read
    // as running (or as done after its index flush) until the next one.
    if (gc_info_ && cur_mark_ != 0 && !stream_ctl_->FinishSeen()) {
      gc_info_->EndCutShort(cur_mark_,
                            common::Error(-error::kErrorKvInvalidStreamId, "the job's stream ended before its finish"));
    }
    // The stream is over: the job collects nothing more.
    stream_ctl_->SettleGarbage();
  }
}

void GcClientStreamHandler::on_idle_timeout(rpc::StreamId id) {
  // Idleness on the stream has no effect; a silent job is judged by the time of its last status
  // report.
  TLOG_DEBUG(slot_logger, "this:{},id:{}", static_cast<const void*>(this), id);
}

void GcClientStreamHandler::on_closed(rpc::StreamId id) {
  TLOG_DEBUG(slot_logger, "this:{},id:{}", static_cast<const void*>(this), id);
  // The handler is gone after this, so nothing may touch it later.
  delete this;
}

int GcClientStreamHandler::on_received_messages(rpc::StreamId id, rpc::IOBuf* const messages[], size_t size) {
  for (size_t i = 0; i < size; ++i) {
    gcservicepb::StreamTask task;
    if (!task.ParseFromString(messages[i]->to_string())) {
      TLOG_ERROR(slot_logger, "stream id: {} parse failed.", id);
      // A message that cannot be parsed is skipped without an answer, and the rest of the batch
      // goes on.
      continue;
    }
    TLOG_DEBUG(slot_logger, "this:{}", static_cast<const void*>(this));
    // A parked task yields no result here; if it is refused during the replay, ReleaseTasks drops
    // the ones behind it.
    if (stream_ctl_->ParkTask(&task)) continue;
    const int r = HandleMsg(task);
    if (r != 0) {
      if (gc_client_->env().IsStopped()) rpc::StreamClose(id);
      // The rest of the batch is left unhandled and the sign is flipped: the -1 of a region
      // deletion refused while stopping is returned as 1.
      return -r;
    }
  }
  return 0;
}

// The task is mutable because the finish step moves the bitmap out of it. A task with no payload
// set ends in the default branch, like an unknown one.
int GcClientStreamHandler::HandleMsg(gcservicepb::StreamTask& task) {
  TLOG_DEBUG(slot_logger, "payload case:{}", static_cast<int>(task.payload_case()));
  switch (task.payload_case()) {
    case gcservicepb::StreamTask::kModifyDataIndex:
      return ProcessModifyDataIndex(task.modify_data_index());
    case gcservicepb::StreamTask::kDeleteDataIndex:
      return HandleDeleteDataIndex(task.delete_data_index());
    case gcservicepb::StreamTask::kModifyChunkList:
      return ProcessModifyChunkList(task.modify_chunk_list());
    case gcservicepb::StreamTask::kFlushDataIndex:
      return ProcessFlushDataIndex(task.flush_data_index());
    case gcservicepb::StreamTask::kJobStatusReport:
      return ProcessJobStatusReport(task.job_status_report());
    case gcservicepb::StreamTask::kFinishJob:
      return ProcessFinishJob(*task.mutable_finish_job());
    case gcservicepb::StreamTask::kSubmitGcInfo:
      return ProcessSubmitGcInfo(task.submit_gc_info());
    case gcservicepb::StreamTask::kUpdateDelchunkLegacy:
      return ProcessUpdateDelChunkLegacy(task.update_delchunk_legacy());
    case gcservicepb::StreamTask::kGetRegionBusyStatus:
      return ProcessGetRegionBusyStatus(task.get_region_busy_status());
    case gcservicepb::StreamTask::kFlushDb:
      return ProcessFlushDB(task.flush_db());
    default:
      break;
  }
  TLOG_ERROR(slot_logger, "not find category case:{}", static_cast<int>(task.payload_case()));
  stream_ctl_->GcTaskResponse(error::kErrorKvParseMessageFailed, false, false);
  return error::kErrorKvParseMessageFailed;
}

// When this returns true the error answer has already been sent, so the caller must not answer
// again. For a job on slot 2, region 7, a task for slot 3, region 7 is refused with check_slot and
// let through without it.
bool GcClientStreamHandler::RefuseForeign(const char* task, int32_t slot_sn, bool check_slot, int64_t region_sn) {
  if (region_sn == gc_client_->region_sn() && (!check_slot || slot_sn == gc_client_->slot_sn())) return false;
  TLOG_ERROR(slot_logger, "{} for slot={} region={} on the stream of slot={} region={}, refused", task, slot_sn,
             region_sn, gc_client_->slot_sn(), gc_client_->region_sn());
  stream_ctl_->GcTaskResponse(-error::kErrorKvInvalidParameters, false, false);
  return true;
}

int GcClientStreamHandler::ProcessSubmitGcInfo(const gcservicepb::SubmitGcInfo& info) {
  // Noted even without a GcInfo, because the garbage settlement depends on it.
  stream_ctl_->NotePlannedChunks(info.plan_remove_chunk_num());
  // The destructor uses this mark to end the same record if the stream breaks. No answer is sent
  // for a plan.
  if (gc_info_) cur_mark_ = gc_info_->SetCurInfo(info, gc_client_->GetGcHost(), gc_client_->level());
  return 0;
}

int GcClientStreamHandler::ProcessJobStatusReport(const gcservicepb::JobStatusReport& r) {
  TLOG_DEBUG(slot_logger,
             ",pool id:{},slot sn:{},region sn:{},status:{},moved_data_num2hot:{},moved_data_num2warm:{},"
             "moved_data_num2cold:{},join_queue_time:{},start_time:{},start_loading_chunk_time:{},"
             "start_loading_index_time:{},start_scanning_time:{},start_replaying_time:{}",
             r.pool_id(), r.slot_sn(), r.region_sn(), static_cast<int>(r.status()), r.moved_data_num2hot(),
             r.moved_data_num2warm(), r.moved_data_num2cold(), r.join_queue_time(), r.start_time(),
             r.start_loading_chunk_time(), r.start_loading_index_time(), r.start_scanning_time(),
             r.start_replaying_time());
  if (gc_info_) {
    gc_info_->UpdateCurInfoWithMilestone(r.moved_data_num2hot(), r.moved_data_num2warm(), r.moved_data_num2cold(),
                                         r.status(), r.join_queue_time(), r.start_time(), r.start_loading_chunk_time(),
                                         r.start_loading_index_time(), r.start_scanning_time(),
                                         r.start_replaying_time());
  }
  // The heartbeat advances even when there is no GcInfo to update.
  stream_ctl_->SetGcReportTime();
  return 0;
}

int GcClientStreamHandler::ProcessFinishJob(gcservicepb::FinishJob& job) {
  TLOG_INFO(slot_logger, "region:{}", job.region_sn());
  const GcJobEnv& env = gc_client_->env();
  // A mismatch in either number makes the finish foreign. It is still recorded and still closes
  // the stream, but it does not count as this job's finish.
  const bool foreign = job.region_sn() != gc_client_->region_sn() || job.slot_sn() != gc_client_->slot_sn();
  if (foreign) {
    TLOG_ERROR(slot_logger,
               "finish job for slot={} region={} on the stream of slot={} region={}: no bitmap, no deletion",
               job.slot_sn(), job.region_sn(), gc_client_->slot_sn(), gc_client_->region_sn());
  }
  // A finish without a header counts as success.
  const int code = job.has_header() ? job.header().error_code() : 0;
  // Before the record, which closes the stream and ends this handler.
  if (!foreign) stream_ctl_->NoteFinished(code);
  // Copies the job before the bitmap is moved out of it further down. It captures the info and the
  // control but not the handler, which closing the stream deletes.
  auto record = [job, info = gc_info_, ctl = stream_ctl_] {
    if (info) info->SetLastInfo(job);
    ctl->CloseStream();
  };
  if (!env.Execute(record)) {
    // Stopping: the end goes unrecorded, but the stream must not stay open.
    TLOG_ERROR(slot_logger, "Execute failed, region={}", job.region_sn());
    stream_ctl_->CloseStream();
  }
  // The next idle job is scheduled whatever the outcome, so a failed job does not halt the
  // sequence. The closure holds the environment itself, as the client may be gone when it runs.
  if (job.gc_level() == gcservicepb::kJobLevelIdle || job.gc_level() == gcservicepb::kJobLevelIdleBitmap) {
    env.Execute([env_ptr = gc_client_->env_ptr()] {
      if (env_ptr->schedule_next_idle_gc) env_ptr->schedule_next_idle_gc();
    });
  }
  if (code != 0) {
    TLOG_ERROR(slot_logger, "GC clean region={} failed error={}", job.region_sn(), code);
    return code;
  }
  if (foreign) return 0;
  const int32_t slot_sn = job.slot_sn();
  const int64_t region_sn = job.region_sn();
  if (!job.bitmap().empty() &&
      (job.gc_level() == gcservicepb::kJobLevelIdleBitmap || job.gc_level() == gcservicepb::kJobLevelNormalBitmap)) {
    // Held by shared_ptr because a std::function must be copyable, and copying the closure then
    // does not copy the bitmap.
    auto bitmap = std::make_shared<std::string>(std::move(*job.mutable_bitmap()));
    size_t worker = 0;
    std::shared_ptr<SlotService> slots = env.Slots();
    if (slots != nullptr && slots->GetSlotIoWorker(slot_sn, &worker)) {
      // The work runs on the slot's own I/O worker. The weak reference keeps a queued closure from
      // prolonging the slot service's life, and the region is looked up when the closure runs, as
      // it may have gone by then.
      env.Schedule(worker, [weak = env.slots, bitmap, slot_sn, region_sn] {
        std::shared_ptr<SlotService> slots = weak.lock();
        std::shared_ptr<region::Region> region;
        if (slots && slots->GetRegion(region_sn, slot_sn, &region) == 0 && region) region->SetBitmapFromIndex(*bitmap);
      });
    }
  }
  if (job.delete_region()) {
    // While stopping, nothing is deleted; the non-zero result makes on_received_messages close the
    // stream.
    if (env.IsStopped()) return -1;
    env.Execute([env_ptr = gc_client_->env_ptr(), slot_sn, region_sn] {
      TLOG_INFO(slot_logger, "Delete region={}", region_sn);
      if (std::shared_ptr<SlotService> slots = env_ptr->Slots()) {
        slots->DeleteRegion(slot_sn, region_sn, [region_sn](common::Error err) {
          if (!err.ok()) TLOG_ERROR(slot_logger, "Delete region meta failed of region={}", region_sn);
        });
      }
      // Runs whether or not a slot service was there to delete the region.
      if (env_ptr->del_gc_info) env_ptr->del_gc_info({region_sn});
    });
  }
  return 0;
}

int GcClientStreamHandler::ProcessGetRegionBusyStatus(const gcservicepb::GetRegionBusyStatus& request) {
  const GcJobEnv& env = gc_client_->env();
  bool busy = false;
  // The hook takes precedence over the slot service. With neither, the answer is not busy.
  if (env.is_region_busy) {
    busy = env.is_region_busy(request.region_sn());
  } else if (std::shared_ptr<SlotService> slots = env.Slots()) {
    busy = slots->IsRegionBusy(request.region_sn());
  }
  TLOG_INFO(slot_logger, "receive get region busy status.is_busy:{}pool id: {} slot: {} region: {}task:{}",
            busy ? 1 : 0, request.pool_id(), request.slot_sn(), request.region_sn(), request.task_id());
  // The result is 0 in every case; the second argument marks the reply as a busy-status answer,
  // and the verdict travels in the third.
  stream_ctl_->GcTaskResponse(0, true, busy);
  return 0;
}

}  // namespace zelbo::tolm::kv::qn::gc
