#include "tools/quarload/slot_owner.h"

#include <algorithm>

#include "common/error.h"
#include "common/mutex.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/server_address.h"
#include "slotmasterrpc.pb.h"
#include "tools/quarload/region_version.h"

namespace zelbo::tolm::quarload {

void SetCallOptions(int64_t timeout_ms, common::rpc::ChannelOptions* co) {
  co->timeout_ms = static_cast<int32_t>(timeout_ms);
  co->max_retry = 0;
  co->connect_timeout_ms = static_cast<int32_t>(std::min<int64_t>(timeout_ms, 5000));
}

bool SlotNotServed(int code) {
  switch (code < 0 ? -code : code) {
    case error::kErrorSSSlotNotFound:
    case error::kErrorSSSlotOpening:
    case error::kErrorSSSlotClosing:
    case error::kErrorSSSlotNotReady:
    case error::kErrorSSSlotAlreadyClosed:
    case error::kErrorSSSlotUnwritable:
    case error::kErrorSSSlotInEmigration:
    case error::kErrorSSSlotInImmigration:
    case error::kErrorSSSlotSwitchOff:
    // Routed to a worker the slot is not on (the slot opening at its new
    // owner as the call came): checked before anything is done.
    case error::kErrorSSSubqueueNotOwned:
    // A region's: its slot closing at the old owner, not loaded yet at the
    // new one.
    case error::kErrorSSRegionNotFound:
    case error::kErrorSSRegionNotReady:
    case error::kErrorSSRegionClosed:
      return code != 0;
    default:
      return false;
  }
}

std::string MasterOwners::Owner(int32_t slot, std::string* addr) {
  slotmasterpb::DiscoveryService_Stub stub(channel_);
  slotmasterpb::GetSingleSlotViewRequest req;
  req.set_slot_sn(slot);
  slotmasterpb::GetSingleSlotViewResponse resp;
  common::rpc::Controller cntl;
  cntl.set_timeout_ms(timeout_ms_);
  // A master started again is asked at once, not after the channel's
  // reconnect back-off (3 s) of failing every question (a question is safe
  // to ask twice; a master still down is found so at once).
  cntl.set_max_retry(1);
  stub.GetSingleSlotView(&cntl, &req, &resp, nullptr);
  if (cntl.Failed()) return cntl.ErrorText() + " (" + std::to_string(cntl.ErrorCode()) + ")";
  if (const int code = resp.header().err().code(); code != 0) return MasterErrorText(code, resp.header().err().msg());
  common::ServerAddress a;
  a.set_n_ip(resp.slotserver().addr());
  a.set_port(static_cast<uint16_t>(resp.slotserver().port()));
  if (a.ip() == 0 || a.port() == 0) return "the master named no server for slot " + std::to_string(slot);
  *addr = a.as_str();
  return "";
}

OwnerFollow::~OwnerFollow() = default;

std::string OwnerFollow::AskLocked(int32_t slot, std::string* addr) {
  std::string now;
  if (std::string err = source_->Owner(slot, &now); !err.empty()) return err;
  Known& k = known_[slot];
  if (!k.addr.empty() && k.addr != now) changes_.fetch_add(1);
  k.addr = now;
  k.asked = std::chrono::steady_clock::now();
  *addr = now;
  return "";
}

std::string OwnerFollow::Owner(int32_t slot, std::string* addr) {
  common::MutexLock l(mu_);
  if (auto it = known_.find(slot); it != known_.end()) {
    *addr = it->second.addr;
    return "";
  }
  return AskLocked(slot, addr);
}

std::string OwnerFollow::Refused(int32_t slot, std::string* addr) {
  common::MutexLock l(mu_);
  // Refused callers pause before they send again: a fresh answer serves.
  if (auto it = known_.find(slot); it != known_.end() && std::chrono::steady_clock::now() - it->second.asked < kFresh) {
    *addr = it->second.addr;
    return "";
  }
  return AskLocked(slot, addr);
}

google::protobuf::RpcChannel* OwnerFollow::Channel(const std::string& addr, int group) {
  common::MutexLock l(mu_);
  std::unique_ptr<google::protobuf::RpcChannel>& c = channels_[{addr, group}];
  if (c == nullptr) {
    common::rpc::ChannelOptions co;
    SetCallOptions(channel_timeout_ms_, &co);
    if (group != 0) co.connection_group = "quarload-" + std::to_string(group);
    auto channel = std::make_unique<common::rpc::Channel>();
    if (channel->Init(addr, &co) != 0) return nullptr;
    c = std::move(channel);
  }
  return c.get();
}

void OwnerFollow::UseChannel(const std::string& addr, std::unique_ptr<google::protobuf::RpcChannel> channel) {
  common::MutexLock l(mu_);
  channels_[{addr, 0}] = std::move(channel);
}

}  // namespace zelbo::tolm::quarload
