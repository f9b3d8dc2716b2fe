#include "kv/quarnode/conf.h"

#include <arpa/inet.h>

#include <atomic>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "common/affinity_list.h"
#include "common/buffer/checksum.h"
#include "common/mutex.h"
#include "common/perf_clock/perf_clock.h"
#include "common/server_address.h"
#include "config/member_attr.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

// ---- process flags ----

namespace {
Env s_env;  // zero at load
}  // namespace

Env* Env::get_env() { return &s_env; }

int Env::ChunkInitFlag() {
  if (!s_env.memstore) return 0;
  return s_env.nop ? 3 : 2;
}

int Env::Init() {
  {
    std::random_device rd("default");
    std::mt19937 gen(rd());
    std::srand(gen());
  }
  try {
    Logger::Init(log_service_type::quarnode);  // a no-op once the entry has set logging up
  } catch (const std::exception& e) {
    std::fprintf(stderr, "logging setup failed: %s\n", e.what());
  }
  common::crc32_init();
  common::PerfClock::Init();
  assertion::SetRaiseAbort(false);
  return 0;
}

// ---- configuration snapshot ----

namespace {

struct ConfSingleton {
  std::atomic<int64_t> version{0};
  std::shared_ptr<Conf> conf;
};
ConfSingleton s_conf_singleton;

struct ThreadLocalConf {
  std::shared_ptr<Conf> conf;
  int64_t version = 0;
  int64_t last_check_ms = 0;
};
thread_local ThreadLocalConf t_conf;

common::Mutex s_override_mu;
std::string s_config_file_override GUARDED_BY(s_override_mu);

constexpr const char* kConfigFileEnv = "QUARNODE_CONFIG_FILE";
constexpr const char* kRpcAllowedPeersEnv = "QUARNODE_RPC_ALLOWED_PEERS";

PeerAllowList ReadRpcAllowedPeers() {
  const char* env = std::getenv(kRpcAllowedPeersEnv);
  if (env == nullptr) return PeerAllowList();
  std::vector<std::string> bad;
  PeerAllowList list = PeerAllowList::Parse(env, &bad);
  for (const std::string& b : bad) {
    TLOG_ERROR(slot_logger, "{}: entry '{}' is not a network a.b.c.d/bits or a host a.b.c.d, left out",
               kRpcAllowedPeersEnv, b);
  }
  if (list.active()) TLOG_INFO(slot_logger, "rpc door serves only peers in: {}", list.text());
  return list;
}

}  // namespace

Conf::Conf(const std::string& name) : Configs(name) {}

Conf::Conf(const Conf& other)
    : Configs(other.SectionName()),
      cntl_addr(other.cntl_addr),
      data_addr(other.data_addr),
      rpc_allowed_peers(other.rpc_allowed_peers) {
  CloneConfigsVal(other);
}

void Conf::SetConfigFileOverrideForTest(std::string path) {
  common::MutexLock lock(s_override_mu);
  s_config_file_override = std::move(path);
}

std::string Conf::ConfigFilePath() {
  {
    common::MutexLock lock(s_override_mu);
    if (!s_config_file_override.empty()) return s_config_file_override;
  }
  if (const char* env = std::getenv(kConfigFileEnv); env != nullptr && env[0] != '\0') return env;
  return Defaults().config_file;
}

int Conf::InitConf(std::string_view name) {
  std::string reader = name.empty() ? std::string("quarnode") : std::string(name);
  auto conf = std::make_shared<Conf>(reader);
  std::string override_path;
  {
    common::MutexLock lock(s_override_mu);
    override_path = s_config_file_override;
  }
  conf->config_file = ConfigFilePath();
  if (const char* env = std::getenv(kConfigFileEnv); override_path.empty() && env != nullptr && env[0] != '\0') {
    TLOG_INFO(slot_logger, "config file taken from {}: {}", kConfigFileEnv, conf->config_file);
  }
  conf->rpc_allowed_peers = ReadRpcAllowedPeers();
  int rc = LoadConf(conf.get());
  UpdateConf(std::move(conf));
  return rc;
}

