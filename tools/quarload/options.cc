/*
 * Turns the command line into an Options the load can run with, or into one line of text saying
 * what is wrong. ParseOptions takes the arguments one by one through ReadOption, which sets a
 * field and records the option's name in a set; CheckTogether then reads that set to tell a value
 * given from a default and tests the options against each other. FitRange is the last step for the
 * range: it runs during parsing when the region's size is known there, and otherwise from main
 * once the server has told the size. An empty string means success throughout, and the first error
 * ends the parsing.
 */
#include "tools/quarload/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <set>

#include "common/affinity_list.h"
#include "common/rpc/settings.h"
#include "common/server_address.h"
#include "tools/quarload/data_door.h"

namespace zelbo::tolm::quarload {

// Goes to stdout for --help and to stderr after a parse error. The limits and defaults in this
// text are enforced or set elsewhere (ReadOption, CheckTogether, FitRange), so a bound changed
// there has to be changed here by hand.
const char kUsage[] =
    "usage: quarload [--server=<ip:port>] --slot=<n> --region=<n> --rw=<load> [options]\n"
    "  --server=ip:port     the server's RPC address (127.0.0.1:9050)\n"
    "  --door=rpc|data      load through the RPC door or the data door (rpc); regions\n"
    "                       are always created over RPC\n"
    "  --data_server=ip:port  the data door (127.0.0.1:9051; with --server, its host at the\n"
    "                       port after its own)\n"
    "  --data_local=ip      this host's data-network address (127.0.0.1; with the software\n"
    "                       RDMA device 127.0.0.2: every process of a device needs its own)\n"
    "  --transport=kernel-tcp|rdma|kovu-dpdk  the data door's transport (kernel-tcp)\n"
    "  --rdma_mode=xrc|rc   the server's rdma_transport_mode (xrc)\n"
    "  --rdma_device=auto|hardware|software  an RDMA adapter, or the software verbs device\n"
    "                       where there is none (auto)\n"
    "  --rdma_dir=DIR       the software device's directory, the server's qn_soft_rdma_dir\n"
    "                       (/run/quarnode/softverbs)\n"
    "  --kovu_eal=ARGS      user-space TCP on virtual devices: DPDK's arguments, e.g.\n"
    "                       \"--vdev=net_memif0,role=client,socket=S --no-huge -m 512 --no-pci\"\n"
    "  --kovu_conf=DIR      the user-space stack's directory (/etc/tolm/kovu)\n"
    "  --kovu_cpus=A,B,...  the CPU of each job's stack core (one per job)\n"
    "  --data_sub_queue=N   the slot's data-door sub-queue (asked over RPC)\n"
    "  --data_door_mem=SIZE the client's transport memory (at least 4m; default: sized\n"
    "                       from --jobs, --iodepth and --bs); a call finding none free\n"
    "                       waits for the calls in flight to give theirs back\n"
    "  --idle_spin_us=N --idle_sleep_us=N   a job that polled nothing for N us (10)\n"
    "                       sleeps N us a turn, more as the quiet lasts (0 polls; default\n"
    "                       50 with more --jobs than CPUs to run on, else 0)\n"
    "  --slot, --region     the region to load (1, 1)\n"
    "  --region_size=SIZE   the size --create gives the region (1g); without --create the\n"
    "                       region's size (not given: asked of the server)\n"
    "  --create             create the region (NewRegion) first\n"
    "  --rw=write|read|randwrite|randread|randrw|discard   required: what the load does\n"
    "                       (writes overwrite the range's blocks; discard, over the RPC\n"
    "                       door, discards them at --version, logged for --check_log)\n"
    "  --bs=SIZE            4k .. 1m, a multiple of 4096 (4k); reads through the data door\n"
    "                       to 64m (a server refuses a read larger than one message\n"
    "                       carries, 4 MiB - 128 bytes with its default chunks: -11841)\n"
    "  --direct             --door=data: reads as direct reads (33), answered with the data\n"
    "  --iodepth=N --jobs=N calls in flight per job, jobs (1, 1)\n"
    "  --connections=N      RPC connections the calls spread over, each its own (1)\n"
    "  --offset=SIZE --size=SIZE   the range (0, to the region's end)\n"
    "  --runtime=SECONDS    run for this long, going over the range again (SIGINT or\n"
    "                       SIGTERM ends a load sooner, with its summary)\n"
    "  --version=N          write at N and read at N (0: writes follow the region's version\n"
    "                       at the master, resending a write refused as older; reads at\n"
    "                       the current version) (0)\n"
    "  --master=ip:port     the cluster master asked for the version (127.0.0.1:9001);\n"
    "                       without --server also for the slot's owner, followed across\n"
    "                       a move or a takeover: a call refused as the slot not served\n"
    "                       there, or failed by the transport, goes again to the owner\n"
    "                       the master names, until --timeout_ms from the first refusal\n"
    "                       (counted as resent)\n"
    "  --data_port=N        under --master without --server: the data door's port at the\n"
    "                       owner's address (its RPC port + 1)\n"
    "  --verify             blocks carry region, LBA, version, a seed and a checksum; reads\n"
    "                       check them, each at the version it was written at (N; under\n"
    "                       --version=0 the one this run wrote it at, else any up to the\n"
    "                       version written at now)\n"
    "  --verify_region=N    verified reads: the blocks name region N, as a copy of region\n"
    "                       N's blocks do (--region)\n"
    "  --ack_log=FILE       append each acknowledged write (slot, region, LBA, length,\n"
    "                       version, seed) to FILE, synced before the write counts; a\n"
    "                       failed or timed-out write is logged as unknown\n"
    "  --check_log=FILE     instead of a load: read back every block FILE logs, at its\n"
    "                       version, and report missing or changed ones (--server, --door,\n"
    "                       --data_*, --iodepth, --jobs, --timeout_ms and --json apply)\n"
    "  --rwmixread=PERCENT  reads under randrw (50)\n"
    "  --timeout_ms=N       per-call time-out (10000)\n"
    "  --keep_going         a failed call (no server, a refusal) is counted and its caller\n"
    "                       goes on 100 ms later, through an outage, instead of a transport\n"
    "                       failure ending the run (the data door connects again, 0.1\n"
    "                       to 1 s apart); each second's line adds errors/s=N\n"
    "  --slot_wait_ms=N     how long the region's creation or size waits for a slot the\n"
    "                       server does not hold or has not opened yet, as just after\n"
    "                       its start (10000; 0: not at all)\n"
    "  --json               the summary as JSON\n"
    "  --rw=copy            no load: the server copies --version of --source_region into\n"
    "                       --region (--create makes it first), asked again every\n"
    "                       --poll_ms until it is finished or failed; prints the time\n"
    "                       and MiB/s of the region's size\n"
    "  --source_server=ip:port  the source region's server (--server; under --master\n"
    "                       without --server the source slot's owner)\n"
    "  --source_slot=N --source_region=N  the region copied from (--slot; required)\n"
    "  --poll_ms=N          --rw=copy: the pause between two asks (50)\n"
    "  --copy_timeout_ms=N  --rw=copy: how long the copy may take (600000)\n";

// The names match the keys ReadOption accepts for --rw; a new load kind needs an entry in both
// places.
const char* RwName(Rw rw) {
  switch (rw) {
    case Rw::kWrite:
      return "write";
    case Rw::kRead:
      return "read";
    case Rw::kRandWrite:
      return "randwrite";
    case Rw::kRandRead:
      return "randread";
    case Rw::kRandRw:
      return "randrw";
    case Rw::kCopy:
      return "copy";
    case Rw::kDiscard:
      return "discard";
  }
  // Reached only by a value that is none of the enumerators above. The switch has no default
  // label, so a compiler can warn when a new enumerator is left out.
  return "?";
}

// randrw counts as a load that writes, though part of it reads: it follows the master's version,
// may keep an ack log and is held to the limit on written bytes in flight.
bool IsRead(Rw rw) { return rw == Rw::kRead || rw == Rw::kRandRead; }

// Reads decimal digits and an optional unit in either case, in powers of 1024: "64MiB" is 64 << 20
// = 67108864, and "kb" means the same as "kib". A sign, a space or a fraction is refused: "1.5g"
// leaves ".5g" as its unit, which is not in the table. *bytes is written only on success.
bool ParseSize(const std::string& text, int64_t* bytes) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0) return false;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + digits, n);
  // The text up to here is all digits, so what this catches is a number too large for 64 bits.
  if (ec != std::errc() || end != text.data() + digits) return false;
  std::string unit;
  // The cast to unsigned char is needed because tolower is undefined for a negative char, which a
  // non-ASCII byte can be.
  for (char c : text.substr(digits)) unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, int> kShift = {{"", 0},     {"b", 0},   {"k", 10},   {"kb", 10}, {"kib", 10},
                                                    {"m", 20},   {"mb", 20}, {"mib", 20}, {"g", 30},  {"gb", 30},
                                                    {"gib", 30}, {"t", 40},  {"tb", 40},  {"tib", 40}};
  auto it = kShift.find(unit);
  if (it == kShift.end()) return false;
  // The largest count that still fits in int64_t after the shift, found by shifting the maximum
  // down instead of the number up, which could overflow unseen. For "g" it is 8589934591, so
  // 8589934592g is refused.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> it->second;
  if (n > limit) return false;
  *bytes = static_cast<int64_t>(n << it->second);
  return true;
}

