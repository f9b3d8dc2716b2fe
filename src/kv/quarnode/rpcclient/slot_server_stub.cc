/*
 * Turns a peer address into an RPC stub and shares it through the cache. Create looks the address
 * up first; only on a miss does it run Init on a stub nobody else can see yet, and then insert it.
 * Removal takes out just the map entry, so the channel goes with the last shared pointer.
 */
#include "kv/quarnode/rpcclient/slot_server_stub.h"

#include <string>
#include <utility>

#include "common/rpc/channel.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

common::Error SlotServerStub::Init(const SlotServerOptions& options) {
  const common::ServerAddress& addr = options.address;
  const std::string endpoint = addr.ip() != 0 && addr.port() != 0 ? addr.as_str() : std::string();
  common::rpc::ChannelOptions copts;
  if (options.connect_timeout_ms > 0) copts.connect_timeout_ms = options.connect_timeout_ms;
  if (options.timeout_ms > 0) copts.timeout_ms = options.timeout_ms;
  copts.peer_kind = "peers";  // the TLS of the channels to other servers

  auto channel = std::make_unique<common::rpc::Channel>();
  const int ret = channel->Init(endpoint, &copts);
  if (ret != 0) {
    TLOG_ERROR(slot_logger, "init brpc channel: endpoint={}, ret={}", endpoint, ret);
    return common::Error(ret, ("init rpc channel failed, endpoint=" + endpoint).c_str());
  }
  TLOG_DEBUG(slot_logger, "init brpc channel: endpoint={}, ret={}", endpoint, ret);
  // Ownership leaves the unique_ptr only after the error return, so a failed Init frees the
  // channel and does not touch stub_.
  stub_ = std::make_shared<slotserverpb::RegionService_Stub>(channel.release(),
                                                             google::protobuf::Service::STUB_OWNS_CHANNEL);
  return common::Error();
}

common::Error SlotServerStubCache::Create(const SlotServerOptions& options, std::shared_ptr<SlotServerStub>* stub) {
  const common::ServerAddress& key = options.address;
  if (stubs_.find(key, [&](const auto& entry) { *stub = entry.second; })) return common::Error();

  auto fresh = std::make_shared<SlotServerStub>();
  common::Error err = fresh->Init(options);
  if (err.Code() != 0) return err;
  // Counted before the insert, so two racing first calls can leave this at 2 with a cache size of
  // 1.
  built_.fetch_add(1, std::memory_order_relaxed);
  // The first stub cached for the address wins; a stub built meanwhile by
  // another caller is dropped here, with its channel.
  stubs_.upsert(
      key, [&](auto& entry, bool) { *stub = entry.second; }, std::move(fresh));
  return common::Error();
}

bool SlotServerStubCache::Remove(const common::ServerAddress& address) { return stubs_.erase(address) != 0; }

bool SlotServerStubCache::Remove(const common::ServerAddress& address, const SlotServerStub* expected) {
  return stubs_.erase_if(address, [&](const auto& entry) { return entry.second.get() == expected; });
}

}  // namespace zelbo::tolm::kv::qn
