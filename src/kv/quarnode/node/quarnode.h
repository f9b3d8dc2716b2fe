// The process-wide server object: owns the server's long-lived services
// (slot database registry, slot service, space cache, cluster membership
// and, once started, the data door) and sets up and tears down the machinery
// around them (signals, configuration snapshot, CPU affinity, the RPC layer,
// executors, timer, I/O scheduler).
//
// Life of a server object: InitServer, Start, JoinCluster (after the RPC
// door listens), Stop (twice in an ordinary shutdown), DestroyServer. After a
// failed Start only DestroyServer runs; it joins whatever Start had started
// and deletes the executors, timer, workers, file systems and full cache it
// made, so a later InitServer in the same process starts afresh (one after
// another, never two at once).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/server_address.h"
#include "kv/quarnode/node/node_env.h"
#include "kv/quarnode/scheduler/scheduler_cell.h"

namespace zelbo::tolm::kv::qn {

class Cluster;
class Conf;
class IoMessage;
class MetaService;
class SlotService;
class SpaceCache;

struct ServerInitOptions {
  std::string name;  // the server name: the configuration section, the console channel's name
  // What only the program links; a test names its own (or none).
  NodeParts parts = ProgramNodeParts();
};

class QuarNode {
 public:
  // Creates and initialises the server object; does nothing when it exists.
  // Main thread.
  static void InitServer(const ServerInitOptions& options);
  // The server object; any thread. Fails the assertion "s_quarnode" when
  // there is none.
  static QuarNode& GetServer();
  // The server object's stopped flag: set by SIGINT, SIGTERM, Stop,
  // Shutdown, DestroyServer and the destructor; cleared only when InitServer
  // makes a new server object (set while there is none).
  static bool IsStopped();
  // Shuts the server object down and deletes it. Main thread.
  static void DestroyServer();

  // Once, by InitServer, under the singleton's exclusive lock (so nothing it
  // calls may call GetServer).
  void Initialize(const ServerInitOptions& options);

  // Brings the initialised server to the serving state: executors, timer,
  // data door, I/O workers with their polling routines, database file
  // systems, slot database registry, slot service, performance report. The
  // first failing step's error is returned and nothing is undone; a
  // cluster_network without a local address fails with kErrorNetworkIpAddr before
  // anything starts; a stop asked while the stream file system's client
  // waits for its fs master ends it with kErrorKvShutdown.
  common::Error Start();
  // Joins the cluster; the cluster membership's result, unchanged.
  common::Error JoinCluster();
  // Stops everything that runs; joins and releases nothing. Harmless when
  // repeated.
  void Stop();
  // Joins and releases, in order; by DestroyServer.
  void Shutdown();

  ~QuarNode();
  QuarNode(const QuarNode&) = delete;
  QuarNode& operator=(const QuarNode&) = delete;

  // The owned services; ownership stays here. Null before Initialize, and
  // (except the space cache) after Shutdown.
  SlotService* slot_service() const { return slot_service_.get(); }
  Cluster* cluster() const { return cluster_.get(); }
  SpaceCache* space_cache() const { return space_cache_.get(); }
  MetaService* meta_service() const { return meta_service_.get(); }
  // The data door; null until Start has created it.
  IoMessage* io_message() const { return io_message_.get(); }

  // The cell the scheduler is handed down in to what outlives it; null
  // before Initialize, cleared (and kept) by Shutdown.
  std::shared_ptr<const scheduler::SchedulerCell> handed_scheduler() const { return handed_scheduler_; }
  // What the server built and installed its seams from.
  const NodeEnv& env() const { return env_; }
  const std::string& name() const { return name_; }
  const common::ServerAddress& address() const { return address_; }
  std::chrono::system_clock::time_point start_time() const { return start_time_; }

 private:
  QuarNode();
  // Region control's view of this server, once the slot service is open.
  void InstallControlEnv(const Conf& conf);
  // The regions' and normal GC's environments, from the cluster's cell.
  void InstallRegionEnvs(const Conf& conf);
  // Clears every pointer to the scheduler handed to what outlives it.
  void ForgetScheduler();
  // Clears every pointer to the timer and executors handed likewise.
  void ForgetThreads();

  std::string name_;
  NodeEnv env_;
  common::ServerAddress address_;
  std::chrono::system_clock::time_point start_time_;
  std::shared_ptr<MetaService> meta_service_;
  std::shared_ptr<SlotService> slot_service_;
  std::shared_ptr<SpaceCache> space_cache_;
  std::unique_ptr<Cluster> cluster_;
  std::unique_ptr<IoMessage> io_message_;
  // The scheduler as handed to what outlives it (the cluster client, the
  // space cache, the reports, the data door's fault log): Shutdown clears it
  // before the scheduler is deleted, and they read it at each use.
  std::shared_ptr<scheduler::SchedulerCell> handed_scheduler_;
  // The cluster membership as the regions' and normal GC's environments
  // hold it (regions outlive the server): Shutdown clears it before the
  // cluster goes, and a call then fails with kErrorKvNotInitialized.
  std::shared_ptr<std::atomic<Cluster*>> handed_cluster_;
  // The timer and executors likewise, for the closures that outlive them:
  // Shutdown clears the cell before they are deleted.
  std::shared_ptr<const executor::Threads> threads_;
  std::shared_ptr<executor::ThreadsCell> handed_threads_;
};

}  // namespace zelbo::tolm::kv::qn
