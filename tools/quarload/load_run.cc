#include "tools/quarload/load_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/rpc/controller.h"
#include "common/rpc_errno.h"
#include "network/transport/softverbs/softverbs.h"
#include "slotserverrpc.pb.h"
#include "tools/quarload/block_pattern.h"

namespace zelbo::tolm::quarload {

bool PushedBack(int code) {
  return code == -error::kErrorSSWriteStall || code == -error::kErrorSSWriteRateLimit ||
         code == -error::kErrorSSRegionUpdatingVersion;
}

bool RefusedUnstored(int code) {
  // Only codes the server gives before the region takes a write (before its
  // log or its padding reads): a region closed, say, also answers writes its
  // log had taken.
  switch (-code) {
    case error::kErrorSSWriteVersionEarlier:
    case error::kErrorSSRollbackInProgress:
    case error::kErrorSSWriteStall:
    case error::kErrorSSWriteRateLimit:
    case error::kErrorSSWriteChunkLimit:
    case error::kErrorSSWriteVersionGrowthTooLarge:
    case error::kErrorSSRegionUpdatingVersion:
      return true;
    default:
      return false;
  }
}

// The RPC door at its bound (calls in progress, request bytes held, answers
// unwritten): the call itself was fine and goes again once the door drains.
bool DoorHeld(bool transport, int code) { return transport && code == common::rpc::ELIMIT; }

std::chrono::milliseconds PushBackPause(int times) {
  // 1, 2, 4 ... ms, at most 100 ms: a stall lasts until an index flush.
  return std::chrono::milliseconds(std::min(100, 1 << std::min(times - 1, 7)));
}

std::string CodeText(int code) {
  const int positive = code < 0 ? -code : code;
  if (error::IsTolmError(positive)) return error::GetErrorMessage(positive);
  return "server error";
}

std::string EveryCallRefused(const Options& o, int code) {
  const std::string region = "region " + std::to_string(o.region) + " of slot " + std::to_string(o.slot);
  switch (-code) {
    case error::kErrorSSRegionNotFound:
      return region + " is not there: every call would be refused the same way (--create makes the region)";
    case error::kErrorSSRegionDeleting:
      return region + " is being deleted: every call would be refused the same way";
    case error::kErrorSSSlotNotFound:
      return "the server holds no slot " + std::to_string(o.slot) +
             ": every call would be refused the same way (`quarcli <node> slot --list` lists a server's slots)";
    default:
      return "";
  }
}

namespace {

// Over the software verbs device a client meets the server only in the
// server's directory: one named by --rdma_dir where nothing serves the
// server's address connects and then never hears from it.
std::string SoftDirServesNot(const Options& o) {
  if (o.transport != "rdma" || o.rdma_device == "hardware") return "";
  std::error_code ec;
  if (o.rdma_device != "software" && !std::filesystem::is_empty("/sys/class/infiniband", ec) && !ec) return "";
  const std::string host = o.data_server.substr(0, o.data_server.rfind(':'));
  const std::string socket =
      o.rdma_dir + "/" +
      network::transport::softverbs::SoftSocketName(network::transport::softverbs::SoftGidOfIpv4(host.c_str()));
  if (std::filesystem::exists(socket, ec)) return "";
  return "; on the software verbs device nothing serves " + host + " in " + o.rdma_dir +
         ": --rdma_dir must name the server's qn_soft_rdma_dir";
}

}  // namespace

// A data door that answered nothing before a call timed out: a server that
// does not run the client's transport takes the connection and never ends
// its handshake, and nothing else says so.
std::string NothingAnswered(const Options& o, int code, bool following) {
  if (o.door != Door::kData || -code != error::kErrorNetworkMessageTimeout) return "";
  return "no call was answered through the data door" + (following ? "" : " at " + o.data_server) + " over " +
         o.transport + ": a server that does not run " + o.transport +
         " never completes the connection (`quarcli --server=<its RPC door> config get --qn_data_network_type` "
         "says what it runs)" +
         (following ? "" : SoftDirServesNot(o));
}

int FailureCode(const std::string& text, int otherwise) {
  if (otherwise == 0) otherwise = -error::kErrorNetworkUnknown;
  const size_t open = text.rfind(" (");
  if (text.empty() || text.back() != ')' || open == std::string::npos) return otherwise;
  const char* first = text.data() + open + 2;
  const char* last = text.data() + text.size() - 1;
  int code = 0;
  const auto [end, ec] = std::from_chars(first, last, code);
  return ec == std::errc() && end == last && code != 0 ? code : otherwise;
}

void RunState::Failed(int code, const std::string& text) {
  // A failure without a code of its own still never counts as code 0.
  if (code == 0) code = FailureCode(text, -error::kErrorNetworkUnknown);
  errors.fetch_add(1);
  // No call after this one can do better: the run ends here. Following the
  // slot's owner such a refusal was waited out first, and a later call may
  // find the region loaded at the next owner.
  const std::string hopeless = owners == nullptr && !o.keep_going ? EveryCallRefused(o, code) : "";
  const bool first_stop = !hopeless.empty() && !stop.exchange(true);
  // A refusal is an answer too: the connection works.
  const std::string unanswered =
      reads.load() + writes.load() + answered.load() == 0 ? NothingAnswered(o, code, owners != nullptr) : "";
  common::MutexLock l(mu);
  if (error_kinds[{code, text}]++ == 0 && progress != nullptr) {
    // A text that ends with its code already says it once.
    const std::string own = " (" + std::to_string(code) + ")";
    const bool said = text.size() >= own.size() && text.compare(text.size() - own.size(), own.size(), own) == 0;
    *progress << "quarload: call failed: " << text << (said ? "" : own) << std::endl;
    if (!unanswered.empty()) *progress << "quarload: " << unanswered << std::endl;
  }
  if (first_stop && progress != nullptr) *progress << "quarload: the run stops: " << hopeless << std::endl;
}

namespace {
std::atomic<bool> g_runs_stopped{false};
static_assert(std::atomic<bool>::is_always_lock_free, "StopRuns runs in signal handlers");
}  // namespace

void StopRuns() { g_runs_stopped.store(true, std::memory_order_relaxed); }
bool RunsStopped() { return g_runs_stopped.load(std::memory_order_relaxed); }

RunState::RunState(const Options& opts, std::ostream* out, Clock::time_point end, VersionSource* versions,
                   AckLog* ack_log, OwnerFollow* owner_follow)
    : o(opts),
      progress(out),
      deadline(end),
      follow(opts.version, versions, opts.region),
      log(ack_log),
      owners(owner_follow),
      run_seed(std::random_device{}() ^
               (static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) << 1)) {}

