// quarload: load and verification over a server's RegionService or its
// data door (--door=data), in the manner of fio. See kUsage in options.cc; e.g.
//   quarload --server=127.0.0.1:9050 --slot=1 --region=1 --create --rw=randwrite --bs=4k --iodepth=16 --size=64MiB
//   --verify quarload --server=127.0.0.1:9050 --slot=1 --region=1 --rw=randread --bs=4k --iodepth=16 --size=64MiB
//   --verify
// Writes follow the region's version at the cluster master (--master) unless
// --version=N is given; --master without --server also finds the slot's
// owner there and follows it across a move or a takeover. --ack_log=FILE logs each acknowledged write;
// --check_log=FILE reads the logged blocks back instead of a load;
// --rw=copy has the server copy a version of another region instead.
// Exit status: 0 when no call failed and no block mismatched (a check: no
// block missing or changed, no read failed), 1 otherwise, 22 on a bad
// command line (nothing is sent then, but the region's size is asked for
// a range to fit). SIGINT or SIGTERM during a load ends
// it as its --runtime would, with its summary; a second one ends the
// process at once.
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/rpc/channel.h"
#include "common/rpc/settings.h"
#include "tolm_log/tolm_log.h"
#include "tools/quarload/data_door.h"
#include "tools/quarload/load_run.h"
#include "tools/quarload/options.h"
#include "tools/quarload/region_copy.h"
#include "tools/quarload/region_version.h"

