/*
 * Serves the client-facing calls of two protobuf services, an fs master (client ids, heartbeats,
 * file system maps) and a metadata server (names, inodes, opens), from one in-memory state. A call
 * passes Receive, AfterSilence and Answer, where it may be held, delayed or failed on purpose,
 * before it reaches its handler. Handlers check the request against the state and collect the
 * change as a Batch of deltas, which CommitLocked journals before it applies it, under the one
 * mutex `mu`. A timer drops clients whose heartbeats stopped, and an optional thread frees the
 * chunks of deleted files. Start sets up state, timer and server in that order; Stop answers the
 * calls still parked before it stops the server.
 */
#include "tools/vantrel_standin/standin_fs.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/executor/timed_executor.h"
#include "common/mutex.h"
#include "common/rpc/server.h"
#include "master_client.pb.h"
#include "mds_client.pb.h"
#include "tools/vantrel_standin/fs_state.h"
#include "tools/vantrel_standin/journal.h"

namespace zelbo::tolm::tools::vantrel_standin {

namespace pb = google::protobuf;
namespace rpc = common::rpc;
using Clock = std::chrono::steady_clock;

namespace {

// Codes the stand-in answers with, as the catalogue names them.
constexpr int kUnknownClient = error::kErrorMdsUnknownClientId;               // 12664
constexpr int kShardNotHere = error::kErrorMdsShardNotExist;                  // 12607
constexpr int kNameShardVersion = error::kErrorMdsShardVersionChanged;        // 12613
constexpr int kInodeShardVersion = error::kErrorMdsInodeShardVersionChanged;  // 12615
// Wider than its name: overlong paths, a list with max_count 0, an unknown open mode, too many
// chunks in an update, and removing or renaming a file system's root directory are all answered
// with it.
constexpr int kBadParameter = error::kErrorMdsOpNotSupported;                 // 12614
constexpr int kFileMissing = error::kErrorMdsFileNotExist;                    // 12625
constexpr int kDirMissing = error::kErrorMdsDirNotExist;                      // 12627
constexpr int kFileExists = error::kErrorMdsFileExists;                       // 12618
constexpr int kDirExists = error::kErrorMdsDirExists;                         // 12626
constexpr int kNotADirectory = error::kErrorMdsNotADirectory;                 // 12635
constexpr int kIllegalName = error::kErrorMdsIllegalPathName;                 // 12662
constexpr int kDirNotEmpty = error::kErrorMdsNameExists;                      // 12608
constexpr int kTargetIsDir = error::kErrorMdsRenameTargetIsDir;               // 12660
constexpr int kInodeMissing = error::kErrorMdsInodeNotExist;                  // 12636
// Answers a write open while another write open stands, and also an update from a client that does
// not hold the inode for writing.
constexpr int kWrittenByOther = error::kErrorMdsInodeWrittenByOther;          // 12628
constexpr int kNotHolder = error::kErrorMdsClientNotInInodeRefs;              // 12653
// The journal refused the batch, so the change is neither on disk nor in memory.
constexpr int kNotKept = error::kErrorMdsLogChunkWriteFailed;                 // 12619
// A counter has no value left to give: client ids, a file system's inode numbers, or one client's
// read opens of one inode.
constexpr int kExhausted = error::kErrorMdsNoMemory;                          // 12640
constexpr int kNoSuchFs = error::kErrorInfoNotExist;                          // 11002

// Requests larger than this fail in the RPC layer; anything a client sends
// (a chunk list at its limit included) is far below it.
constexpr int64_t kMaxRequestBytes = 16 << 20;
// One hour, 3,600,000 ms. SetDelay cuts a longer delay down to it, while the `delay` command
// refuses one.
constexpr int64_t kMaxDelayMs = 3600 * 1000;

// Which of a file system's two shard versions a metadata call must carry and gets back: calls that
// name a path go by the name shard, calls that give an inode number by the inode shard.
enum class Route { kName, kInode };

// Wall clock time, unlike the steady Clock the leases use, because its values are stored and must
// still make sense to a later process: modify times, and the first ids and versions.
uint64_t UnixSeconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// At most `max` bytes, not cutting a UTF-8 sequence.
std::string Utf8Prefix(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  // s[n] exists here because s is longer than max. Stepping back over continuation bytes ends on
  // the first byte of the cut character, which is then left out: for "abc" plus a two-byte
  // character and max 4, s[4] is a continuation byte, n becomes 3 and the result is "abc".
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// No empty element: nothing ends in '/' or holds "//".
bool WellFormed(const std::string& path) {
  // A path starts with its file system's name and has no leading slash, as in "fs/a/b". "fs/a/"
  // and "fs//a" are refused, since Parent and ListLocked take each '/' as the border between two
  // names.
  return !path.empty() && path.back() != '/' && path.find("//") == std::string::npos;
}

// "fs/a/b" gives "fs/a". A path without a slash gives itself, because rfind then returns npos, so
// a loop over parents has to stop at the root by its own test.
std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Whether `path` lies below `dir`. The names below a directory are one run
// of the byte order, but not the run right after the directory's own name:
// a sibling "a!" sorts between "a" and "a/b".
bool Below(const std::string& path, const std::string& dir) {
  // The length test comes first so that path[dir.size()] is in range. The last test keeps "fs/ab"
  // from counting as below "fs/a".
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// The root directory itself counts as inside; `root` is the file system's name.
bool InFs(const std::string& root, const std::string& path) { return path == root || Below(path, root); }

// Like the helpers after it, only appends a delta to the batch; the state stays as it is until
// CommitLocked takes the batch. Directories have no inode and pass i_no 0.
void PutEntry(Batch* b, uint32_t fs_id, const std::string& path, ::vantrel::FSMetaType type, uint64_t i_no) {
  auto* e = b->add_deltas()->mutable_put_entry();
  e->set_fs_id(fs_id);
  e->set_path(path);
  e->set_type(type);
  e->set_i_no(i_no);
}

void DropEntry(Batch* b, uint32_t fs_id, const std::string& path) {
  auto* e = b->add_deltas()->mutable_drop_entry();
  e->set_fs_id(fs_id);
  e->set_path(path);
}

// Carries the complete inode, not a difference, so the caller must fill in everything that is to
// be kept.
void PutInode(Batch* b, uint32_t fs_id, const ::vantrel::MetaInodeInfo& info) {
  auto* r = b->add_deltas()->mutable_put_inode();
  r->set_fs_id(fs_id);
  *r->mutable_inode() = info;
}

void DropInode(Batch* b, uint32_t fs_id, uint64_t i_no) {
  auto* r = b->add_deltas()->mutable_drop_inode();
  r->set_fs_id(fs_id);
  r->mutable_inode()->set_i_no(i_no);
}

// Used in place of DropInode when chunks have to be freed first. The inode stays in the state as
// unlinked, where PlanFreeLocked finds it, and FreeLoop drops it in a later batch.
void UnlinkInode(Batch* b, uint32_t fs_id, uint64_t i_no) {
  auto* r = b->add_deltas()->mutable_unlink_inode();
  r->set_fs_id(fs_id);
  r->mutable_inode()->set_i_no(i_no);
}

// Records the counts that result, not the step: a client's second read open writes ro_count 2. The
// caller therefore starts from the client's present hold, or its other opens of the inode would be
// lost.
void PutHold(Batch* b, uint32_t fs_id, uint64_t i_no, uint32_t client, const Hold& h) {
  auto* r = b->add_deltas()->mutable_put_hold();
  r->set_fs_id(fs_id);
  r->set_i_no(i_no);
  r->set_client_id(client);
  r->set_ro_count(h.ro_count);
  r->set_rw(h.rw);
}

template <class Resp>
::vantrel::MetaCommonReponseInfo* Head(Resp* resp) {
  // The reply types name their head field either `metainfo` or `response`. The choice is made at
  // compile time, and a type with neither does not compile.
  if constexpr (requires { resp->mutable_metainfo(); }) {
    return resp->mutable_metainfo();
  } else {
    return resp->mutable_response();
  }
}

// Sets the result of any reply of the two services: its own `r`, or the `r`
// of the head it carries as field 1.
void SetResult(pb::Message* resp, int code) {
  // Works by reflection because an injected failure is set before the call has been matched to its
  // concrete reply type. A reply with neither an `r` nor such a head is left unchanged.
  const pb::Descriptor* d = resp->GetDescriptor();
  const pb::Reflection* refl = resp->GetReflection();
  if (const pb::FieldDescriptor* r = d->FindFieldByName("r"); r != nullptr) {
    refl->SetInt32(resp, r, code);
    return;
  }
  const pb::FieldDescriptor* head = d->FindFieldByNumber(1);
  if (head != nullptr && head->message_type() == ::vantrel::MetaCommonReponseInfo::descriptor()) {
    static_cast<::vantrel::MetaCommonReponseInfo*>(refl->MutableMessage(resp, head))->set_r(code);
  }
}

// Null for a name that neither service has. Counts, injections and delays are keyed by the bare
// method name, without the service.
const pb::MethodDescriptor* FindMethod(const std::string& name) {
  if (const auto* m = ::vantrel::ClientToDuVezedoService::descriptor()->FindMethodByName(name)) return m;
  return ::vantrel::ClientToMdsMetaService::descriptor()->FindMethodByName(name);
}

template <class Int>
bool ParseNumber(std::string_view text, Int* out) {
  // The whole text must be the number: "12x", " 12" and "+5" are refused, as are values that do
  // not fit Int and a minus sign for an unsigned Int. After a refusal *out may already hold the
  // leading digits, so it counts only when the result is true.
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

// The state and logic behind StandinFs. Methods whose names end in Locked expect `mu` to be held,
// LogLocked `log_mu`; the others take the lock themselves and must be called without it.
struct StandinFs::Core {
  explicit Core(StandinFsOptions o) : options(std::move(o)) {}

  // The next `times` calls of a method are answered with `code` and their handler does not run, so
  // they change no state.
  struct Injection {
    int32_t code = 0;
    int times = 0;
  };

  StandinFsOptions options;
  mutable common::Mutex mu;  // every field below but the log's
  // Once Start has loaded it, changed through CommitLocked alone, which keeps it in step with the
  // journal, last_seen and the freeing thread.
  FsState state GUARDED_BY(mu);
  // Null without a state directory; changes then live in memory only.
  std::unique_ptr<Journal> journal GUARDED_BY(mu);
  // When each client was last heard of, by Now(). CommitLocked adds and removes entries along with
  // the clients, and Heartbeat renews them.
  std::map<uint32_t, Clock::time_point> last_seen GUARDED_BY(mu);
  common::ServerAddress self GUARDED_BY(mu);
  std::string mds_addr GUARDED_BY(mu);  // "ip:port" as the map names it
  // Stays true after Stop, so a stopped object cannot be started again.
  bool started GUARDED_BY(mu) = false;
  // Once set, no further call is held or delayed, which lets Stop run the parked ones through to
  // their answers.
  bool stopping GUARDED_BY(mu) = false;
  std::map<std::string, int64_t> calls GUARDED_BY(mu);
  std::map<std::string, Injection> injections GUARDED_BY(mu);
  std::map<std::string, int64_t> delays GUARDED_BY(mu);
  bool silent GUARDED_BY(mu) = false;
  // Metadata calls parked by SetSilence. Each still owes its client a run of `done`, so an entry
  // may leave the list only to be run.
  std::vector<std::function<void()>> held GUARDED_BY(mu);
  struct Delayed {
    uint64_t timer_id = 0;
    std::function<void()> answer;
  };
  // Whoever removes an entry under `mu`, RunDelayed or Stop, is the one to answer it; that is what
  // makes `done` run once per call.
  std::map<uint64_t, Delayed> delayed GUARDED_BY(mu);
  uint64_t next_delayed GUARDED_BY(mu) = 0;
  uint64_t tick_id GUARDED_BY(mu) = 0;  // the timer's id of the next lease check
  // With options.free_chunk: the thread that frees deleted files' chunks,
  // woken by changes that may leave such a file unheld.
  std::thread freer;
  common::CondVar free_cv;
  // Keeps a wake-up that comes while the thread is busy freeing and not waiting; its next wait
  // then ends at once.
  bool free_wake GUARDED_BY(mu) = false;
  // Atomic because FreeLoop reads it between two chunks, when it does not hold `mu`.
  std::atomic<bool> free_stop{false};

  common::Mutex log_mu;
  std::unique_ptr<common::TimedExecutor> timer;
  std::vector<std::unique_ptr<pb::Service>> services;  // before the server: it goes first
  rpc::Server server;

  void Log(const std::string& line) {
    common::MutexLock l(log_mu);
    LogLocked(line);
  }
  // The callback runs with log_mu held, and often with `mu` held as well, so it must not log
  // through this object or call a StandinFs method that locks.
  void LogLocked(const std::string& line) EXCLUSIVE_LOCKS_REQUIRED(log_mu) {
    if (options.log) {
      options.log(line);
    } else {
      std::cout << line << std::endl;
    }
  }

  // The clock of leases and silence, which a caller can replace to let leases run out quickly.
  // Timers are set by Clock::now() instead, so moving this clock does not make them fire early.
  Clock::time_point Now() const { return options.clock ? options.clock() : Clock::now(); }

  // Journals the batch, then applies it. 0, or the code of a change that is
  // not kept (the state is then as before).
  int CommitLocked(Batch batch) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (journal) {
      std::string why;
      // Journal first: when the append fails, the function returns before Apply, so no client is
      // told of, or sees, a change that a restart would lose.
      if (!journal->Append(&batch, &why)) {
        Log("vantrel_standin: change not kept: " + why);
        return kNotKept;
      }
    }
    std::string why;
    if (!state.Apply(batch, &why)) Log("vantrel_standin: change applied in part: " + why);
    // This bookkeeping is read off the deltas, so no caller has to remember it. A put client
    // starts its lease now, a dropped one loses its last_seen entry, and the three changes that
    // can leave an unlinked inode without a holder wake the freeing thread.
    for (const Delta& d : batch.deltas()) {
      if (d.has_put_client()) last_seen[d.put_client().id()] = Now();
      if (d.change_case() == Delta::kDropClient) last_seen.erase(d.drop_client());
      if (d.has_unlink_inode() || d.has_put_hold() || d.change_case() == Delta::kDropClient) free_wake = true;
    }
    if (free_wake) free_cv.notify_all();
    // Folding replaces the grown journal by one snapshot of the state. Its failure does not change
    // the result, since the batch itself is already kept.
    if (journal && journal->bytes() > options.journal_fold_bytes) {
      // The journal stays valid when the fold fails; it is tried again later.
      if (!journal->Fold(state.Snapshot(), &why)) Log("vantrel_standin: journal not folded: " + why);
    }
    return 0;
  }

  // --- Calls: silence, delays and injected failures come first. ---

  void Receive(const pb::MethodDescriptor* method, const pb::Message* request, pb::Message* response,
               pb::Closure* done) {
    // Silence covers the metadata service only. Heartbeats are still answered by the master, so
    // clients keep their leases while their metadata calls hang.
    const bool mds = method->service() == ::vantrel::ClientToMdsMetaService::descriptor();
    std::function<void()> go = [this, method, request, response, done] {
      AfterSilence(method, request, response, done);
    };
    {
      common::MutexLock l(mu);
      // Counted on arrival, so CallCount includes calls that are held, delayed or failed by
      // injection.
      ++calls[method->name()];
      if (mds && silent && !stopping) {
        held.push_back(std::move(go));
        return;
      }
    }
    // Run without `mu`, which AfterSilence takes itself.
    go();
  }

  void AfterSilence(const pb::MethodDescriptor* method, const pb::Message* request, pb::Message* response,
                    pb::Closure* done) {
    // Request and response stay usable until `done` has run, so they may be captured for later.
    // `done` runs after Answer has let go of `mu`, which keeps the sending of the reply out of the
    // lock.
    std::function<void()> answer = [this, method, request, response, done] {
      Answer(method, request, response);
      done->Run();
    };
    {
      common::MutexLock l(mu);
      auto it = delays.find(method->name());
      if (it != delays.end() && !stopping) {
        const uint64_t id = ++next_delayed;
        // Entry and timer are set up under one hold of `mu`. A timer that fires at once waits in
        // RunDelayed for the lock and then finds the entry complete.
        Delayed& d = delayed[id];
        d.answer = std::move(answer);
        d.timer_id = timer->DoExecuteAt(__FILE__, __LINE__, Clock::now() + std::chrono::milliseconds(it->second),
                                        [this, id] { RunDelayed(id); });
        return;
      }
    }
    answer();
  }

  void RunDelayed(uint64_t id) {
    std::function<void()> answer;
    {
      common::MutexLock l(mu);
      auto it = delayed.find(id);
      // Stop has taken the entry and answers the call itself.
      if (it == delayed.end()) return;
      answer = std::move(it->second.answer);
      delayed.erase(it);
    }
    answer();
  }

  void Answer(const pb::MethodDescriptor* method, const pb::Message* request, pb::Message* response) {
    {
      common::MutexLock l(mu);
      auto it = injections.find(method->name());
      if (it != injections.end()) {
        SetResult(response, it->second.code);
        // With times 2, the first call leaves 1, the second reaches 0 and removes the injection,
        // and the third call gets to its handler.
        if (--it->second.times <= 0) injections.erase(it);
        return;
      }
    }
    if (method->service() == ::vantrel::ClientToDuVezedoService::descriptor()) {
      Master(method->index(), *request, response);
    } else {
      Mds(method->index(), *request, response);
    }
  }

  void Master(int index, const pb::Message& req, pb::Message* resp) {
    // The cases are the methods' positions in the service's .proto definition. Inserting or moving
    // a method there shifts the numbers, and the casts here would then be applied to the wrong
    // message types.
    switch (index) {
      case 0:
        return ApplyClientId(static_cast<const ::vantrel::ApplyClientIDRequest&>(req),
                             static_cast<::vantrel::ApplyClientIDResponse*>(resp));
      case 1:
        return Heartbeat(static_cast<const ::vantrel::ClientHeartbeatRequest&>(req),
                         static_cast<::vantrel::ClientHeartbeatResponse*>(resp));
      case 2:
        return GetFsMap(static_cast<const ::vantrel::GetFsMapRequest&>(req),
                        static_cast<::vantrel::GetFsMapResponse*>(resp));
      case 3:
        return GetFsInfo(static_cast<const ::vantrel::GetFSInfoRequest&>(req),
                         static_cast<::vantrel::GetFSInfoResponse*>(resp));
    }
  }

  // Runs `fn` with the header checked and the file system found, then
  // writes the result and the server's own versions into the reply's head.
  template <class Req, class Resp, class Fn>
  void Serve(const pb::Message& base, pb::Message* out, Route route, Fn fn) {
    const auto& req = static_cast<const Req&>(base);
    auto* resp = static_cast<Resp*>(out);
    // Held from the header check to the filled-in reply, so the versions checked are those the
    // change is made under and no other call comes in between.
    common::MutexLock l(mu);
    const FileSystem* fs = nullptr;
    int rc = CheckHeaderLocked(req.info(), route, &fs);
    if (rc == 0) rc = fn(req, *fs, resp);
    ::vantrel::MetaCommonReponseInfo* head = Head(resp);
    head->set_r(rc);
    // `fs` is set even when only the shard version was wrong, so that reply carries the current
    // versions along with the error. For an unknown client or file system it is null and the reply
    // has just the code. After a change, the record read here is already the new one.
    if (fs != nullptr) {
      auto* common = head->mutable_common_info();
      common->set_fs_id(fs->record.fs_id());
      common->set_fs_ver(fs->record.fs_version());
      common->set_fsmap_ver(fs->record.map_version());
      auto* sv = common->mutable_shard_ver();
      sv->set_type(route == Route::kName ? ::vantrel::NAME_SHARD_VERSION : ::vantrel::INODE_SHARD_VERSION);
      sv->set_ver(route == Route::kName ? fs->record.name_shard_version() : fs->record.inode_shard_version());
    }
  }

  void Mds(int index, const pb::Message& req, pb::Message* resp) {
    namespace v = ::vantrel;
    // As in Master, the cases follow the order of the methods in the .proto definition.
    switch (index) {
      case 0:
        return Serve<v::CreateDirRequest, v::CreateDirResponse>(
            req, resp, Route::kName,
            [this](auto& r, auto& fs, auto*) EXCLUSIVE_LOCKS_REQUIRED(mu) { return CreateDirLocked(fs, r.path()); });
      case 1:
        return Serve<v::CreateFileRequest, v::CreateFileResponse>(
            req, resp, Route::kName,
            [this](auto& r, auto& fs, auto*) EXCLUSIVE_LOCKS_REQUIRED(mu) { return CreateFileLocked(fs, r.path()); });
      case 2:
        return Serve<v::QueryInodeNoRequest, v::QueryInodeNoResponse>(
            req, resp, Route::kName, [](auto& r, auto& fs, auto* out) EXCLUSIVE_LOCKS_REQUIRED(mu) {
              if (r.path().size() > kMaxPathBytes) return kBadParameter;
              auto it = fs.names.find(r.path());
              // A directory under this name is answered like a missing file. The number found here
              // is what OpenInode, CloseFile and UpdateInode are then called with.
              if (it == fs.names.end() || it->second.type != v::FILE) return kFileMissing;
              out->set_inode_no(it->second.i_no);
              return 0;
            });
      case 3:
        return Serve<v::CloseFileRequest, v::CloseFileResponse>(
            req, resp, Route::kInode, [this](auto& r, auto& fs, auto*) EXCLUSIVE_LOCKS_REQUIRED(mu) {
              return CloseLocked(fs, r.info().client_id(), r.inode_no(), r.mode());
            });
      case 4:
        return Serve<v::DeleteFileRequest, v::DeleteFileResponse>(
            req, resp, Route::kName,
            [this](auto& r, auto& fs, auto*) EXCLUSIVE_LOCKS_REQUIRED(mu) { return DeleteFileLocked(fs, r.path()); });
      case 5:
        return Serve<v::DeleteDirRequest, v::DeleteDirResponse>(
            req, resp, Route::kName,
            [this](auto& r, auto& fs, auto*) EXCLUSIVE_LOCKS_REQUIRED(mu) { return DeleteDirLocked(fs, r.path()); });
      case 6:
        return Serve<v::RenameFileRequest, v::RenameFileResponse>(
            req, resp, Route::kName, [this](auto& r, auto& fs, auto*) EXCLUSIVE_LOCKS_REQUIRED(mu) {
              return RenameFileLocked(fs, r.old_path(), r.new_path());
            });
      case 7:
        return Serve<v::RenameDirRequest, v::RenameDirResponse>(
            req, resp, Route::kName, [this](auto& r, auto& fs, auto*) EXCLUSIVE_LOCKS_REQUIRED(mu) {
              return RenameDirLocked(fs, r.old_path(), r.new_path());
            });
      case 8:
        return Serve<v::ListRequest, v::ListResponse>(
            req, resp, Route::kName, [](auto& r, auto& fs, auto* out) { return ListLocked(fs, r, out); });
      case 9:
        return Serve<v::UpdateInodeRequest, v::UpdateInodeResponse>(
            req, resp, Route::kInode,
            [this](auto& r, auto& fs, auto*) EXCLUSIVE_LOCKS_REQUIRED(mu) { return UpdateLocked(fs, r); });
      case 10:
        return Serve<v::QueryPathRequest, v::QueryPathResponse>(
            req, resp, Route::kName, [](auto& r, auto& fs, auto* out) EXCLUSIVE_LOCKS_REQUIRED(mu) {
              if (r.path().size() > kMaxPathBytes) return kBadParameter;
              auto it = fs.names.find(r.path());
              // A missing path is a normal answer, result 0 with is_exist false, not an error.
              out->set_is_exist(it != fs.names.end());
              if (it != fs.names.end()) out->set_type(it->second.type);
              return 0;
            });
      case 11:
        return Serve<v::OpenInodeRequest, v::OpenInodeResponse>(
            req, resp, Route::kInode, [this](auto& r, auto& fs, auto* out) EXCLUSIVE_LOCKS_REQUIRED(mu) {
              return OpenLocked(fs, r.info().client_id(), r.i_no(), r.mode(), out->mutable_inode_info());
            });
    }
  }

  // --- The fs master. ---

  void ApplyClientId(const ::vantrel::ApplyClientIDRequest& req, ::vantrel::ApplyClientIDResponse* resp) {
    common::MutexLock l(mu);
    const uint32_t id = state.next_client_id();
    // Id 0 means "no client" to CheckHeaderLocked, and after UINT32_MAX the next id would wrap to
    // 0, so neither is handed out.
    if (id == 0 || id == UINT32_MAX) {
      resp->set_r(kExhausted);
      return;
    }
    // The raised counter and the new client go into one batch, so there is no kept state in which
    // the client exists while its id is still free.
    Batch b;
    b.add_deltas()->set_next_client_id(id + 1);
    auto* c = b.add_deltas()->mutable_put_client();
    c->set_id(id);
    // The kept name is cut to kMaxWwnBytes; the reply below echoes the client's name in full.
    c->set_wwn(Utf8Prefix(req.wwn(), kMaxWwnBytes));
    if (int rc = CommitLocked(std::move(b)); rc != 0) {
      resp->set_r(rc);
      return;
    }
    resp->set_lease_length(options.lease_s);
    resp->set_client_id(id);
    resp->set_wwn(req.wwn());
    Log("vantrel_standin: apply client=" + std::to_string(id) + " wwn=" + Printable(req.wwn()));
  }

  void Heartbeat(const ::vantrel::ClientHeartbeatRequest& req, ::vantrel::ClientHeartbeatResponse* resp) {
    common::MutexLock l(mu);
    const uint32_t id = req.client_id();
    if (state.clients().count(id) == 0) {
      // Expired (its opens were dropped and may be another's now) or never
      // granted: the client must stop, never be renewed. The answer ends it.
      resp->set_r(kUnknownClient);
      Log("vantrel_standin: heartbeat refused client=" + std::to_string(id));
      return;
    }
    // The renewal counts even if the request lists no file system.
    last_seen[id] = Now();
    std::set<uint32_t> listed;
    for (uint32_t fs_id : req.fsid_list()) {
      const FileSystem* fs = state.Find(fs_id);
      // An id listed twice is answered once and an unknown one is left out, without failing the
      // heartbeat.
      if (fs == nullptr || !listed.insert(fs_id).second) continue;
      auto* v = resp->add_fsversion_list();
      v->set_fs_id(fs_id);
      // Reshard raises this version, so the next heartbeat reply shows that the map has changed.
      v->set_version(fs->record.map_version());
    }
  }

  void GetFsInfo(const ::vantrel::GetFSInfoRequest& req, ::vantrel::GetFSInfoResponse* resp) {
    common::MutexLock l(mu);
    const FileSystem* fs = state.FindByName(req.fs_name());
    if (fs == nullptr) {
      resp->set_r(kNoSuchFs);
      return;
    }
    const FsRecord& r = fs->record;
    resp->set_fs_name(r.name());
    // One pool serves as both data and metadata pool.
    resp->set_fs_id(r.fs_id());
    resp->set_data_pool_id(r.pool());
    resp->set_meta_pool_id(r.pool());
    resp->set_fs_version(r.fs_version());
    resp->set_map_version(r.map_version());
  }

  void GetFsMap(const ::vantrel::GetFsMapRequest& req, ::vantrel::GetFsMapResponse* resp) {
    common::MutexLock l(mu);
    const FileSystem* fs = state.Find(req.fs_id());
    if (fs == nullptr) {
      resp->set_r(kNoSuchFs);
      return;
    }
    const FsRecord& r = fs->record;
    auto* m = resp->mutable_fsmap_info();
    m->set_fs_name(r.name());
    m->set_fs_id(r.fs_id());
    m->set_data_pool_id(r.pool());
    m->set_meta_pool_id(r.pool());
    m->set_fs_version(r.fs_version());
    m->set_map_version(r.map_version());
    // The map always has the same shape: one name shard and one inode shard, both on the server
    // kMdsId, whose address is the one Start listens on.
    m->set_is_invalid(false);
    // One name shard covers every path.
    auto* shard = m->add_shardrange_list();
    shard->set_version(r.name_shard_version());
    shard->set_mds_id(kMdsId);
    auto* inodes = m->add_inodeprefix_list();
    // Inode numbers carry the file system's id in their upper 32 bits (see CreateFileLocked), so
    // that id is the prefix of all its inodes.
    inodes->set_inode_prefix_id(r.fs_id());
    inodes->set_mds_id(kMdsId);
    inodes->set_version(r.inode_shard_version());
    auto* addr = m->add_mds_addr_list();
    addr->set_mds_id(kMdsId);
    addr->set_addr(mds_addr);
  }

  // --- The metadata server. ---

  int CheckHeaderLocked(const ::vantrel::MetaOPCommon& h, Route route, const FileSystem** out)
      EXCLUSIVE_LOCKS_REQUIRED(mu) {
    // The header's id is 64 bits wide and must be range-checked before it is narrowed: 2^32 + 5
    // would otherwise pass as client 5. Handlers rely on this check when they cast the id again.
    if (h.client_id() == 0 || h.client_id() > UINT32_MAX ||
        state.clients().count(static_cast<uint32_t>(h.client_id())) == 0) {
      return kUnknownClient;
    }
    const FileSystem* fs = state.Find(h.fs_id());
    if (fs == nullptr || h.mds_id() != kMdsId) return kShardNotHere;
    *out = fs;
    // The version's type has to match as well as its number, so an inode shard version sent with a
    // call by path is refused even if the numbers are equal. `*out` is already set at this point
    // for Serve to report the current versions.
    if (route == Route::kName) {
      if (h.shard_ver().type() != ::vantrel::NAME_SHARD_VERSION ||
          h.shard_ver().ver() != fs->record.name_shard_version()) {
        return kNameShardVersion;
      }
    } else if (h.shard_ver().type() != ::vantrel::INODE_SHARD_VERSION ||
               h.shard_ver().ver() != fs->record.inode_shard_version()) {
      return kInodeShardVersion;
    }
    return 0;
  }

  // Adds the missing directories above `path` to the batch, the highest
  // first; 12635 when one of them is a file.
  static int PlanParents(const FileSystem& fs, const std::string& path, Batch* b) {
    std::vector<std::string> missing;
    // Walks up to the nearest existing name. For "fs/a/b/c" with only "fs" present it collects
    // "fs/a/b" and "fs/a", then stops at "fs".
    for (std::string p = Parent(path);; p = Parent(p)) {
      auto it = fs.names.find(p);
      if (it != fs.names.end()) {
        if (it->second.type != ::vantrel::DIR) return kNotADirectory;
        break;
      }
      missing.push_back(p);
      // The root is its own Parent, so without this the loop would not end if the root entry were
      // absent.
      if (p == fs.record.name()) break;
    }
    // Reversed, so "fs/a" enters the batch before "fs/a/b". The batch has been left untouched if a
    // file was found in the way.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) PutEntry(b, fs.record.fs_id(), *it, ::vantrel::DIR, 0);
    return 0;
  }

  int CreateDirLocked(const FileSystem& fs, const std::string& path) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (path.size() > kMaxPathBytes) return kBadParameter;
    if (!InFs(fs.record.name(), path)) return kDirMissing;
    // Existence is tested before the form of the path, so an existing name gets the "exists" code
    // that fits its type. A malformed path such as "fs/a/" is not in the map, since creating and
    // renaming refuse it, and falls through to kIllegalName.
    if (auto it = fs.names.find(path); it != fs.names.end()) {
      return it->second.type == ::vantrel::DIR ? kDirExists : kFileExists;
    }
    if (!WellFormed(path)) return kIllegalName;
    Batch b;
    if (int rc = PlanParents(fs, path, &b); rc != 0) return rc;
    PutEntry(&b, fs.record.fs_id(), path, ::vantrel::DIR, 0);
    return CommitLocked(std::move(b));
  }

  int CreateFileLocked(const FileSystem& fs, const std::string& path) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (path.size() > kMaxPathBytes) return kBadParameter;
    if (!InFs(fs.record.name(), path)) return kFileMissing;
    if (auto it = fs.names.find(path); it != fs.names.end()) {
      return it->second.type == ::vantrel::DIR ? kDirExists : kFileExists;
    }
    if (!WellFormed(path)) return kIllegalName;
    // A copy, because the delta carries the whole record and the state may change only through the
    // commit.
    FsRecord record = fs.record;
    const uint32_t seq = record.next_inode_seq();
    if (seq == 0) return kExhausted;  // every number of the shard was handed out
    Batch b;
    if (int rc = PlanParents(fs, path, &b); rc != 0) return rc;
    // After UINT32_MAX this wraps to 0, which the test above reads as used up. Counter, inode and
    // name share one batch, so a number is not given out again once its file is kept.
    record.set_next_inode_seq(seq + 1);
    *b.add_deltas()->mutable_put_fs() = record;
    ::vantrel::MetaInodeInfo inode;
    // File system 1 and sequence 5 give (1 << 32) | 5 = 4294967301. Numbers of different file
    // systems cannot meet, as their upper halves differ.
    inode.set_i_no(uint64_t{record.fs_id()} << 32 | seq);
    inode.set_modify_time(UnixSeconds());
    PutInode(&b, record.fs_id(), inode);
    PutEntry(&b, record.fs_id(), path, ::vantrel::FILE, inode.i_no());
    return CommitLocked(std::move(b));
  }

  int DeleteFileLocked(const FileSystem& fs, const std::string& path) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (path.size() > kMaxPathBytes) return kBadParameter;
    auto it = fs.names.find(path);
    if (it == fs.names.end() || it->second.type != ::vantrel::FILE) return kFileMissing;
    Batch b;
    DropEntry(&b, fs.record.fs_id(), path);
    // Open holds do not stop a delete. With free_chunk set, the unlinked inode remains for its
    // holders; without it, the inode is gone at once and their later calls get kInodeMissing.
    EndInode(&b, fs.record.fs_id(), it->second.i_no);
    return CommitLocked(std::move(b));
  }