uint64_t RunState::NextSeed() {
  const uint64_t seed = SeedOf(run_seed, write_seq.fetch_add(1));
  return seed == kDiscardSeed ? seed + 1 : seed;
}

int64_t RunState::KnownVersion(int64_t block) const { return written ? written[static_cast<size_t>(block)].load() : 0; }

Expect RunState::ReadExpect(int64_t known) const {
  Expect e;
  // Mixed, a read may come to a block before any write did: one this run
  // has not written may be one never written, which the server reads as
  // zeros. A read pass expects every block written.
  e.hole = o.rw == Rw::kRandRw && known == 0;
  // A block this run wrote holds that write or a newer one; any other was
  // written at some version up to the one read at: a read at N answers the
  // newest block at or below N, which an earlier run or a version copy (the
  // source's versions) may have put there.
  if (known > 0) e.min_version = known;
  if (o.version > 0) {
    e.max_version = o.version;
  } else if (const int64_t now = follow.current(); now > 0) {
    e.max_version = now;
  }
  return e;
}

void RunState::Wrote(int64_t block, int64_t version) {
  if (!written) return;
  std::atomic<int64_t>& w = written[static_cast<size_t>(block)];
  int64_t was = w.load();
  while (was < version && !w.compare_exchange_weak(was, version)) {
  }
}

uint64_t RunState::LogAck(int64_t lba, int64_t version, uint64_t seed) {
  if (log == nullptr) return 0;
  return log->Append(AckRecord{true, o.slot, o.region, lba, o.bs, version, seed});
}

bool RunState::Durable(uint64_t ticket) {
  if (log == nullptr || ticket == 0) return true;
  const std::string err = log->WaitDurable(ticket);
  if (err.empty()) return true;
  // Acknowledged but not logged: not done, and nothing later can be.
  Failed(-error::kErrorChunkIoError, "ack log: " + err);
  stop.store(true);
  return false;
}

bool RunState::LogSent(int64_t lba, int64_t version, uint64_t seed) {
  if (log == nullptr) return true;
  const std::string err = log->WaitWritten(log->Append(AckRecord{false, o.slot, o.region, lba, o.bs, version, seed}));
  if (err.empty()) return true;
  Failed(-error::kErrorChunkIoError, "ack log: " + err);
  stop.store(true);
  return false;
}

void RunState::LogUnknown(int64_t lba, int64_t version, uint64_t seed, int64_t first_version) {
  unknown.fetch_add(1);
  if (log == nullptr) return;
  const std::string err =
      log->WaitDurable(log->Append(AckRecord{false, o.slot, o.region, lba, o.bs, version, seed, first_version}));
  if (!err.empty()) stop.store(true);
}

void RunState::LogRefused(int64_t lba, int64_t version, uint64_t seed) {
  refused.fetch_add(1);
  if (log == nullptr) return;
  AckRecord r{false, o.slot, o.region, lba, o.bs, version, seed};
  r.refused = true;
  if (!log->WaitDurable(log->Append(r)).empty()) stop.store(true);
}

void RunState::LogFailedWrite(int code, bool maybe_stored, int64_t lba, int64_t version, uint64_t seed,
                              int64_t first_version) {
  if (!maybe_stored && RefusedUnstored(code)) {
    LogRefused(lba, version, seed);
  } else {
    LogUnknown(lba, version, seed, first_version);
  }
}

void RunState::OwnerWaited(Clock::duration waited) {
  const auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  uint64_t was = owner_wait_ms.load();
  while (was < ms && !owner_wait_ms.compare_exchange_weak(was, ms)) {
  }
}

bool RunState::Claim(int64_t block) {
  if (!busy) return true;
  bool was = false;
  return busy[static_cast<size_t>(block)].compare_exchange_strong(was, true);
}

void RunState::Release(int64_t block) {
  if (busy) busy[static_cast<size_t>(block)].store(false);
}

bool Job::Next(int64_t* block) {
  const uint64_t i = next.fetch_add(1);
  if (!loop && i >= order.size()) return false;
  *block = first_block + order[i % order.size()];
  return true;
}

namespace {

// One call's outcome: the code (0: done), and whether the transport failed it.
struct CallResult {
  int code = 0;
  bool transport = false;
  std::string text;
};

CallResult Outcome(const common::rpc::Controller& cntl, int code) {
  CallResult r;
  r.transport = cntl.Failed();
  r.code = r.transport ? cntl.ErrorCode() : code;
  if (r.code != 0) r.text = r.transport ? cntl.ErrorText() : CodeText(r.code);
  return r;
}

// A read of `length` bytes at `offset`; the data into *data.
CallResult ReadOnce(google::protobuf::RpcChannel* channel, const Options& o, int32_t slot, int64_t region,
                    int64_t offset, int64_t length, int64_t version, std::string* data) {
  slotserverpb::RegionService_Stub stub(channel);
  slotserverpb::ReadRegionRequest req;
  req.set_slot_sn(slot);
  req.set_region_sn(region);
  req.set_offset(offset);
  req.set_length(length);
  req.set_version(version);
  slotserverpb::ReadRegionResponse resp;
  common::rpc::Controller cntl;
  cntl.set_timeout_ms(o.timeout_ms);
  stub.ReadRegion(&cntl, &req, &resp, nullptr);
  CallResult r = Outcome(cntl, resp.header().err().code());
  if (r.code == 0) *data = cntl.response_attachment().to_string();
  return r;
}

// The server a caller's calls go to: --server's channel, or the slot
// owner's, switched when the master names another.
struct Route {
  RunState* sh;
  OwnerFollow* owners;
  int32_t slot;
  int group;
  google::protobuf::RpcChannel* channel;
  std::string at;

