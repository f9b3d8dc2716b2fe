#include "tools/gcserver_standin/gc_server.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/rpc/controller.h"
#include "common/rpc/stream.h"
#include "common/rpc_errno.h"
#include "gcservicerpc.pb.h"
#include "kv/communal/region_chunk/read_region_data.h"
#include "tools/gcserver_standin/chunk_io.h"
#include "tools/gcserver_standin/gc_plan.h"
#include "tools/gcserver_standin/slot_records.h"

namespace zelbo::tolm::tools::gcserver {

namespace rpc = common::rpc;
using Clock = std::chrono::steady_clock;

namespace {

// Blocks per read and per append: 512 KiB of data, well inside one I/O.
constexpr uint32_t kRunBlocks = 128;
constexpr size_t kIndexBatch = 512;

std::string Ids(const std::vector<uint64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "]";
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The GC server's end of one job's stream: the answers, in arrival order.
struct JobStream : rpc::StreamInputHandler {
  int on_received_messages(rpc::StreamId, rpc::IOBuf* const messages[], size_t size) override {
    common::MutexLock l(mu);
    for (size_t i = 0; i < size; ++i) {
      gcservicepb::GcStreamResponse r;
      if (!r.ParseFromString(messages[i]->to_string())) {
        r.mutable_header()->set_error_code(-error::kErrorKvParseMessageFailed);
      }
      answers.push_back(std::move(r));
    }
    cv.notify_all();
    return 0;
  }
  void on_idle_timeout(rpc::StreamId) override {}
  // The layer's last call: the handler may go with it.
  void on_closed(rpc::StreamId) override {
    {
      common::MutexLock l(mu);
      closed = true;
      cv.notify_all();
    }
    Unregister(this);
  }
  static void Unregister(JobStream* handler);

  common::Mutex mu;
  common::CondVar cv;
  rpc::StreamId id = rpc::INVALID_STREAM_ID;
  std::deque<gcservicepb::GcStreamResponse> answers GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
};

// The layer may call a stream's handler until on_closed, which can come
// after the GC server went: a handler is held here until then.
common::Mutex s_handlers_mu;
std::unordered_map<JobStream*, std::shared_ptr<JobStream>>& Handlers() EXCLUSIVE_LOCKS_REQUIRED(s_handlers_mu) {
  static auto* all = new std::unordered_map<JobStream*, std::shared_ptr<JobStream>>;
  return *all;
}

void JobStream::Unregister(JobStream* handler) {
  std::shared_ptr<JobStream> last;  // released after the lock, maybe the handler itself
  common::MutexLock l(s_handlers_mu);
  auto it = Handlers().find(handler);
  if (it == Handlers().end()) return;
  last = std::move(it->second);
  Handlers().erase(it);
}

}  // namespace

struct GcServer::State {
  explicit State(GcServerOptions o) : options(std::move(o)) {}
  void Log(const std::string& line) {
    common::MutexLock l(log_mu);
    if (options.log) {
      options.log(line);
    } else {
      std::cout << line << std::endl;
    }
  }

  // A job of one storage server's region.
  using Key = std::tuple<std::string, int32_t, int64_t>;
  struct Queued;

  GcServerOptions options;
  common::Mutex log_mu;  // one line at a time to the log sink; guards no member
  common::Mutex mu;
  common::CondVar work;  // a job queued, or stopping
  std::atomic<bool> stopping{false};
  int fail_jobs GUARDED_BY(mu) = 0;
  int drop_stream_after GUARDED_BY(mu) = 0;
  std::set<Key> jobs GUARDED_BY(mu);                         // running or queued
  std::deque<std::shared_ptr<Queued>> queue GUARDED_BY(mu);  // by Queued::turn
  uint64_t turns GUARDED_BY(mu) = 0;
  int running GUARDED_BY(mu) = 0;
  int running_deleting GUARDED_BY(mu) = 0;  // of `running`, jobs of regions being deleted
  std::vector<std::thread> threads;         // the runners and the queue's reporter
  // The streams of the jobs that wait or run: closed when the server stops.
  std::unordered_set<std::shared_ptr<JobStream>> streams GUARDED_BY(mu);
  std::atomic<int> ended{0};
  std::atomic<int> finished{0};
  std::atomic<int> refused{0};
  std::atomic<int> most_running{0};
};

namespace {

struct JobParams {
  std::string server;  // the storage server, "ip:port"
  int32_t pool_id = 0;
  int32_t slot_sn = 0;
  int64_t region_sn = 0;
  int64_t version = 0;
  gcservicepb::JobLevel level = gcservicepb::kJobLevelNormal;
  std::vector<uint64_t> current;
  int32_t interval_s = 3;
  int64_t task_id = 0;
  std::string db_dir;
  int drop_after = 0;
};

class Job {
 public:
  Job(GcServer::State* state, std::shared_ptr<JobStream> stream, JobParams params)
      : state_(state),
        stream_(std::move(stream)),
        p_(std::move(params)),
        io_(state->options.chunkstore, state->options.store_timeout_ms) {}

  void Run() {
    state_->Log(fmt::format("gcserver: job region={} slot={} version={} level={} task={} current={} server={}",
                            p_.region_sn, p_.slot_sn, p_.version, gcservicepb::JobLevel_Name(p_.level), p_.task_id,
                            Ids(p_.current), p_.server));
    std::thread beat([this] { Heartbeat(); });
    const std::string why = Work();
    {
      common::MutexLock l(beat_mu_);
      done_ = true;
    }
    beat_cv_.notify_all();
    beat.join();
    {
      // Its place and its region free before it counts as ended.
      common::MutexLock l(state_->mu);
      --state_->running;
      if (p_.level == gcservicepb::kJobLevelDelete) --state_->running_deleting;
      state_->jobs.erase({p_.server, p_.slot_sn, p_.region_sn});
      state_->streams.erase(stream_);
    }
    state_->ended++;
    if (why.empty() && !finish_note_.empty()) {
      state_->finished++;
      state_->Log(finish_note_);
    } else if (why.empty()) {
      state_->finished++;
      state_->Log(fmt::format(
          "gcserver: finish region={} collected={} moved={} dropped={} new={} deleted={} live_blocks={} server={} "
          "steps_ms={}",
          p_.region_sn, Ids(plan_.collect), moved_count_.load(), plan_.drops.size(), Ids(new_chunks_), deleted_,
          plan_.live_blocks_all, p_.server, steps_));
    } else {
      state_->Log(fmt::format("gcserver: job region={} ended: {}", p_.region_sn, why));
    }
    rpc::StreamClose(stream_->id);
  }