  // A file's last name is gone: its chunks are to be freed (once nobody
  // holds it), or, with nothing to free them, it ends now.
  void EndInode(Batch* b, uint32_t fs_id, uint64_t i_no) const {
    if (options.free_chunk) {
      UnlinkInode(b, fs_id, i_no);
    } else {
      DropInode(b, fs_id, i_no);
    }
  }

  int DeleteDirLocked(const FileSystem& fs, const std::string& path) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (path.size() > kMaxPathBytes) return kBadParameter;
    auto it = fs.names.find(path);
    if (it == fs.names.end() || it->second.type != ::vantrel::DIR) return kDirMissing;
    // Without its root entry a file system would have no directory to list or to create under.
    if (path == fs.record.name()) return kBadParameter;
    // One lookup is enough: the names below a directory form a single run that starts at path +
    // "/", so if the first name from there on is not below it, none is.
    if (auto child = fs.names.lower_bound(path + "/"); child != fs.names.end() && Below(child->first, path)) {
      return kDirNotEmpty;
    }
    Batch b;
    DropEntry(&b, fs.record.fs_id(), path);
    return CommitLocked(std::move(b));
  }

  int RenameFileLocked(const FileSystem& fs, const std::string& from, const std::string& to)
      EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (from.size() > kMaxPathBytes || to.size() > kMaxPathBytes) return kBadParameter;
    auto src = fs.names.find(from);
    if (src == fs.names.end() || src->second.type != ::vantrel::FILE) return kFileMissing;
    if (!InFs(fs.record.name(), to)) return kFileMissing;
    // Tested after the source was found, so renaming a missing file onto itself still fails.
    // Without this return the file would be its own target, and its inode would be ended and its
    // name dropped.
    if (from == to) return 0;
    Batch b;
    if (auto dst = fs.names.find(to); dst != fs.names.end()) {
      if (dst->second.type == ::vantrel::DIR) return kTargetIsDir;
      // An existing file is replaced, as a local rename replaces it.
      EndInode(&b, fs.record.fs_id(), dst->second.i_no);
    } else {
      // A target that exists needs neither test: its path was checked and its parents were made
      // when it was created.
      if (!WellFormed(to)) return kIllegalName;
      if (int rc = PlanParents(fs, to, &b); rc != 0) return rc;
    }
    PutEntry(&b, fs.record.fs_id(), to, ::vantrel::FILE, src->second.i_no);
    // Both names, and the end of a replaced file, are in one batch, so the journal holds the
    // rename whole or not at all.
    DropEntry(&b, fs.record.fs_id(), from);
    return CommitLocked(std::move(b));
  }

  int RenameDirLocked(const FileSystem& fs, const std::string& from, const std::string& to)
      EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (from.size() > kMaxPathBytes || to.size() > kMaxPathBytes) return kBadParameter;
    auto src = fs.names.find(from);
    if (src == fs.names.end() || src->second.type != ::vantrel::DIR) return kDirMissing;
    if (from == fs.record.name()) return kBadParameter;
    if (!InFs(fs.record.name(), to)) return kDirMissing;
    // Unlike a file, an existing directory is not replaced, not even an empty one. Renaming a
    // directory to its own name ends here too, with kDirExists.
    if (auto dst = fs.names.find(to); dst != fs.names.end()) {
      return dst->second.type == ::vantrel::DIR ? kDirExists : kFileExists;
    }
    // Into its own subtree it would vanish.
    if (Below(to, from)) return kBadParameter;
    if (!WellFormed(to)) return kIllegalName;
    Batch b;
    if (int rc = PlanParents(fs, to, &b); rc != 0) return rc;
    const uint32_t id = fs.record.fs_id();
    // Swaps the leading `from` for `to`: from "fs/a" to "fs/x", the entry "fs/a/b" becomes "fs/x"
    // + "/b". Files keep their inode numbers, so holds on them are not affected.
    auto move = [&](const std::string& path, const Entry& e) {
      DropEntry(&b, id, path);
      PutEntry(&b, id, to + path.substr(from.size()), e.type, e.i_no);
    };
    move(from, src->second);
    // The map may be walked while the moves are collected because they go to the batch alone;
    // fs.names does not change before the commit.
    for (auto it = fs.names.lower_bound(from + "/"); it != fs.names.end() && Below(it->first, from); ++it) {
      move(it->first, it->second);
    }
    return CommitLocked(std::move(b));
  }

  // The children of the directory after `start`, in byte order of their
  // full paths; the grandchildren are skipped a whole subtree at a time.
  static int ListLocked(const FileSystem& fs, const ::vantrel::ListRequest& r, ::vantrel::ListResponse* out) {
    const std::string& dir = r.dir_path();
    if (dir.size() > kMaxPathBytes || r.start().size() > kMaxPathBytes || r.max_count() == 0) return kBadParameter;
    auto d = fs.names.find(dir);
    if (d == fs.names.end() || d->second.type != ::vantrel::DIR) return kDirMissing;
    // A larger request is cut to kMaxListCount, not refused, so a caller must be ready for fewer
    // entries than it asked for and go on from the last path it got.
    const uint32_t max = std::min(r.max_count(), kMaxListCount);
    const std::string prefix = dir + "/";
    auto it = fs.names.lower_bound(prefix);
    // `start` itself is left out, so passing the last path of one page yields the next without a
    // repeat. A start that sorts before the directory's contents is ignored and the listing begins
    // at the first child.
    if (!r.start().empty() && r.start() >= prefix) it = fs.names.upper_bound(r.start());
    uint32_t n = 0;
    while (it != fs.names.end() && n < max && it->first.compare(0, prefix.size(), prefix) == 0) {
      // A further '/' after the prefix means a grandchild or deeper. Listing "fs", the name
      // "fs/a/b" has one at position 4, and the search moves on to "fs/a0", past all that starts
      // with "fs/a/". The child "fs/a" sorts before its own subtree and has been listed already.
      const size_t slash = it->first.find('/', prefix.size());
      if (slash != std::string::npos) {
        // Below a child: go past that child's subtree ('0' follows '/').
        it = fs.names.lower_bound(it->first.substr(0, slash) + "0");
        continue;
      }
      auto* e = out->add_entrys();
      e->set_type(it->second.type);
      e->set_path(it->first);
      ++n;
      ++it;
    }
    return 0;
  }

  int OpenLocked(const FileSystem& fs, uint64_t client64, uint64_t i_no, ::vantrel::INodeOpenMode mode,
                 ::vantrel::MetaInodeInfo* out) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = fs.inodes.find(i_no);
    if (it == fs.inodes.end()) return kInodeMissing;
    const uint32_t client = static_cast<uint32_t>(client64);  // checked by the header
    const Inode& inode = it->second;
    // A deleted file is open only to those who held it: its chunks go once
    // they let it go.
    if (inode.unlinked && (mode != ::vantrel::MODE_QUERY || inode.holds.count(client) == 0)) return kInodeMissing;
    Hold hold;
    // Starts from the client's present hold, or from an empty one, so that a read open keeps an
    // existing write open and the other way round.
    if (auto h = inode.holds.find(client); h != inode.holds.end()) hold = h->second;
    switch (mode) {
      // A query returns the inode without taking a hold, so it commits nothing and needs no close.
      case ::vantrel::MODE_QUERY:
        break;
      case ::vantrel::MODE_RO: {
        if (hold.ro_count == UINT32_MAX) return kExhausted;
        ++hold.ro_count;
        Batch b;
        PutHold(&b, fs.record.fs_id(), i_no, client, hold);
        if (int rc = CommitLocked(std::move(b)); rc != 0) return rc;
        break;
      }
      case ::vantrel::MODE_RW: {
        // One writer, the caller included: two write opens of one client
        // would each replace the chunk list with its own.
        std::vector<uint32_t> silent_writers;
        // Only write holds matter here; readers do not keep a writer out. All writers are looked
        // at before one is expired, so a refusal leaves the state as it was.
        for (const auto& [holder, h] : inode.holds) {
          if (!h.rw) continue;
          if (holder == client || !SilentLocked(holder)) return kWrittenByOther;
          silent_writers.push_back(holder);
        }
        if (!silent_writers.empty()) {
          // Its holder stopped its heartbeats (a server killed with its
          // databases open): the next owner need not wait out the lease.
          for (uint32_t holder : silent_writers) {
            // Measured before the expiry, which erases the last_seen entry; afterwards the answer
            // would be INT64_MAX.
            const int64_t silent_ms = SilentMsLocked(holder);
            // Expires the whole client, not just this hold: its opens of other inodes go too, and
            // its later calls are answered with kUnknownClient.
            if (!ExpireLocked(holder)) return kNotKept;
            Log("vantrel_standin: break hold inode=" + std::to_string(i_no) + " holder=" + std::to_string(holder) +
                " silent_ms=" + std::to_string(silent_ms) + " for client=" + std::to_string(client));
          }
          // The expiries have changed the holds that `inode` refers to, so the open starts over
          // from the lookup. The expired writers are gone by then, and this pass can grant the
          // hold.
          return OpenLocked(fs, client64, i_no, mode, out);
        }
        hold.rw = true;
        Batch b;
        PutHold(&b, fs.record.fs_id(), i_no, client, hold);
        if (int rc = CommitLocked(std::move(b)); rc != 0) return rc;
        break;
      }
      default:
        return kBadParameter;
    }
    *out = fs.inodes.at(i_no).info;
    return 0;
  }

  int CloseLocked(const FileSystem& fs, uint64_t client64, uint64_t i_no, ::vantrel::INodeOpenMode mode)
      EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = fs.inodes.find(i_no);
    if (it == fs.inodes.end()) return kInodeMissing;
    // A query took no hold, so there is nothing to close for it.
    if (mode != ::vantrel::MODE_RO && mode != ::vantrel::MODE_RW) return kBadParameter;
    const uint32_t client = static_cast<uint32_t>(client64);
    auto h = it->second.holds.find(client);
    if (h == it->second.holds.end()) return kNotHolder;
    Hold hold = h->second;
    if (mode == ::vantrel::MODE_RO) {
      // A close must match an open of its own mode: a client holding the inode only for writing
      // gets kNotHolder for a read-only close. With two read opens, the first close leaves
      // ro_count at 1.
      if (hold.ro_count == 0) return kNotHolder;
      --hold.ro_count;
    } else {
      if (!hold.rw) return kNotHolder;
      hold.rw = false;
    }
    Batch b;
    PutHold(&b, fs.record.fs_id(), i_no, client, hold);
    return CommitLocked(std::move(b));
  }

  int UpdateLocked(const FileSystem& fs, const ::vantrel::UpdateInodeRequest& r) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    // The inode number is sent twice, beside the inode and inside it, and both must agree.
    if (r.inode_no() != r.inode_info().i_no()) return kInodeMissing;
    auto it = fs.inodes.find(r.inode_no());
    if (it == fs.inodes.end()) return kInodeMissing;
    if (static_cast<size_t>(r.inode_info().data_map_size()) > kMaxDataMapChunks) return kBadParameter;
    auto h = it->second.holds.find(static_cast<uint32_t>(r.info().client_id()));
    // An open for reading is not enough to replace the chunk list.
    if (h == it->second.holds.end() || !h->second.rw) return kWrittenByOther;
    // The whole inode is replaced, never merged.
    ::vantrel::MetaInodeInfo inode;
    inode.set_i_no(r.inode_no());
    inode.set_modify_time(r.inode_info().modify_time());
    // Copied field by field, so nothing else the client put into the message reaches the journal
    // or later readers.
    for (const auto& c : r.inode_info().data_map()) {
      auto* out = inode.add_data_map();
      out->set_chunk_id(c.chunk_id());
      out->set_chunk_len(c.chunk_len());
      out->set_is_seal(c.is_seal());
    }
    Batch b;
    PutInode(&b, fs.record.fs_id(), inode);
    return CommitLocked(std::move(b));
  }

  // --- Leases. ---

  bool ExpireLocked(uint32_t id) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    // False both for an unknown client and for an expiry the journal did not keep; in the second
    // case the client goes on as before.
    if (state.clients().count(id) == 0) return false;
    Batch b;
    b.add_deltas()->set_drop_client(id);
    if (CommitLocked(std::move(b)) != 0) return false;
    Log("vantrel_standin: expire client=" + std::to_string(id));
    return true;
  }

  // How long the client has sent no heartbeat.
  int64_t SilentMsLocked(uint32_t id) const EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = last_seen.find(id);
    // A client without an entry counts as silent for the longest possible time.
    if (it == last_seen.end()) return INT64_MAX;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now() - it->second).count();
  }
  bool SilentLocked(uint32_t id) const EXCLUSIVE_LOCKS_REQUIRED(mu) {
    // With break_silent_ms at 0 no write hold is broken early, and a new writer waits until the
    // old client is expired.
    return options.break_silent_ms > 0 && SilentMsLocked(id) >= options.break_silent_ms;
  }

  void ExpireSilent() {
    common::MutexLock l(mu);
    const auto now = Now();
    // Clients get twice the lease they were told: with a lease of 30 s they are dropped once more
    // than 60 s have passed. The cast widens the lease before it is doubled.
    const auto limit = std::chrono::seconds(2 * int64_t{options.lease_s});
    std::vector<uint32_t> silent_ids;
    for (const auto& [id, wwn] : state.clients()) {
      auto it = last_seen.find(id);
      if (it == last_seen.end() || now - it->second > limit) silent_ids.push_back(id);
    }
    // The ids were collected first because each expiry removes a client from the map the loop
    // above walks over.
    for (uint32_t id : silent_ids) ExpireLocked(id);
  }

  void Tick() {
    // Called before the lock is taken, as ExpireSilent takes `mu` itself.
    ExpireSilent();
    common::MutexLock l(mu);
    // Tested under the lock that also guards tick_id: once Stop has set `stopping`, no new check
    // is scheduled behind the one it cancels.
    if (stopping) return;
    // A quarter of the lease in milliseconds, kept between 100 and 1000: a lease of 1 s is checked
    // each 250 ms, one of 30 s would give 7500 and is checked each 1000 ms.
    const int64_t period = std::clamp<int64_t>(int64_t{options.lease_s} * 250, 100, 1000);
    tick_id =
        timer->DoExecuteAt(__FILE__, __LINE__, Clock::now() + std::chrono::milliseconds(period), [this] { Tick(); });
  }

  // --- Freeing deleted files' chunks. ---

  struct FreePlan {
    uint32_t fs_id = 0;
    uint64_t i_no = 0;
    std::vector<uint64_t> chunks;  // to free
    size_t kept = 0;               // named by another file, or of another pool
  };

  // The first deleted file that nobody holds, with the chunks of it that no
  // other file names (a held deleted one included) and that lie in its file
  // system's pool: a chunk id only the client wrote is never trusted to be
  // this file system's. False when there is none.
  bool PlanFreeLocked(FreePlan* plan) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    const FileSystem* found_fs = nullptr;
    const Inode* found = nullptr;
    for (const auto& [fs_id, fs] : state.file_systems()) {
      for (const auto& [ino, inode] : fs.inodes) {
        if (inode.unlinked && inode.holds.empty()) {
          found_fs = &fs;
          found = &inode;
          break;
        }
      }
      if (found != nullptr) break;
    }
    if (found == nullptr) return false;
    // Gathered over all file systems, since a chunk may be listed by a file of another one.
    std::set<uint64_t> named;
    for (const auto& [fs_id, fs] : state.file_systems()) {
      for (const auto& [ino, inode] : fs.inodes) {
        if (&inode == found) continue;
        for (const auto& c : inode.info.data_map()) named.insert(c.chunk_id());
      }
    }
    plan->fs_id = found_fs->record.fs_id();
    plan->i_no = found->info.i_no();
    std::set<uint64_t> taken;
    for (const auto& c : found->info.data_map()) {
      const uint64_t id = c.chunk_id();
      // A chunk listed twice in the file is freed, or counted as kept, once.
      if (!taken.insert(id).second) continue;
      // The top byte of a chunk id is compared with the pool: 0x0100000000000007 >> 56 is 1, which
      // fits pool 1 and no other. Ids that fail a test are left alone and just counted.
      if (id == 0 || (id >> 56) != found_fs->record.pool() || named.count(id) != 0) {
        ++plan->kept;
        continue;
      }
      plan->chunks.push_back(id);
    }
    return true;
  }

  // One deleted file's chunks freed, then its inode dropped; a free that
  // fails leaves the file for a later turn. The inode goes only after every
  // chunk is gone, so a stop or a crash in between frees them again after
  // the start (a chunk already gone counts as freed).
  void FreeLoop() {
    std::string last_failure;  // logged once until another comes
    common::MutexLock l(mu);
    while (!stopping) {
      FreePlan plan;
      if (!PlanFreeLocked(&plan)) {
        // The timeout makes the thread look again after free_retry_ms even without a wake-up.
        free_cv.wait_for(l, std::chrono::milliseconds(options.free_retry_ms),
                         [&]() EXCLUSIVE_LOCKS_REQUIRED(mu) { return stopping || free_wake; });
        free_wake = false;
        continue;
      }
      // free_chunk runs without `mu`, so other calls go on meanwhile. The planned inode stays as
      // it was planned: it is unlinked and unheld, so OpenLocked grants no new hold on it, and
      // UpdateLocked demands one.
      l.unlock();
      int rc = 0;
      uint64_t failed = 0;
      for (uint64_t chunk : plan.chunks) {
        // Leaves rc at 0 although chunks remain, so the test after relocking must come before the
        // inode is dropped.
        if (free_stop.load()) break;
        rc = options.free_chunk(chunk);
        if (rc != 0) {
          failed = chunk;
          break;
        }
      }
      l.lock();
      // Ends the thread without dropping the inode, which keeps the file on record as one still to
      // be freed.
      if (stopping || free_stop.load()) break;
      const std::string what = "inode=" + std::to_string(plan.i_no) + " fs=" + std::to_string(plan.fs_id);
      if (rc == 0) {
        Batch b;
        DropInode(&b, plan.fs_id, plan.i_no);
        rc = CommitLocked(std::move(b));
        if (rc == 0) {
          Log("vantrel_standin: free " + what + " chunks=" + std::to_string(plan.chunks.size()) +
              " kept=" + std::to_string(plan.kept));
          // Goes straight to the next deleted file; the pause at the end of the loop is for
          // failures.
          continue;
        }
      } else if (std::string line = "vantrel_standin: free " + what + " chunk=" + std::to_string(failed) +
                                    " failed: " + std::to_string(rc);
                 line != last_failure) {
        Log(line);
        last_failure = line;
      }
      // Waits for `stopping` and not for free_wake: otherwise each close or delete by a client
      // would cut the pause short and the failed free would be repeated at once.
      free_cv.wait_for(l, std::chrono::milliseconds(options.free_retry_ms),
                       [&]() EXCLUSIVE_LOCKS_REQUIRED(mu) { return stopping; });
    }
  }

  // --- Start. ---

  // Applies the loaded state and adds the file systems it lacks. "" or why
  // the state and the options do not fit.
  std::string SetUpLocked(const std::vector<Batch>& loaded) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (const Batch& b : loaded) {
      std::string why;
      // Applied directly and not through CommitLocked, as these batches come from the journal and
      // must not be appended to it again.
      if (!state.Apply(b, &why))
        return "state " + options.state_dir + ": record " + std::to_string(b.seq()) + ": " + why;
    }
    Batch init;
    const uint64_t now = UnixSeconds();
    // Without kept state, ids and versions start at the time: a restarted
    // stand-in never goes back below what it handed out before.
    if (state.next_client_id() == 0) init.add_deltas()->set_next_client_id(static_cast<uint32_t>(now));
    for (const FsSpec& f : options.file_systems) {
      // Looked up both ways to catch half matches: a known name with another id and a known id
      // with another name are both refused, as is a changed pool.
      const FileSystem* by_name = state.FindByName(f.name);
      const FileSystem* by_id = state.Find(f.id);
      if (by_name != nullptr || by_id != nullptr) {
        const FsRecord& r = (by_name != nullptr ? by_name : by_id)->record;
        if (r.name() != f.name || r.fs_id() != f.id || r.pool() != f.pool) {
          return "fs " + f.name + ":" + std::to_string(f.id) + ":" + std::to_string(f.pool) +
                 " does not match the kept " + r.name() + ":" + std::to_string(r.fs_id()) + ":" +
                 std::to_string(r.pool());
        }
        // A file system that matches keeps its stored versions and inode counter.
        continue;
      }
      FsRecord* r = init.add_deltas()->mutable_put_fs();
      r->set_fs_id(f.id);
      r->set_name(f.name);
      r->set_pool(f.pool);
      r->set_fs_version(now);
      r->set_map_version(now);
      r->set_name_shard_version(now);
      r->set_inode_shard_version(now);
      // Numbering starts at 1, since 0 marks a used-up counter. The record and its root directory
      // go into the same batch, so PlanParents has a root to stop at.
      r->set_next_inode_seq(1);
      PutEntry(&init, f.id, f.name, ::vantrel::DIR, 0);
    }
    // Nothing is journaled when the loaded state already has everything.
    if (init.deltas_size() > 0 && CommitLocked(std::move(init)) != 0) {
      return "state directory " + options.state_dir + ": cannot keep state there";
    }
    // Whoever held a lease or an open gets a fresh lease from now.
    for (const auto& [id, wwn] : state.clients()) last_seen[id] = Now();
    return "";
  }
};

