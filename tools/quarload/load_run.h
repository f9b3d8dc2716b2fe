// One quarload run over a RegionService channel: jobs x iodepth calls in
// flight, each job's kept going by one thread through the stubs'
// asynchronous calls. The pieces every door's run shares (the jobs' blocks,
// the counters, progress and the summary) stand under "Runs" below.
#pragma once

#include <google/protobuf/service.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "tools/quarload/ack_log.h"
#include "tools/quarload/block_pattern.h"
#include "tools/quarload/latency_histogram.h"
#include "tools/quarload/options.h"
#include "tools/quarload/region_version.h"
#include "tools/quarload/slot_owner.h"

namespace zelbo::tolm::quarload {

struct Summary {
  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t bytes = 0;
  uint64_t errors = 0;
  uint64_t mismatches = 0;  // 4 KiB units failing the check
  // Rises of the write version (--version=0) and the writes resent at a
  // new one after a refusal as older: neither is an error.
  uint64_t version_moves = 0;
  uint64_t resent = 0;
  // Writes the server pushed back (its write cache stalled, its rate
  // limit): each was sent again after a pause; not an error.
  uint64_t pushed_back = 0;
  // Calls the server's RPC door refused as at its bound (2004): each was
  // sent again after a pause; not an error.
  uint64_t door_held = 0;
  // Calls that found no transport buffer or request free at the client
  // and went again once the calls in flight gave theirs back: not an
  // error.
  uint64_t buffer_waits = 0;
  int64_t version = 0;   // written at last (0: no write)
  uint64_t unknown = 0;  // writes that failed or timed out: they may or may not have landed
  uint64_t refused = 0;  // writes that failed and were never stored (RefusedUnstored at every try)
  // Under --master without --server: answers naming a new owner, calls
  // sent again after a refusal as the slot not served there, and the
  // longest a call waited for the slot from its first such refusal.
  bool follows_owner = false;
  uint64_t owner_changes = 0;
  uint64_t owner_resent = 0;
  uint64_t owner_wait_ms = 0;
  double seconds = 0;
  LatencyHistogram latency;                                     // successful calls
  std::map<std::pair<int, std::string>, uint64_t> error_kinds;  // (code, text) -> calls
};

// NewRegion with the options' slot, region, size and version. "" or what
// failed, with the code and its text. While the server answers that the
// slot is not given or not open yet (just after its start) it is asked
// again, 200 ms apart, for up to --slot_wait_ms, the wait said on *out.
std::string CreateRegion(const Options& o, google::protobuf::RpcChannel* channel, std::ostream* out = &std::cerr);

// The size of the options' region at the server (its slot's owner with
// `owners`), from the reads it takes: the end of the last 4 KiB block a
// read is taken at. "" and *bytes, or what failed; *refused is the server's
// code when it refused otherwise than for the range (the region or slot not
// there), else 0. A slot not open yet is waited for as by CreateRegion
// (following the owner, as every call of the run is).
std::string RegionSize(const Options& o, google::protobuf::RpcChannel* channel, OwnerFollow* owners, int64_t* bytes,
                       int* refused, std::ostream* out = &std::cerr);

// The code a failure that came as text counts under: the one the text
// ends with, " (N)" as a failed call's text puts it, else `otherwise`.
// Never 0: by code, a summary's 0 reads as success to a script.
int FailureCode(const std::string& text, int otherwise);

// What tells that every later call of the run would be refused as `code`
// was (the region or the slot not there): "" when another call may do
// better. A run ends at the first such refusal, saying this, unless it
// follows the slot's owner (which waits such refusals out).
std::string EveryCallRefused(const Options& o, int code);

// Runs the load. A progress line goes to *progress every second when it is
// not null, and the first call failing with a given code and text is shown
// there at once (never retried: the channel must not retry either). A call
// the transport fails (no server, a time-out) ends the run, unless the run
// follows the slot's owner (RunLoadFollowing). Under
// --version=0 the writes follow `versions` (the master): asked before the
// first write, and again after a write refused as older, which is then
// resent once at the new version; without a source such a run writes
// nothing and fails.
// With `log` (--ack_log) a write counts as done only once its record is
// durable there; a failed write is logged as unknown, or as refused when
// no try of it can have been stored.
Summary RunLoad(const Options& o, google::protobuf::RpcChannel* channel, std::ostream* progress,
                VersionSource* versions = nullptr, AckLog* log = nullptr);
// The same with the calls going round over `channels` (--connections), one
// per caller in turn.
Summary RunLoad(const Options& o, const std::vector<google::protobuf::RpcChannel*>& channels, std::ostream* progress,
                VersionSource* versions = nullptr, AckLog* log = nullptr);
// The same following the slot's owner (--master without --server): each
// caller's channel is the owner's, caller i on connection group
// i % o.connections.
Summary RunLoadFollowing(const Options& o, OwnerFollow* owners, std::ostream* progress, VersionSource* versions,
                         AckLog* log);

// Ends every run of the process as its deadline would, the runs going on
// and any started later: no caller starts another call, the calls in flight
// finish, and each run's summary covers what it did. Only an atomic store,
// so a signal handler may call it (quarload's SIGINT and SIGTERM).
void StopRuns();
bool RunsStopped();

// --check_log over the RPC door: jobs x iodepth readers. With `owners`
// each block is read at its slot's owner, a read refused as the slot not
// served there sent again as in a load.
CheckSummary CheckLog(const Options& o, google::protobuf::RpcChannel* channel, OwnerFollow* owners = nullptr);

// `s` as a JSON string, quoted and escaped.
std::string JsonString(const std::string& s);

// The summary as text lines or as one JSON object.
std::string FormatSummary(const Options& o, const Summary& s);

// ---- Runs ----

using Clock = std::chrono::steady_clock;

// What the callers of one run share.
// The server's answers that say a write was not taken yet and may come
// again shortly (its index write cache stalled, its write rate limit, a
// version recovery running on the region): the write goes again after a
// pause of PushBackPause(n) before its n-th resend, for as long as a call's
// time-out (--timeout_ms) from its first refusal, then counts as failed.
bool PushedBack(int code);
// The region refused the write before taking it (a version older than its
// own, -13168; a rollback running, -13186; pushed back, -13130, -13131,
// -13182; its chunk limit, -13133; a version too far ahead, -13169):
// nothing of that try was stored.
bool RefusedUnstored(int code);
std::chrono::milliseconds PushBackPause(int times);
// --keep_going: a caller's pause after its call failed; over the data door
// also the first before a lost connection is opened again, doubling while
// refused up to kKeepGoingMaxPause.
inline constexpr std::chrono::milliseconds kKeepGoingPause{100};
inline constexpr std::chrono::milliseconds kKeepGoingMaxPause{1000};

struct RunState {
  RunState(const Options& opts, std::ostream* out, Clock::time_point end, VersionSource* versions,
           AckLog* ack_log = nullptr, OwnerFollow* owner_follow = nullptr);
  const Options& o;
  std::ostream* progress;
  Clock::time_point deadline;
  VersionFollow follow;
  AckLog* const log;
  OwnerFollow* const owners;  // null: the one server of --server
  const uint64_t run_seed;    // new each run: its writes differ from every other run's
  std::atomic<bool> stop{false};
  // answered: the data door's calls the server answered, refused or not.
  std::atomic<uint64_t> reads{0}, writes{0}, bytes{0}, errors{0}, mismatches{0}, resent{0}, write_seq{0}, unknown{0},
      refused{0}, answered{0}, pushed_back{0}, door_held{0}, buffer_waits{0}, owner_resent{0}, owner_wait_ms{0};
  common::Mutex mu;
  std::map<std::pair<int, std::string>, uint64_t> error_kinds GUARDED_BY(mu);
  LatencyHistogram latency GUARDED_BY(mu);

