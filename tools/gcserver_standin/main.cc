// gcserver_standin: a GC server for one machine. It serves GCService.GCJob
// and collects the garbage of the regions whose storage server starts a job
// (named to it by the cluster master: quarhead_standin --reap_node), reading
// the server's slot databases read-only and the chunks from the chunk store.
//
//   gcserver_standin --db_root=run/tolm_db_local_fs --chunkstore=127.0.0.1:9210
//                                                   serve on 127.0.0.1:9300
//   gcserver_standin --db_fs_type=0 --fm_addr_list=127.0.0.1:9399 --chunkstore=127.0.0.1:9210
//                                                   the same, databases on the
//                                                   stream file system
//   gcserver_standin --new_gc=127.0.0.1:9050 --gc_host=127.0.0.1:9300 --slot=1 --region=1
//                                                   ask a server for one job
//   gcserver_standin --full_gc=127.0.0.1:9050     ask a server for a full pass
//
//   gcserver_standin --db_root=127.0.0.1:9050=run1/tolm_db_local_fs --db_root=127.0.0.1:9060=run2/tolm_db_local_fs
//                                                   two storage servers
//
// The first stdout line is "gcserver: listen <ip:port>"; every later line is
// one event ("gcserver: job ...", "gcserver: plan ...", "gcserver: finish
// ...", "gcserver: job region=R ended: ...", "gcserver: queue job ...",
// "gcserver: refuse job ..."). SIGINT or SIGTERM stops it.
#include <malloc.h>
#include <unistd.h>

#include <boost/program_options.hpp>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/server_address.h"
#include "slotserverrpc.pb.h"
#include "tolm_log/tolm_log.h"
#include "tools/gcserver_standin/gc_server.h"
#include "tools/gcserver_standin/stream_slot_db.h"
#include "tools/standin_common/program.h"