namespace {

// The clients inside the server read some keys from their own sections, not
// from this reader's: the master client its addresses from [quarhead]
// (MasterCluster::MakeOptions), the chunk store client from [global] and
// [chunkclient] (its options), the stream file system's client the
// vtl_client_* keys from [vantrel_client]. The server never reads these keys
// itself, so the snapshot, which config get and dump show, holds the values
// those clients use. Keys the server reads too (rdma_transport_mode,
// cc_fc_io_depth: the server's network registers the chunk client's domain)
// keep the server's.
void TakeOtherReadersValues(Conf* conf) {
  const auto take = [conf](const char* section, const auto& keys) {
    Configs reader(section);
    reader.ReadConfFile(conf->config_file);
    for (const std::string& key : keys) conf->SetRawVal(key, reader.GetRawVal(key));
  };
  take("quarhead", std::vector<std::string>{"qh_addr_list"});
  take("global", std::vector<std::string>{"cm_addr_list", "fm_addr_list"});
  take("chunkclient",
       std::vector<std::string>{"cm_rpc_timeout_ms", "cs_rpc_timeout_ms", "cc_conn_type", "cc_channel_transport_type",
                                "cc_fc_use_rdma", "cc_chunk_not_append_timeout", "cc_max_sparse_io_cnt",
                                "cc_max_sparse_io_size", "cma_seal_txn_timeout_ms", "cc_updatecdmap_intervel_ms",
                                "cc_chunk_cnt_threshold", "cc_check_chunk_cnt_intervel_s"});
  std::vector<std::string> client_keys;
  for (const auto& [key, attr] : Configs::ValAttrMap()) {
    if (key.rfind("vtl_client_", 0) == 0) client_keys.push_back(key);
  }
  take("vantrel_client", client_keys);
}

// What the file's value of a key read at start cannot be beyond its
// numeric bounds: a CPU set that names no CPU was taken as none in silence.
std::string StartValueProblem(const std::string& key, const std::string& value) {
  if (key != "qn_cpu_set") return "";
  const std::string text = boost::algorithm::trim_copy(value);
  if (text.empty() || text == "[]") return "";
  try {
    if (!common::affinity_list::ParseCPURangeString(text).empty()) return "";
  } catch (const std::exception& e) {
    return std::string("not a CPU list (") + e.what() +
           "): n, [a,b,c], [start:end] or [start:end:step]; empty for none";
  }
  return "names no CPU: n, [a,b,c], [start:end] or [start:end:step]; empty for none";
}

// The high-priority copy of each network domain gets half its depth: a
// depth of 1 gives it none, and the network's start fails.
std::vector<std::string> HalvedDepthProblems(const Conf& conf) {
  std::vector<std::string> problems;
  if (!conf.enable_high_priority_channel) return problems;
  for (const auto& [key, depth] : {std::pair<const char*, long>{"qn_fc_io_depth", conf.qn_fc_io_depth},
                                   std::pair<const char*, long>{"cc_fc_io_depth", conf.cc_fc_io_depth}}) {
    if (depth == 1) {
      problems.push_back(std::string(key) +
                         " = 1: at least 2 with enable_high_priority_channel (its high-priority copy gets half)");
    }
  }
  return problems;
}

}  // namespace