  // One failed call; the first of its kind is shown on progress at once.
  void Failed(int code, const std::string& text);
  // Whether the run is over for a caller about to start a call.
  bool Over() const { return Over(Clock::now()); }
  bool Over(Clock::time_point now) const { return stop.load() || RunsStopped() || (o.runtime > 0 && now >= deadline); }

  // The seed of the next write.
  uint64_t NextSeed();
  // What a verified read of the range's block may find: `known` is the
  // version this run last wrote the block at when the read was sent (0:
  // not written by this run), taken by KnownVersion.
  int64_t KnownVersion(int64_t block) const;
  Expect ReadExpect(int64_t known) const;
  // An acknowledged write of the block at that version.
  void Wrote(int64_t block, int64_t version);
  // The log's part in a write: an acknowledged one is logged (the ticket
  // to wait for with Durable before it counts), a failed one is logged as
  // unknown. Without a log the ticket is 0 and Durable always true.
  uint64_t LogAck(int64_t lba, int64_t version, uint64_t seed);
  bool Durable(uint64_t ticket);
  // first_version: its first try's (resent at higher ones when refused as older).
  void LogUnknown(int64_t lba, int64_t version, uint64_t seed, int64_t first_version);
  // A write not acknowledged that no try stored (each refused before the
  // region took it).
  void LogRefused(int64_t lba, int64_t version, uint64_t seed);
  // A failed write: refused when its last answer was `code` and no try
  // before may have stored it (`maybe_stored`), else unknown.
  void LogFailedWrite(int code, bool maybe_stored, int64_t lba, int64_t version, uint64_t seed, int64_t first_version);
  // A write (or discard) about to be sent is logged unknown first, written
  // but not synced: a quarload killed while it is in flight leaves it
  // unknown rather than unlogged. False when the log failed (the run stops).
  bool LogSent(int64_t lba, int64_t version, uint64_t seed);

  // Versions this run wrote each block of the range at (verified randrw
  // only: other runs never read what they wrote).
  std::unique_ptr<std::atomic<int64_t>[]> written;

  // With a log, two writes of one block are never in flight together (a
  // run going over its range again can catch up with a slow call): the
  // log's order must be the order the server took them in. Claim is false
  // when the block is being written; the caller takes the next one.
  // A call that went through after waiting `waited` for the slot's owner.
  void OwnerWaited(Clock::duration waited);

  bool Claim(int64_t block);
  void Release(int64_t block);
  std::unique_ptr<std::atomic<bool>[]> busy;
};

// The blocks of one job: its share of the range, in order or shuffled, gone
// over once or again until the deadline.
struct Job {
  int64_t first_block = 0;
  std::vector<uint32_t> order;
  std::atomic<uint64_t> next{0};
  bool loop = false;

  bool Next(int64_t* block);
};

// The text of a failed call's code: the catalogue's for a server code
// (either sign), else "server error".
std::string CodeText(int code);

// Plans the jobs, asks for the write version (the run ends there when that
// fails), runs `callers` (which returns when all its callers have ended)
// with the progress line every second, and sums up.
Summary RunJobs(const Options& o, std::ostream* progress, VersionSource* versions, AckLog* log,
                const std::function<void(RunState*, std::vector<std::unique_ptr<Job>>&)>& callers,
                OwnerFollow* owners = nullptr);

}  // namespace zelbo::tolm::quarload
