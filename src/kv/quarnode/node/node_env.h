// What the server object builds once and hands down: every seam of the
// node, one member each. The server installs each seam from here, and
// nothing else does; the folders below receive their own seam structs
// (region::ControlEnv, region::RegionEnv, gc::NormalGcEnv, gc::GcJobEnv,
// SlotService::OpenOptions, IoMessageOptions, region::RegionOptions), filled
// from these members.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kv/quarnode/gc/gc_client.h"
#include "kv/quarnode/gc/gc_services.h"
#include "kv/quarnode/scheduler/threads.h"
#include "network/transport/select/data_transports.h"

namespace zelbo::tolm::kv::qn {

class Conf;

namespace scheduler {
class Scheduler;
}  // namespace scheduler
namespace region {
struct ControlEnv;
struct RegionEnv;
}  // namespace region
namespace gc {
struct NormalGcEnv;
}  // namespace gc

// The parts only the program links (the real GC and the stream file
// system's client); a test hands its fakes, or none.
struct NodeParts {
  // Unset: the makers installed before stay (a test's fakes).
  gc::GcMakers gc_makers;
  // Registers the stream file system's client; unset: none (db_fs_type 0
  // then fails the start with -12534).
  std::function<void()> stream_fs;
};

// The program's parts: the GC manager and idle GC, the stream client.
NodeParts ProgramNodeParts();

struct NodeEnv {
  // The node's options: the configuration snapshot the server starts from.
  std::shared_ptr<const Conf> options;
  // The I/O workers, the timer and the executors, once made.
  scheduler::Scheduler* scheduler = nullptr;
  executor::Threads threads;
  // Installs the chunk store's client as the workers' chunk client, once the
  // store client has started.
  std::function<void()> chunk_client;
  // Installs the data door's transports the options name.
  std::function<common::Error(const network::transport::DataTransportOptions&, network::transport::DataTransports*)>
      data_transports;
  // The makers of every cluster client's GC manager and idle GC.
  gc::GcMakers gc_makers;
  // The stream file system under the slot databases.
  std::function<void()> stream_fs;
  // Region control's view of the server, once the slot service is open.
  std::shared_ptr<const region::ControlEnv> control_env;
  // What GC jobs reach.
  gc::GcJobEnv gc_job_env;
  // The regions' reach into the cluster (version queries, version copies'
  // index pulls, clone sources' LBAs), installed as the regions' default.
  std::shared_ptr<const region::RegionEnv> region_env;
  // Normal GC's space capacity and job starts, installed as its default.
  std::shared_ptr<const gc::NormalGcEnv> normal_gc_env;
};

}  // namespace zelbo::tolm::kv::qn