  void Switch(const std::string& addr) {
    if (addr == at) return;
    if (google::protobuf::RpcChannel* c = owners->Channel(addr, group); c != nullptr) {
      at = addr;
      channel = c;
    }
  }
};

// Sends `once` until it is done, or refused otherwise than as pushed back
// (a write's), held back by the RPC door (any call's) or, following the
// owner, as the slot not served there or by the transport (its server
// gone: the master names the next owner once it took the slot over); for
// at most --timeout_ms from the first such refusal. A write sent again carries the same bytes at the same version:
// landing twice changes nothing.
CallResult Retried(Route* route, bool write, const std::function<CallResult(google::protobuf::RpcChannel*)>& once) {
  RunState* sh = route->sh;
  CallResult r = once(route->channel);
  Clock::time_point first{};
  bool moved = false;
  std::string why;
  for (int times = 1; r.code != 0 && !sh->stop.load() && !RunsStopped(); ++times) {
    const bool held = DoorHeld(r.transport, r.code);
    const bool pushed = !r.transport && write && PushedBack(r.code);
    const bool not_served = !held && route->owners != nullptr && (r.transport || SlotNotServed(r.code));
    if (!held && !pushed && !not_served) break;
    const Clock::time_point now = Clock::now();
    if (times == 1) first = now;
    if (now - first >= std::chrono::milliseconds(sh->o.timeout_ms)) break;
    std::this_thread::sleep_for(PushBackPause(times));
    if (held) {
      sh->door_held.fetch_add(1);
    } else if (pushed) {
      sh->pushed_back.fetch_add(1);
    } else {
      moved = true;
      std::string addr;
      why = route->owners->Refused(route->slot, &addr);
      if (why.empty()) route->Switch(addr);
      sh->owner_resent.fetch_add(1);
    }
    r = once(route->channel);
  }
  if (moved && r.code == 0) sh->OwnerWaited(Clock::now() - first);
  if (moved && r.code != 0 && !why.empty()) r.text += " (asking the master for the slot's owner: " + why + ")";
  return r;
}

// One job's calls: --iodepth of them in flight at once through the stubs'
// asynchronous form, so a depth needs no thread per call (a thread per call
// spent the client's CPU on switching threads, and bounded the servers it
// measured). Each answer's `done` closure, on the RPC layer's queue thread,
// counts a call that needs no wait and sends the slot's next one there (a
// hand-off to the job's thread cost a wake-up and a switch a call); the
// job's own thread takes the steps that may wait (the pause before a
// resend, the master's answer, the ack log's sync, a block another call of
// the run is writing) as Retried and the version follow of a synchronous
// call do; the other slots' calls stay in flight meanwhile.
class JobCalls {
 public:
  JobCalls(RunState* sh, Job* job) : sh_(sh), o_(sh->o), job_(job) {}
  JobCalls(const JobCalls&) = delete;
  JobCalls& operator=(const JobCalls&) = delete;

  // One more call in flight, over `route`; `seed` picks its reads and writes
  // (randrw).
  void Add(const Route& route, uint64_t seed) {
    auto s = std::make_unique<Slot>(this, route, seed, static_cast<size_t>(o_.bs));
    slots_.push_back(std::move(s));
  }

  // Sends each slot's first call, then serves the waits until every slot
  // ended (the run over, or the job's blocks done) with no call of it in
  // flight; the slots' latencies go into the run's.
  void Run() {
    {
      common::MutexLock l(mu_);
      active_ = slots_.size();
    }
    for (const std::unique_ptr<Slot>& s : slots_) Next(s.get());
    for (;;) {
      Slot* s = nullptr;
      Work w = Work::kNext;
      {
        common::MutexLock l(mu_);
        for (;;) {
          if (!queue_.empty()) {
            std::tie(s, w) = queue_.front();
            queue_.pop_front();
            break;
          }
          if (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
            s = timers_.begin()->second;
            w = s->paused ? Work::kNext : Work::kResend;
            s->paused = false;
            timers_.erase(timers_.begin());
            break;
          }
          if (active_ == 0) break;
          if (timers_.empty()) {
            cv_.wait(l);
          } else {
            cv_.wait_until(l, timers_.begin()->first);
          }
        }
      }
      if (s == nullptr) break;
      switch (w) {
        case Work::kNext:
          // A block another call is writing: the next one, after letting
          // that call go on.
          std::this_thread::yield();
          Next(s);
          break;
        case Work::kAnswered:
          Answered(s);
          break;
        case Work::kResend:
          Resend(s);
          break;
      }
    }
    common::MutexLock l(sh_->mu);
    for (const std::unique_ptr<Slot>& s : slots_) sh_->latency.Merge(s->latency);
  }

 private:
  struct Slot;
  // The slot's `done`: each of its calls runs it once.
  struct Done final : google::protobuf::Closure {
    explicit Done(Slot* s) : slot(s) {}
    void Run() override { slot->calls->Completed(slot); }
    Slot* slot;
  };
  // One call in flight at a time, and what its block's read or write is at.
  struct Slot {
    Slot(JobCalls* c, const Route& r, uint64_t seed, size_t bs) : calls(c), route(r), rng(seed), buf(bs, '\0') {}
    JobCalls* const calls;
    Route route;
    std::mt19937_64 rng;
    std::string buf;              // a write's bytes
    std::string data;             // a read's, when its answer came in pieces
    std::string_view read_bytes;  // a read's answer: in `data` or the controller's
    LatencyHistogram latency;
    Done done{this};

    int64_t block = 0;
    int64_t offset = 0;
    int64_t lba = 0;
    bool read = false;
    int64_t known = 0;  // a read's KnownVersion
    Clock::time_point start;
    int64_t version = 0;  // a write's
    uint64_t write_seed = 0;
    // Its first try's version: each refusal as older sends it again higher.
    int64_t first_version = 0;
    // The resends of the call (as Retried's): how many, since when, whether
    // the next is after a push back (else to the slot's owner), whether
    // one went to the owner and what the master said then.
    int times = 0;
    Clock::time_point first;
    bool pushed = false;
    bool held = false;
    bool moved = false;
    std::string why;
    // --keep_going: its call failed, the next one waits for the timer.
    bool paused = false;
    // The resend follows a failure of the transport: the layer may connect
    // again at once (Resend).
    bool reconnect = false;
    // A write refused as older: since when.
    bool refused_older = false;
    Clock::time_point first_refused;
    // A write's try ended so that it may have been stored (the call failed
    // on its way, or was answered as not served there): it may have landed
    // whatever the later tries are told.
    bool maybe_stored = false;

    std::optional<common::rpc::Controller> cntl;
    slotserverpb::ReadRegionRequest read_req;
    slotserverpb::ReadRegionResponse read_resp;
    slotserverpb::WriteRegionRequest write_req;
    slotserverpb::WriteRegionResponse write_resp;
    slotserverpb::DiscardRequest discard_req;
    slotserverpb::DiscardResponse discard_resp;
    CallResult r;
  };
  enum class Work { kNext, kAnswered, kResend };