namespace {

// Overrides CallMethod itself rather than the generated method of each call, so one entry point
// serves both services and Core picks the handler from the method descriptor.
template <class Base>
class Service : public Base {
 public:
  explicit Service(StandinFs::Core* core) : core_(core) {}
  void CallMethod(const pb::MethodDescriptor* method, pb::RpcController*, const pb::Message* request,
                  pb::Message* response, pb::Closure* done) override {
    core_->Receive(method, request, response, done);
  }

 private:
  // Not owned. Core owns the service objects, so it outlives them.
  StandinFs::Core* core_;
};

}  // namespace

StandinFs::StandinFs(StandinFsOptions options) : core_(std::make_shared<Core>(std::move(options))) {}

// Does nothing after an explicit Stop or when the object was not started.
StandinFs::~StandinFs() { Stop(); }

std::string StandinFs::Start() {
  Core& c = *core_;
  std::vector<std::string> notes;
  {
    // Nothing serves yet; the lock is for the handlers that will.
    common::MutexLock l(c.mu);
    if (c.started) return "already started";
    // The options must pass this check before ParseListen is called, because its result is not
    // looked at.
    if (std::string why = CheckOptions(c.options); !why.empty()) return why;
    ParseListen(c.options.listen, &c.self);
    std::vector<Batch> loaded;
    if (!c.options.state_dir.empty()) {
      std::string error;
      // Fills `loaded` with the kept batches for SetUpLocked to replay; `notes` are held back
      // until the listen line has been logged.
      c.journal = Journal::Open(c.options.state_dir, &loaded, &notes, &error);
      if (!c.journal) return error;
      notes.push_back("state " + c.options.state_dir + " records=" + std::to_string(loaded.size()));
    }
    if (std::string why = c.SetUpLocked(loaded); !why.empty()) {
      // Closes the journal and empties the state, so nothing half loaded stays behind a failed
      // start.
      c.journal.reset();
      c.state = FsState();
      return why;
    }
  }

  c.services.push_back(std::make_unique<Service<::vantrel::ClientToDuVezedoService>>(&c));
  c.services.push_back(std::make_unique<Service<::vantrel::ClientToMdsMetaService>>(&c));
  for (auto& s : c.services) {
    if (c.server.AddService(s.get()) != 0) return "cannot serve " + s->GetDescriptor()->full_name();
  }
  rpc::ServerOptions so;
  so.cert_file = c.options.tls_cert;
  so.key_file = c.options.tls_key;
  so.ca_file = c.options.tls_ca;
  so.max_request_bytes = kMaxRequestBytes;
  // The timer has to run before the server does, since the first call to arrive may already have
  // to be delayed.
  c.timer = common::NewTimer();
  c.timer->Start();
  {
    // Calls may come in as soon as the server listens; they find the
    // address set. No event line may come before the listen line: handlers
    // log under `mu` and wait here. The line is logged under `mu` too, so
    // `log_mu` is always taken after `mu`, never the other way round.
    common::MutexLock l(c.mu);
    if (c.server.Start(c.self, &so) != 0) {
      c.timer->Shutdown();
      c.journal.reset();
      return "listen: cannot listen on " + c.options.listen;
    }
    // With port 0 in the options the system picks the port. It is read back here, so
    // listen_address and the fs map name the real one.
    c.self.set_port(static_cast<uint16_t>(c.server.listen_port()));
    c.mds_addr = c.self.as_str();
    c.started = true;
    c.Log("vantrel_standin: listen " + c.mds_addr);
  }
  for (const std::string& n : notes) c.Log("vantrel_standin: " + n);
  {
    common::MutexLock l(c.mu);
    for (const auto& [id, fs] : c.state.file_systems()) {
      const FsRecord& r = fs.record;
      c.Log("vantrel_standin: fs name=" + r.name() + " id=" + std::to_string(id) + " pool=" + std::to_string(r.pool()) +
            " map_version=" + std::to_string(r.map_version()));
    }
  }
  // Checks once at once and then schedules itself again after each run, until Stop.
  c.Tick();
  // The thread refers to Core without owning it; Stop joins it before Core can go away.
  if (c.options.free_chunk) c.freer = std::thread([&c] { c.FreeLoop(); });
  return "";
}