namespace {

volatile sig_atomic_t g_stop_signal = 0;

void OnStopSignal(int sig) {
  g_stop_signal = sig;
  zelbo::tolm::quarload::StopRuns();
}

// The first SIGINT or SIGTERM stops the load; the handler is then reset,
// so a second one ends the process as before.
void StopLoadOnSignals() {
  struct sigaction sa = {};
  sa.sa_handler = OnStopSignal;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

namespace zelbo::tolm::quarload {
namespace {

// A run under --check_log: reads the acknowledged blocks back; the exit
// code.
int RunCheckLog(const Options& o, common::rpc::Channel* channel, OwnerFollow* owners) {
  if (owners != nullptr) {
    const CheckSummary c = CheckLog(o, nullptr, owners);
    std::cout << FormatCheck(c, o.json) << std::flush;
    return c.Passed() ? 0 : 1;
  }
  CheckSummary c;
  if (o.door == Door::kData) {
    std::map<int32_t, uint32_t> sub_queues;
    // With --data_sub_queue every slot's blocks go to that one.
    std::string failed = o.data_sub_queue >= 0 ? "" : QuerySubQueues(o, channel, &sub_queues);
    if (failed.empty()) failed = StartDataDoor(o);
    if (!failed.empty()) {
      std::cerr << "quarload: data door: " << failed << std::endl;
      return 1;
    }
    c = CheckLogDataDoor(o, sub_queues);
    StopDataDoor();
  } else {
    c = CheckLog(o, channel);
  }
  std::cout << FormatCheck(c, o.json) << std::flush;
  return c.Passed() ? 0 : 1;
}

// Creates the region of --create at the version the master holds for it:
// 0, or the exit code after the error is printed.
int CreateRegionAt(const Options& o, MasterVersions* versions, common::rpc::Channel* channel, OwnerFollow* owners) {
  // A new region starts at the version the master holds for it.
  Options create = o;
  if (versions != nullptr) {
    const std::string failed = versions->Current(o.region, &create.version);
    if (!failed.empty()) {
      std::cerr << "quarload: asking the master " << o.master << " for region " << o.region
                << "'s version failed: " << failed << std::endl;
      return 1;
    }
  }
  google::protobuf::RpcChannel* at = channel;
  if (owners != nullptr) {
    std::string owner;
    if (const std::string failed = owners->Owner(o.slot, &owner); !failed.empty()) {
      std::cerr << "quarload: asking the master " << o.master << " for slot " << o.slot << "'s owner failed: " << failed
                << std::endl;
      return 1;
    }
    at = owners->Channel(owner, 0);
    if (at == nullptr) {
      std::cerr << "quarload: the master named slot " << o.slot << "'s owner '" << owner << "', no server address"
                << std::endl;
      return 1;
    }
  }
  const std::string failed = CreateRegion(create, at);
  if (!failed.empty()) {
    std::cerr << "quarload: creating region " << o.region << " in slot " << o.slot << " failed: " << failed
              << std::endl;
    return 1;
  }
  return 0;
}

// Fits the range to the size of the region at the server: 0, or the exit
// code after the error is printed.
int FitToRegion(Options* o, common::rpc::Channel* channel, OwnerFollow* owners) {
  // The range is the region's at the server, whose size this asks for; a
  // region or slot not there ends the run here, before the load.
  int64_t bytes = 0;
  int refused = 0;
  const std::string where = owners != nullptr ? "slot " + std::to_string(o->slot) + "'s owner" : o->server;
  if (const std::string failed = RegionSize(*o, channel, owners, &bytes, &refused); !failed.empty()) {
    std::cerr << "quarload: asking " << where << " for region " << o->region << "'s size failed: " << failed
              << std::endl;
    if (const std::string why = EveryCallRefused(*o, refused); !why.empty()) {
      std::cerr << "quarload: " << why << std::endl;
    }
    return 1;
  }
  if (const std::string bad = FitRange(o, bytes); !bad.empty()) {
    std::cerr << "quarload: " << bad << " (its size at " << where << ")" << std::endl;
    return 22;
  }
  return 0;
}

// A run under --rw=copy: the target region made or its size asked, then
// the copy polled to its end; the exit code.
int RunCopyMode(Options* o, common::rpc::Channel* channel, OwnerFollow* owners) {
  if (o->create) {
    if (const int code = CreateRegionAt(*o, nullptr, channel, owners); code != 0) return code;
  } else if (!o->region_size_given) {
    if (const int code = FitToRegion(o, channel, owners); code != 0) return code;
  }
  StopLoadOnSignals();
  const CopyResult r = RunCopy(*o, channel, owners, o->json ? &std::cerr : &std::cout);
  if (g_stop_signal != 0) std::cerr << "quarload: stopped by signal " << g_stop_signal << std::endl;
  std::cout << FormatCopy(*o, r, o->region_size) << std::flush;
  return r.end == CopyEnd::kFinished ? 0 : 1;
}

}  // namespace
}  // namespace zelbo::tolm::quarload

int main(int argc, char** argv) {
  using namespace zelbo::tolm;
  common::rpc::DisableMutexDeadlockDetection();
  // The libraries' own records would mix with the progress lines.
  Logger::SetCoreSeverityLvl(logger::level::error);
  quarload::Options o;
  const std::string err = quarload::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &o);
  if (err == "help") {
    std::cout << quarload::kUsage;
    return 0;
  }
  if (!err.empty()) {
    std::cerr << "quarload: " << err << "\n" << quarload::kUsage;
    return 22;
  }
  common::rpc::Channel channel;
  common::rpc::ChannelOptions co;
  quarload::SetCallOptions(o.timeout_ms, &co);
  if (channel.Init(o.server, &co) != 0) {
    std::cerr << "quarload: bad server address '" << o.server << "'" << std::endl;
    return 22;
  }
  // With --json only the summary goes to stdout.
  std::ostream* progress = o.json ? &std::cerr : &std::cout;
  // Under --master without --server the slot's owner is the master's.
  common::rpc::Channel master_channel;
  if (master_channel.Init(o.master, &co) != 0) {
    std::cerr << "quarload: bad master address '" << o.master << "'" << std::endl;
    return 22;
  }
  quarload::MasterOwners master_owners(&master_channel, o.timeout_ms);
  std::unique_ptr<quarload::OwnerFollow> owners;
  if (o.follow) owners = std::make_unique<quarload::OwnerFollow>(&master_owners, o.timeout_ms);
  if (!o.check_log.empty()) return quarload::RunCheckLog(o, &channel, owners.get());
  if (o.rw == quarload::Rw::kCopy) return quarload::RunCopyMode(&o, &channel, owners.get());
  quarload::AckLog ack_log;
  if (!o.ack_log.empty()) {
    if (const std::string failed = ack_log.Open(o.ack_log); !failed.empty()) {
      std::cerr << "quarload: " << failed << std::endl;
      return 1;
    }
  }
  quarload::AckLog* log = o.ack_log.empty() ? nullptr : &ack_log;
  // Under --version=0 writes follow the region's version at the master.
  std::unique_ptr<quarload::MasterVersions> versions;
  if (!quarload::IsRead(o.rw) && o.version == 0) {
    versions = std::make_unique<quarload::MasterVersions>(&master_channel, o.timeout_ms);
  }
  if (o.create) {
    if (const int code = quarload::CreateRegionAt(o, versions.get(), &channel, owners.get()); code != 0) return code;
  }
  if (!o.create && !o.region_size_given) {
    if (const int code = quarload::FitToRegion(&o, &channel, owners.get()); code != 0) return code;
  }
  quarload::Summary s;
  StopLoadOnSignals();
  if (o.door == quarload::Door::kData) {
    uint32_t sub_queue = static_cast<uint32_t>(o.data_sub_queue);
    // Following the owner each job asks its owner.
    std::string failed =
        o.data_sub_queue >= 0 || owners != nullptr ? "" : quarload::QuerySlotSubQueue(o, &channel, &sub_queue);
    if (failed.empty()) failed = quarload::StartDataDoor(o);
    if (!failed.empty()) {
      std::cerr << "quarload: data door: " << failed << std::endl;
      return 1;
    }
    s = quarload::RunDataLoad(o, sub_queue, progress, versions.get(), log, owners.get());
    quarload::StopDataDoor();
  } else if (owners != nullptr) {
    s = quarload::RunLoadFollowing(o, owners.get(), progress, versions.get(), log);
  } else {
    // More connections than one: channels of groups of their own, so that no
    // two share a connection.
    std::vector<std::unique_ptr<common::rpc::Channel>> more;
    std::vector<google::protobuf::RpcChannel*> channels{&channel};
    for (int i = 1; i < o.connections; ++i) {
      common::rpc::ChannelOptions grouped = co;
      grouped.connection_group = "quarload-" + std::to_string(i);
      more.push_back(std::make_unique<common::rpc::Channel>());
      if (more.back()->Init(o.server, &grouped) != 0) {
        std::cerr << "quarload: bad server address '" << o.server << "'" << std::endl;
        return 22;
      }
      channels.push_back(more.back().get());
    }
    s = quarload::RunLoad(o, channels, progress, versions.get(), log);
  }
  if (g_stop_signal != 0) {
    std::cerr << "quarload: stopped by signal " << g_stop_signal << " after " << s.seconds << " s" << std::endl;
  }
  std::cout << quarload::FormatSummary(o, s) << std::flush;
  return s.errors == 0 && s.mismatches == 0 ? 0 : 1;
}
