// The data door's client as a transport's worker: the transport's health
// check ending the process ends a run as a failure said so, not an abort.
#include "tools/quarload/data_door.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "network/network.h"
#include "tools/quarload/options.h"

namespace zelbo::tolm::quarload {
namespace {

// The report that ends a process (event 0: a worker that stopped polling
// for 30 s, links failed for good) reaches quarload's handler, which says
// why and exits 1; without it the library aborts the process.
TEST(DataDoorHealth, AReportThatEndsTheProcessExitsOneSayingWhy) {
  EXPECT_EXIT(
      {
        Options o;
        o.door = Door::kData;
        if (!StartDataDoor(o).empty()) std::_Exit(3);
        network::TransportHealthCallback(0, nullptr);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(1), "the transport's health check ended the run");
}

// A stack configured for fewer queue pairs than jobs opens one per job's
// core instead, unlike its peer: refused before the stack starts, naming
// the limit. Without the setting (or the file) the stack's own count holds.
TEST(DataDoorStackQueues, JobsBeyondTheConfiguredQueuesAreRefused) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "quarload-stack-queues";
  std::filesystem::create_directories(dir);
  struct Case {
    const char* conf;  // null: no file
    int jobs;
    const char* refused;  // "" when taken
  };
  const Case cases[] = {
      {"global = { port_min = 30720; queue_num = 4; rpc = \"x\"; };", 4, ""},
      {"global = { port_min = 30720; queue_num = 4; rpc = \"x\"; };", 5, "at most 4 jobs"},
      {"global = {\n  queue_num=1;\n};", 2, "queue_num = 1 queue pairs"},
      {"global = { port_min = 30720; max_concurrency = 256; };", 8, ""},
      {"global = { rx_queue_num = 2; };", 3, ""},
      // Read as the stack reads it: a comment sets nothing.
      {"# queue_num = 1\nglobal = { queue_num = 4; };", 3, ""},
      {nullptr, 3, ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir / "wytcp.conf");
    if (c.conf != nullptr) std::ofstream(dir / "wytcp.conf") << c.conf;
    Options o;
    o.door = Door::kData;
    o.transport = "kovu-dpdk";
    o.kovu_conf = dir.string();
    o.jobs = c.jobs;
    const std::string got = CheckStackQueues(o);
    const std::string what = std::string(c.conf != nullptr ? c.conf : "(no file)") + " jobs=" + std::to_string(c.jobs);
    if (*c.refused == '\0') {
      EXPECT_EQ("", got) << what;
    } else {
      EXPECT_NE(std::string::npos, got.find(c.refused)) << what << ": " << got;
    }
    // Other transports never read the stack's files.
    o.transport = "kernel-tcp";
    EXPECT_EQ("", CheckStackQueues(o)) << what;
  }
  // The command line is refused so, before any region or stack.
  std::ofstream(dir / "wytcp.conf") << "global = { queue_num = 4; };";
  Options o;
  const std::string got = ParseOptions({"--rw=write", "--door=data", "--transport=kovu-dpdk", "--jobs=5",
                                        "--kovu_cpus=1,2,3,4,5", "--kovu_conf=" + dir.string()},
                                       &o);
  EXPECT_NE(std::string::npos, got.find("--jobs=5 over kovu-dpdk")) << got;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelbo::tolm::quarload