void StandinFs::Stop() {
  Core& c = *core_;
  std::vector<std::function<void()>> held;
  {
    common::MutexLock l(c.mu);
    // A second caller returns at once and does not wait for a Stop still under way in another
    // thread.
    if (!c.started || c.stopping) return;
    c.stopping = true;
    // Taken under the same lock that sets `stopping`: Receive holds a call only while that is
    // false, so none can be parked after this.
    held.swap(c.held);
  }
  // A free under way ends after its chunk; what it did not finish is done
  // again after the next start.
  c.free_stop = true;
  c.free_cv.notify_all();
  // Joined without `mu`, because FreeLoop has to take the lock again before it can end.
  if (c.freer.joinable()) c.freer.join();
  // These calls pass through AfterSilence, which no longer delays them, and so are answered in
  // full before the server stops.
  for (auto& h : held) h();
  // Nothing scheduled is left to the timer: delayed calls are answered here.
  std::map<uint64_t, Core::Delayed> delayed;
  {
    common::MutexLock l(c.mu);
    // A timer that fires from here on finds no entry in RunDelayed and leaves the call to the loop
    // below.
    delayed.swap(c.delayed);
    c.timer->Cancel(c.tick_id);
    for (auto& [id, d] : delayed) c.timer->Cancel(d.timer_id);
  }
  c.timer->Shutdown();
  for (auto& [id, d] : delayed) d.answer();
  // Comes after the parked calls have been answered, while their replies can still go out.
  c.server.Stop(0);
  c.server.Join();
  common::MutexLock l(c.mu);
  // Closed last: handlers may commit changes until Join has returned.
  c.journal.reset();
}