namespace {

// The whole text has to be the number: "12x", "+5" and " 5" are refused, while a leading minus is
// read, so callers check the range themselves. *v may already be changed when this returns false,
// as "12x" stores 12 first.
bool ParseInt(const std::string& text, int64_t* v) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *v);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

namespace {

// The flag a switch (an option without a value) sets, or nullptr.
bool* SwitchOf(const std::string& name, Options* o) {
  if (name == "create") return &o->create;
  if (name == "verify") return &o->verify;
  if (name == "json") return &o->json;
  if (name == "direct") return &o->direct;
  if (name == "keep_going") return &o->keep_going;
  return nullptr;
}

// Takes one argument into *o; `seen` holds the names of those before it.
// What is wrong with it, "help" for -h, or "".
std::string ReadOption(const std::string& arg, std::set<std::string>* seen, Options* o) {
  // Tested before the name is recorded and returned like an error, which ends the parsing at once.
  // An argument before it that is wrong is therefore reported instead of the help.
  if (arg == "-h" || arg == "--help") return "help";
  if (arg.rfind("--", 0) != 0) return "unexpected argument '" + arg + "'";
  // Only the first '=' splits name from value, so a value may hold more of them, as the --vdev=...
  // arguments of --kovu_eal do.
  const size_t eq = arg.find('=');
  // For "--bs=4k", eq is 4 and the name is the 2 characters from position 2, "bs". Without '=' the
  // rest of the argument is the name.
  const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
  // Kept apart from an empty value so that a switch written as "--json=" is refused too.
  const bool has_value = eq != std::string::npos;
  const std::string value = has_value ? arg.substr(eq + 1) : "";
  // A repeated option is an error; the last one does not win. The set also carries the names on to
  // CheckTogether, where an option given with its default value still counts as given.
  if (!seen->insert(name).second) return "--" + name + " given twice";
  // "--server" and "--server=" are both refused by this.
  auto need_value = [&]() -> std::string { return has_value && !value.empty() ? "" : "--" + name + " needs a value"; };
  auto int_of = [&](int64_t* v, int64_t lo, int64_t hi) -> std::string {
    if (std::string e = need_value(); !e.empty()) return e;
    if (!ParseInt(value, v) || *v < lo || *v > hi) {
      return "--" + name + "=" + value + ": not a number from " + std::to_string(lo) + " to " + std::to_string(hi);
    }
    return "";
  };
  // Sets no limits of its own: 0 passes, and a negative size cannot occur since ParseSize takes no
  // sign. Multiples and ranges are tested by the branches below or in CheckTogether.
  auto size_of = [&](int64_t* v) -> std::string {
    if (std::string e = need_value(); !e.empty()) return e;
    if (!ParseSize(value, v)) return "--" + name + "=" + value + ": not a size (e.g. 4096, 4k, 64MiB, 1g)";
    return "";
  };
  // The options that are a bounded number of one field.
  struct Bounded {
    const char* name;
    // A pointer to an int64_t member, so the table can serve only fields of that type. Options
    // held in an int or int32_t, such as --jobs, go through n further down.
    int64_t Options::*field;
    int64_t lo;
    int64_t hi;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Both bounds are inclusive. Where the low bound is 1 for a region, 0 stays free to mean "not
  // given", which CheckCopy relies on for source_region; a version of 0 may be given and means to
  // follow the master.
  static constexpr Bounded kBounded[] = {
      {"runtime", &Options::runtime, 1, 365LL * 24 * 3600},
      {"version", &Options::version, 0, kMax},
      {"idle_spin_us", &Options::idle_spin_us, 0, 1000000},
      {"idle_sleep_us", &Options::idle_sleep_us, 0, 10000},
      {"timeout_ms", &Options::timeout_ms, 1, 3600 * 1000},
      {"slot_wait_ms", &Options::slot_wait_ms, 0, 3600 * 1000},
      {"verify_region", &Options::verify_region, 1, kMax},
      {"source_region", &Options::source_region, 1, kMax},
      {"poll_ms", &Options::poll_ms, 1, 60 * 1000},
      {"copy_timeout_ms", &Options::copy_timeout_ms, 1, 24LL * 3600 * 1000},
  };
  for (const Bounded& b : kBounded) {
    if (name == b.name) return int_of(&(o->*b.field), b.lo, b.hi);
  }
  // Several branches store the value even when they set err. That has no effect on the caller,
  // because ParseOptions then drops the whole Options it was filling.
  std::string err;
  // Holds numbers meant for narrower fields: the bounds passed to int_of make the cast that
  // follows fit.
  int64_t n = 0;
  if (name == "server") {
    err = need_value();
    o->server = value;
  } else if (name == "door") {
    if (value == "rpc") {
      o->door = Door::kRpc;
    } else if (value == "data") {
      o->door = Door::kData;
    } else {
      err = "--door=" + value + ": rpc or data";
    }
  } else if (name == "ack_log" || name == "check_log") {
    err = need_value();
    (name == "ack_log" ? o->ack_log : o->check_log) = value;
  } else if (name == "master") {
    err = need_value();
    o->master = value;
  } else if (name == "data_server") {
    err = need_value();
    o->data_server = value;
  } else if (name == "data_port") {
    err = int_of(&o->data_port, 1, 65535);
  } else if (name == "data_local") {
    err = need_value();
    o->data_local = value;
  } else if (name == "transport") {
    // An option given without a value arrives here as "" and fails this test like any other
    // unknown word, so need_value is not called. The same holds for --door, --rdma_mode,
    // --rdma_device and --rw.
    if (value != "kernel-tcp" && value != "rdma" && value != "kovu-dpdk") {
      err = "--transport=" + value + ": kernel-tcp, rdma or kovu-dpdk";
    }
    o->transport = value;
  } else if (name == "rdma_mode") {
    if (value != "rc" && value != "xrc") err = "--rdma_mode=" + value + ": rc or xrc";
    o->rdma_mode = value;
  } else if (name == "rdma_device") {
    if (value != "auto" && value != "hardware" && value != "software") {
      err = "--rdma_device=" + value + ": auto, hardware or software";
    }
    o->rdma_device = value;
  } else if (name == "rdma_dir" || name == "kovu_eal" || name == "kovu_conf") {
    err = need_value();
    (name == "rdma_dir" ? o->rdma_dir : name == "kovu_eal" ? o->kovu_eal : o->kovu_conf) = value;
  } else if (name == "kovu_cpus") {
    err = need_value();
    size_t at = 0;
    // Takes one number a turn: "0,2,3" is read at positions 0, 2 and 4, and the missing comma
    // after 3 ends the loop. The test is <= and not < so that a trailing comma, as in "0,2,",
    // gives one more turn with an empty piece, which ParseInt refuses.
    while (err.empty() && at <= value.size()) {
      const size_t comma = value.find(',', at);
      const std::string one = value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      int64_t cpu = 0;
      if (!ParseInt(one, &cpu) || cpu < 0 || cpu > 1023) {
        err = "--kovu_cpus=" + value + ": CPU numbers joined by ','";
      }
      // The order given is kept, and CheckTogether later wants exactly as many entries as there
      // are jobs.
      o->kovu_cpus.push_back(static_cast<int>(cpu));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  } else if (name == "data_sub_queue") {
    // The low bound of 0 leaves negative values to mean "not given": main asks the server for the
    // sub-queue unless the field is 0 or above.
    err = int_of(&o->data_sub_queue, 0, 65535);
  } else if (name == "slot") {
    err = int_of(&n, 0, std::numeric_limits<int32_t>::max());
    o->slot = static_cast<int32_t>(n);
  } else if (name == "region") {
    err = int_of(&o->region, 0, std::numeric_limits<int64_t>::max());
  } else if (name == "region_size") {
    err = size_of(&o->region_size);
  } else if (bool* flag = SwitchOf(name, o)) {
    // Without this test "--verify=0" would turn verification on, since the flag is set whatever
    // the value says.
    if (has_value) err = "--" + name + " takes no value";
    *flag = true;
  } else if (name == "rw") {
    static const std::map<std::string, Rw> kRw = {
        {"write", Rw::kWrite},   {"read", Rw::kRead}, {"randwrite", Rw::kRandWrite}, {"randread", Rw::kRandRead},
        {"randrw", Rw::kRandRw}, {"copy", Rw::kCopy}, {"discard", Rw::kDiscard}};
    auto it = kRw.find(value);
    if (it == kRw.end()) {
      err = "--rw=" + value + ": one of write, read, randwrite, randread, randrw, copy, discard";
    } else {
      o->rw = it->second;
    }
  } else if (name == "bs") {
    err = size_of(&o->bs);
  } else if (name == "iodepth") {
    err = int_of(&n, 1, 1024);
    o->iodepth = static_cast<int>(n);
  } else if (name == "jobs") {
    err = int_of(&n, 1, 256);
    o->jobs = static_cast<int>(n);
  } else if (name == "connections") {
    err = int_of(&n, 1, 256);
    o->connections = static_cast<int>(n);
  } else if (name == "offset") {
    err = size_of(&o->offset);
  } else if (name == "size") {
    err = size_of(&o->size);
    // FitRange reads a size of 0 as "up to the region's end", so an explicit 0 must not get that
    // far.
    if (err.empty() && o->size == 0) err = "--size must be above 0";
  } else if (name == "rwmixread") {
    err = int_of(&n, 0, 100);
    o->rwmixread = static_cast<int>(n);
  } else if (name == "data_door_mem") {
    err = size_of(&o->data_door_mem);
    // Both ends are allowed: 4m is 4194304 bytes and 8g is 8589934592.
    if (err.empty() && (o->data_door_mem < (int64_t{4} << 20) || o->data_door_mem > (int64_t{8} << 30))) {
      err = "--data_door_mem=" + value + ": from 4m to 8g";
    }
  } else if (name == "source_server") {
    err = need_value();
    o->source_server = value;
  } else if (name == "source_slot") {
    // Starts at 1 because CheckCopy takes 0 as "not given" and puts the target's slot there.
    err = int_of(&n, 1, std::numeric_limits<int32_t>::max());
    o->source_slot = static_cast<int32_t>(n);
  } else {
    err = "unknown option --" + name;
  }
  return err;
}

// What is wrong with the options taken together, or "" after the range is
// fitted and the defaults that follow from the others are set.
// The RPC layer refuses a call past its connection's bytes in flight
// (1011) rather than queue it, and a refused call ends the run: writes that
// cannot all be in flight at once are refused here, naming the connections
// that carry them. The calls go round over the connections; each write
// carries its block and a request message of under 512 bytes.
std::string CheckRpcBytesInFlight(const Options& o) {
  // A read's request carries no block, so only loads that write are held to the limit. randrw is
  // counted as if all its calls were writes, the most it can have in flight.
  if (IsRead(o.rw)) return "";
  const int64_t cap = common::rpc::FlagSocketMaxUnwrittenBytes();
  const int64_t call = o.bs + 512;
  const int64_t calls = int64_t{o.jobs} * o.iodepth;
  // Rounded up, for the connection that gets the most calls: 17 calls over 4 connections put 5 on
  // one.
  const int64_t per_connection = (calls + o.connections - 1) / o.connections;
  // A cap of 0 or less is taken here as no limit.
  if (cap <= 0 || per_connection * call <= cap) return "";
  // How many such writes one connection can carry. It is at least 1, even where a single call
  // exceeds the cap, because the connection count suggested below divides by it.
  const int64_t fit = std::max<int64_t>(1, cap / call);
  // Each call's request message puts a load just past the cap within the
  // same MiB as the cap: such figures go in KiB, or they read as equal.
  const int64_t bytes = per_connection * call;
  // With a cap of 64 MiB, 64 writes of 1m on one connection are 64 * 1049088 = 67141632 bytes,
  // which is also 64 in whole MiB. The message then says 65568 KiB against 65536 KiB; with fit at
  // 63 it suggests (64 + 63 - 1) / 63 = 2 connections.
  const int shift = (bytes >> 20) > (cap >> 20) ? 20 : 10;
  const char* unit = shift == 20 ? " MiB" : " KiB";
  return "--jobs x --iodepth writes of --bs=" + std::to_string(o.bs) + " over " + std::to_string(o.connections) +
         " connection(s) put " + std::to_string(bytes >> shift) + unit + " in flight on one, more than its " +
         std::to_string(cap >> shift) + unit + ": give --connections=" + std::to_string((calls + fit - 1) / fit);
}

// --rw=copy: only the flags that name the copy, its regions and its calls.
std::string CheckCopy(const std::set<std::string>& seen, Options* o) {
  // A list of what is allowed, not of what is refused: a new option is turned down under --rw=copy
  // until its name is added here.
  static const std::set<std::string> kApply = {"server",      "master",          "slot",        "region",
                                               "region_size", "create",          "rw",          "version",
                                               "json",        "source_server",   "source_slot", "source_region",
                                               "poll_ms",     "copy_timeout_ms", "timeout_ms",  "slot_wait_ms"};
  // The set is sorted, so with several options that do not apply the alphabetically first is
  // named, not the first on the command line.
  for (const std::string& name : seen) {
    if (!kApply.count(name)) return "--" + name + " does not apply to --rw=copy";
  }
  if (o->source_region == 0) return "--rw=copy needs --source_region, the region copied from";
  if (o->version == 0) return "--rw=copy needs --version=N, the source's version copied (the copy keeps it)";
  if (o->region_size <= 0 || o->region_size % 4096 != 0) {
    return "--region_size=" + std::to_string(o->region_size) + ": must be a positive multiple of 4096";
  }
  // main reads this flag after parsing: with neither --create nor a given size it asks the server
  // for the target's size before the copy starts.
  o->region_size_given = seen.count("region_size") > 0;
  if (o->create || o->region_size_given) {
    if (std::string e = FitRange(o, o->region_size); !e.empty()) return e;
  }
  o->follow = seen.count("master") > 0 && seen.count("server") == 0;
  // Has to come before the comparison of source and target below, which needs the slot actually
  // used.
  if (o->source_slot == 0) o->source_slot = o->slot;
  // The server is given the source's address and connects to it itself:
  // it takes a dotted IPv4 address and a port only.
  if (!o->source_server.empty()) {
    const common::ServerAddress at(o->source_server);
    if (at.ip() == 0 || at.port() == 0) {
      return "--source_server=" + o->source_server + ": an IPv4 address and a port (ip:port) the server reaches";
    }
  } else if (!o->follow) {
    // When the owner is followed the address stays empty instead, since the source's server is
    // then not known from the command line.
    o->source_server = o->server;
  }
  // An empty address is left only when following, where no server was named on either side. Slot
  // and region alone then decide whether source and target are the same.
  const bool same_server = o->source_server.empty() || o->source_server == o->server;
  if (same_server && o->source_slot == o->slot && o->source_region == o->region) {
    return "--rw=copy of region " + std::to_string(o->region) +
           " into itself: --source_region or --source_slot "
           "must name another region";
  }
  return "";
}

// Returns the first thing wrong, so the order of the checks decides which message is shown. Some
// steps also depend on earlier ones: the block size is tested before anything is divided by it,
// and follow is set before the checks that use it.
std::string CheckTogether(const std::set<std::string>& seen, Options* o) {
  // Negative means the option was not given, as ReadOption accepts nothing below 0. The CPU count
  // is raised to at least 1 in case none is reported.
  if (o->idle_sleep_us < 0)
    o->idle_sleep_us =
        DefaultIdleSleepUs(o->jobs, static_cast<int>(std::max(1u, common::affinity_list::AllowedCpuCount())));
  // A copy leaves here, so none of the checks below, on block size, range, door or memory, runs
  // for it.
  if (o->rw == Rw::kCopy) return CheckCopy(seen, o);
  for (const char* copy : {"source_server", "source_slot", "source_region", "poll_ms", "copy_timeout_ms"}) {
    if (seen.count(copy)) return std::string("--") + copy + " applies to --rw=copy only";
  }
  // Checked before anything is sent: the server would refuse most of these
  // only after part of the run went through.
  const bool data_reads = o->door == Door::kData && IsRead(o->rw) && o->check_log.empty();
  // The larger limit is for loads that read through the data door; a --check_log run stays at 1m
  // there too. Refusing bs below 4096 also keeps the remainders and divisions by bs below from
  // dividing by 0.
  if (o->bs < 4096 || o->bs > (data_reads ? kMaxDataReadBs : 1 << 20) || o->bs % 4096 != 0) {
    return "--bs=" + std::to_string(o->bs) +
           ": the block size must be a multiple of 4096 from 4k to 1m (reads through the data door: to 64m)";
  }
  if (o->direct && !data_reads)
    return "--direct applies to reads through the data door (--door=data --rw=read|randread)";
  if (o->region_size <= 0 || o->region_size % 4096 != 0) {
    return "--region_size=" + std::to_string(o->region_size) + ": must be a positive multiple of 4096";
  }
  // The offset is held to 4096 and not to the block size, so --bs=64k with --offset=4k is
  // accepted.
  if (o->offset % 4096 != 0) return "--offset=" + std::to_string(o->offset) + ": must be a multiple of 4096";
  // A size not given is still 0 here and passes; FitRange repeats the test after filling it in.
  if (o->size % o->bs != 0) {
    return "--size=" + std::to_string(o->size) + ": must be a multiple of the block size " + std::to_string(o->bs);
  }
  // An existing region's size is the server's: the range is fitted to it
  // once it is known (FitRange).
  o->region_size_given = seen.count("region_size") > 0;
  // In the cases left out here the size is not known yet, and main calls FitRange through
  // FitToRegion before the load.
  if (o->create || o->region_size_given || !o->check_log.empty()) {
    if (std::string e = FitRange(o, o->region_size); !e.empty()) return e;
  }
  if (seen.count("rwmixread") && o->rw != Rw::kRandRw) return "--rwmixread applies to --rw=randrw only";
  static const char* const kDataOnly[] = {"data_server",   "data_local",   "data_sub_queue", "transport", "rdma_mode",
                                          "rdma_device",   "rdma_dir",     "kovu_eal",       "kovu_conf", "kovu_cpus",
                                          "data_door_mem", "idle_spin_us", "idle_sleep_us"};
  // Looks at what was given, not at the values, so the defaults of these options do no harm under
  // --door=rpc.
  for (const char* d : kDataOnly) {
    if (o->door != Door::kData && seen.count(d)) return std::string("--") + d + " applies to --door=data only";
  }
  const bool rdma_only = seen.count("rdma_mode") || seen.count("rdma_device") || seen.count("rdma_dir");
  if (rdma_only && o->transport != "rdma") return "--rdma_mode, --rdma_device and --rdma_dir apply to --transport=rdma";
  const bool kovu_only = seen.count("kovu_eal") || seen.count("kovu_conf") || seen.count("kovu_cpus");
  if (kovu_only && o->transport != "kovu-dpdk") {
    return "--kovu_eal, --kovu_conf and --kovu_cpus apply to --transport=kovu-dpdk";
  }
  // Also catches --kovu_cpus left out altogether, as the list is then empty and there is at least
  // one job.
  if (o->transport == "kovu-dpdk" && o->kovu_cpus.size() != static_cast<size_t>(o->jobs)) {
    return "--transport=kovu-dpdk needs --kovu_cpus with one CPU per job (" + std::to_string(o->jobs) + ")";
  }
  // The software device serves each address from one process: the
  // server's default is 127.0.0.1.
  if (o->transport == "rdma" && !seen.count("data_local")) o->data_local = "127.0.0.2";
  if (o->door == Door::kData) {
    if (std::string e = CheckDataDoorMemory(*o); !e.empty()) return e;
    if (std::string e = CheckStackQueues(*o); !e.empty()) return e;
  }
  // A discard carries no data.
  if (o->door == Door::kRpc && o->check_log.empty() && o->rw != Rw::kDiscard) {
    if (std::string e = CheckRpcBytesInFlight(*o); !e.empty()) return e;
  }
  // A --server on the command line wins: --master then serves only to ask for the version.
  // --master has to be given for the owner to be followed; its default address is not enough.
  o->follow = seen.count("master") > 0 && seen.count("server") == 0;
  // The data door of the server named, as its run script places it: the
  // default one may be another server's.
  if (o->door == Door::kData && seen.count("server") && !seen.count("data_server")) {
    const size_t colon = o->server.rfind(':');
    const char* const last = o->server.data() + o->server.size();
    int port = 0;
    if (colon != std::string::npos) {
      const auto [end, ec] = std::from_chars(o->server.data() + colon + 1, last, port);
      // The port must be the whole rest of the text, and below 65535 so that the next one is still
      // a valid port. Otherwise data_server keeps its default.
      if (ec == std::errc() && end == last && port > 0 && port < 65535) {
        o->data_server = o->server.substr(0, colon + 1) + std::to_string(port + 1);
      }
    }
  }
  // Relies on follow being set above. With a named server the data door's port comes from
  // --data_server or from the server's own port.
  if (seen.count("data_port") && !(o->follow && o->door == Door::kData))
    return "--data_port applies to --door=data under --master without --server";
  if (o->follow && (seen.count("data_server") || seen.count("data_sub_queue"))) {
    return "--data_server and --data_sub_queue name one server: under --master without --server the data door "
           "is the slot owner's (--data_port)";
  }
  if (o->follow && o->door == Door::kData && !o->check_log.empty())
    return "--check_log under --master without --server reads back over the RPC door (--door=rpc)";
  // The verified read would have nothing to check. A load that writes may be combined with
  // --create and --verify, randrw included.
  if (o->create && IsRead(o->rw) && o->verify) return "--create with a verified read: a new region holds no blocks";
  if (!o->ack_log.empty() && IsRead(o->rw)) return "--ack_log applies to runs that write";
  if (o->rw == Rw::kDiscard && o->door != Door::kRpc) return "--rw=discard goes through the RPC door (--door=rpc)";
  if (o->rw == Rw::kDiscard && o->verify)
    return "--verify does not apply to --rw=discard: a discard carries no data (--ack_log and --check_log check it)";
  if (seen.count("verify_region") && !(o->verify && IsRead(o->rw)))
    return "--verify_region applies to verified reads (--rw=read|randread --verify)";
  if (!o->check_log.empty()) {
    // A check takes its blocks and their versions from the log, so options that choose a range, a
    // version or a kind of load are refused, not silently ignored.
    for (const char* other :
         {"rw", "create", "ack_log", "runtime", "version", "verify", "offset", "size", "rwmixread", "keep_going"}) {
      if (seen.count(other)) return std::string("--") + other + " does not apply to --check_log";
    }
  } else if (!seen.count("rw")) {
    // No default: a load that writes overwrites the blocks of its range.
    return "--rw is required: write, randwrite or randrw (these overwrite the range's blocks), discard, read or "
           "randread";
  }
  return "";
}

}  // namespace

// More jobs than CPUs would keep each other off the CPU by polling, so an idle one sleeps: 8 jobs
// on 4 CPUs get 50 us, 4 jobs on 4 CPUs get 0 and keep polling.
int64_t DefaultIdleSleepUs(int jobs, int cpus) { return jobs > cpus ? 50 : 0; }

// Fills a local Options and copies it out only when everything passed, so *out is untouched on an
// error or on "help", which main tells apart by its text. The joint checks wait until all
// arguments are read, which makes their order on the command line irrelevant.
std::string ParseOptions(const std::vector<std::string>& args, Options* out) {
  Options o;
  std::set<std::string> seen;
  for (const std::string& arg : args) {
    if (std::string err = ReadOption(arg, &seen, &o); !err.empty()) return err;
  }
  if (std::string err = CheckTogether(seen, &o); !err.empty()) return err;
  *out = o;
  return "";
}

// Checks the range against a region's size and stores that size. It needs a bs above 0 and jobs of
// at least 1, which ReadOption and CheckTogether see to. A size of 0 is replaced by the rest of
// the region, and that stays in *o even when a later test fails.
std::string FitRange(Options* o, int64_t region_size) {
  if (region_size < 4096) {
    return "the region holds " + std::to_string(region_size) + " bytes, less than one 4096-byte block";
  }
  // A copy loads no range: the size is only the figure its speed is told in.
  if (o->rw == Rw::kCopy) {
    o->region_size = region_size;
    return "";
  }
  // With a region of 1g and --offset=4k this gives 1073737728 bytes, or 262143 blocks of 4k. Under
  // --bs=8k that is no whole number of blocks, so the range is refused further down and --size has
  // to be given. An offset past the end makes the size negative here, which the next test catches
  // by the offset.
  if (o->size == 0) o->size = region_size - o->offset;
  // Written as a subtraction because offset + size could overflow for very large values. The first
  // half makes sure that the difference is above 0.
  if (o->offset >= region_size || o->size > region_size - o->offset) {
    return "range outside the region: offset " + std::to_string(o->offset) + " + size " + std::to_string(o->size) +
           " exceeds the region size " + std::to_string(region_size);
  }
  if (o->size % o->bs != 0) {
    return "--size=" + std::to_string(o->size) + ": must be a multiple of the block size " + std::to_string(o->bs);
  }
  // Every job needs at least one block: 3 blocks for 4 jobs are refused.
  if (o->size / o->bs < o->jobs) return "the range holds fewer blocks than --jobs";
  // Each job keeps its blocks' order in memory (4 bytes a block).
  if (o->size / o->bs / o->jobs > (int64_t{1} << 26)) {
    return "the range holds more than 67108864 blocks per job: use a larger --bs, more --jobs or a smaller --size";
  }
  // Replaces the default or given figure by the size the range was checked against, and only once
  // all tests have passed.
  o->region_size = region_size;
  return "";
}

}  // namespace zelbo::tolm::quarload
