// The command line of quarload: what to run against which region.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelbo::tolm::quarload {

// kCopy: no load; the server copies a version of another region into the
// region (see region_copy.h).
// kDiscard: discards of the range's blocks (RPC door), logged for --check_log.
enum class Rw { kWrite, kRead, kRandWrite, kRandRead, kRandRw, kCopy, kDiscard };

// Which door the loads go through: the RPC door (WriteRegion, ReadRegion)
// or the data door (write and read records over the message library).
enum class Door { kRpc, kData };

struct Options {
  std::string server = "127.0.0.1:9050";  // the RPC door; regions are created there
  Door door = Door::kRpc;
  std::string data_server = "127.0.0.1:9051";
  std::string data_local = "127.0.0.1";  // the client's own data-network address
  // The data door's transport: "kernel-tcp", "rdma" or "kovu-dpdk".
  std::string transport = "kernel-tcp";
  std::string rdma_mode = "xrc";                     // rc or xrc, as the server's
  std::string rdma_device = "auto";                  // auto, hardware or software
  std::string rdma_dir = "/run/quarnode/softverbs";  // the software device's, as the server's
  // User-space TCP: DPDK's arguments (virtual devices), the stack's
  // directory and the CPUs the jobs run on (one each, in order).
  std::string kovu_eal;
  std::string kovu_conf = "/etc/tolm/kovu";
  std::vector<int> kovu_cpus;
  // The slot's sub-queue at the data door; -1: asked over the RPC door.
  int64_t data_sub_queue = -1;
  // The client's transport memory at the data door; 0: DataDoorMemory's.
  int64_t data_door_mem = 0;
  // A data-door job that polled nothing for idle_spin_us sleeps
  // idle_sleep_us a turn (growing with the quiet, IdleWait); 0 busy-polls.
  // Not given: 50 when --jobs outnumber the CPUs quarload may run on (jobs
  // polling by turns starve each other), else 0 (a job to a CPU polls).
  int64_t idle_spin_us = 10;
  int64_t idle_sleep_us = -1;
  int32_t slot = 1;
  int64_t region = 1;
  // The size --create gives the region, or the size --region_size says an
  // existing one has (region_size_given); else the region's size at the
  // server once asked (FitRange).
  int64_t region_size = int64_t{1} << 30;
  bool region_size_given = false;
  bool create = false;  // NewRegion before the run
  Rw rw = Rw::kWrite;
  int64_t bs = 4096;
  // --door=data: reads go as direct reads (type 33) answered with the data.
  bool direct = false;
  int iodepth = 1;
  int jobs = 1;
  // RPC door: the calls go round over this many connections (a channel of
  // a connection group of its own each).
  int connections = 1;
  int64_t offset = 0;
  // The range each run covers; 0: from offset to the region's end.
  int64_t size = 0;
  // Seconds; 0: one pass over the range. With it the range is gone over
  // again until the time is up.
  int64_t runtime = 0;
  // Written with this version; reads at it. 0: writes follow the region's
  // version at the cluster master, reads are at the current version.
  int64_t version = 0;
  std::string master = "127.0.0.1:9001";  // asked for the version under --version=0
  // --master without --server: the slot's owner is found in the master's
  // view and followed across a move or a takeover. Its data door is on
  // data_port at the owner's address (0: the owner's RPC port + 1).
  bool follow = false;
  int64_t data_port = 0;
  bool verify = false;
  // With --verify, the region the blocks read name (0: --region): a copy's
  // blocks name the region they were copied from.
  int64_t verify_region = 0;
  // Every acknowledged write is logged here (durable before it counts).
  std::string ack_log;
  // A check run instead of a load: every block of this log read back.
  std::string check_log;
  int rwmixread = 50;  // percent of reads under randrw
  bool json = false;
  // A failed call (its server out of reach, a refusal) is counted and its
  // caller goes on after a pause: nothing but the runtime or a signal ends
  // the load. RPC door only.
  bool keep_going = false;
  int64_t timeout_ms = 10000;
  // How long the calls before the load wait for a slot the server does not
  // hold or has not opened yet (0: not at all).
  int64_t slot_wait_ms = 10000;
  // --rw=copy: the region copied from (its server's RPC address; empty:
  // --server, or the source slot's owner under --master without --server)
  // at --version, polled every poll_ms for up to copy_timeout_ms.
  std::string source_server;
  int32_t source_slot = 0;  // 0: --slot
  int64_t source_region = 0;
  int64_t poll_ms = 50;
  int64_t copy_timeout_ms = 600000;
};

// "4096", "4k", "64K", "1m", "64MiB", "1g": bytes. False on anything else,
// on a negative size and on an overflow.
bool ParseSize(const std::string& text, int64_t* bytes);

// Parses the arguments after the program name and checks them together.
// Returns "" and fills *out, or a message saying what is wrong. "help" for
// -h/--help. With --create or --region_size the range is fitted to that
// size here; else it waits for the region's size (FitRange).
std::string ParseOptions(const std::vector<std::string>& args, Options* out);
// The idle sleep a data-door job takes when --idle_sleep_us is not given.
int64_t DefaultIdleSleepUs(int jobs, int cpus);

// Fits the range to a region of region_size bytes: --size 0 runs to its
// end, and a range outside it, or one the jobs cannot share, is refused
// (the message says why). Sets o->region_size on success.
std::string FitRange(Options* o, int64_t region_size);

extern const char kUsage[];

// The largest --bs of reads through the data door (beyond 1m: reads larger
// than one message carries, which a server refuses with -11841).
inline constexpr int64_t kMaxDataReadBs = int64_t{64} << 20;

// The region a verified read expects its blocks to name.
inline int64_t VerifiedRegion(const Options& o) { return o.verify_region != 0 ? o.verify_region : o.region; }

const char* RwName(Rw rw);
bool IsRead(Rw rw);

}  // namespace zelbo::tolm::quarload
