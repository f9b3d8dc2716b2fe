// quarcli: the console tool of quarnode.
//
//   quarcli <node> <command words...>                 local console channel
//   quarcli --server=<ip:port> <command words...>     console RPC service
//
// <node> is the server's node name as given to quarnode -n (none: quarnode).
// Examples:
//   quarcli quarnode config get --qn_cntl_port
//   quarcli --server=127.0.0.1:9050 config dump --format=json
//   quarcli quarnode log --get_level
//
// Prints the command's output. Exit status: 0 when the command succeeded;
// otherwise the command's code (22 usage, 1 an option refused, 110 no answer)
// or 1; over RPC also 1 when the call failed. "health" exits 1 while the
// server is unhealthy, both ways, its answer on stdout. A node whose server
// does not run here answers 1 (22 when the "node" is a command word: the
// node name was left out), with the usage; a command word the server has
// not answers 22 naming it, with the usage.
#include <signal.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "common/cli/local_cli_sender.h"
#include "common/cli/local_queue.h"
#include "common/cli/segment.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/rpc/settings.h"
#include "kv/quarnode/server_main/server_name.h"
#include "tolm_log/tolm_log.h"
#include "tolmconsole.pb.h"

namespace {

using namespace zelbo::tolm;

constexpr const char* kUsage =
    "usage: quarcli <node> <command words...>\n"
    "       quarcli --server=<ip:port> <command words...>\n"
    "  <node>: the server's node name (quarnode -n); the server runs on this host\n"
    "  --server: the server's control address, reached through its console RPC service\n"
    "  commands: health, config, log, perf, mem, slot, region, gc, meta\n"
    "  e.g. quarcli quarnode config get --qn_cntl_port\n"
    "       quarcli quarnode slot --list\n";

// The first words of the server's console commands: a command line that
// begins with one left the node name out.
constexpr std::array<const char*, 9> kCommands = {"health", "config", "log", "perf", "mem",
                                                  "slot",   "region", "gc",  "meta"};

bool IsCommandWord(const std::string& word) {
  for (const char* c : kCommands) {
    if (word == c) return true;
  }
  return false;
}

// The process id an owner lock holds when that process has ended; 0 while
// it lives, or when the lock says nothing certain (none, unreadable, not a
// number).
pid_t LeftByEndedProcess(const std::string& owner_lock) {
  std::FILE* f = std::fopen(owner_lock.c_str(), "re");
  if (f == nullptr) return 0;
  long pid = 0;
  const bool read = std::fscanf(f, "%ld", &pid) == 1;
  std::fclose(f);
  if (!read || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return 0;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH ? static_cast<pid_t>(pid) : 0;
}

// Before anything is sent: a node whose console channel does not exist on
// this host gets what is wrong and the usage, not the channel's bare error.
// 0 when the channel is there.
int CheckLocalServer(const std::string& node, const std::string& server, const std::vector<std::string>& words) {
  const std::string queue = std::string(common::cli::kShmDir) + common::cli::LocalCliName(server);
  std::error_code ec;
  if (std::filesystem::exists(queue, ec)) {
    // A channel a killed server left (the next start replaces it): a command
    // sent there would wait out the whole time-out for an answer.
    const pid_t owner = LeftByEndedProcess(queue + ".owner");
    if (owner <= 0) return 0;
    std::cerr << "quarcli: no server '" << server << "' runs on this host (its console channel " << queue
              << " was left by process " << owner << ", which has ended)\n"
              << kUsage;
    return 1;
  }
  if (IsCommandWord(node)) {
    std::cerr << "quarcli: '" << node
              << "' is a console command, not a node: name the node first, e.g. quarcli quarnode " << node;
    for (const auto& w : words) std::cerr << ' ' << w;
    std::cerr << '\n';
  } else {
    std::cerr << "quarcli: no server '" << server << "' runs on this host (no console channel " << queue << ")\n";
  }
  std::cerr << kUsage;
  return IsCommandWord(node) ? 22 : 1;
}

// The health answer's state: unhealthy as text ("unhealthy: ...") or as
// JSON ({"state":"unhealthy",...}).
bool Unhealthy(const std::string& answer) {
  return answer.rfind("unhealthy", 0) == 0 || answer.rfind("{\"state\":\"unhealthy\"", 0) == 0;
}

// A command line whose first word is no console command: named, with the
// usage, before anything is sent.
int UnknownCommand(const std::string& word) {
  std::cerr << "quarcli: '" << word << "' is not a console command (";
  for (size_t i = 0; i < kCommands.size(); ++i) std::cerr << (i == 0 ? "" : ", ") << kCommands[i];
  std::cerr << ")\n" << kUsage;
  return 22;
}

int RunLocal(const std::string& node, const std::vector<std::string>& words) {
  const std::string server = kv::qn::ServerNameOfNode(node);
  if (const int refused = CheckLocalServer(node, server, words); refused != 0) return refused;
  std::vector<const char*> argv = {"quarcli", server.c_str()};
  for (const auto& w : words) argv.push_back(w.c_str());
  std::string out;
  int code = 0;
  try {
    common::cli::LocalCliSender sender("quarcli");
    code = sender.ExecuteCommand(static_cast<int>(argv.size()), argv.data(), &out);
  } catch (const std::exception& e) {
    std::cerr << "quarcli: " << e.what() << std::endl;
    return 1;
  }
  if (code == 110) out = "no answer from '" + server + "' within 20 seconds";
  // An unhealthy server's answer is the answer, not an error.
  const bool health = words.front() == "health" && (code == 0 || code == 1);
  std::ostream& os = code == 0 || health ? std::cout : std::cerr;
  os << out;
  if (!out.empty() && out.back() != '\n') os << '\n';
  if (code == 0) return 0;
  return code > 0 && code < 256 ? code : 1;
}

// "host:port", the port digits only from 1 to 65535: the channel would
// log its own refusal of a malformed one beside ours, and read a port with
// junk after its digits as the digits.
bool IsServerAddress(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || address.find(':') != colon) return false;
  const std::string port = address.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const int n = std::stoi(port);
  return n >= 1 && n <= 65535;
}

int RunRemote(const std::string& address, const std::vector<std::string>& words) {
  if (!IsServerAddress(address)) {
    std::cerr << "quarcli: bad server address '" << address << "' (--server=<ip:port>, a port from 1 to 65535)\n";
    return 1;
  }
  common::rpc::Channel channel;
  common::rpc::ChannelOptions options;
  options.timeout_ms = 30000;
  options.max_retry = 0;
  if (channel.Init(address.c_str(), &options) != 0) {
    std::cerr << "quarcli: bad server address '" << address << "'" << std::endl;
    return 1;
  }
  ::console::CommandService_Stub stub(&channel);
  ::console::CommandRequest request;
  for (const auto& w : words) request.add_command(w);
  ::console::CommandResponse response;
  common::rpc::Controller cntl;
  stub.DealCommand(&cntl, &request, &response, nullptr);
  if (cntl.Failed()) {
    std::cerr << "quarcli: " << address << ": " << cntl.ErrorText() << " (" << cntl.ErrorCode() << ")" << std::endl;
    return 1;
  }
  // The command's code as the local channel gives it (0 from servers that
  // send none; those say unhealthy only in the text).
  const int code = response.code();
  // An unhealthy server's answer is the answer; a bad option is an error.
  const bool health = words.front() == "health" && (code == 0 || code == 1);
  std::ostream& os = code == 0 || health ? std::cout : std::cerr;
  os << response.result();
  if (!response.result().empty() && response.result().back() != '\n') os << '\n';
  if (code == 0) return health && Unhealthy(response.result()) ? 1 : 0;
  return code > 0 && code < 256 ? code : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Like the server: no abseil lock graph inside gRPC's locks.
  common::rpc::DisableMutexDeadlockDetection();
  // The libraries' own records (e.g. the plain-text notice of the RPC
  // channel) would mix with the command's output.
  Logger::SetCoreSeverityLvl(logger::level::error);
  if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 22;
  }
  const std::string first = argv[1];
  const std::vector<std::string> words(argv + 2, argv + argc);
  constexpr const char kServer[] = "--server=";
  // A command word in the node's place is the node left out (RunLocal).
  if (!IsCommandWord(first) && !IsCommandWord(words.front())) return UnknownCommand(words.front());
  if (first.rfind(kServer, 0) == 0) return RunRemote(first.substr(sizeof(kServer) - 1), words);
  return RunLocal(first, words);
}
