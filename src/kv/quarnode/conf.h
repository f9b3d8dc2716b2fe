// Process flags and the server's configuration snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/configs.h"
#include "kv/quarnode/peer_allowlist.h"

namespace zelbo::tolm::kv::qn {

// Storage-mode flags set by the command line, plus the process-wide set-up
// that runs before the server object exists. One zero-initialised block in
// static storage: the option notifiers write it on the main thread before
// any other thread exists; everyone reads it afterwards without a lock.
struct Env {
  uint8_t memstore;  // chunks live in process memory ("memstore,m")
  uint8_t nop;       // in-memory chunks read and write nothing ("nop,o")

  static Env* get_env();
  // Mode for the per-thread chunk-client factory: 3 memstore+nop,
  // 2 memstore, 0 otherwise (nop alone has no effect).
  static int ChunkInitFlag();
  // Seeds rand(), initialises logging, the CRC32C engine and the performance
  // clock, and switches assertions to fatal mode (a failed check ends the
  // process with SIGKILL). Once, on the main thread, after the command line
  // is committed. Always 0.
  int Init();
};

// A refresh period, in milliseconds, for a reader of the whole snapshot
// through Conf::LazyGetConf or meta_runtime::LazyGetConf. No live key is
// read so: the server's readers take them from LiveSettings (below), which
// a worker renews at each turn.
inline constexpr unsigned kConfRefreshMs = 999;

// A configuration file with keys that are no configuration keys or values
// their keys refuse: its text names each, "path:line: [section] ...".
class ConfigRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server's configuration snapshot: a registry loaded for the server's
// reader name plus the two door addresses derived from it. A published
// snapshot is never modified: changes go to a clone that is then published.
// Every thread reads through its own lazily refreshed copy.
class Conf : public Configs {
 public:
  // Defaults for the reader `name`; the derived addresses are empty.
  explicit Conf(const std::string& name);
  // Deep copy: every key, the reader name and both addresses (not
  // recomputed).
  Conf(const Conf& other);
  Conf& operator=(const Conf&) = delete;

  // "a.b.c.d:port" of the control (RPC) door and of the data door: the local
  // address inside cluster_network with qn_cntl_port / qn_data_port. Empty
  // when no local interface lies in that subnet, or when the port is outside
  // 1..65535.
  std::string cntl_addr;
  std::string data_addr;

  // The peers the RPC door serves (checked before any handler runs). Not a
  // registry key, so no console "config set" can widen it: InitConf reads
  // it from the environment variable QUARNODE_RPC_ALLOWED_PEERS, a list of
  // IPv4 networks "a.b.c.d/bits" or hosts "a.b.c.d" separated by commas or
  // blanks. Unset or blank: every peer is served.
  PeerAllowList rpc_allowed_peers;

  // Builds a snapshot for `name` ("quarnode" when empty), loads it and
  // publishes it whatever the load gave. Returns LoadConf's result. The
  // configuration file is config_file's default unless the environment
  // variable QUARNODE_CONFIG_FILE (read here, only) or the test override
  // names another.
  static int InitConf(std::string_view name);
  // The configuration file InitConf loads: the test override, else
  // QUARNODE_CONFIG_FILE, else config_file's default.
  static std::string ConfigFilePath();
  // Loads the file named by conf->config_file and derives the addresses:
  // 0, or -1 with a warning when there is no file at the path or it is a
  // device such as /dev/null (the snapshot then keeps its defaults and empty
  // addresses). A directory, a FIFO or a socket, or a file with an unknown
  // key, a value its key refuses (a live key's outside config set's bounds,
  // a start key's outside its own, a qn_cpu_set naming no CPU, a transport
  // depth the high-priority copy halves to 0 among them) or a line the INI
  // reader refuses is not applied: each problem is logged at fatal and
  // ConfigRefused thrown.
  static int LoadConf(Conf* conf);
  // Recomputes cntl_addr and data_addr of this (unpublished) snapshot.
  void UpdateDerivativeOptions();
  // kErrorInvalidArguments with "qn_cntl_port = 90500 is not a port
  // (1..65535)" for the first of the doors' port keys outside 1..65535; OK
  // when both are ports.
  common::Error DoorPortProblem() const;
  // The same for one key and its value.
  static common::Error PortProblem(const char* key, long port);
  // A deep copy of the snapshot published now; null when none is.
  static std::shared_ptr<Conf> CloneConf();
  // Publishes `conf`, and its live keys as the next LiveSettings (the
  // defaults' when `conf` is null). Callers that read, modify and publish
  // serialise themselves.
  static void UpdateConf(std::shared_ptr<Conf>&& conf);

  // The calling thread's copy of the published snapshot, checked against
  // the published version at most once per `ms` milliseconds (every call
  // when 0; the first call on a thread always takes the published one). The
  // reference designates thread-local storage that a later call may
  // replace: copy the pointer to hold a snapshot across calls. Empty before
  // the first publication.
  static const std::shared_ptr<Conf>& LazyGetConf(unsigned ms);
  static const std::shared_ptr<Conf>& GetConf() { return LazyGetConf(0); }

  // A snapshot holding every default of the reader "quarnode", for readers
  // that may run before InitConf (never published).
  static const Conf& Defaults();

  // Tests: the file InitConf loads instead of config_file's default. Empty
  // turns the override off. Takes precedence over QUARNODE_CONFIG_FILE.
  static void SetConfigFileOverrideForTest(std::string path);

  // "a.b.c.d:port" from an address in network order and a port (low 16
  // bits used).
  static std::string FormatAddress(uint32_t n_ip, long port);
};

// The keys the console may change at run time (config_keys.def's live list)
// and nothing else, so that reading a fixed key through it does not compile:
// fixed keys are copied into each module's options when it is built. Each
// thread reads the snapshot it took last: a thread with turns (the I/O
// workers) takes the newest at each turn's start and keeps it to the next;
// any other thread takes a newer one when it reads, and a thread's first
// read takes one. Publishing a
// configuration publishes its live keys too. A read costs thread-local loads
// (and, off turns, one relaxed atomic load): no lock, no reference count.
struct LiveSettings {
#define TOLM_CONFIG_KEY(name, kind, dflt, help)
#define TOLM_CONFIG_LIVE(key, lo, hi) decltype(Configs::key) key;
#include "config/config_keys.def"
#undef TOLM_CONFIG_LIVE
#undef TOLM_CONFIG_KEY

  // The live keys of `conf`.
  explicit LiveSettings(const Configs& conf);

  // The snapshot the calling thread took last (the defaults of the reader
  // "quarnode" before any configuration is published).
  static const LiveSettings& Get();
  // A turn boundary: takes the newest published snapshot when it is newer
  // than the thread's, which from now on keeps each to its next turn.
  static void TakeNewest();
  // Publishes the live keys of `conf`, and takes them on the calling thread.
  // Conf::UpdateConf calls it.
  static void Publish(const Configs& conf);
};

}  // namespace zelbo::tolm::kv::qn