  // The slot's next block and its call, or the slot's end.
  void Next(Slot* s) {
    if (sh_->Over() || !job_->Next(&s->block)) {
      Ended();
      return;
    }
    s->offset = o_.offset + s->block * o_.bs;
    s->lba = s->offset / static_cast<int64_t>(kUnit);
    s->read = IsRead(o_.rw);
    if (o_.rw == Rw::kRandRw) s->read = static_cast<int>(s->rng() % 100) < o_.rwmixread;
    if (!s->read && !sh_->Claim(s->block)) {
      Defer(s, Work::kNext);
      return;
    }
    s->start = Clock::now();
    s->times = 0;
    s->moved = false;
    s->maybe_stored = false;
    s->why.clear();
    s->refused_older = false;
    if (s->read) {
      s->known = sh_->KnownVersion(s->block);
    } else {
      s->version = s->first_version = sh_->follow.current();
      s->write_seed = discards_ ? kDiscardSeed : sh_->NextSeed();
      if (!discards_) EncodeBlocks(o_.region, s->lba, s->version, s->write_seed, s->buf.data(), s->buf.size());
    }
    Send(s);
  }

  void Send(Slot* s) {
    s->cntl.emplace();
    common::rpc::Controller* cntl = &*s->cntl;
    cntl->set_timeout_ms(o_.timeout_ms);
    if (s->reconnect) cntl->set_max_retry(1);
    s->reconnect = false;
    // Completed hands every step that may wait to the job's thread.
    cntl->set_done_does_not_block(true);
    slotserverpb::RegionService_Stub stub(s->route.channel);
    if (s->read) {
      slotserverpb::ReadRegionRequest& req = s->read_req;
      req.set_slot_sn(o_.slot);
      req.set_region_sn(o_.region);
      req.set_offset(s->offset);
      req.set_length(o_.bs);
      req.set_version(o_.version);
      s->read_bytes = {};
      s->read_resp.Clear();
      stub.ReadRegion(cntl, &req, &s->read_resp, &s->done);
    } else if (discards_) {
      slotserverpb::DiscardRequest& req = s->discard_req;
      req.set_slot_sn(o_.slot);
      req.set_region_sn(o_.region);
      req.set_offset(s->offset);
      req.set_length(o_.bs);
      req.set_version(s->version);
      s->discard_resp.Clear();
      (void)sh_->LogSent(s->lba, s->version, s->write_seed);  // a failure stops the run
      stub.Discard(cntl, &req, &s->discard_resp, &s->done);
    } else {
      slotserverpb::WriteRegionRequest& req = s->write_req;
      req.set_slot_sn(o_.slot);
      req.set_region_sn(o_.region);
      req.set_offset(s->offset);
      req.set_length(o_.bs);
      req.set_version(s->version);
      cntl->request_attachment().append(s->buf.data(), s->buf.size());
      s->write_resp.Clear();
      (void)sh_->LogSent(s->lba, s->version, s->write_seed);  // a failure stops the run
      stub.WriteRegion(cntl, &req, &s->write_resp, &s->done);
    }
  }

  // The call's answer, on the RPC layer's queue thread. One that needs no
  // wait (done, and no ack log to sync for a write) is counted and the
  // slot's next call sent from here; the rest go to the job's thread.
  void Completed(Slot* s) {
    const int code = s->read     ? s->read_resp.header().err().code()
                     : discards_ ? s->discard_resp.header().err().code()
                                 : s->write_resp.header().err().code();
    s->r = Outcome(*s->cntl, code);
    if (s->r.code == 0 && s->read) {
      // One block (the common case) is read in place, kept by the
      // controller until the slot's next call.
      const common::rpc::IOBuf& att = s->cntl->response_attachment();
      if (att.backing_block_num() == 1) {
        s->read_bytes = att.backing_block(0);
      } else {
        att.copy_to(&s->data);
        s->read_bytes = s->data;
      }
    }
    if (s->r.code == 0 && (s->read || sh_->log == nullptr)) {
      if (s->moved) sh_->OwnerWaited(Clock::now() - s->first);
      Finish(s);
      Next(s);
      return;
    }
    Defer(s, Work::kAnswered);
  }

  // An answer Completed handed on, on the job's thread: resent, waited on
  // or counted.
  void Answered(Slot* s) {
    CallResult& r = s->r;
    if (r.code != 0 && !sh_->stop.load() && !RunsStopped()) {
      const bool held = DoorHeld(r.transport, r.code);
      const bool pushed = !r.transport && !s->read && PushedBack(r.code);
      const bool not_served = !held && s->route.owners != nullptr && (r.transport || SlotNotServed(r.code));
      if (held || pushed || not_served) {
        const Clock::time_point now = Clock::now();
        if (++s->times == 1) s->first = now;
        if (now - s->first < std::chrono::milliseconds(o_.timeout_ms)) {
          s->held = held;
          s->pushed = pushed;
          // A write pushed back was refused before the region took it.
          if (!s->read && !pushed) s->maybe_stored = true;
          common::MutexLock l(mu_);
          timers_.emplace(now + PushBackPause(s->times), s);
          return;
        }
      }
    }
    if (s->moved && r.code == 0) sh_->OwnerWaited(Clock::now() - s->first);
    if (s->moved && r.code != 0 && !s->why.empty()) {
      r.text += " (asking the master for the slot's owner: " + s->why + ")";
    }
    // Refused as older than the region (its GC raised the version): ask
    // the master again and resend at the new version, again after each
    // rise the write was refused across, while the master names a version
    // above the one refused, for --timeout_ms at most.
    // The run stopped: a write refused as older would go again at the new
    // version, but goes no more; what stopped the run is its failure,
    // counted already.
    const auto not_sent_again = [&] {
      sh_->LogFailedWrite(r.code, s->maybe_stored, s->lba, s->version, s->write_seed, s->first_version);
      sh_->Release(s->block);
      Next(s);
    };
    if (!s->read && r.code == -error::kErrorSSWriteVersionEarlier && !r.transport && sh_->follow.follows() &&
        sh_->stop.load()) {
      not_sent_again();
      return;
    }
    if (!s->read && r.code == -error::kErrorSSWriteVersionEarlier && !r.transport && sh_->follow.follows()) {
      if (!s->refused_older) {
        s->refused_older = true;
        s->first_refused = Clock::now();
      }
      std::string why = "refused as older for " + std::to_string(o_.timeout_ms) + " ms (--timeout_ms)";
      const int64_t next = Clock::now() - s->first_refused < std::chrono::milliseconds(o_.timeout_ms)
                               ? sh_->follow.Refused(s->version, &why)
                               : 0;
      // The master's answer may come after the run stopped.
      if (next > 0 && sh_->stop.load()) {
        not_sent_again();
        return;
      }
      if (next > 0) {
        s->version = next;
        sh_->resent.fetch_add(1);
        if (!discards_) EncodeBlocks(o_.region, s->lba, s->version, s->write_seed, s->buf.data(), s->buf.size());
        s->times = 0;
        s->moved = false;
        s->why.clear();
        Send(s);
        return;
      }
      r.text += ": " + why;
    }
    Finish(s);
    if (r.code != 0 && o_.keep_going && !sh_->stop.load()) {
      // Through an outage each caller tries again a while later, not in a
      // loop of calls failing at once.
      s->paused = true;
      common::MutexLock l(mu_);
      timers_.emplace(Clock::now() + kKeepGoingPause, s);
      return;
    }
    Next(s);
  }

