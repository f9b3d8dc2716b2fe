// Runs the user-space stack in a process of its own for end-to-end tests:
//
//   ustk_e2e --eal "<framework arguments>" --conf-dir <dir> [--ready-file <file>]
//            [--seconds <n>] idle
//
// idle: the stack's loop only (ARP, ICMP, neighbour sync) on the main lcore
// until SIGTERM or SIGINT, or for at most --seconds (default 60). Once the
// stack runs, the ready file is written whole: a line "port <id> <mac> <ip>"
// per port. The configuration directory is the test's, one per instance;
// the allocator's area file goes there too. Exit status 0 after a clean
// shut-down.
#include <rte_eal.h>
#include <rte_lcore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "network/ustk/config.h"
#include "network/ustk/core.h"
#include "network/ustk/ustk_wybuf.h"

namespace {

namespace ustk = zelbo::tolm::network::ustk;

struct Options {
  std::string eal;
  std::string conf_dir;
  std::string ready_file;
  int seconds = 60;
  std::string mode;
};

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

int Usage(const char* message) {
  fprintf(stderr, "FAIL %s\n", message);
  fprintf(stderr,
          "usage: ustk_e2e --eal \"<framework arguments>\" --conf-dir <dir> [--ready-file <file>] [--seconds <n>] "
          "idle\n");
  return 2;
}

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string seconds;
    if (arg == "--eal") {
      if (!value(&o->eal)) return false;
    } else if (arg == "--conf-dir") {
      if (!value(&o->conf_dir)) return false;
    } else if (arg == "--ready-file") {
      if (!value(&o->ready_file)) return false;
    } else if (arg == "--seconds") {
      if (!value(&seconds)) return false;
      o->seconds = atoi(seconds.c_str());
    } else if (o->mode.empty() && arg[0] != '-') {
      o->mode = arg;
    } else {
      return false;
    }
  }
  return !o->eal.empty() && !o->conf_dir.empty() && o->mode == "idle" && o->seconds > 0;
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Written under another name first, so that a reader sees all of it.
bool WriteReadyFile(const std::string& path) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    for (int i = 0; i < ustk::CONFIG.eth_nums; ++i) {
      const ustk::eth_entry& e = ustk::CONFIG.eths[i];
      char mac[18];
      snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", e.haddr[0], e.haddr[1], e.haddr[2], e.haddr[3],
               e.haddr[4], e.haddr[5]);
      const auto* ip = reinterpret_cast<const uint8_t*>(&e.ip_addr);
      out << "port " << e.ifindex << " " << mac << " " << unsigned{ip[0]} << "." << unsigned{ip[1]} << "."
          << unsigned{ip[2]} << "." << unsigned{ip[3]} << "\n";
    }
    if (!out) return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;
}

int RunIdle(const Options& o) {
  ustk::ustk_init_params params{};
  params.conf_dir = o.conf_dir.c_str();
  CPU_ZERO(&params.cpus);
  CPU_SET(rte_lcore_id(), &params.cpus);
  if (ustk::ustk_init(&params) != 0) return Usage("stack start-up");
  ustk::ustk_context* ctx = ustk::ustk_create_context(static_cast<int>(rte_lcore_id()));
  if (ctx == nullptr) {
    ustk::ustk_destroy();
    return Usage("stack context");
  }
  int rc = 0;
  if (!o.ready_file.empty() && !WriteReadyFile(o.ready_file)) {
    fprintf(stderr, "FAIL ready file %s\n", o.ready_file.c_str());
    rc = 1;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
  while (rc == 0 && !g_stop.load() && std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 1000; ++i) ustk::wytcp_run_stack(ctx);
  }
  ustk::ustk_destroy_context(ctx);
  ustk::ustk_destroy();
  if (rc == 0) printf("PASS idle\n");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) return Usage("arguments");
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  std::vector<std::string> words = Words(o.eal);
  words.insert(words.begin(), "ustk_e2e");
  std::vector<char*> eal_argv;
  for (std::string& w : words) eal_argv.push_back(w.data());
  if (rte_eal_init(static_cast<int>(eal_argv.size()), eal_argv.data()) < 0) return Usage("framework start-up");
  const std::string run_dir = rte_eal_get_runtime_dir();

  zelbo::tolm::network::ustk::wybuf_options wybuf;
  wybuf.total = zelbo::tolm::network::ustk::kWybufGiB;
  wybuf.areas = zelbo::tolm::network::ustk::WybufAreaSource::kMemfd;
  wybuf.addresses = zelbo::tolm::network::ustk::WybufAddressSource::kIdentity;
  const std::string area_file = o.conf_dir + "/wybuf_conf";
  wybuf.area_file = area_file.c_str();
  int rc = 0;
  if (ustk::wytcp_wybuf_init_with(wybuf) != 0 || ustk::wytcp_wybuf_post_init(nullptr) != 0) {
    rc = Usage("packet memory");
  } else {
    rc = RunIdle(o);
  }
  rte_eal_cleanup();
  std::error_code ec;
  std::filesystem::remove_all(run_dir, ec);
  return rc;
}