namespace {

namespace po = boost::program_options;
namespace sc = zelbo::tolm::tools::standin_common;
using namespace zelbo::tolm;
using tools::gcserver::GcServer;
using tools::gcserver::GcServerOptions;

// Sends one call of the storage server's GC service to the RPC door named
// by option `key`, at the --level given; `fill` completes the request. The
// exit status: 0, 1 for a failed or refused call, 2 for bad options.
template <typename Request, typename Response>
int CallGcService(const po::variables_map& vm, const char* key, const char* method,
                  void (slotserverpb::GcService_Stub::*call)(google::protobuf::RpcController*, const Request*,
                                                             Response*, google::protobuf::Closure*),
                  const std::function<void(Request*)>& fill, const std::string& done_text) {
  common::rpc::Channel channel;
  common::rpc::ChannelOptions options;
  options.timeout_ms = 10000;
  options.max_retry = 0;
  const std::string server = vm[key].as<std::string>();
  if (channel.Init(server.c_str(), &options) != 0) {
    std::cerr << "gcserver_standin: bad server address '" << server << "'" << std::endl;
    return 2;
  }
  slotserverpb::GcLevel level = slotserverpb::kNormal;
  if (!slotserverpb::GcLevel_Parse(vm["level"].as<std::string>(), &level)) {
    std::cerr << "gcserver_standin: --level must be one of kNormal, kIdle, kDeep" << std::endl;
    return 2;
  }
  slotserverpb::GcService_Stub stub(&channel);
  Request request;
  request.set_gc_level(level);
  fill(&request);
  Response response;
  common::rpc::Controller cntl;
  (stub.*call)(&cntl, &request, &response, nullptr);
  if (cntl.Failed()) {
    std::cerr << "gcserver_standin: " << method << " to " << server << ": " << cntl.ErrorText() << std::endl;
    return 1;
  }
  if (response.header().err().code() != 0) {
    std::cerr << "gcserver_standin: " << method << " refused: " << response.header().ShortDebugString() << std::endl;
    return 1;
  }
  std::cout << "gcserver: asked " << server << " for " << done_text << std::endl;
  return 0;
}

int NewGc(const po::variables_map& vm) {
  return CallGcService<slotserverpb::NewGcRequest, slotserverpb::NewGcResponse>(
      vm, "new_gc", "NewGc", &slotserverpb::GcService_Stub::NewGc,
      [&vm](slotserverpb::NewGcRequest* r) {
        r->set_gc_host(vm["gc_host"].as<std::string>());
        r->set_slot_sn(vm["slot"].as<int32_t>());
        r->set_region_sn(vm["region"].as<int64_t>());
      },
      "a job of region " + std::to_string(vm["region"].as<int64_t>()));
}

// StartFullGc: a job for every region that holds garbage, spread over 500 s.
int FullGc(const po::variables_map& vm) {
  return CallGcService<slotserverpb::StartFullGcRequest, slotserverpb::StartFullGcResponse>(
      vm, "full_gc", "StartFullGc", &slotserverpb::GcService_Stub::StartFullGc,
      [](slotserverpb::StartFullGcRequest* r) { r->set_pool_id(1); }, "a full gc pass");
}

tools::gcserver::StreamDbOptions StreamOptions(const po::variables_map& vm) {
  tools::gcserver::StreamDbOptions s;
  s.meta_pool_id = vm["meta_pool_id"].as<int32_t>();
  s.meta_fs = vm["meta_fs"].as<std::string>();
  s.fm_addr_list = vm["fm_addr_list"].as<std::string>();
  s.cm_addr_list = vm["chunkstore"].as<std::string>();
  s.timeout_ms = vm["db_read_timeout_ms"].as<int64_t>();
  return s;
}

int Serve(const po::variables_map& vm) {
  GcServerOptions o;
  o.listen = vm["listen"].as<std::string>();
  o.db_fs_type = vm["db_fs_type"].as<int>();
  if (vm.count("db_root") != 0) {
    o.db_root.clear();
    for (const std::string& root : vm["db_root"].as<std::vector<std::string>>()) {
      // IP:PORT=DIR names one storage server's tree; DIR alone every other's.
      const size_t eq = root.find('=');
      if (eq == std::string::npos) {
        o.db_root = root;
        continue;
      }
      const std::string server = root.substr(0, eq);
      uint16_t port = 0;
      const uint32_t ip = common::StrToInAddr(server, &port);
      if (ip == 0 || port == 0 || common::InAddrToStr(ip, port) != server || eq + 1 == root.size()) {
        std::cerr << "gcserver_standin: --db_root takes DIR or IP:PORT=DIR, not '" << root << "'" << std::endl;
        return 2;
      }
      o.db_roots[server] = root.substr(eq + 1);
    }
  }
  o.max_jobs = vm["max_jobs"].as<int>();
  o.max_delete_jobs = vm["max_delete_jobs"].as<int>();
  o.max_queued = vm["max_queued"].as<int>();
  if (o.max_jobs < 1 || o.max_jobs > 64 || o.max_delete_jobs < 1 || o.max_delete_jobs > 256 || o.max_queued < 0 ||
      o.max_queued > 100000) {
    std::cerr << "gcserver_standin: --max_jobs takes 1 to 64, --max_delete_jobs 1 to 256, --max_queued 0 to 100000"
              << std::endl;
    return 2;
  }
  o.chunkstore = vm["chunkstore"].as<std::string>();
  o.stream = StreamOptions(vm);
  if (o.db_fs_type != 0 && o.db_fs_type != 1) {
    std::cerr << "gcserver_standin: --db_fs_type must be 0 (stream file system) or 1 (local)" << std::endl;
    return 2;
  }
  if (o.db_fs_type == 0) {
    if (const std::string why = tools::gcserver::CheckStreamDbOptions(o.stream); !why.empty()) {
      std::cerr << "gcserver_standin: " << why << std::endl;
      return 2;
    }
    // The helper is this very program.
    std::error_code ec;
    o.stream.program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) {
      std::cerr << "gcserver_standin: cannot name this program: " << ec.message() << std::endl;
      return 1;
    }
  }
  o.store_timeout_ms = vm["store_timeout_ms"].as<int64_t>();
  o.normal_rate = vm["normal_rate"].as<double>();
  o.idle_rate = vm["idle_rate"].as<double>();
  o.deep_rate = vm["deep_rate"].as<double>();
  o.keep_versions = vm["keep_versions"].as<bool>();
  o.answer_timeout_ms = vm["answer_timeout_ms"].as<int64_t>();
  o.fail_jobs = vm["fail_jobs"].as<int>();
  o.fail_code = vm["fail_code"].as<int>();
  o.task_delay_ms = vm["task_delay_ms"].as<int64_t>();
  o.drop_stream_after = vm["drop_stream_after"].as<int>();
  const std::string host = o.listen.substr(0, o.listen.rfind(':'));
  if (host.rfind("127.", 0) != 0 && !vm["allow_remote"].as<bool>()) {
    std::cerr << "gcserver_standin: --listen outside 127.0.0.0/8 needs --allow_remote (no authentication!)"
              << std::endl;
    return 2;
  }
  for (double r : {o.normal_rate, o.idle_rate, o.deep_rate}) {
    if (r < 0 || r > 1) {
      std::cerr << "gcserver_standin: a rate is a share from 0 to 1" << std::endl;
      return 2;
    }
  }
  sc::BlockStopSignals();
  GcServer server(o);
  if (const std::string why = server.Start(); !why.empty()) {
    std::cerr << "gcserver_standin: " << why << std::endl;
    return 1;
  }
  std::cout << "gcserver: listen " << server.address() << std::endl;
  sc::WaitForStopSignal();
  std::cout << "gcserver: stop" << std::endl;
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A job's buffers of a region's index (tens of MB under heavy overwrites)
  // are mapped and unmapped each time: once malloc's moving threshold rose
  // past them they stayed in the arenas, some 60 MB more between jobs.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // The store client's own records would mix with the events on stdout.
  Logger::SetCoreSeverityLvl(logger::level::error);
  sc::LogRpcToStderr("gcserver_standin");
  po::options_description desc("gcserver_standin options");
  // clang-format off
  desc.add_options()
      ("help", "this text")
      ("listen", po::value<std::string>()->default_value("127.0.0.1:9300"), "ip:port to serve on; port 0 takes a free one")
      ("allow_remote", po::value<bool>()->default_value(false)->implicit_value(true),
       "allow a --listen address outside 127.0.0.0/8 (no authentication!)")
      ("db_fs_type", po::value<int>()->default_value(1),
       "where the storage server's slot databases are (its db_fs_type): 1 local, 0 the stream file system")
      ("db_root", po::value<std::vector<std::string>>()->composing(),
       "with --db_fs_type=1: the storage servers' slot database tree (their tolm_db_local_fs; default "
       "tolm_db_local_fs), or IP:PORT=DIR for the server whose RPC door is IP:PORT; repeatable")
      ("max_jobs", po::value<int>()->default_value(4), "jobs that run at once")
      ("max_delete_jobs", po::value<int>()->default_value(32),
       "jobs of regions being deleted that run at once beside those (they wait on the server's flush)")
      ("max_queued", po::value<int>()->default_value(256),
       "jobs that may wait beyond those (each reported as queueing); more are refused")
      ("fm_addr_list", po::value<std::string>()->default_value("127.0.0.1:9399"),
       "with --db_fs_type=0: the stream file system's fs masters, ip:port[,ip:port...]")
      ("meta_pool_id", po::value<int32_t>()->default_value(1),
       "with --db_fs_type=0: the pool of the slot databases' file system (the space's meta_pool_id)")
      ("meta_fs", po::value<std::string>()->default_value("standin_meta"),
       "with --db_fs_type=0: the slot databases' file system (the space's meta_fs)")
      ("db_read_timeout_ms", po::value<int64_t>()->default_value(60000),
       "with --db_fs_type=0: how long a job's read of the slot database may take")
      ("read_slot_db", po::value<bool>()->default_value(false)->implicit_value(true),
       "(the GC server's own helper) write region --region of slot --slot's database on the stream file system "
       "to descriptor 3, then exit")
      ("chunkstore", po::value<std::string>()->default_value("127.0.0.1:9210"), "the chunk store's master ip:port")
      ("store_timeout_ms", po::value<int64_t>()->default_value(10000), "the store client's call time-out")
      ("normal_rate", po::value<double>()->default_value(0.5), "garbage share from which a normal job collects a chunk")
      ("idle_rate", po::value<double>()->default_value(0.2), "the same for idle jobs")
      ("deep_rate", po::value<double>()->default_value(0.0), "the same for deep jobs")
      ("keep_versions", po::value<bool>()->default_value(false)->implicit_value(true),
       "keep index entries superseded by a newer version")
      ("answer_timeout_ms", po::value<int64_t>()->default_value(60000), "how long a task's answer is waited for")
      ("fail_jobs", po::value<int>()->default_value(0), "fault: refuse the next N jobs")
      ("fail_code", po::value<int>()->default_value(13003), "fault: the code they are refused with")
      ("task_delay_ms", po::value<int64_t>()->default_value(0), "fault: wait this long before every task")
      ("drop_stream_after", po::value<int>()->default_value(0), "fault: close the first job's stream after N tasks")
      ("new_gc", po::value<std::string>(), "ask the storage server at ip:port (its RPC door) for one job, then exit")
      ("full_gc", po::value<std::string>(),
       "ask the storage server at ip:port (its RPC door) for a full GC pass (StartFullGc, --level), then exit")
      ("gc_host", po::value<std::string>()->default_value("127.0.0.1:9300"), "with --new_gc: the GC server named")
      ("other_regions", po::value<bool>()->default_value(false)->implicit_value(true),
       "with --read_slot_db: the other regions' records too")
      ("slot", po::value<int32_t>()->default_value(1), "with --new_gc or --read_slot_db: the slot")
      ("region", po::value<int64_t>()->default_value(1), "with --new_gc or --read_slot_db: the region")
      ("level", po::value<std::string>()->default_value("kNormal"), "with --new_gc or --full_gc: kNormal, kIdle or kDeep");
  // clang-format on
  po::variables_map vm;
  if (const int rc = sc::ParseCommandLine("gcserver_standin", argc, argv, desc, &vm); rc >= 0) return rc;
  if (vm.count("new_gc")) return NewGc(vm);
  if (vm.count("full_gc")) return FullGc(vm);
  if (vm["read_slot_db"].as<bool>()) {
    const int rc = tools::gcserver::RunSlotDbHelper(StreamOptions(vm), vm["slot"].as<int32_t>(),
                                                    vm["region"].as<int64_t>(), vm["other_regions"].as<bool>());
    // The stream client's threads are not joined at exit: out at once.
    std::cerr.flush();
    ::_exit(rc);
  }
  return Serve(vm);
}