 private:
  // "" when the job finished; otherwise why not (FinishJob has carried the
  // error when the stream was still open).
  std::string Work() {
    if (int rc = io_.Init(); rc != 0) return Fail(-error::kErrorChunkClientConnectFail, "chunk store client", rc);
    SetStatus(gcservicepb::JobStatusReport::kStatusScanning);
    gcservicepb::StreamTask task;
    auto* flush = task.mutable_flush_db();
    flush->set_pool_id(p_.pool_id);
    flush->set_slot_sn(p_.slot_sn);
    flush->set_region_sn(p_.region_sn);
    flush->set_task_id(p_.task_id);
    if (int rc = Ask(task); rc != 0) return Fail(rc, "FlushDb", rc);
    Step("flush_db");

    RegionRecords records;
    // Every job deletes chunks: what the slot's other regions still name
    // stays, and what the regions of the node's other slot databases name.
    OtherRegions others;
    std::string why = ReadRegion(&records, &others);
    if (!why.empty()) return Fail(-error::kErrorKvParseMessageFailed, "slot database: " + why, 0);
    if (p_.level == gcservicepb::kJobLevelDelete) return DeleteRegionChunks(records, others);

    if (why = DeleteReleased(&records, others); !why.empty()) return why;

    PlanParams params;
    params.job_version = p_.version;
    params.current_chunks = p_.current;
    params.keep_versions = state_->options.keep_versions;
    params.rate = Rate();
    for (const auto& [chunk, regions] : others.names) {
      if (others.LiveNamer(chunk) != 0) params.shared.insert(chunk);
    }
    std::map<uint64_t, ChunkState> states;
    const std::vector<uint64_t> candidates = Candidates(records, params);
    for (uint64_t c : candidates) {
      uint32_t length = 0;
      bool sealed = false;
      const int rc = io_.Query(c, &length, &sealed);
      if (ChunkIo::IsGone(rc)) {
        states[c].gone = true;
      } else if (rc != 0) {
        return Fail(-error::kErrorChunkClientConnectFail, fmt::format("query chunk {}", c), rc);
      } else {
        states[c].blocks = length / kBlockBytes;
      }
    }
    plan_ = MakePlan(records, params, states);
    if (!plan_.why_not.empty()) state_->Log(fmt::format("gcserver: region={} {}", p_.region_sn, plan_.why_not));
    state_->Log(fmt::format("gcserver: plan region={} candidates={} collect={} gone={} move={} drop={} trim_below={}",
                            p_.region_sn, Ids(candidates), Ids(plan_.collect), Ids(plan_.gone), plan_.moves.size(),
                            plan_.drops.size(), plan_.wal_trim_seq));
    SubmitPlan(candidates.size());
    planned_moves_ = plan_.moves.size();
    Step("read_plan");

    SetStatus(gcservicepb::JobStatusReport::kStatusReplaying);
    std::vector<std::pair<Move, slotdbpb::RegionBlock>> moved;
    if (why = Copy(&moved); !why.empty()) {
      if (!store_full_) return why;
      // The store filled part-way: the chunks whose live blocks all moved
      // (or that hold none) go; they free more than the copies took, for
      // the next job.
      std::map<uint64_t, size_t> left;
      for (const Move& m : plan_.moves) ++left[m.old_block.chunk().chunk_id()];
      for (const auto& [m, block] : moved) --left[m.old_block.chunk().chunk_id()];
      for (const auto& [c, n] : left) {
        if (n > 0) states.erase(c);
      }
      // The copies of a chunk that stays would hold room and free nothing:
      // they are dropped, and a new chunk left with no kept copy goes.
      std::erase_if(moved, [&](const auto& mb) { return left[mb.first.old_block.chunk().chunk_id()] > 0; });
      std::set<uint64_t> kept;
      for (const auto& [m, block] : moved) kept.insert(block.chunk().chunk_id());
      for (uint64_t c : new_chunks_) {
        if (kept.count(c) == 0) unused_chunks_.push_back(c);
      }
      plan_ = MakePlan(records, params, states);
      state_->Log(fmt::format("gcserver: region={} store full while copying: {}; {} of {} blocks moved; collect={}",
                              p_.region_sn, why, moved.size(), planned_moves_, Ids(plan_.collect)));
      SubmitPlan(candidates.size());
    }
    Step("copy");
    if (why = SendIndexChanges(moved); !why.empty()) return why;
    Step("index");
    gcservicepb::StreamTask fl;
    auto* f = fl.mutable_flush_data_index();
    f->set_pool_id(p_.pool_id);
    f->set_slot_sn(p_.slot_sn);
    f->set_region_sn(p_.region_sn);
    // Moved or dropped: the flush must make it durable before the old
    // chunks go.
    f->set_moved_data_num2hot(static_cast<int32_t>(moved.size() + plan_.drops.size()));
    for (uint64_t c : plan_.gc_list_after) f->add_chunk_list(static_cast<int64_t>(c));
    for (uint64_t c : new_chunks_) f->add_chunk_list(static_cast<int64_t>(c));
    for (uint64_t c : plan_.collect) f->add_delete_chunk_list(static_cast<int64_t>(c));
    for (uint64_t c : plan_.gone) f->add_delete_chunk_list(static_cast<int64_t>(c));
    if (plan_.wal_trim_seq > 0) f->add_chunk_sn(static_cast<int32_t>(plan_.wal_trim_seq));
    if (int rc = Ask(fl); rc != 0) return Fail(rc, "FlushDataIndex", rc);
    Step("flush_index");
    SetStatus(gcservicepb::JobStatusReport::kStatusDone);
    Finish(0);
    // Still listed: a delete that fails is the next job's, which finds the
    // chunk holding nothing live.
    for (uint64_t c : unused_chunks_) {
      if (int rc = io_.Delete(c); rc != 0) {
        state_->Log(fmt::format("gcserver: region={} delete unused chunk {}: {}", p_.region_sn, c, rc));
      }
    }
    for (uint64_t c : plan_.collect) {
      if (int rc = io_.Delete(c); rc != 0) {
        // Listed as released: the next job deletes it.
        state_->Log(fmt::format("gcserver: region={} delete chunk {}: {}", p_.region_sn, c, rc));
      } else {
        ++deleted_;
      }
    }
    Step("delete");
    return "";
  }