int Conf::LoadConf(Conf* conf) {
  namespace fs = boost::filesystem;
  boost::system::error_code ec;
  fs::file_status st = fs::status(fs::path(conf->config_file), ec);
  auto refuse = [](const std::vector<std::string>& problems) {
    std::string text = "configuration file refused:";
    for (const std::string& p : problems) {
      TLOG_FATAL(slot_logger, "configuration refused: {}", p);
      text += "\n  " + p;
    }
    throw ConfigRefused(text);
  };
  // Every other reader of the file in the process (the logging, the chunk
  // client, ...) throws on a path it cannot read as a file, where no one
  // catches it: such a path ends the start here instead.
  if (st.type() == fs::directory_file || st.type() == fs::fifo_file || st.type() == fs::socket_file) {
    refuse({conf->config_file + (st.type() == fs::directory_file ? ": a directory" : ": not a regular file") +
            ", not a configuration file"});
  }
  if (st.type() == fs::regular_file) {
    // A misspelt key would be dropped and a bad value stop the reading
    // half-way: the whole file is checked first and refused with every
    // problem named. A live key's readers act as the key says only within
    // the bounds config set holds it to: the file is held to them too, and
    // to the bounds of the keys read once at start.
    std::vector<std::string> problems = Configs::CheckConfFile(conf->config_file);
    std::vector<std::string> unwise;
    for (std::string& p : conf->CheckBoundedValues(conf->config_file, &unwise, &StartValueProblem)) {
      problems.push_back(std::move(p));
    }
    if (!problems.empty()) refuse(problems);
    for (const std::string& w : unwise) TLOG_WARN(slot_logger, "configuration: {}", w);
    try {
      conf->ReadConfFile(conf->config_file);
      TakeOtherReadersValues(conf);
    } catch (const std::exception& e) {
      TLOG_ERROR(slot_logger, "load config failed, path='{}' cannot be parsed: {}", conf->config_file, e.what());
      throw;
    }
    if (std::vector<std::string> halved = HalvedDepthProblems(*conf); !halved.empty()) refuse(halved);
    conf->UpdateDerivativeOptions();
    return 0;
  }
  std::ostringstream quoted;
  quoted << fs::path(conf->config_file);  // double quotes, '&' escapes
  TLOG_WARN(slot_logger, "load config failed, path='{}' is not a regular file, file status={}", quoted.str(),
            static_cast<int>(st.type()));
  return -1;
}

std::string Conf::FormatAddress(uint32_t n_ip, long port) {
  return common::InAddrToStr(n_ip, htons(static_cast<uint16_t>(port)));
}

void Conf::UpdateDerivativeOptions() {
  uint32_t ip = common::GetSubnetIP(cluster_network, 0xFFFFFFFFu);
  if (ip == 0xFFFFFFFFu) {
    cntl_addr.clear();
    data_addr.clear();
    return;
  }
  // A port outside 1..65535 is refused (left empty, so nothing listens on
  // it), not wrapped into another one.
  auto address = [ip](const char* key, long port) {
    const common::Error err = PortProblem(key, port);
    if (err.ok()) return FormatAddress(ip, port);
    TLOG_ERROR(slot_logger, "{}: its door has no address", err.Message());
    return std::string();
  };
  cntl_addr = address("qn_cntl_port", qn_cntl_port);
  data_addr = address("qn_data_port", qn_data_port);
}

common::Error Conf::PortProblem(const char* key, long port) {
  if (port >= 1 && port <= 65535) return common::Error();
  return common::Error(error::kErrorInvalidArguments,
                       (std::string(key) + " = " + std::to_string(port) + " is not a port (1..65535)").c_str());
}

common::Error Conf::DoorPortProblem() const {
  if (common::Error err = PortProblem("qn_cntl_port", qn_cntl_port); !err.ok()) return err;
  return PortProblem("qn_data_port", qn_data_port);
}

std::shared_ptr<Conf> Conf::CloneConf() {
  std::shared_ptr<Conf> cur = std::atomic_load(&s_conf_singleton.conf);
  if (!cur) return nullptr;
  return std::make_shared<Conf>(*cur);
}