common::ServerAddress StandinFs::listen_address() const {
  common::MutexLock l(core_->mu);
  return core_->self;
}

bool StandinFs::InjectFailure(const std::string& method, int32_t code, int times) {
  // False for a name neither service has, so a misspelt method does not pass for an injection that
  // never strikes.
  if (FindMethod(method) == nullptr) return false;
  common::MutexLock l(core_->mu);
  if (times <= 0) {
    core_->injections.erase(method);
  } else {
    // Replaces an earlier injection for the method; the counts are not added up.
    core_->injections[method] = Core::Injection{code, times};
  }
  return true;
}

bool StandinFs::SetDelay(const std::string& method, int64_t ms) {
  if (FindMethod(method) == nullptr) return false;
  common::MutexLock l(core_->mu);
  // Affects calls that come later. Those already waiting keep the delay they were given.
  if (ms <= 0) {
    core_->delays.erase(method);
  } else {
    core_->delays[method] = std::min(ms, kMaxDelayMs);
  }
  return true;
}

void StandinFs::SetSilence(bool on) {
  std::vector<std::function<void()>> held;
  {
    common::MutexLock l(core_->mu);
    core_->silent = on;
    if (!on) held.swap(core_->held);
  }
  // Run in order of arrival on the caller's thread, without `mu`, which they take themselves. A
  // delay set for a method still applies to its released calls.
  for (auto& h : held) h();
}

