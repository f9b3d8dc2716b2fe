/*
 * Starts the packet framework at most once per process and removes its run directory at exit. The
 * CPU mask is read during static initialisation, EalLcores() derives two lcores from it, and
 * StartEal() turns those into the argument list. Success is recorded in g_eal_started, which turns
 * later calls into a no-op, and registers CleanUpEal() with atexit.
 */
#include "network/ustk/testing/eal.h"

#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_lcore.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "network/ustk/device/driver_guard.h"

namespace zelbo::tolm::network::ustk::test {

namespace {

bool g_eal_started = false;
std::string g_eal_run_dir;

// Runs as an exit handler, so the removal takes an error_code: a directory that cannot be deleted
// must not throw here.
void CleanUpEal() {
  DropDriverCallbacks();
  rte_eal_cleanup();
  std::error_code ec;
  std::filesystem::remove_all(g_eal_run_dir, ec);
}

std::vector<int> ReadAllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Read before main(), ahead of any start.
const std::vector<int> kAllowedCpus = ReadAllowedCpus();

}  // namespace

const std::vector<int>& AllowedCpus() { return kAllowedCpus; }

const std::vector<int>& EalLcores() {
  static const std::vector<int> lcores = [] {
    std::vector<int> l;
    if (!kAllowedCpus.empty()) l = {kAllowedCpus.front(), RTE_MAX_LCORE - 1};
    return l;
  }();
  return lcores;
}

bool StartEal() {
  if (g_eal_started) return true;
  if (kAllowedCpus.empty()) return false;
  const std::vector<int>& lcores = EalLcores();
  // Each entry is lcore@cpu. With CPUs 2 to 5 allowed and RTE_MAX_LCORE 128 this gives
  // "2@2,127@5".
  const std::string list = std::to_string(lcores[0]) + "@" + std::to_string(kAllowedCpus.front()) + "," +
                           std::to_string(lcores[1]) + "@" + std::to_string(kAllowedCpus.back());
  const std::string prefix = "ustk_test_" + std::to_string(getpid());
  std::string args[] = {"ustk_test",
                        "--lcores",
                        list,
                        "--no-huge",
                        "-m",
                        "256",
                        "--no-pci",
                        "--no-telemetry",
                        "--log-level=lib.eal:error",
                        "--file-prefix=" + prefix};
  // The pointers lead into the strings of args, which must stay alive and unmoved until
  // rte_eal_init returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // The run directory is the framework's choice: /var/run/dpdk for root,
  // XDG_RUNTIME_DIR or /tmp otherwise (none when it failed before making
  // one). A start refused as a second one leaves the first one's alone.
  if (rte_eal_init(static_cast<int>(argv.size()), argv.data()) < 0) {
    if (rte_errno != EALREADY) {
      g_eal_run_dir = rte_eal_get_runtime_dir();
      RemoveEalRunDir();
    }
    return false;
  }
  g_eal_run_dir = rte_eal_get_runtime_dir();
  g_eal_started = true;
  // When called from main() onwards, g_eal_run_dir is already constructed, so the handler runs
  // before that string is destroyed.
  atexit(CleanUpEal);
  return true;
}

bool EalStarted() { return g_eal_started; }

const std::string& EalRunDir() { return g_eal_run_dir; }

void RemoveEalRunDir() {
  std::error_code ec;
  std::filesystem::remove_all(g_eal_run_dir, ec);
}

}  // namespace zelbo::tolm::network::ustk::test
