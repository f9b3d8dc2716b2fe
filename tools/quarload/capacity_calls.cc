// Repeated capacity calls of many entries over a server's RPC door, one at a
// time, each call's wall time printed: the load beside which a probe reads
// the same slot.
//
//   quarload_capacity --server=IP:PORT --slot=N --region=N [--kind=versions|total|valid|rollback]
//                     [--entries=1000000] [--versions=1] [--calls=10] [--timeout_ms=60000]
//
// --versions: the versions each entry names (1, 2, ...), and with
// --kind=total or valid (valid capacity) the request's versions. --kind=rollback: a rollback batch
// whose every entry names the region, rollback version 1 and new version 2
// (it rolls the region back once).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "slotserverrpc.pb.h"

namespace {

using zelbo::tolm::common::rpc::Channel;
using zelbo::tolm::common::rpc::ChannelOptions;
using zelbo::tolm::common::rpc::Controller;
namespace pb = slotserverpb;

std::map<std::string, std::string> Flags(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) continue;
    const size_t eq = a.find('=');
    flags[a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2)] =
        eq == std::string::npos ? "" : a.substr(eq + 1);
  }
  return flags;
}

int64_t Int(const std::map<std::string, std::string>& f, const std::string& name, int64_t dflt) {
  auto it = f.find(name);
  return it == f.end() ? dflt : std::strtoll(it->second.c_str(), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  const auto f = Flags(argc, argv);
  const std::string server = f.count("server") ? f.at("server") : "127.0.0.1:9050";
  const auto slot = static_cast<int32_t>(Int(f, "slot", 1));
  const int64_t region = Int(f, "region", 1);
  const int64_t entries = Int(f, "entries", 1000000);
  const int64_t calls = Int(f, "calls", 10);
  const int64_t per_entry = Int(f, "versions", 1);
  const bool versions = !f.count("kind") || f.at("kind") == "versions";  // else a regions-capacity call
  const bool rollback = f.count("kind") && f.at("kind") == "rollback";
  Channel channel;
  ChannelOptions co;
  co.timeout_ms = static_cast<int32_t>(Int(f, "timeout_ms", 60000));
  co.max_retry = 0;  // each call once: a resent one would count twice
  if (channel.Init(server.c_str(), &co) != 0) {
    std::cerr << "bad server " << server << "\n";
    return 22;
  }
  pb::RegionService_Stub stub(&channel);
  pb::GetRegionsVersionCapacityRequest vreq;
  pb::GetRegionsCapacityRequest creq;
  pb::RollbackRegionsVersionRequest rreq;
  rreq.set_slot_sn(slot);
  vreq.set_slot_sn(slot);
  creq.set_slot_sn(slot);
  creq.set_capacity_type(f.count("kind") && f.at("kind") == "valid" ? pb::kValidCapacity : pb::kTotalCapacity);
  for (int64_t i = 0; i < entries; ++i) {
    if (rollback) {
      auto* p = rreq.add_rollback_paremeters();
      p->set_region_sn(region);
      p->set_rollback_version(1);
      p->set_new_version(2);
    } else if (versions) {
      auto* p = vreq.add_capacity_paremeters();
      p->set_region_sn(region);
      for (int64_t v = 1; v <= per_entry; ++v) p->add_versions(v);
    } else {
      creq.add_region_sns(region);
    }
  }
  if (!versions) {
    for (int64_t v = 1; v <= per_entry; ++v) creq.add_versions(v);
  }
  for (int64_t c = 0; c < calls; ++c) {
    Controller cntl;
    const auto start = std::chrono::steady_clock::now();
    int code = 0;
    int results = 0;
    if (rollback) {
      pb::RollbackRegionsVersionResponse resp;
      stub.RollbackRegionsVersion(&cntl, &rreq, &resp, nullptr);
      code = resp.header().err().code();
      results = resp.results_size();
    } else if (versions) {
      pb::GetRegionsVersionCapacityResponse resp;
      stub.GetRegionsVersionCapacity(&cntl, &vreq, &resp, nullptr);
      code = resp.header().err().code();
      results = resp.results_size();
    } else {
      pb::GetRegionsCapacityResponse resp;
      stub.GetRegionsCapacity(&cntl, &creq, &resp, nullptr);
      code = resp.header().err().code();
      results = resp.results_size();
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::cout << "call " << c << ": " << (cntl.Failed() ? cntl.ErrorText() : "ok") << " code=" << code
              << " results=" << results << " ms=" << ms << std::endl;
  }
  return 0;
}