std::string StandinFs::Reshard(const std::string& fs_name) {
  Core& c = *core_;
  common::MutexLock l(c.mu);
  const FileSystem* fs = c.state.FindByName(fs_name);
  if (fs == nullptr) return "no file system " + Printable(fs_name);
  Batch b;
  FsRecord* r = b.add_deltas()->mutable_put_fs();
  *r = fs->record;
  r->set_name_shard_version(r->name_shard_version() + 1);
  // Both shard versions move at once, so metadata calls that still carry the old ones are refused
  // with kNameShardVersion or kInodeShardVersion, and the reply tells the new version.
  r->set_inode_shard_version(r->inode_shard_version() + 1);
  r->set_map_version(r->map_version() + 1);
  // Put together before the commit, because `r` points into the batch that is moved away there.
  const std::string line = "vantrel_standin: reshard fs=" + r->name() +
                           " map_version=" + std::to_string(r->map_version()) +
                           " name_shard=" + std::to_string(r->name_shard_version()) +
                           " inode_shard=" + std::to_string(r->inode_shard_version());
  if (c.CommitLocked(std::move(b)) != 0) return "the new versions are not kept";
  c.Log(line);
  return "";
}

bool StandinFs::Expire(uint32_t client_id) {
  common::MutexLock l(core_->mu);
  return core_->ExpireLocked(client_id);
}

