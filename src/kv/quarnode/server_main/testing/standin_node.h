// The stand-in master and a memory-store server joined to it, as separate
// programs on free loopback ports, for the process tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/testing/single_node_conf.h"
#include "kv/quarnode/server_main/server_name.h"
#include "kv/quarnode/server_main/testing/child_process.h"

namespace zelbo::tolm::kv::qn::test {

// Removes the console queue and its owner lock that the killed server named
// `server_name` left in /dev/shm, unless a live process holds the lock.
// True when neither is left.
inline bool RemoveKilledServerQueue(const std::string& server_name) {
  const std::string queue = "/dev/shm/tolmlocalcli-" + server_name;
  const std::string owner = queue + ".owner";
  if (const int fd = ::open(owner.c_str(), O_RDWR | O_CLOEXEC); fd >= 0) {
    // The queue goes under the lock: a server starting meanwhile waits.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(queue.c_str());
      ::unlink(owner.c_str());
    }
    ::close(fd);
  } else {
    ::unlink(queue.c_str());  // a live server makes its lock first
  }
  return ::access(queue.c_str(), F_OK) != 0 && ::access(owner.c_str(), F_OK) != 0;
}

class StandinNode {
 public:
  // Both programs run in `dir`, which must outlive this object.
  explicit StandinNode(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~StandinNode() { Kill(); }
  StandinNode(const StandinNode&) = delete;
  StandinNode& operator=(const StandinNode&) = delete;

  // Starts the master assigning `slots` (its --slots argument), then the
  // server named `name` joined to it, with `server_env` ("NAME=value") added
  // to its environment; returns once the master saw slot `ready_slot` READY.
  // Call under ASSERT_NO_FATAL_FAILURE; again after a Stop, in the same
  // directory.
  void Start(const std::string& slots, const std::string& name, int ready_slot,
             const std::vector<std::string>& server_env = {}) {
    // A start again in the same directory must not read the earlier
    // master's address before the new one empties its output.
    std::error_code gone;
    std::filesystem::remove(dir_ / "standin.out", gone);
    master_ = Spawn({QN_STANDIN_BIN, "--listen=127.0.0.1:0", "--slots=" + slots}, {}, dir_, "standin");
    const std::string listen = "standin: listen ";
    std::string master_address;
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::string out = ReadFile(master_.out);
          const size_t at = out.find(listen);
          if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
          master_address = out.substr(at + listen.size(), out.find('\n', at) - at - listen.size());
          return true;
        },
        [&] { return Running(master_); }))
        << ReadFile(master_.err);

    port_ = FreePortPair();
    ASSERT_GT(port_, 0);
    const std::filesystem::path conf = dir_ / "quarnode.conf";
    const common::test::SingleNodeConf single;
    const common::test::SingleNodeConf::Values values = {{"cntl_port", std::to_string(port_)},
                                                         {"master", master_address}};
    std::string server_keys = single.Group("doors", values) + single.Group("budget", values);
    for (const auto& [key, value] : quarnode_keys) {
      // In place of the group's line of that key, or after them.
      const std::string line = key + " = " + value + "\n";
      const size_t at = server_keys.find(key + " = ");
      if (at != std::string::npos && (at == 0 || server_keys[at - 1] == '\n')) {
        server_keys.replace(at, server_keys.find('\n', at) + 1 - at, line);
      } else {
        server_keys += line;
      }
    }
    std::ofstream(conf) << "[global]\nlog_config_file = " << (dir_ / "none.conf").string() << "\n"
                        << single.Group("network", values) << "[quarnode]\n"
                        << server_keys << "[quarhead]\n"
                        << single.Group("master_addr", values);
    std::vector<std::string> env = server_env;
    env.push_back("QUARNODE_CONFIG_FILE=" + conf.string());
    name_ = name;
    server_ = Spawn({QN_QUARNODE_BIN, "-m", "-n", name}, env, dir_, "quarnode");
    ASSERT_TRUE(WaitFor([&] { return SlotReady(ready_slot); }, [&] { return Running(server_); }))
        << ReadFile(master_.out) << ReadFile(server_.out);
  }

  // Whether the master saw the server's slot `slot` READY.
  bool SlotReady(int slot) const {
    return ReadFile(master_.out)
               .find("standin: slot_state host=127.0.0.1:" + std::to_string(port_) + " slot=" + std::to_string(slot) +
                     " state=READY(3)") != std::string::npos;
  }

  // SIGTERM to the server, then to the master: both end cleanly, the server
  // logging its stop.
  void Stop() {
    ASSERT_EQ(0, ::kill(server_.pid, SIGTERM));
    EXPECT_EQ(0, Wait(server_)) << ReadFile(server_.out);
    server_.pid = -1;
    EXPECT_NE(std::string::npos, ReadFile(server_.out).find("Stopped.")) << ReadFile(server_.out);
    ASSERT_EQ(0, ::kill(master_.pid, SIGTERM));
    EXPECT_EQ(0, Wait(master_)) << ReadFile(master_.err);
    master_.pid = -1;
  }

  // Kills whichever program still runs (a failed test's leftovers), and
  // removes the console queue a killed server left: no later start takes
  // it back under a test's own name.
  void Kill() {
    KillIfRunning(&server_);
    KillIfRunning(&master_);
    if (!name_.empty()) EXPECT_TRUE(RemoveKilledServerQueue(ServerNameOfNode(name_))) << name_;
  }

  // [quarnode] keys of the next Start in place of the configuration's
  // (the data door's transport, say).
  std::map<std::string, std::string> quarnode_keys;

  static bool Running(const Process& p) { return p.pid > 0 && ::kill(p.pid, 0) == 0; }

  // The server's control port; its data port follows it.
  int port() const { return port_; }
  const Process& server() const { return server_; }
  const Process& master() const { return master_; }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  std::string name_;
  Process master_;
  Process server_;
};

}  // namespace zelbo::tolm::kv::qn::test
