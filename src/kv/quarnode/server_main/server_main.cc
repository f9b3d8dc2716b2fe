#include "kv/quarnode/server_main/server_main.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/mutex.h"
#include "common/rpc/channel.h"
#include "common/rpc/quit.h"
#include "common/rpc/settings.h"
#include "kv/communal/chunk/memchunk.h"
#include "kv/quarnode/cli/cli_service.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/door_settings.h"
#include "kv/quarnode/memstore_budget.h"
#include "kv/quarnode/node/quarnode.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/server_main/command_line.h"
#include "kv/quarnode/service/command_service_impl.h"
#include "kv/quarnode/service/gc_service_impl.h"
#include "kv/quarnode/service/region_service_impl.h"
#include "kv/quarnode/service/service_settings.h"
#include "kv/tolmdb/fs/localfs.h"
#include "network/protocol/env.h"
#include "quarnode_version.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace {

constexpr const char* kRule = "========";

// A start that cannot go on: the reason at fatal and on standard error, so
// that a terminal shows it as well as the log.
void Refuse(const std::string& why) {
  TLOG_FATAL(slot_logger, "{}", why);
  std::cerr << "quarnode: " << why << std::endl;
}

// Why nothing may listen on "a.b.c.d:port" (the system's text for the
// bind), or empty: the RPC layer reports only that its start failed.
std::string ListenProblem(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (colon == std::string::npos || ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) return "";
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  std::string why;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) why = std::strerror(errno);
  ::close(fd);
  return why;
}

// What the console's commands act on: the server's objects, which outlive
// the console and the RPC door.
cli::ServerObjects Objects(const QuarNode& server, const scheduler::Scheduler* workers) {
  // The memory store keeps its databases on the local tree too.
  const bool local_db = Env::get_env()->memstore != 0 || Conf::GetConf()->db_fs_type == 1;
  return cli::ServerObjects{server.slot_service(),         server.cluster(), server.space_cache(),
                            Conf::GetConf()->cm_addr_list, workers,          local_db ? kv::db::LocalFs::kRoot : ""};
}

}  // namespace

std::string ServerMain::BuildBanner() {
  return std::string("quarnode built time: ") + QUARNODE_BUILD_TIME + "\n" + QUARNODE_VERSION + " (" +
         QUARNODE_REVISION + ")\ntransport " + QUARNODE_TRANSPORT_REVISION;
}

ServerMain::ServerMain(int argc, char** argv) { Init(argc, argv); }

ServerMain::~ServerMain() {
  Stop();
  Term();
}