void StandinFs::ExpireSilentClients() { core_->ExpireSilent(); }

CommandResult StandinFs::Command(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  auto fail = [&](const std::string& why) { return CommandResult{false, "vantrel_standin: command: " + why}; };
  // Logs and returns the command with single spaces between its words, however it was typed.
  auto done = [&] {
    std::string echo;
    for (const auto& x : w) echo += (echo.empty() ? "" : " ") + x;
    core_->Log("vantrel_standin: " + echo);
    return CommandResult{true, "vantrel_standin: " + echo};
  };
  if (w.empty()) return fail("empty line");
  const std::string& verb = w[0];
  // A known verb with the wrong number of words matches no branch and gets the list of commands at
  // the end.
  if (verb == "fail" && w.size() == 4) {
    int32_t code = 0;
    int times = 0;
    // 0 stands for success in the replies, so it cannot be injected as a failure. N may be 0,
    // which removes the injection: "fail CreateFile 12618 2" fails the next two calls and "fail
    // CreateFile 12618 0" ends that early.
    if (!ParseNumber(w[2], &code) || code <= 0) return fail("fail: CODE must be a positive number");
    if (!ParseNumber(w[3], &times) || times < 0) return fail("fail: N must be 0 or more");
    if (!InjectFailure(w[1], code, times)) return fail("fail: no method " + Printable(w[1]));
    return done();
  }
  if (verb == "delay" && w.size() == 3) {
    int64_t ms = 0;
    if (!ParseNumber(w[2], &ms) || ms < 0 || ms > kMaxDelayMs) {
      return fail("delay: MS must lie in 0-" + std::to_string(kMaxDelayMs));
    }
    if (!SetDelay(w[1], ms)) return fail("delay: no method " + Printable(w[1]));
    return done();
  }
  if (verb == "silence" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    SetSilence(w[1] == "on");
    return done();
  }
  if (verb == "reshard" && w.size() == 2) {
    if (std::string why = Reshard(w[1]); !why.empty()) return fail("reshard: " + why);
    return CommandResult{true, ""};  // logged with the new versions
  }
  if (verb == "expire" && w.size() == 2) {
    uint32_t id = 0;
    if (!ParseNumber(w[1], &id) || !Expire(id)) return fail("expire: no client " + Printable(w[1]));
    return CommandResult{true, ""};  // logged as the expiry
  }
  return fail("'" + Printable(line) +
              "' is none of: fail METHOD CODE N, delay METHOD MS, silence on|off, reshard FS, expire ID");
}

// A name that was not called, or does not exist, counts 0.
int64_t StandinFs::CallCount(const std::string& method) const {
  common::MutexLock l(core_->mu);
  auto it = core_->calls.find(method);
  return it == core_->calls.end() ? 0 : it->second;
}

// Counts calls held by silence, not those waiting out a delay.
size_t StandinFs::HeldCalls() const {
  common::MutexLock l(core_->mu);
  return core_->held.size();
}

// Taken under `mu` and returned by value, so it shows one consistent moment and later changes do
// not reach it.
Batch StandinFs::StateSnapshot() const {
  common::MutexLock l(core_->mu);
  return core_->state.Snapshot();
}

}  // namespace zelbo::tolm::tools::vantrel_standin