void Conf::UpdateConf(std::shared_ptr<Conf>&& conf) {
  // Pointer first, then the version: a reader that sees the new version is
  // sure to load the new pointer.
  std::shared_ptr<Conf> old = std::atomic_exchange(&s_conf_singleton.conf, std::move(conf));
  s_conf_singleton.version.fetch_add(1, std::memory_order_seq_cst);
  // None published (a test's restore): the live keys' defaults, as the
  // readers of the whole snapshot fall back to.
  const std::shared_ptr<Conf> now = std::atomic_load(&s_conf_singleton.conf);
  LiveSettings::Publish(now ? *now : Defaults());
  old.reset();
}

const std::shared_ptr<Conf>& Conf::LazyGetConf(unsigned ms) {
  ThreadLocalConf& tl = t_conf;
  int64_t now_ms = static_cast<int64_t>(common::PerfClock::FioNow() / 1000000ULL);
  if (!tl.conf) {
    tl.last_check_ms = now_ms;
    tl.version = s_conf_singleton.version.load(std::memory_order_seq_cst);
    tl.conf = std::atomic_load(&s_conf_singleton.conf);
    return tl.conf;
  }
  if (ms != 0 && now_ms - tl.last_check_ms < static_cast<int64_t>(ms)) return tl.conf;
  tl.last_check_ms = now_ms;
  int64_t v = s_conf_singleton.version.load(std::memory_order_seq_cst);
  if (v > tl.version) {
    tl.version = v;
    tl.conf = std::atomic_load(&s_conf_singleton.conf);
  }
  return tl.conf;
}

// ---- live settings ----

LiveSettings::LiveSettings(const Configs& conf) {
#define TOLM_CONFIG_KEY(name, kind, dflt, help)
#define TOLM_CONFIG_LIVE(key, lo, hi) key = conf.key;
#include "config/config_keys.def"
#undef TOLM_CONFIG_LIVE
#undef TOLM_CONFIG_KEY
}

namespace {

// Pointer first, then the version, as for the whole snapshot.
struct PublishedLive {
  std::atomic<uint64_t> version{0};
  std::shared_ptr<const LiveSettings> live;
};
PublishedLive s_live;

// The raw pointer is what a read loads; the holder keeps its snapshot alive
// until the thread takes another (no reference count per read).
thread_local const LiveSettings* t_live = nullptr;
thread_local uint64_t t_live_version = 0;
thread_local std::shared_ptr<const LiveSettings> t_live_holder;
// Set by the thread's first turn boundary.
thread_local bool t_turns = false;

const std::shared_ptr<const LiveSettings>& DefaultLive() {
  static const auto* defaults =
      new std::shared_ptr<const LiveSettings>(std::make_shared<LiveSettings>(Conf::Defaults()));
  return *defaults;
}

void TakeLive() {
  const uint64_t v = s_live.version.load(std::memory_order_acquire);
  std::shared_ptr<const LiveSettings> live = std::atomic_load(&s_live.live);
  t_live_holder = live ? std::move(live) : DefaultLive();
  t_live = t_live_holder.get();
  t_live_version = v;
}

}  // namespace

const LiveSettings& LiveSettings::Get() {
  // A thread with turns keeps its snapshot to the next one; any other takes
  // a newer one when it reads.
  if (t_live == nullptr || (!t_turns && s_live.version.load(std::memory_order_relaxed) != t_live_version)) [[unlikely]]
    TakeLive();
  return *t_live;
}

void LiveSettings::TakeNewest() {
  t_turns = true;
  if (t_live == nullptr || s_live.version.load(std::memory_order_acquire) != t_live_version) TakeLive();
}

void LiveSettings::Publish(const Configs& conf) {
  std::atomic_store(&s_live.live, std::shared_ptr<const LiveSettings>(std::make_shared<LiveSettings>(conf)));
  s_live.version.fetch_add(1, std::memory_order_acq_rel);
  TakeLive();
}

const Conf& Conf::Defaults() {
  static const Conf* defaults = new Conf("quarnode");
  return *defaults;
}

}  // namespace zelbo::tolm::kv::qn