void ServerMain::Init(int argc, char** argv) {
  state_.exchange(kConstructed);
  const CommandLine cl = ParseCommandLine(argc, argv, BuildBanner(), std::cout, std::cerr);
  result_ = cl.result;
  if (result_ == 1) {
    TLOG_ERROR(slot_logger, "parse argument failed.");
    return;
  }
  if (result_ == -1) {
    info_answered_ = true;
    return;
  }

  server_name_ = cl.server_name;
  // A flood of connections must not run the process out of descriptors at
  // the default limit; the door's caps are computed from this one.
  fd_limit_ = RaiseDescriptorLimit();
  // Logging follows the configuration file the server reads (it may come
  // from the environment); Env::Init sets logging up first of all.
  Logger::SetConfigFile(Conf::ConfigFilePath());
  Env::get_env()->Init();
  // Several threads read the door's connections at once; set before the
  // first call, though a running queue follows it too.
  common::rpc::SetFlag("rpc_queue_pollers", std::to_string(GetDoorSettings().queue_pollers));
  if (const int spin_us = GetDoorSettings().reply_spin_us; spin_us > 0) {
    common::rpc::SetFlag("rpc_queue_reply_spin_us", std::to_string(spin_us));
    TLOG_INFO(slot_logger, "rpc door: replies due looked for up to {} us before a queue thread waits.", spin_us);
  }
  // The door's own queues read their connections at once only when gRPC
  // polls each queue's connections on its own threads; chosen before gRPC
  // starts.
  if (const int queues = GetDoorSettings().door_queues; queues > 0) {
    if (common::rpc::UsePollEngine()) {
      TLOG_INFO(slot_logger, "rpc door: {} queues of its own, each connection read on one of them.", queues);
    } else {
      TLOG_WARN(slot_logger,
                "rpc door: {} queues of its own, but gRPC polls every connection from one set "
                "(GRPC_POLL_STRATEGY or an earlier start): any queue's thread may read any connection.",
                queues);
    }
  }

  // The server's own channels (peers, master, GC, storage) have TLS
  // settings of their own, set before the first of them is made; beside a
  // TLS door they speak plain text only when that is asked for.
  if (const common::Error err = ClientTlsProblem(GetDoorSettings()); !err.ok()) {
    Refuse(std::string("start refused: ") + err.Message());
    result_ = 1;
    return;
  }
  ApplyClientTls(GetDoorSettings());

  TLOG_INFO(slot_logger, "{0} Starting ... {0}", kRule);
  TLOG_INFO(slot_logger, "{}", BuildBanner());

  try {
    QuarNode::InitServer(ServerInitOptions{server_name_});
  } catch (const std::exception& e) {
    // A configuration file refused or that does not parse. The server
    // object exists in part: Term destroys it.
    TLOG_FATAL(slot_logger, "init failed: {}.", e.what());
    std::cerr << "quarnode: " << e.what() << std::endl;
    result_ = 1;
    state_.exchange(kInitialized);
    return;
  }
  // The server object made the I/O workers' scheduler and its services;
  // what this program builds is handed them from here (the door and the
  // console stop before the server object destroys them).
  QuarNode& server = QuarNode::GetServer();
  workers_ = scheduler::GetScheduler();
  cli_service_ =
      std::make_unique<cli::CliService>(server_name_, workers_, Conf::GetConf()->log_dir, Objects(server, workers_));
  state_.exchange(kInitialized);
}