  // A resend's pause is over, on the job's thread.
  void Resend(Slot* s) {
    if (s->held) {
      sh_->door_held.fetch_add(1);
    } else if (s->pushed) {
      sh_->pushed_back.fetch_add(1);
    } else {
      s->moved = true;
      std::string addr;
      s->why = s->route.owners->Refused(s->route.slot, &addr);
      if (s->why.empty()) s->route.Switch(addr);
      sh_->owner_resent.fetch_add(1);
      // A channel whose server went away fails each call at once until its
      // reconnect back-off (3 s) is over, also once a server listens there
      // again: a server started again, or the next owner its channel lost
      // earlier. One retry in the layer connects at once instead, asking
      // first whether anybody listens (a server still down costs nothing).
      s->reconnect = s->r.transport;
    }
    Send(s);
  }

  // The call's outcome counted: it is over.
  void Finish(Slot* s) {
    const CallResult& r = s->r;
    if (s->read) {
      const std::string_view got = s->read_bytes;
      if (r.code == 0 && got.size() != static_cast<size_t>(o_.bs)) {
        sh_->Failed(-error::kErrorNetworkDataLength,
                    "short read: " + std::to_string(got.size()) + " of " + std::to_string(o_.bs) + " bytes");
        return;
      }
      if (r.code == 0) {
        sh_->reads.fetch_add(1);
        if (o_.verify) {
          sh_->mismatches.fetch_add(static_cast<uint64_t>(
              CountMismatches(VerifiedRegion(o_), s->lba, sh_->ReadExpect(s->known), got.data(), got.size())));
        }
      }
    } else {
      bool counted = true;
      if (r.code != 0) {
        sh_->LogFailedWrite(r.code, s->maybe_stored || r.transport, s->lba, s->version, s->write_seed,
                            s->first_version);
      } else if (!sh_->Durable(sh_->LogAck(s->lba, s->version, s->write_seed))) {
        counted = false;
      } else {
        sh_->Wrote(s->block, s->version);
        sh_->writes.fetch_add(1);
      }
      sh_->Release(s->block);
      if (!counted) return;
    }
    if (r.code != 0) {
      sh_->Failed(r.code, r.text);
      // The call itself failed (no server, a broken connection, a
      // time-out): every other call would wait and fail the same way.
      if (r.transport && !o_.keep_going) sh_->stop.store(true);
      return;
    }
    sh_->bytes.fetch_add(static_cast<uint64_t>(o_.bs));
    s->latency.Add(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - s->start).count()));
  }

  void Defer(Slot* s, Work w) {
    common::MutexLock l(mu_);
    queue_.emplace_back(s, w);
    cv_.notify_one();
  }

  // A slot has no call any more. Notified under the lock: once the count
  // is 0, Run returns and the object goes.
  void Ended() {
    common::MutexLock l(mu_);
    if (--active_ == 0) cv_.notify_one();
  }

  RunState* const sh_;
  const Options& o_;
  const bool discards_ = o_.rw == Rw::kDiscard;
  Job* const job_;
  std::vector<std::unique_ptr<Slot>> slots_;
  common::Mutex mu_;
  common::CondVar cv_;
  size_t active_ GUARDED_BY(mu_) = 0;
  std::deque<std::pair<Slot*, Work>> queue_ GUARDED_BY(mu_);
  std::multimap<Clock::time_point, Slot*> timers_ GUARDED_BY(mu_);
};

// Each job's calls on a thread of its own.
void RunJobCalls(const std::vector<std::unique_ptr<JobCalls>>& calls) {
  std::vector<std::thread> threads;
  threads.reserve(calls.size());
  for (const std::unique_ptr<JobCalls>& c : calls) threads.emplace_back([&c] { c->Run(); });
  for (std::thread& t : threads) t.join();
}

constexpr double kMiB = 1024.0 * 1024.0;

}  // namespace

