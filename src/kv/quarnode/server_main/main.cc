// Program entry, minimal until the full entry with its console service and
// RPC services is built: runs the server object with the RPC door listening
// on the control address, until SIGINT or SIGTERM.
//
//   quarnode [-m|--memstore] [-o|--nop] [-n NAME|--node=NAME]
//   quarnode -v|--version
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "common/rpc/server.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/quarnode.h"
#include "quarnode_version.h"
#include "tolm_log/tolm_log.h"

namespace {

using zelbo::tolm::Logger;
using zelbo::tolm::kv::qn::Conf;
using zelbo::tolm::kv::qn::Env;
using zelbo::tolm::kv::qn::QuarNode;

// "" -> quarnode; names beginning with "quarnode" unchanged; else
// "quarnode." + name.
std::string ServerName(const std::string& node) {
  if (node.empty()) return "quarnode";
  if (node.rfind("quarnode", 0) == 0) return node;
  return "quarnode." + node;
}

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: quarnode [-m|--memstore] [-o|--nop] [-n NAME|--node=NAME]\n"
               "       quarnode -v|--version\n");
}

// Stops and releases what Start left running, then logging.
void Teardown() {
  QuarNode::DestroyServer();
  TLOG_INFO(slot_logger, "======== Stopped. ========");
  Logger::Deinitialize();
}

}  // namespace

int main(int argc, char** argv) {
  bool memstore = false;
  bool nop = false;
  std::string node;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-v" || arg == "--version") {
      std::printf("quarnode %s\n", QUARNODE_VERSION);
      return 0;
    } else if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return 0;
    } else if (arg == "-m" || arg == "--memstore") {
      memstore = true;
    } else if (arg == "-o" || arg == "--nop") {
      nop = true;
    } else if ((arg == "-n" || arg == "--node") && i + 1 < argc) {
      node = argv[++i];
    } else if (arg.rfind("--node=", 0) == 0) {
      node = arg.substr(7);
    } else {
      std::fprintf(stderr, "quarnode: unknown argument '%s'\n", arg.c_str());
      Usage(stderr);
      return 1;
    }
  }
  Env::get_env()->memstore = memstore ? 1 : 0;
  Env::get_env()->nop = nop ? 1 : 0;
  const std::string name = ServerName(node);

  Env::get_env()->Init();  // logging, clocks, fatal assertions
  TLOG_INFO(slot_logger, "======== Starting ... ========");
  TLOG_INFO(slot_logger, "quarnode {}", QUARNODE_VERSION);

  try {
    QuarNode::InitServer({name});
  } catch (const std::exception& e) {  // a configuration file that does not parse
    TLOG_FATAL(slot_logger, "init failed: {}.", e.what());
    Teardown();
    return 1;
  }
  if (memstore) TLOG_INFO(slot_logger, "with memstore.");
  zelbo::tolm::common::Error err = QuarNode::GetServer().Start();
  if (err.Code() != 0) {
    TLOG_FATAL(slot_logger, "start failed: {}.", err);
    Teardown();
    return 1;
  }

  // The RPC door listens on the cluster-network address only.
  const std::string addr = Conf::GetConf()->cntl_addr;
  zelbo::tolm::common::rpc::Server rpc_server;
  if (addr.empty() || rpc_server.Start(addr, nullptr) != 0) {
    TLOG_FATAL(slot_logger, "start manage rpc server: {} failed.", addr);
    QuarNode::GetServer().Stop();
    Teardown();
    return 1;
  }
  (void)QuarNode::GetServer().JoinCluster();
  TLOG_INFO(slot_logger, "started successfully, listening: {}.", addr);

  while (!QuarNode::IsStopped()) std::this_thread::sleep_for(std::chrono::milliseconds(200));

  rpc_server.Stop(0);
  QuarNode::GetServer().Stop();
  rpc_server.Join();
  TLOG_INFO(slot_logger, "rpc server stopped.");
  QuarNode::GetServer().Stop();
  Teardown();
  return 0;
}