int ServerMain::Start() {
  if (result_ != 0) return result_;
  // Before anything starts: a door without a port would fail only at the
  // end of the start, under a line that no longer says why.
  if (const common::Error problem = Conf::GetConf()->DoorPortProblem(); !problem.ok()) {
    Refuse(std::string("start refused: ") + problem.Message());
    result_ = 1;
    return result_;
  }
  if (Env::get_env()->memstore) {
    // Chunks in memory keep every overwritten block: the store gets a budget
    // of its own, checked by each append and each region creation.
    const uint64_t budget = ReadMemStoreBudget();
    communal::chunk::MemChunk::SetMemoryBudget(budget);
    TLOG_INFO(slot_logger, "with memstore.");
    TLOG_INFO(slot_logger, "memory store budget {} bytes (QUARNODE_MEMSTORE_MAX_BYTES).", budget);
    // Slot databases of an earlier start name its chunks: this start's ids
    // come after every one that start could have handed out.
    const auto start =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    communal::chunk::MemChunk::SetSequenceStart(static_cast<uint64_t>(start.count()));
    TLOG_INFO(slot_logger, "memory store: chunk sequences of this start follow {}.", start.count());
    // The first chunks' blocks are faulted in now, not one page per write.
    // They wait among the kept blocks, whose limit then holds them all.
    const uint64_t prefault = ReadMemStorePrefault(budget);
    if (prefault > communal::chunk::MemChunk::kDefaultKeptBlockBytes) {
      communal::chunk::MemChunk::SetKeptBlockBytes(prefault);
    }
    const size_t blocks = communal::chunk::MemChunk::PrefaultKeptBlocks(prefault);
    TLOG_INFO(slot_logger,
              "memory store: {} blocks of {} bytes faulted in at start (QUARNODE_MEMSTORE_PREFAULT_BYTES).", blocks,
              communal::chunk::MemChunk::kDataBlockSize);
  }

  QuarNode& server = QuarNode::GetServer();
  common::Error err = server.Start();
  if (err.Is(error::kErrorKvShutdown) && QuarNode::IsStopped()) {
    TLOG_INFO(slot_logger, "stopped during the start, before serving.");
    stopped_in_start_ = true;
    result_ = err.Code();
    return result_;
  }
  if (err.Code() != 0) {
    // The data door's listen reports only its code: a port another process
    // holds is named.
    const std::string data_addr = Conf::GetConf()->data_addr;
    const std::string in_use = data_addr.empty() ? std::string() : ListenProblem(data_addr);
    Refuse(fmt::format("start failed: {}{}.", err,
                       in_use.empty() ? "" : fmt::format("; the data door's {}: {}", data_addr, in_use)));
    result_ = err.Code();
    return result_;
  }

  TOLM_ASSERT(cli_service_);
  // The local channel answers "health" even when the RPC door cannot take
  // a connection.
  const cli::ServerObjects objects = Objects(server, workers_);
  cli_service_->SetHealthCheck([this, objects] { return cli::GatherHealth(rpc_server_, objects); });
  err = cli_service_->Start();
  if (err.Code() != 0) {
    // Another live server holds this name's console queue.
    Refuse(fmt::format("start cli service failed: {}.", err));
    result_ = 1;
    return result_;
  }

  // The server deletes the services; each is made only when its turn comes.
  struct ServiceToAdd {
    std::function<google::protobuf::Service*()> make;
    const char* done_text;
    const char* failed_text;
  };
  const DoorSettings& door = GetDoorSettings();
  // The services' fixed settings, as loaded at start.
  service::ServiceSettings settings = service::ServiceSettings::Of(*Conf::GetConf());
  // An eighth: with half, the writes' copies, their appends' shards and
  // the blocks the workers keep still took every buffer under 1 MiB writes
  // at 4 x 64 in flight.
  settings.rpc_write_hold_bytes = network::protocol::BufferAreaBytes() / 8;
  // A read's data takes the same buffers until it is copied into its answer.
  settings.rpc_read_hold_bytes = network::protocol::BufferAreaBytes() / 8;
  settings.answers_held_full = [this](const common::ServerAddress& peer) { return rpc_server_.held_full(peer); };

  const ServiceToAdd services[] = {
      {[this, &server, &settings] { return new service::RegionServiceImpl(server.slot_service(), workers_, settings); },
       "add rpc region service done.", "add region service failed."},
      {[this, &server, &settings] {
         return new service::GcServiceImpl(server.slot_service(), server.cluster(), workers_, settings);
       },
       "add rpc gc service done.", "add gc service failed."},
      {[this, &server, &door, &settings, objects] {
         command_service_ = new service::QuarNodeCommandServiceImpl(server_name_, settings, server.slot_service());
         command_service_->SetRemoteChanges(door.console_remote_changes);
         command_service_->SetHealthCheck([this, objects](const common::console::CommandOptions& options, int* code) {
           cli::HealthAnswer answer = cli::AnswerHealth(cli::GatherHealth(rpc_server_, objects), options);
           *code = answer.code;
           return std::move(answer.text);
         });
         return command_service_;
       },
       "add command service done.", "add command service failed."},
  };
  for (const auto& s : services) {
    google::protobuf::Service* service = s.make();
    if (rpc_server_.AddService(service, common::rpc::SERVER_OWNS_SERVICE) != 0) {
      if (service == command_service_) command_service_ = nullptr;
      delete service;
      TLOG_FATAL(slot_logger, "{}", s.failed_text);
      result_ = 1;
      return result_;
    }
    TLOG_INFO(slot_logger, "{}", s.done_text);
  }

  const std::string addr = Conf::GetConf()->cntl_addr;
  common::rpc::ServerOptions options = DoorOptions(GetDoorSettings(), fd_limit_);
  if (addr.empty() || rpc_server_.Start(addr, &options) != 0) {
    const std::string why = addr.empty() ? std::string("no control address") : ListenProblem(addr);
    // The data door listens first: on the same port it is the holder
    // (except on the user-space stack alone, which holds no kernel port).
    const Conf& conf = *Conf::GetConf();
    const bool shared = !addr.empty() && addr == conf.data_addr && conf.qn_data_network_type != "kovu-dpdk";
    Refuse(fmt::format("start manage rpc server: {} failed{}{}.", addr, why.empty() ? "" : ": " + why,
                       shared ? fmt::format("; the data door listens on it (qn_data_port = {}): give each door a "
                                            "port of its own",
                                            conf.qn_data_port)
                              : ""));
    result_ = 1;
    return result_;
  }
  state_.exchange(kListening);

  // The server serves whatever the join gives; the cluster retries on its own.
  (void)server.JoinCluster();
  TLOG_INFO(slot_logger, "started successfully, listening: {}.", addr);
  return 0;
}

