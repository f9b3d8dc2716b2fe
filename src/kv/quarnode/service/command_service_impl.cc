#include "kv/quarnode/service/command_service_impl.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/cli/local_cli_sender.h"
#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "kv/quarnode/node/quarnode.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/service/config_command.h"
#include "kv/quarnode/service/rpc_frame.h"
#include "kv/quarnode/slot/slot_service.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::service {

namespace {

constexpr const char* kGcIOCountUsage = "cmd: tolm quarnode --server=ip:port gc io count --slot --region";
constexpr const char* kProgram = "tolm";
// The console's code of a bad usage, as the local channel answers it.
constexpr int kUsageCode = 22;

// strtol's reading (leading blanks, a sign, trailing text ignored), but a
// value without any digit or outside [lo, hi] is refused.
bool ParsePrefixInt(const std::string& text, long long lo, long long hi, long long* out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The sub-command a console command runs: the first of `order` among its
// options (the local handlers pick it so, whatever else is given); empty
// when none is given.
std::string SubCommand(const common::console::CommandOptions& options, std::initializer_list<const char*> order) {
  for (const char* key : order) {
    if (options.find(key) != options.end()) return key;
  }
  return {};
}

// Whether a console command changes the server's settings, its state or its
// stored data, picking the sub-command as its handler does. The forwarded
// handlers do not stop at --help, so neither does this; only "config set"
// (answered here) and "log" (which takes exactly one option) answer a help
// request without acting. A command this door does not know counts as a
// change: one added later is not served to the network unchecked.
bool ChangesState(const std::string& cmd, const common::console::CommandOptions& options, bool help) {
  // No command text: the local console answers with its command names.
  if (cmd.empty() || cmd == "config dump" || cmd == "config get" || cmd == "gc io count" || cmd == "health" ||
      cmd == "gc") {
    return false;
  }
  if (cmd == "config set") return !help;
  if (cmd == "log") {
    for (const auto& [key, value] : options) {
      if (key != "status" && key != "get_level" && key != "help" && key != "h") return true;
    }
    return false;
  }
  if (cmd == "perf") return SubCommand(options, {"worker", "lat", "slot", "read", "write", "net", "reset"}) == "reset";
  if (cmd == "mem") {
    // Returning free memory and the profiler switch act on the process.
    const std::string sub = SubCommand(options, {"status", "release", "heap-profiler"});
    return sub == "release" || sub == "heap-profiler";
  }
  if (cmd == "slot") {
    const std::string sub = SubCommand(options, {"list", "open", "close", "status", "db_stats"});
    return sub == "open" || sub == "close";
  }
  if (cmd == "region") {
    const std::string sub = SubCommand(
        options, {"list", "create", "delete", "read", "write", "counter", "list-version", "recovery", "remove-limit"});
    return sub == "create" || sub == "delete" || sub == "write" || sub == "recovery" || sub == "remove-limit";
  }
  if (cmd == "meta") {
    // Any change given counts, whatever read comes first in its order.
    static constexpr const char* kChanging[] = {"setMeta",      "setDbmeta",    "setCachemeta", "delMeta",
                                                "delDbmeta",    "delCachemeta", "addMeta",      "invalidCachemeta",
                                                "setCheckInfo", "rollback"};
    for (const char* key : kChanging) {
      if (options.find(key) != options.end()) return true;
    }
    return false;
  }
  // "perf transport start|stop" switch the transport's counting; anything
  // else is unknown here.
  return true;
}

// Outside text made safe for one log line: control characters replaced,
// long text cut.
std::string Printable(const std::string& text) {
  constexpr std::size_t kMax = 256;
  std::string out = text.substr(0, kMax);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (text.size() > out.size()) out += "...";
  return out;
}

bool IsLoopback(const common::ServerAddress& peer) { return (peer.ip() >> 24) == 127; }

}  // namespace

QuarNodeCommandServiceImpl::QuarNodeCommandServiceImpl(std::string server_name, ServiceSettings settings,
                                                       SlotService* slot_service)
    : server_name_(std::move(server_name)), settings_(std::move(settings)), slot_service_(slot_service) {}

void QuarNodeCommandServiceImpl::DealCommand(google::protobuf::RpcController* controller,
                                             const ::console::CommandRequest* request,
                                             ::console::CommandResponse* response, google::protobuf::Closure* done) {
  // The door's allow-list first; a refused call is answered there.
  if (!AdmitCall(settings_, GetDescriptor()->FindMethodByName("DealCommand"), controller, done, /*audit=*/false))
    return;
  common::rpc::ClosureGuard done_guard(done);
  auto* cntl = static_cast<common::rpc::Controller*>(controller);
  const common::ServerAddress& peer = cntl->remote_side();
  if (logger::ShouldLog(logger::level::debug)) {
    // The layer carries no client log id.
    TLOG_DEBUG(slot_logger, "Received request[log_id={}] from {} to {}", 0, peer, cntl->local_side());
  }

  std::string cmd;
  CommandOptions options;
  bool help = false;
  if (!common::console::ParsingCommandRequest(request, &cmd, &options, &help)) {
    response->set_result("Invalid parameter format.");
    response->set_code(22);
    TLOG_ERROR(slot_logger, "Invalid parameter format.");
    return;
  }
  // Settings, state and data change only from this host unless the
  // operator allowed remote changes; a peer on the network may still read.
  const bool changes = ChangesState(cmd, options, help);
  if (changes && !IsLoopback(peer) && !remote_changes_.load()) {
    TLOG_AUDIT(slot_logger, "console rpc refused '{}' from {}: not a loopback peer",
               Printable(fmt::format("{}", fmt::join(request->command(), " "))), peer);
    response->set_code(kRemoteChangeRefusedCode);
    response->set_result(kRemoteChangeRefused);
    return;
  }
  if (cmd == "config dump") {
    HandleConfigDump(help, options, response);
  } else if (cmd == "config set") {
    HandleConfigSet(help, options, peer.as_str(), response);
  } else if (cmd == "config get") {
    HandleConfigGet(help, options, response);
  } else if (cmd == "gc io count") {
    HandleGcIOCount(help, options, response);
  } else if (cmd == "health") {
    HandleHealth(options, response);
  } else {
    ForwardCommand(request, changes ? &peer : nullptr, response);
  }
}

void QuarNodeCommandServiceImpl::HandleHealth(const CommandOptions& options, ::console::CommandResponse* response) {
  if (!health_) {
    response->set_code(1);
    response->set_result(kNoHealthCheck);
    return;
  }
  int code = 0;
  response->set_result(health_(options, &code));
  response->set_code(code);
}

void QuarNodeCommandServiceImpl::HandleConfigDump(bool help, const CommandOptions& options,
                                                  ::console::CommandResponse* response) {
  std::string out;
  response->set_code(ConfigDump(help, options, &out));
  response->set_result(std::move(out));
}

void QuarNodeCommandServiceImpl::HandleConfigGet(bool help, const CommandOptions& options,
                                                 ::console::CommandResponse* response) {
  std::string out;
  response->set_code(ConfigGet(help, options, &out));
  response->set_result(std::move(out));
}

void QuarNodeCommandServiceImpl::HandleConfigSet(bool help, const CommandOptions& options, const std::string& caller,
                                                 ::console::CommandResponse* response) {
  std::string out;
  response->set_code(ConfigSet(help, options, "console rpc " + caller, &out));
  response->set_result(std::move(out));
}

void QuarNodeCommandServiceImpl::HandleGcIOCount(bool help, const CommandOptions& options,
                                                 ::console::CommandResponse* response) {
  if (help) {
    response->set_code(kUsageCode);
    response->set_result(kGcIOCountUsage);
    return;
  }
  // A refusal carries a code, as the channel's commands do: quarcli exits
  // with it instead of 0.
  const auto refuse = [response](int code, std::string text) {
    response->set_code(code);
    response->set_result(std::move(text));
  };
  auto slot_it = options.find("slot");
  if (slot_it == options.end() || slot_it->second.empty()) {
    return refuse(kUsageCode, "Missing slot parameter, must specify slot.");
  }
  auto region_it = options.find("region");
  if (region_it == options.end() || region_it->second.empty()) {
    return refuse(kUsageCode, "Missing region parameter, must specify region.");
  }
  long long slot = 0;
  long long region = 0;
  if (!ParsePrefixInt(slot_it->second, INT32_MIN, INT32_MAX, &slot)) {
    return refuse(kUsageCode, "Invalid slot parameter: " + slot_it->second);
  }
  if (!ParsePrefixInt(region_it->second, LLONG_MIN, LLONG_MAX, &region)) {
    return refuse(kUsageCode, "Invalid region parameter: " + region_it->second);
  }
  // A region without normal-GC state leaves both untouched.
  uint64_t count = 0;
  bool use_bitmap = false;
  SlotService* slots = slot_service_;
  std::shared_ptr<region::Region> r;
  const int rc =
      slots == nullptr ? -error::kErrorSSSlotNotFound : slots->GetRegion(region, static_cast<int32_t>(slot), &r);
  if (rc != 0 || !r) return refuse(rc != 0 ? rc : -error::kErrorSSRegionNotFound, "Get Region failed.");
  r->GetGcIOCount(&count, &use_bitmap);
  response->set_result(fmt::format("use bitmap:{} io count = {}", use_bitmap ? 1 : 0, count));
}

void QuarNodeCommandServiceImpl::HandleServerCommand(const ::console::CommandRequest* request,
                                                     ::console::CommandResponse* response) {
  ForwardCommand(request, nullptr, response);
}

void QuarNodeCommandServiceImpl::ForwardCommand(const ::console::CommandRequest* request,
                                                const common::ServerAddress* audit_peer,
                                                ::console::CommandResponse* response) {
  std::vector<const char*> argv = {kProgram, server_name_.c_str()};
  for (const auto& word : request->command()) argv.push_back(word.c_str());

  // A reply endpoint per request: senders remove a leftover queue of their
  // own name, and a shared one would take or lose other requests' answers.
  const std::string sender_name = fmt::format("{}-rpc-{}", kProgram, forward_seq_.fetch_add(1) + 1);
  std::string out;
  int code = 0;
  try {
    common::cli::LocalCliSender sender(sender_name);
    // The local console logs the change under this endpoint's name.
    if (audit_peer != nullptr) {
      TLOG_AUDIT(slot_logger, "console rpc '{}' from {}, reply endpoint {}",
                 Printable(fmt::format("{}", fmt::join(request->command(), " "))), *audit_peer, sender.CliName());
    }
    sender.SetReplyWait(std::chrono::milliseconds(forward_wait_ms_.load()));
    sender.SetCancel([this] { return stopping_.load() || QuarNode::IsStopped(); });
    code = sender.ExecuteCommand(static_cast<int>(argv.size()), argv.data(), &out);
  } catch (const std::exception& e) {
    code = -1;
    out = e.what();
  }
  if (code == 0) {
    response->set_result(std::move(out));
    return;
  }
  TLOG_INFO(slot_logger, "Execute command failed, err={},msg={}", code, out);
  response->set_code(code);
  if (code == 22) {
    response->set_result("Invalid command, execute \"tolm quarnode --help\" for help info. msg=" + out);
  } else if (code == 110) {
    response->set_result("Command failed: timeout. msg=" + out);
  } else if (code == 125) {
    response->set_result("Command failed: server stopping. msg=" + out);
  } else {
    response->set_result(fmt::format("Command failed, error code is: {}\n{}", code, out));
  }
}

}  // namespace zelbo::tolm::kv::qn::service