namespace {

// A read refused for lying outside the region (the plain block store calls
// it a bad parameter).
bool OutsideTheRegion(int code) {
  return code == -error::kErrorSSOffsetOutOfRange || code == -error::kErrorSSLengthOutOfRange ||
         code == -error::kErrorKvInvalidParameters;
}

// The largest region a server takes: 2^32 blocks.
constexpr int64_t kMaxRegionBytes = int64_t{1} << 44;

std::string RegionSizeOnce(const Options& o, google::protobuf::RpcChannel* channel, OwnerFollow* owners, int64_t* bytes,
                           int* refused) {
  *refused = 0;
  // Only the retries of Retried are used: nothing is counted.
  RunState sh(o, nullptr, Clock::now(), nullptr, nullptr, owners);
  Route route{&sh, owners, o.slot, 0, channel, ""};
  if (owners != nullptr) {
    std::string addr;
    if (const std::string err = owners->Owner(o.slot, &addr); !err.empty()) {
      return "asking the master for slot " + std::to_string(o.slot) + "'s owner failed: " + err;
    }
    route.channel = nullptr;
    route.Switch(addr);
    if (route.channel == nullptr) return "the master named slot's owner '" + addr + "', no server address";
  }
  std::string why;
  // Whether the 4 KiB block that ends at `end` is read: 1, 0 when the read is
  // refused as outside the region, -1 on any other failure (why).
  const auto read_up_to = [&](int64_t end) {
    std::string data;
    const CallResult r = Retried(&route, false, [&](google::protobuf::RpcChannel* ch) {
      return ReadOnce(ch, o, o.slot, o.region, end - static_cast<int64_t>(kUnit), kUnit, 0, &data);
    });
    if (r.code == 0) return 1;
    if (!r.transport && OutsideTheRegion(r.code)) return 0;
    if (!r.transport) *refused = r.code;
    why = r.text + " (" + std::to_string(r.code) + ")";
    return -1;
  };
  // The region's end lies between `in` (read) and `out` (refused): doubled
  // until a read is refused, then halved.
  int64_t in = 0;
  int64_t out = 0;
  for (int64_t end = kUnit; out == 0; end *= 2) {
    if (end > kMaxRegionBytes) {
      in = out = kMaxRegionBytes;
      break;
    }
    const int got = read_up_to(end);
    if (got < 0) return why;
    (got == 1 ? in : out) = end;
  }
  while (out - in > static_cast<int64_t>(kUnit)) {
    const int64_t mid = (in + (out - in) / 2) / static_cast<int64_t>(kUnit) * static_cast<int64_t>(kUnit);
    const int got = read_up_to(mid);
    if (got < 0) return why;
    (got == 1 ? in : out) = mid;
  }
  *bytes = in;
  return "";
}

std::string CreateRegionOnce(const Options& o, google::protobuf::RpcChannel* channel, int* refused) {
  *refused = 0;
  slotserverpb::RegionService_Stub stub(channel);
  slotserverpb::NewRegionRequest req;
  req.set_slot_sn(o.slot);
  req.set_region_sn(o.region);
  req.set_region_size(o.region_size);
  req.set_initial_version(std::max<int64_t>(1, o.version));
  slotserverpb::NewRegionResponse resp;
  common::rpc::Controller cntl;
  cntl.set_timeout_ms(o.timeout_ms);
  stub.NewRegion(&cntl, &req, &resp, nullptr);
  if (cntl.Failed()) return cntl.ErrorText() + " (" + std::to_string(cntl.ErrorCode()) + ")";
  const int code = resp.header().err().code();
  *refused = code;
  if (code != 0) return CodeText(code) + " (" + std::to_string(code) + ")";
  return "";
}

// A slot the server does not hold yet (its master's view not in) or has
// not opened yet: what a server answers in the seconds after its start.
bool SlotNotOpenYet(int code) {
  return code == -error::kErrorSSSlotNotFound || code == -error::kErrorSSSlotOpening ||
         code == -error::kErrorSSSlotNotReady;
}

constexpr auto kSlotWaitPause = std::chrono::milliseconds(200);

// `attempt` again, a pause apart, while it is refused as the slot not open
// yet, until --slot_wait_ms passed since the first refusal (or a signal
// ends the run); the wait is said once on `out`.
std::string WhileSlotOpens(const Options& o, std::ostream* out, int* refused,
                           const std::function<std::string(int*)>& attempt) {
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(o.slot_wait_ms);
  bool said = false;
  for (;;) {
    std::string failed = attempt(refused);
    if (failed.empty() || !SlotNotOpenYet(*refused) || Clock::now() >= until || RunsStopped()) return failed;
    if (!said && out != nullptr) {
      *out << "quarload: slot " << o.slot << " is not open at the server yet (" << failed << "): waiting up to "
           << fmt::format("{:g}", static_cast<double>(o.slot_wait_ms) / 1000) << " s for it (--slot_wait_ms)"
           << std::endl;
      said = true;
    }
    std::this_thread::sleep_for(kSlotWaitPause);
  }
}

}  // namespace

std::string RegionSize(const Options& o, google::protobuf::RpcChannel* channel, OwnerFollow* owners, int64_t* bytes,
                       int* refused, std::ostream* out) {
  // Following the slot's owner such refusals are waited out call by call.
  if (owners != nullptr) return RegionSizeOnce(o, channel, owners, bytes, refused);
  return WhileSlotOpens(o, out, refused, [&](int* code) { return RegionSizeOnce(o, channel, nullptr, bytes, code); });
}

std::string CreateRegion(const Options& o, google::protobuf::RpcChannel* channel, std::ostream* out) {
  int refused = 0;
  return WhileSlotOpens(o, out, &refused, [&](int* code) { return CreateRegionOnce(o, channel, code); });
}

Summary RunJobs(const Options& o, std::ostream* progress, VersionSource* versions, AckLog* log,
                const std::function<void(RunState*, std::vector<std::unique_ptr<Job>>&)>& callers,
                OwnerFollow* owners) {
  RunState sh(o, progress, Clock::now() + std::chrono::seconds(o.runtime), versions, log, owners);
  const int64_t blocks = o.size / o.bs;
  if (o.verify && o.rw == Rw::kRandRw)
    sh.written = std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(blocks));
  if (log != nullptr) sh.busy = std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(blocks));
  const bool random = o.rw == Rw::kRandWrite || o.rw == Rw::kRandRead || o.rw == Rw::kRandRw;
  std::vector<std::unique_ptr<Job>> jobs;
  for (int j = 0; j < o.jobs; ++j) {
    auto job = std::make_unique<Job>();
    job->first_block = blocks * j / o.jobs;
    const int64_t end = blocks * (j + 1) / o.jobs;
    job->order.resize(static_cast<size_t>(end - job->first_block));
    std::iota(job->order.begin(), job->order.end(), 0u);
    // A permutation, so a random write pass covers every block once and a
    // verified random read of the same range finds every block written.
    if (random) std::shuffle(job->order.begin(), job->order.end(), std::mt19937_64(static_cast<uint64_t>(j) + 1));
    job->loop = o.runtime > 0;
    jobs.push_back(std::move(job));
  }

  // Laying out a large range's orders takes seconds: the runtime counts from here.
  const Clock::time_point start = Clock::now();
  sh.deadline = start + std::chrono::seconds(o.runtime);
  common::Mutex progress_mu;
  common::CondVar progress_cv;
  bool done = false;  // guarded by progress_mu
  std::thread reporter;
  if (progress != nullptr) {
    reporter = std::thread([&] {
      uint64_t last_ops = 0, last_bytes = 0, last_errors = 0;
      common::MutexLock l(progress_mu);
      for (int second = 1; !progress_cv.wait_until(l, start + std::chrono::seconds(second),
                                                   [&]() EXCLUSIVE_LOCKS_REQUIRED(progress_mu) { return done; });
           ++second) {
        const uint64_t ops = sh.reads.load() + sh.writes.load();
        const uint64_t bytes = sh.bytes.load();
        char line[160];
        std::snprintf(line, sizeof(line), "[%4ds] iops=%llu MiB/s=%.1f errors=%llu mismatches=%llu", second,
                      static_cast<unsigned long long>(ops - last_ops), static_cast<double>(bytes - last_bytes) / kMiB,
                      static_cast<unsigned long long>(sh.errors.load()),
                      static_cast<unsigned long long>(sh.mismatches.load()));
        std::string text = line;
        const uint64_t errors = sh.errors.load();
        if (o.keep_going) text += " errors/s=" + std::to_string(errors - last_errors);
        last_errors = errors;
        if (sh.follow.follows()) text += " version=" + std::to_string(sh.follow.current());
        // A failed call writes to the same stream, under the state's lock.
        common::MutexLock g(sh.mu);
        *progress << text << std::endl;
        last_ops = ops;
        last_bytes = bytes;
      }
    });
  }
  // Under --version=0 the first write waits for the master's answer.
  std::string no_version;
  if (!IsRead(o.rw) && o.version == 0) {
    no_version = versions == nullptr ? "no cluster master to ask" : sh.follow.Start();
    if (!no_version.empty()) {
      sh.Failed(FailureCode(no_version, -error::kErrorInfoNotExist),
                "asking the master for region " + std::to_string(o.region) + "'s version failed: " + no_version);
    }
  }
  if (no_version.empty()) callers(&sh, jobs);
  const Clock::time_point end = Clock::now();
  if (reporter.joinable()) {
    {
      common::MutexLock l(progress_mu);
      done = true;
    }
    progress_cv.notify_all();
    reporter.join();
  }

  Summary s;
  s.reads = sh.reads.load();
  s.writes = sh.writes.load();
  s.bytes = sh.bytes.load();
  s.errors = sh.errors.load();
  s.mismatches = sh.mismatches.load();
  s.version_moves = sh.follow.moves();
  s.resent = sh.resent.load();
  s.pushed_back = sh.pushed_back.load();
  s.door_held = sh.door_held.load();
  s.buffer_waits = sh.buffer_waits.load();
  s.unknown = sh.unknown.load();
  s.refused = sh.refused.load();
  s.follows_owner = owners != nullptr;
  s.owner_changes = owners != nullptr ? owners->changes() : 0;
  s.owner_resent = sh.owner_resent.load();
  s.owner_wait_ms = sh.owner_wait_ms.load();
  s.version = IsRead(o.rw) ? 0 : sh.follow.current();
  s.seconds = std::chrono::duration<double>(end - start).count();
  common::MutexLock l(sh.mu);
  s.latency = sh.latency;
  s.error_kinds = sh.error_kinds;
  return s;
}