namespace {

// Health answers from the GC server's last try: a stopped one takes the
// try's whole second, which neither health nor the store's asks wait out.
class GcProbes {
 public:
  explicit GcProbes(cli::ServerObjects objects)
      : thread_([this, objects = std::move(objects)] {
          common::MutexLock lock(mu_);
          while (!stop_) {
            lock.unlock();
            cli::ProbeGcServerWhenDue(objects);
            lock.lock();
            cv_.wait_for(lock, std::chrono::seconds(1), [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stop_; });
          }
        }) {}
  ~GcProbes() { Stop(); }
  void Stop() {
    {
      common::MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  common::Mutex mu_;
  common::CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

int ServerMain::Run() {
  state_.exchange(kRunning);
  common::rpc::SetFlag("graceful_quit_on_sigterm", "true");
  // The quit indication covers the signals from the first poll on; a signal
  // that came earlier has set the stopped flag, which ends the loop as well.
  // The node watches its own chunk store: with nobody asking for health it
  // would never log the store going silent or coming back.
  const std::string chunk_masters = Objects(QuarNode::GetServer(), workers_).chunk_masters;
  GcProbes gc_probes(Objects(QuarNode::GetServer(), workers_));
  while (!common::rpc::IsAskedToQuit() && !QuarNode::IsStopped()) {
    cli::ProbeChunkStoreWhenDue(chunk_masters);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  gc_probes.Stop();
  // Forwarded console commands stop waiting, new calls are refused, the
  // workers stop (failing the calls still queued on them), then the door
  // joins what is left.
  if (command_service_ != nullptr) command_service_->Stop();
  rpc_server_.Stop(0);
  Stop();
  rpc_server_.Join();
  TLOG_INFO(slot_logger, "rpc server stopped.");
  return 0;
}

void ServerMain::Stop() {
  const LifeState state = state_.load();
  if (state < kListening || state > kStopped) return;
  QuarNode::GetServer().Stop();
  state_.exchange(kStopped);
}

void ServerMain::Term() {
  const common::rpc::Server::Status status = rpc_server_.status();
  if (status == common::rpc::Server::READY || status == common::rpc::Server::RUNNING) {
    TLOG_INFO(slot_logger, "explicit stop rpc server with status={}.", static_cast<int>(status));
    if (command_service_ != nullptr) command_service_->Stop();
    rpc_server_.Stop(0);
    rpc_server_.Join();
    TLOG_INFO(slot_logger, "rpc server stopped.");
  }
  if (cli_service_) {
    cli_service_->Stop();
    cli_service_->Join();
    TLOG_INFO(slot_logger, "cli service stopped.");
  }
  if (state_.load() > kConstructed) {
    QuarNode::DestroyServer();
    state_.exchange(kDestroyed);
    TLOG_INFO(slot_logger, "{}", BuildBanner());
    TLOG_INFO(slot_logger, "{0} Stopped. {0}", kRule);
  }
  // The process ends without static destructors (main.cc), so the log's
  // final rotation is done here: the file goes to the settings' Target.
  Logger::Close();
}

int ServerMain::ExitStatus(int last_result) const {
  if (last_result == 0) return 0;
  return info_answered_ || stopped_in_start_ ? 0 : 1;
}

}  // namespace zelbo::tolm::kv::qn