  // Reads the region's records and what the slot's other regions (and the
  // node's other slot databases) still name: "", or why not.
  std::string ReadRegion(RegionRecords* records, OtherRegions* others) {
    std::string why;
    if (state_->options.db_fs_type == 0) {
      why = ReadRegionOverStream(state_->options.stream, p_.slot_sn, p_.region_sn, &state_->stopping, records, others);
    } else {
      for (int attempt = 0; attempt < 5; ++attempt) {
        why = ReadRegionRecords(p_.db_dir, p_.region_sn, records);
        if (why.empty()) why = ReadOtherRegions(p_.db_dir, p_.region_sn, others);
        // The node's other slots: one that cannot be read keeps everything.
        for (const std::string& sibling : SiblingSlotDbs(p_.db_dir)) {
          if (!why.empty()) break;
          OtherRegions more;
          why = ReadOtherRegions(sibling, p_.region_sn, &more);
          if (!why.empty()) why = sibling + ": " + why;
          others->Merge(more);
        }
        if (why.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    return why;
  }

  // The task naming `chunks` in the region's GC chunk list.
  gcservicepb::StreamTask GcChunkListAppend(const std::vector<uint64_t>& chunks) const {
    gcservicepb::StreamTask t;
    auto* m = t.mutable_modify_chunk_list();
    m->set_pool_id(p_.pool_id);
    m->set_slot_sn(p_.slot_sn);
    m->set_region_sn(p_.region_sn);
    m->mutable_chunk_list()->set_category(gcservicepb::ChunkList::kCategoryGC);
    m->mutable_chunk_list()->set_operate(gcservicepb::ChunkList::kOperationAppend);
    for (uint64_t c : chunks) m->mutable_chunk_list()->add_chunk_id(c);
    return t;
  }

  // Deletes what an earlier job released; "", or the error FinishJob carries.
  // A released chunk that the region's own index still names (the index as
  // the server made it durable: read after FlushDb) belongs to a job whose
  // index flush failed and whose moves did not last: deleting it would lose
  // the blocks the index finds there. It is named in the region's GC chunk
  // list again before it leaves the released list, and this job or a later
  // one moves its live blocks and releases it once more.
  std::string DeleteReleased(RegionRecords* records, const OtherRegions& others) {
    std::set<uint64_t> indexed;
    for (const IndexEntry& e : records->entries) {
      if (!e.deletion && e.block.has_chunk()) indexed.insert(e.block.chunk().chunk_id());
    }
    // What an earlier job released and may not have deleted yet; one a live
    // region also names stays listed until it no longer does.
    std::vector<uint64_t> named_again, left;
    for (uint64_t c : records->released) {
      if (indexed.count(c) != 0) {
        state_->Log(
            fmt::format("gcserver: region={} keeps released chunk {}: its own index still names it", p_.region_sn, c));
        named_again.push_back(c);
        continue;
      }
      if (const int64_t namer = others.LiveNamer(c); namer != 0) {
        left.push_back(c);
        state_->Log(fmt::format("gcserver: region={} keeps released chunk {}: region {} still names it", p_.region_sn,
                                c, namer));
        continue;
      }
      if (int rc = io_.Delete(c); rc != 0) {
        left.push_back(c);
        state_->Log(fmt::format("gcserver: region={} delete released chunk {}: {}", p_.region_sn, c, rc));
        continue;
      }
      ++deleted_;
    }
    if (!named_again.empty()) {
      if (int rc = Ask(GcChunkListAppend(named_again)); rc != 0) return Fail(rc, "ModifyChunkList", rc);
      records->gc_appended.insert(records->gc_appended.end(), named_again.begin(), named_again.end());
    }
    // Rewritten when a chunk left it for the GC chunk list or none is left;
    // otherwise it stays as it is (deleting a chunk already gone succeeds).
    if (!records->released.empty() && (left.empty() || !named_again.empty())) {
      gcservicepb::StreamTask legacy;
      auto* u = legacy.mutable_update_delchunk_legacy();
      u->set_pool_id(p_.pool_id);
      u->set_slot_sn(p_.slot_sn);
      u->set_region_sn(p_.region_sn);
      for (uint64_t c : left) u->add_chunk_list(static_cast<int64_t>(c));
      if (int rc = Ask(legacy); rc != 0) return Fail(rc, "UpdateDelchunkLegacy", rc);
    }
    // The rest counts as deleted for the plan, as before: only the chunks
    // named again are its candidates.
    std::erase_if(records->released, [&](uint64_t c) { return indexed.count(c) != 0; });
    return "";
  }

  // Hands the moved blocks' new places and the dropped entries to the
  // server, a batch a task: "", or the error FinishJob carries.
  std::string SendIndexChanges(const std::vector<std::pair<Move, slotdbpb::RegionBlock>>& moved) {
    for (size_t i = 0; i < moved.size(); i += kIndexBatch) {
      gcservicepb::StreamTask t;
      auto* m = t.mutable_modify_data_index();
      m->set_pool_id(p_.pool_id);
      m->set_slot_sn(p_.slot_sn);
      m->set_region_sn(p_.region_sn);
      for (size_t k = i; k < std::min(moved.size(), i + kIndexBatch); ++k) {
        auto* d = m->add_data_index();
        d->set_lba(moved[k].first.lba);
        d->set_version(static_cast<uint64_t>(moved[k].first.version));
        *d->mutable_block() = moved[k].second;
        *d->mutable_old_block() = moved[k].first.old_block;
      }
      if (int rc = Ask(t); rc != 0) return Fail(rc, "ModifyDataIndex", rc);
      moved_count_ += m->data_index_size();
    }
    for (size_t i = 0; i < plan_.drops.size(); i += kIndexBatch) {
      gcservicepb::StreamTask t;
      auto* d = t.mutable_delete_data_index();
      d->set_pool_id(p_.pool_id);
      d->set_slot_sn(p_.slot_sn);
      d->set_region_sn(p_.region_sn);
      for (size_t k = i; k < std::min(plan_.drops.size(), i + kIndexBatch); ++k) {
        auto* e = d->add_data_index();
        e->set_lba(plan_.drops[k].first);
        e->set_version(static_cast<uint64_t>(plan_.drops[k].second));
      }
      if (int rc = Ask(t); rc != 0) return Fail(rc, "DeleteDataIndex", rc);
      dropped_count_ += d->data_index_size();
    }
    return "";
  }

  // The whole region goes: every chunk its lists name, less the server's
  // current ones and those a live region of the slot still names (they go
  // with the last region naming them). Each chunk is looked at first, so a
  // store that cannot answer ends the job before anything is deleted.
  std::string DeleteRegionChunks(const RegionRecords& records, const OtherRegions& others) {
    SetStatus(gcservicepb::JobStatusReport::kStatusReplaying);
    std::set<uint64_t> all;
    for (const auto& [seq, ids] : records.wal_lists) all.insert(ids.begin(), ids.end());
    for (const std::vector<uint64_t>* ids :
         {&records.other_lists, &records.gc_appended, &records.gc_last, &records.released}) {
      all.insert(ids->begin(), ids->end());
    }
    for (uint64_t c : p_.current) all.erase(c);
    all.erase(0);
    std::vector<uint64_t> present, shared;
    int gone = 0;
    for (uint64_t c : all) {
      if (const int64_t namer = others.LiveNamer(c); namer != 0) {
        state_->Log(
            fmt::format("gcserver: region={} keeps chunk {}: region {} still names it", p_.region_sn, c, namer));
        shared.push_back(c);
        continue;
      }
      uint32_t length = 0;
      bool sealed = false;
      const int rc = io_.Query(c, &length, &sealed);
      if (ChunkIo::IsGone(rc)) {
        ++gone;
      } else if (rc != 0) {
        return Fail(-error::kErrorChunkClientConnectFail, fmt::format("query chunk {}", c), rc);
      } else {
        present.push_back(c);
      }
    }
    for (uint64_t c : present) {
      if (int rc = io_.Delete(c); rc != 0) {
        // No delete_region: the region's records stay for the next job.
        Finish(rc);
        return fmt::format("delete chunk {} failed (code {}); {} of {} chunks deleted, the next job deletes the rest",
                           c, rc, deleted_, present.size());
      }
      ++deleted_;
      if (state_->options.on_chunk_deleted) state_->options.on_chunk_deleted(c);
    }
    SetStatus(gcservicepb::JobStatusReport::kStatusDone);
    Finish(0, true);
    finish_note_ =
        fmt::format("gcserver: finish region={} delete_region chunks={} deleted={} already_gone={} kept={} shared={}",
                    p_.region_sn, Ids({all.begin(), all.end()}), deleted_, gone, Ids(p_.current), Ids(shared));
    return "";
  }

  double Rate() const {
    const GcServerOptions& o = state_->options;
    switch (p_.level) {
      case gcservicepb::kJobLevelIdle:
      case gcservicepb::kJobLevelIdleBitmap:
        return o.idle_rate;
      case gcservicepb::kJobLevelDeep:
        return o.deep_rate;
      default:
        return o.normal_rate;
    }
  }

  void SubmitPlan(size_t candidates) {
    gcservicepb::StreamTask t;
    auto* s = t.mutable_submit_gc_info();
    const auto live = static_cast<int32_t>(plan_.live_blocks_all);
    s->set_valid_data_num(live);
    s->set_valid_data_num_withoutsnap(live);
    const auto before = static_cast<int32_t>(candidates + p_.current.size());
    const auto removed = static_cast<int32_t>(plan_.collect.size() + plan_.gone.size());
    const uint64_t per_chunk = std::max<uint64_t>(1, chunk_blocks_hint_);
    const auto alloc = static_cast<int32_t>((plan_.moves.size() + per_chunk - 1) / per_chunk);
    s->set_chunk_num_before_gc(before);
    s->set_chunk_num_after_gc(before - removed + alloc);
    s->set_plan_move_data_num(static_cast<int32_t>(plan_.moves.size()));
    s->set_plan_remove_chunk_num(removed);
    s->set_plan_alloc_chunk_num(alloc);
    Send(t);
  }

  // Reads every move's block with its meta, checks it as the server's
  // reader does, and appends it to the job's new chunks.
  std::string Copy(std::vector<std::pair<Move, slotdbpb::RegionBlock>>* moved) {
    const std::vector<Move>& moves = plan_.moves;
    uint64_t target = 0;
    uint32_t target_blocks = 0, target_cap = 0;
    for (size_t i = 0; i < moves.size();) {
      // Its server gone (killed, restarted), the job would copy on for as
      // long as the copy takes and hold the region from the server's next
      // job meanwhile: nothing moved in the index yet, so it ends here.
      if (StreamClosed()) {
        return fmt::format("the server's stream closed while copying ({} of {} blocks copied); nothing changed", i,
                           moves.size());
      }
      // A run: consecutive blocks of one old chunk.
      const uint64_t chunk = moves[i].old_block.chunk().chunk_id();
      const uint32_t first = moves[i].old_block.chunk().chunk_lba();
      size_t j = i + 1;
      while (j < moves.size() && j - i < kRunBlocks && moves[j].old_block.chunk().chunk_id() == chunk &&
             moves[j].old_block.chunk().chunk_lba() == first + (j - i)) {
        ++j;
      }
      const auto count = static_cast<uint32_t>(j - i);
      std::string data, metas;
      if (int rc = io_.Read(chunk, first * kBlockBytes, count * kBlockBytes, &data, &metas); rc != 0) {
        return Fail(rc, fmt::format("read chunk {} at block {}", chunk, first), rc);
      }
      if (data.size() != count * kBlockBytes || metas.size() != count * kMetaBytes) {
        return Fail(-error::kErrorSSReadIncorrectMeta, fmt::format("short read of chunk {}", chunk), 0);
      }
      for (uint32_t k = 0; k < count; ++k) {
        common::IOSlice d, m;
        d = std::string_view(data).substr(k * kBlockBytes, kBlockBytes);
        m = std::string_view(metas).substr(k * kMetaBytes, kMetaBytes);
        if (int rc = kv::communal::regionchunk::VerifyIO(moves[i + k].lba, 1, d, m, true); rc != 0) {
          return Fail(rc, fmt::format("block {} of chunk {} (lba {})", first + k, chunk, moves[i + k].lba), rc);
        }
      }
      // Appends never cross a chunk's end.
      uint32_t done = 0;
      while (done < count) {
        if (target == 0 || target_blocks == target_cap) {
          if (target != 0) {
            if (int rc = io_.Seal(target); rc != 0) return Fail(rc, fmt::format("seal chunk {}", target), rc);
          }
          if (std::string why = NewChunk(ChunkIo::PoolOf(chunk), &target, &target_cap); !why.empty()) return why;
          target_blocks = 0;
        }
        const uint32_t n = std::min(count - done, target_cap - target_blocks);
        const std::string part = data.substr(done * kBlockBytes, n * kBlockBytes);
        const std::string part_metas = metas.substr(done * kMetaBytes, n * kMetaBytes);
        if (int rc = io_.Append(target, part, part_metas); rc != 0) {
          if (rc == -error::kErrorChunkDiskFull || rc == error::kErrorChunkDiskFull) {
            // What landed before stays: sealed, it may take index entries.
            if (target_blocks > 0) {
              if (int sr = io_.Seal(target); sr != 0) return Fail(sr, fmt::format("seal chunk {}", target), sr);
            }
            store_full_ = true;
            return fmt::format("append to chunk {} answered {}", target, rc);
          }
          return Fail(rc, fmt::format("append to chunk {}", target), rc);
        }
        for (uint32_t k = 0; k < n; ++k) {
          const Move& mv = moves[i + done + k];
          slotdbpb::RegionBlock block;
          auto* c = block.mutable_chunk();
          c->set_chunk_id(target);
          c->set_chunk_lba(target_blocks + k);
          c->set_crc32(mv.old_block.chunk().crc32());
          c->set_source(slotdbpb::RegionBlock::Chunk::GC);
          moved->emplace_back(mv, block);
        }
        target_blocks += n;
        done += n;
      }
      i = j;
    }
    if (target != 0) {
      if (int rc = io_.Seal(target); rc != 0) return Fail(rc, fmt::format("seal chunk {}", target), rc);
    }
    return "";
  }

  // A chunk of the pool, named in the region's GC chunk list before anything
  // is written to it: a job that dies leaves it to the next one. One the
  // server did not name is deleted at once: no record would ever lead a
  // job back to it.
  std::string NewChunk(int pool, uint64_t* chunk, uint32_t* cap) {
    if (int rc = io_.Alloc(pool, chunk); rc != 0) return Fail(rc, fmt::format("allocate in pool {}", pool), rc);
    const int64_t size = io_.ChunkSize(*chunk);
    if (size < static_cast<int64_t>(kBlockBytes)) {
      DropUnnamed(*chunk);
      return Fail(static_cast<int>(size), "chunk size", 0);
    }
    *cap = static_cast<uint32_t>(size / kBlockBytes);
    chunk_blocks_hint_ = *cap;
    if (int rc = Ask(GcChunkListAppend({*chunk})); rc != 0) {
      // Empty, and no index entry can point into it: deleting it is safe
      // even when the server named it and only its answer was lost.
      DropUnnamed(*chunk);
      return Fail(rc, "ModifyChunkList", rc);
    }
    new_chunks_.push_back(*chunk);
    return "";
  }

  void DropUnnamed(uint64_t chunk) {
    if (int rc = io_.Delete(chunk); rc != 0) {
      state_->Log(fmt::format("gcserver: region={} cannot delete unnamed new chunk {} (code {}): it leaks",
                              p_.region_sn, chunk, rc));
    }
  }

  // Ends the job with `code`; the text for the log, with what the server's
  // index took already (no flush came after it).
  std::string Fail(int code, const std::string& what, int rc) {
    if (code == 0) code = -error::kErrorKvInvalidParameters;
    Finish(code);
    if (moved_count_ == 0 && dropped_count_ == 0)
      return fmt::format("{} failed (code {}, result {}); nothing of it changed the index", what, code, rc);
    return fmt::format(
        "{} failed (code {}, result {}); the index took {} moved blocks and {} dropped entries, unflushed", what, code,
        rc, moved_count_.load(), dropped_count_);
  }

  bool StreamClosed() {
    common::MutexLock l(stream_->mu);
    return stream_->closed;
  }

  void Finish(int code, bool delete_region = false) {
    if (StreamClosed()) return;
    gcservicepb::StreamTask t;
    auto* f = t.mutable_finish_job();
    f->mutable_header()->set_error_code(code);
    f->set_slot_sn(p_.slot_sn);
    f->set_pool_id(p_.pool_id);
    f->set_region_sn(p_.region_sn);
    f->set_gc_end_time(NowSeconds());
    f->set_gc_level(p_.level);
    f->set_delete_region(delete_region);
    Send(t);
  }

  // Writes one task; false when the stream refused it for good.
  bool Send(const gcservicepb::StreamTask& task) {
    rpc::IOBuf buf;
    buf.append(task.SerializeAsString());
    const auto deadline = Clock::now() + std::chrono::milliseconds(state_->options.answer_timeout_ms);
    for (;;) {
      const int rc = rpc::StreamWrite(stream_->id, buf);
      if (rc == 0) return true;
      if (rc != EAGAIN || Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Sends a task the server answers and waits for its answer: its code, or
  // -ECONNRESET (stream gone), -ETIMEDOUT.
  int Ask(const gcservicepb::StreamTask& task) {
    const GcServerOptions& o = state_->options;
    if (o.task_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.task_delay_ms));
    if (p_.drop_after > 0 && asked_ >= p_.drop_after) {
      state_->Log(fmt::format("gcserver: region={} drops the stream after {} tasks", p_.region_sn, asked_));
      rpc::StreamClose(stream_->id);
      common::MutexLock l(stream_->mu);
      stream_->cv.wait_for(l, std::chrono::seconds(5),
                           [&]() EXCLUSIVE_LOCKS_REQUIRED(stream_->mu) { return stream_->closed; });
      return -ECONNRESET;
    }
    ++asked_;
    if (!Send(task)) return -ECONNRESET;
    common::MutexLock l(stream_->mu);
    if (!stream_->cv.wait_for(
            l, std::chrono::milliseconds(o.answer_timeout_ms),
            [&]() EXCLUSIVE_LOCKS_REQUIRED(stream_->mu) { return !stream_->answers.empty() || stream_->closed; })) {
      return -ETIMEDOUT;
    }
    if (stream_->answers.empty()) return -ECONNRESET;
    const int code = stream_->answers.front().header().error_code();
    stream_->answers.pop_front();
    return code;
  }

  // Ends step `name` of the job: its milliseconds go on the finish line.
  void Step(const char* name) {
    const Clock::time_point now = Clock::now();
    steps_ += fmt::format("{}{}:{}", steps_.empty() ? "" : ",", name,
                          std::chrono::duration_cast<std::chrono::milliseconds>(now - step_start_).count());
    step_start_ = now;
  }

  void SetStatus(gcservicepb::JobStatusReport::Status s) {
    common::MutexLock l(beat_mu_);
    status_ = s;
  }

  void Heartbeat() {
    const int64_t start = NowSeconds();
    common::MutexLock l(beat_mu_);
    while (!done_) {
      gcservicepb::StreamTask t;
      auto* r = t.mutable_job_status_report();
      r->set_pool_id(p_.pool_id);
      r->set_slot_sn(p_.slot_sn);
      r->set_region_sn(p_.region_sn);
      r->set_status(status_);
      r->set_moved_data_num2hot(moved_count_);
      r->set_join_queue_time(start);
      r->set_start_time(start);
      l.unlock();
      Send(t);
      l.lock();
      beat_cv_.wait_for(l, std::chrono::seconds(std::max(1, p_.interval_s)),
                        [&]() EXCLUSIVE_LOCKS_REQUIRED(beat_mu_) { return done_; });
    }
  }

  GcServer::State* const state_;
  const std::shared_ptr<JobStream> stream_;
  const JobParams p_;
  ChunkIo io_;
  Plan plan_;
  std::vector<uint64_t> new_chunks_;
  std::vector<uint64_t> unused_chunks_;  // new chunks whose copies were all dropped
  uint32_t chunk_blocks_hint_ = 0;
  int deleted_ = 0;
  int asked_ = 0;
  bool store_full_ = false;   // a copy found the store full
  size_t planned_moves_ = 0;  // the first plan's
  std::string finish_note_;   // the finish line of a delete-level job
  Clock::time_point step_start_ = Clock::now();
  std::string steps_;  // "name:ms" of the steps done, in order
  common::Mutex beat_mu_;
  common::CondVar beat_cv_;
  bool done_ GUARDED_BY(beat_mu_) = false;
  gcservicepb::JobStatusReport::Status status_ = gcservicepb::JobStatusReport::kStatusQueueing;
  std::atomic<int32_t> moved_count_{0};
  int32_t dropped_count_ = 0;  // entries the server's index dropped
};

}  // namespace

struct GcServer::State::Queued {
  JobParams params;
  std::shared_ptr<JobStream> stream;
  Clock::time_point reported;
  uint64_t turn = 0;  // its place in the queue; a job that replaces it takes it over
};

namespace {

// Tells a waiting job's server it waits: its heartbeat until it runs.
void ReportQueued(GcServer::State::Queued* q, Clock::time_point now) {
  gcservicepb::StreamTask t;
  auto* r = t.mutable_job_status_report();
  r->set_pool_id(q->params.pool_id);
  r->set_slot_sn(q->params.slot_sn);
  r->set_region_sn(q->params.region_sn);
  r->set_status(gcservicepb::JobStatusReport::kStatusQueueing);
  r->set_join_queue_time(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  rpc::IOBuf buf;
  buf.append(t.SerializeAsString());
  // A full stream drops this report; the next goes a second later.
  (void)rpc::StreamWrite(q->stream->id, buf);
  q->reported = now;
}

bool Deleting(const JobParams& p) { return p.level == gcservicepb::kJobLevelDelete; }

// Runs queued jobs, one at a time, until the server stops: the first that
// waits of regions being deleted (`deleting`) or of the others.
void RunJobs(const std::shared_ptr<GcServer::State>& state, bool deleting) {
  for (;;) {
    std::shared_ptr<GcServer::State::Queued> q;
    {
      common::MutexLock l(state->mu);
      auto next = state->queue.end();
      state->work.wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(state->mu) {
        next = std::find_if(state->queue.begin(), state->queue.end(),
                            [&](const auto& w) { return Deleting(w->params) == deleting; });
        return state->stopping || next != state->queue.end();
      });
      if (state->stopping) return;
      q = *next;
      state->queue.erase(next);
      ++state->running;
      if (deleting) ++state->running_deleting;
      state->most_running = std::max(state->most_running.load(), state->running);
    }
    bool gone = false;
    {
      common::MutexLock l(q->stream->mu);
      gone = q->stream->closed;
    }
    if (gone) {
      // Its server gave it up while it waited: nothing to do, nobody to tell.
      state->Log(fmt::format("gcserver: drop job region={} slot={} server={}: its stream closed while it waited",
                             q->params.region_sn, q->params.slot_sn, q->params.server));
      common::MutexLock l(state->mu);
      --state->running;
      if (deleting) --state->running_deleting;
      state->jobs.erase({q->params.server, q->params.slot_sn, q->params.region_sn});
      state->streams.erase(q->stream);
      continue;
    }
    {
      Job job(state.get(), q->stream, q->params);
      job.Run();
    }
    // A job's records and plan (a region's whole block index) come and go
    // in this thread's malloc arena, which kept the pages: with a few dozen
    // runners each arena held its largest job's, 31 MB grew to 411 MB.
    ::malloc_trim(0);
  }
}

// Every second: a report on each job still waiting for its turn.
void ReportQueue(const std::shared_ptr<GcServer::State>& state) {
  common::MutexLock l(state->mu);
  while (!state->stopping) {
    state->work.wait_for(l, std::chrono::seconds(1));
    const Clock::time_point now = Clock::now();
    for (const auto& q : state->queue) {
      if (now - q->reported >= std::chrono::seconds(std::max(1, q->params.interval_s))) ReportQueued(q.get(), now);
    }
  }
}

GcServer::State::Key KeyOf(const JobParams& p) { return {p.server, p.slot_sn, p.region_sn}; }

// Puts `q` in the queue at its turn.
void Enqueue(GcServer::State* state, std::shared_ptr<GcServer::State::Queued> q) EXCLUSIVE_LOCKS_REQUIRED(state->mu) {
  auto at = std::find_if(state->queue.begin(), state->queue.end(),
                         [&](const std::shared_ptr<GcServer::State::Queued>& o) { return o->turn > q->turn; });
  state->queue.insert(at, std::move(q));
}

// The queued jobs of `q`'s kind (deleting or not), up to it and it, that
// find no free runner of that kind: 0 when a free one takes it. A job only
// queued until a free runner wakes waits for nothing, and one kind's full
// runners keep no job of the other waiting.
size_t WaitingForARunner(GcServer::State* state, const GcServer::State::Queued& q) EXCLUSIVE_LOCKS_REQUIRED(state->mu) {
  const bool deleting = Deleting(q.params);
  size_t ahead = 0;
  for (const auto& o : state->queue) {
    if (Deleting(o->params) == deleting) ++ahead;
    if (o.get() == &q) break;
  }
  const int runners = deleting ? state->options.max_delete_jobs : state->options.max_jobs;
  const int busy = deleting ? state->running_deleting : state->running - state->running_deleting;
  const auto idle = static_cast<size_t>(std::max(0, runners - busy));
  return ahead > idle ? ahead - idle : 0;
}

// "a.b.c.d:port" of the request's ip and port (both in network order).
std::string ServerOf(const gcservicepb::GCJobRequest& request) {
  const uint32_t ip = request.ip();
  const auto* b = reinterpret_cast<const unsigned char*>(&ip);
  const auto port = static_cast<uint16_t>(request.port());
  const auto host_port = static_cast<uint16_t>((port >> 8) | ((port & 0xff) << 8));
  return fmt::format("{}.{}.{}.{}:{}", b[0], b[1], b[2], b[3], host_port);
}

}  // namespace

class GcServer::Service : public gcservicepb::GCService {
 public:
  explicit Service(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void GCJob(google::protobuf::RpcController* base, const gcservicepb::GCJobRequest* request,
             gcservicepb::GCJobResponse* response, google::protobuf::Closure* done) override {
    auto* cntl = static_cast<rpc::Controller*>(base);
    JobParams p;
    p.server = ServerOf(*request);
    p.pool_id = request->pool_id();
    p.slot_sn = request->slot_sn();
    p.region_sn = request->region_sn();
    p.version = request->version();
    p.level = request->job_level();
    p.current.assign(request->slot_server_current_chunk_id().begin(), request->slot_server_current_chunk_id().end());
    p.interval_s = request->timer_interval() > 0 ? request->timer_interval() : 3;
    p.task_id = request->task_id();
    auto refuse = [&](int code, const std::string& why) {
      state_->refused++;
      state_->Log(fmt::format("gcserver: refuse job region={} slot={} server={}: {} (code {})", p.region_sn, p.slot_sn,
                              p.server, why, code));
      response->mutable_header()->set_error_code(code);
      cntl->SetFailed(code < 0 ? -code : code, "%s", why.c_str());
      done->Run();
    };
    // A region being deleted comes without a version: nothing is written at one.
    const bool deleting = p.level == gcservicepb::kJobLevelDelete;
    if (p.region_sn < 1 || p.slot_sn < 1 || (p.version < 1 && !deleting)) {
      refuse(-error::kErrorKvInvalidParameters, "no region, slot or version to collect");
      return;
    }
    const State::Key key = KeyOf(p);
    std::shared_ptr<State::Queued> replaced;  // the waiting job of the region this one replaces
    int busy_code = 0;
    std::string busy_why;
    {
      common::MutexLock l(state_->mu);
      if (state_->stopping) {
        busy_code = -error::kErrorKvShutdown;
        busy_why = "stopping";
      } else if (state_->fail_jobs > 0) {
        --state_->fail_jobs;
        busy_code = state_->options.fail_code;
        busy_why = "fault: refused";
      } else if (state_->jobs.count(key) != 0) {
        // A job that only waits is given up by its server once the server
        // asks again (a call that timed out, a restart): the new one takes
        // its place, or the region would wait for a job nobody hears.
        auto it = std::find_if(state_->queue.begin(), state_->queue.end(),
                               [&](const std::shared_ptr<State::Queued>& q) { return KeyOf(q->params) == key; });
        if (it == state_->queue.end()) {
          busy_code = -error::kErrorKvShutdown;
          busy_why = "a job of this region runs already";
        } else {
          replaced = *it;
          state_->queue.erase(it);
          state_->streams.erase(replaced->stream);
        }
      } else if (state_->running + static_cast<int>(state_->queue.size()) >=
                 state_->options.max_jobs + state_->options.max_delete_jobs + state_->options.max_queued) {
        busy_code = -error::kErrorKvShutdown;
        busy_why = fmt::format("{} jobs run and {} wait", state_->running, state_->queue.size());
      } else {
        // Taken here: a second call cannot slip in before the job is queued.
        state_->jobs.insert(key);
      }
    }
    if (busy_code != 0) {
      refuse(busy_code, busy_why);
      return;
    }
    // A job refused from here on gives the region back, or the job it was
    // to replace its place.
    auto release = [&] {
      {
        common::MutexLock l(state_->mu);
        if (replaced && !state_->stopping) {
          state_->streams.insert(replaced->stream);
          Enqueue(state_.get(), std::move(replaced));
          return;
        }
        state_->jobs.erase(key);
      }
      // Stopping: the waiting job is given up as Stop gives up the others.
      if (replaced) rpc::StreamClose(replaced->stream->id);
    };
    std::string why;
    // On the stream file system the job's reader finds the database.
    if (state_->options.db_fs_type != 0) {
      auto it = state_->options.db_roots.find(p.server);
      const std::string& root = it != state_->options.db_roots.end() ? it->second : state_->options.db_root;
      if (root.empty()) {
        why = "no slot database tree for server " + p.server;
      } else {
        p.db_dir = FindSlotDb(root, p.slot_sn, &why);
      }
      if (p.db_dir.empty()) {
        release();
        refuse(-error::kErrorKvInvalidParameters, "slot database: " + why);
        return;
      }
    }
    auto stream = std::make_shared<JobStream>();
    {
      common::MutexLock l(s_handlers_mu);
      Handlers().emplace(stream.get(), stream);
    }
    rpc::StreamOptions options;
    options.handler = stream.get();
    if (rpc::StreamAccept(&stream->id, *cntl, &options) != 0) {
      JobStream::Unregister(stream.get());
      release();
      refuse(-error::kErrorKvInvalidParameters, "the call carries no stream");
      return;
    }
    size_t waiting = 0;
    {
      common::MutexLock l(state_->mu);
      state_->streams.insert(stream);
      p.drop_after = state_->drop_stream_after;
      state_->drop_stream_after = 0;
      auto q = std::make_shared<State::Queued>();
      q->params = p;
      q->stream = stream;
      q->reported = Clock::now();
      q->turn = replaced ? replaced->turn : ++state_->turns;
      const State::Queued& queued = *q;
      Enqueue(state_.get(), std::move(q));
      waiting = WaitingForARunner(state_.get(), queued);
    }
    state_->work.notify_all();
    if (replaced) {
      state_->Log(fmt::format("gcserver: replace waiting job region={} slot={} server={}: the server asked again",
                              p.region_sn, p.slot_sn, p.server));
      rpc::StreamClose(replaced->stream->id);
    }
    if (waiting > 0) {
      state_->Log(fmt::format("gcserver: queue job region={} slot={} server={}: {} waiting for a free place of {} ({})",
                              p.region_sn, p.slot_sn, p.server, waiting, deleting ? "delete jobs" : "other jobs",
                              deleting ? "--max_delete_jobs" : "--max_jobs"));
    }
    done->Run();
  }

 private:
  std::shared_ptr<State> state_;
};

GcServer::GcServer(GcServerOptions options)
    : state_(std::make_shared<State>(std::move(options))), service_(std::make_unique<Service>(state_)) {
  state_->fail_jobs = state_->options.fail_jobs;
  state_->drop_stream_after = state_->options.drop_stream_after;
}

GcServer::~GcServer() { Stop(); }

std::string GcServer::Start() {
  if (state_->options.max_jobs < 1 || state_->options.max_delete_jobs < 1 || state_->options.max_queued < 0)
    return "max_jobs and max_delete_jobs must be 1 or more";
  if (server_.AddService(service_.get()) != 0) return "cannot add the GC service";
  if (server_.Start(state_->options.listen, nullptr) != 0) return "cannot listen on " + state_->options.listen;
  for (int i = 0; i < state_->options.max_jobs; ++i) state_->threads.emplace_back([s = state_] { RunJobs(s, false); });
  for (int i = 0; i < state_->options.max_delete_jobs; ++i) {
    state_->threads.emplace_back([s = state_] { RunJobs(s, true); });
  }
  state_->threads.emplace_back([s = state_] { ReportQueue(s); });
  const std::string host = state_->options.listen.substr(0, state_->options.listen.rfind(':'));
  address_ = host + ":" + std::to_string(server_.listen_port());
  return "";
}

void GcServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    common::MutexLock l(state_->mu);
    state_->stopping = true;
    // A job waiting for an answer ends at once; a waiting one never runs.
    for (const auto& s : state_->streams) rpc::StreamClose(s->id);
    state_->queue.clear();
  }
  state_->work.notify_all();
  server_.Stop(0);
  server_.Join();
  for (std::thread& t : state_->threads) t.join();
  state_->threads.clear();
}

int GcServer::jobs_ended() const { return state_->ended.load(); }
int GcServer::jobs_finished() const { return state_->finished.load(); }
int GcServer::jobs_refused() const { return state_->refused.load(); }
int GcServer::most_running() const { return state_->most_running.load(); }
size_t GcServer::streams_kept() const {
  common::MutexLock l(state_->mu);
  return state_->streams.size();
}
size_t GcServer::handlers_kept() {
  common::MutexLock l(s_handlers_mu);
  return Handlers().size();
}

}  // namespace zelbo::tolm::tools::gcserver