Summary RunLoad(const Options& o, google::protobuf::RpcChannel* channel, std::ostream* progress,
                VersionSource* versions, AckLog* log) {
  return RunLoad(o, std::vector<google::protobuf::RpcChannel*>{channel}, progress, versions, log);
}

Summary RunLoad(const Options& o, const std::vector<google::protobuf::RpcChannel*>& channels, std::ostream* progress,
                VersionSource* versions, AckLog* log) {
  return RunJobs(o, progress, versions, log, [&](RunState* sh, std::vector<std::unique_ptr<Job>>& jobs) {
    std::vector<std::unique_ptr<JobCalls>> calls;
    size_t callers = 0;
    for (int j = 0; j < o.jobs; ++j) {
      calls.push_back(std::make_unique<JobCalls>(sh, jobs[static_cast<size_t>(j)].get()));
      for (int d = 0; d < o.iodepth; ++d) {
        google::protobuf::RpcChannel* channel = channels[callers++ % channels.size()];
        calls.back()->Add(Route{sh, nullptr, o.slot, 0, channel, ""},
                          static_cast<uint64_t>(j) * 1000003u + static_cast<uint64_t>(d));
      }
    }
    RunJobCalls(calls);
  });
}

Summary RunLoadFollowing(const Options& o, OwnerFollow* owners, std::ostream* progress, VersionSource* versions,
                         AckLog* log) {
  return RunJobs(
      o, progress, versions, log,
      [&](RunState* sh, std::vector<std::unique_ptr<Job>>& jobs) {
        std::string at;
        if (const std::string err = owners->Owner(o.slot, &at); !err.empty()) {
          sh->Failed(FailureCode(err, -error::kErrorInfoNotExist),
                     "asking the master for slot " + std::to_string(o.slot) + "'s owner failed: " + err);
          return;
        }
        std::vector<std::unique_ptr<JobCalls>> calls;
        int callers = 0;
        for (int j = 0; j < o.jobs; ++j) {
          calls.push_back(std::make_unique<JobCalls>(sh, jobs[static_cast<size_t>(j)].get()));
          for (int d = 0; d < o.iodepth; ++d) {
            const int group = callers % o.connections;
            google::protobuf::RpcChannel* channel = owners->Channel(at, group);
            if (channel == nullptr) {
              sh->Failed(-error::kErrorNetworkIpAddr, "the master named slot " + std::to_string(o.slot) + "'s owner '" +
                                                          at + "', no server address");
              break;
            }
            ++callers;
            calls.back()->Add(Route{sh, owners, o.slot, group, channel, at},
                              static_cast<uint64_t>(j) * 1000003u + static_cast<uint64_t>(d));
          }
        }
        RunJobCalls(calls);
      },
      owners);
}

CheckSummary CheckLog(const Options& o, google::protobuf::RpcChannel* channel, OwnerFollow* owners) {
  CheckSummary failed;
  const std::unique_ptr<CheckState> check = CheckState::FromLog(o.check_log, kCheckUnits, &failed);
  if (check == nullptr) return failed;
  // Only the retries of Retried are used: nothing is counted.
  RunState sh(o, nullptr, Clock::now(), nullptr, nullptr, owners);
  std::vector<std::thread> readers;
  std::atomic<bool> down{false};
  // Following the owner, a read of a slot no server serves waits
  // --timeout_ms: one wait a slot, then its other blocks fail at once.
  common::Mutex unserved_mu;
  std::map<int32_t, std::string> unserved;
  const auto unserved_why = [&](int32_t slot) {
    common::MutexLock l(unserved_mu);
    auto it = unserved.find(slot);
    return it == unserved.end() ? std::string() : it->second;
  };
  for (int i = 0; i < o.jobs * o.iodepth; ++i) {
    readers.emplace_back([&, i] {
      Route route{&sh, owners, 0, owners != nullptr ? i % o.connections : 0, channel, ""};
      while (const CheckExtent* e = check->Next()) {
        const int64_t len = static_cast<int64_t>(e->units.size() * kUnit);
        if (down.load()) {
          check->Failed(*e, "not read: the server is unreachable");
          continue;
        }
        if (const std::string why = unserved_why(e->slot); !why.empty()) {
          check->Failed(*e, "not read: slot " + std::to_string(e->slot) + " was served nowhere within --timeout_ms (" +
                                why + ")");
          continue;
        }
        if (owners != nullptr && route.slot != e->slot) {
          // The owner of this block's slot.
          route.slot = e->slot;
          std::string addr;
          if (const std::string err = owners->Owner(e->slot, &addr); !err.empty()) {
            check->Failed(*e, "asking the master for slot " + std::to_string(e->slot) + "'s owner failed: " + err);
            route.slot = 0;
            continue;
          }
          route.channel = nullptr;
          route.at.clear();
          route.Switch(addr);
          if (route.channel == nullptr) {
            check->Failed(
                *e, "the master named slot " + std::to_string(e->slot) + "'s owner '" + addr + "', no server address");
            route.slot = 0;
            continue;
          }
        }
        std::string data;
        const CallResult r = Retried(&route, false, [&](google::protobuf::RpcChannel* ch) {
          return ReadOnce(ch, o, e->slot, e->region, e->lba * static_cast<int64_t>(kUnit), len, e->version, &data);
        });
        if (r.transport) {
          down.store(true);
          check->Failed(*e, r.text + " (" + std::to_string(r.code) + ")");
        } else if (r.code != 0) {
          check->Failed(*e, r.text + " (" + std::to_string(r.code) + ")");
          if (owners != nullptr && SlotNotServed(r.code)) {
            common::MutexLock l(unserved_mu);
            unserved.emplace(e->slot, r.text + " (" + std::to_string(r.code) + ")");
          }
        } else {
          check->Read(*e, data.data(), data.size());
        }
      }
    });
  }
  for (std::thread& t : readers) t.join();
  return check->Take();
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof(esc), "\\u%04x", c);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string FormatSummary(const Options& o, const Summary& s) {
  const double secs = s.seconds > 0 ? s.seconds : 1e-9;
  const double iops = static_cast<double>(s.reads + s.writes) / secs;
  const double mibs = static_cast<double>(s.bytes) / kMiB / secs;
  const auto p = [&](double q) { return static_cast<unsigned long long>(s.latency.Percentile(q)); };
  char buf[768];
  if (o.json) {
    std::string errors = "[";
    for (const auto& [kind, n] : s.error_kinds) {
      if (errors.size() > 1) errors += ",";
      errors += "{\"code\":" + std::to_string(kind.first) + ",\"text\":" + JsonString(kind.second) +
                ",\"calls\":" + std::to_string(n) + "}";
    }
    errors += "]";
    std::snprintf(buf, sizeof(buf),
                  "{\"rw\":\"%s\",\"bs\":%lld,\"iodepth\":%d,\"jobs\":%d,\"seconds\":%.3f,\"reads\":%llu,"
                  "\"writes\":%llu,\"iops\":%.1f,\"mib_per_s\":%.2f,\"lat_us\":{\"p50\":%llu,\"p99\":%llu,"
                  "\"p99_9\":%llu,\"max\":%llu},\"errors\":%llu,\"mismatches\":%llu,\"version\":%lld,"
                  "\"version_moves\":%llu,\"resent\":%llu,\"pushed_back\":%llu,\"unknown_writes\":%llu,"
                  "\"refused_writes\":%llu,\"error_kinds\":",
                  RwName(o.rw), static_cast<long long>(o.bs), o.iodepth, o.jobs, s.seconds,
                  static_cast<unsigned long long>(s.reads), static_cast<unsigned long long>(s.writes), iops, mibs,
                  p(0.5), p(0.99), p(0.999), static_cast<unsigned long long>(s.latency.max()),
                  static_cast<unsigned long long>(s.errors), static_cast<unsigned long long>(s.mismatches),
                  static_cast<long long>(s.version), static_cast<unsigned long long>(s.version_moves),
                  static_cast<unsigned long long>(s.resent), static_cast<unsigned long long>(s.pushed_back),
                  static_cast<unsigned long long>(s.unknown), static_cast<unsigned long long>(s.refused));
    const std::string waits =
        ",\"door_held\":" + std::to_string(s.door_held) + ",\"buffer_waits\":" + std::to_string(s.buffer_waits);
    std::string owner;
    if (s.follows_owner) {
      owner = ",\"owner_changes\":" + std::to_string(s.owner_changes) +
              ",\"owner_resent\":" + std::to_string(s.owner_resent) +
              ",\"owner_wait_ms\":" + std::to_string(s.owner_wait_ms);
    }
    return std::string(buf) + errors + waits + owner + "}\n";
  }
  std::snprintf(buf, sizeof(buf),
                "%s bs=%lld iodepth=%d jobs=%d: %.1f s, reads=%llu writes=%llu\n"
                "  iops=%.1f MiB/s=%.2f\n"
                "  lat (us): p50=%llu p99=%llu p99.9=%llu max=%llu\n"
                "  errors=%llu mismatches=%llu\n",
                RwName(o.rw), static_cast<long long>(o.bs), o.iodepth, o.jobs, s.seconds,
                static_cast<unsigned long long>(s.reads), static_cast<unsigned long long>(s.writes), iops, mibs, p(0.5),
                p(0.99), p(0.999), static_cast<unsigned long long>(s.latency.max()),
                static_cast<unsigned long long>(s.errors), static_cast<unsigned long long>(s.mismatches));
  std::string out = buf;
  if (s.version > 0) {
    std::snprintf(buf, sizeof(buf), "  version=%lld version_moves=%llu resent=%llu\n",
                  static_cast<long long>(s.version), static_cast<unsigned long long>(s.version_moves),
                  static_cast<unsigned long long>(s.resent));
    out += buf;
  }
  if (s.pushed_back > 0) {
    std::snprintf(buf, sizeof(buf), "  pushed back by the server and sent again=%llu\n",
                  static_cast<unsigned long long>(s.pushed_back));
    out += buf;
  }
  if (s.door_held > 0) {
    std::snprintf(buf, sizeof(buf), "  held back by the RPC door and sent again=%llu\n",
                  static_cast<unsigned long long>(s.door_held));
    out += buf;
  }
  if (s.buffer_waits > 0) {
    std::snprintf(buf, sizeof(buf), "  waited for a free transport buffer and sent again=%llu\n",
                  static_cast<unsigned long long>(s.buffer_waits));
    out += buf;
  }
  if (s.follows_owner) {
    std::snprintf(buf, sizeof(buf), "  slot owner: changes=%llu resent to the owner=%llu longest wait=%llu ms\n",
                  static_cast<unsigned long long>(s.owner_changes), static_cast<unsigned long long>(s.owner_resent),
                  static_cast<unsigned long long>(s.owner_wait_ms));
    out += buf;
  }
  if (!o.ack_log.empty()) {
    std::snprintf(buf, sizeof(buf), "  ack log: acknowledged=%llu unknown=%llu refused=%llu\n",
                  static_cast<unsigned long long>(s.writes), static_cast<unsigned long long>(s.unknown),
                  static_cast<unsigned long long>(s.refused));
    out += buf;
  }
  for (const auto& [kind, n] : s.error_kinds) {
    out += "  error " + std::to_string(kind.first) + " " + kind.second + ": " + std::to_string(n) + " calls\n";
  }
  return out;
}

}  // namespace zelbo::tolm::quarload
