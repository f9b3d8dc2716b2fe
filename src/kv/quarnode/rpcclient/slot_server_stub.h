// Stubs of peer storage servers' RegionService, and the cache that keeps one
// per peer address.
//
// A stub owns its channel; callers hold the stub by shared pointer while they
// call through it, so dropping it from the cache (after a failed call) never
// pulls a channel from under a call in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/error.h"
#include "common/parallel_map.h"
#include "common/server_address.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn {

struct SlotServerOptions {
  common::ServerAddress address;  // the peer's RPC address
  // Each replaces the channel default only when positive.
  int32_t connect_timeout_ms = 0;
  int32_t timeout_ms = 0;
};

class SlotServerStub {
 public:
  SlotServerStub() = default;
  SlotServerStub(const SlotServerStub&) = delete;
  SlotServerStub& operator=(const SlotServerStub&) = delete;

  // Opens a channel to options.address ("ip:port"; the empty text when the
  // ip or the port is 0) with the layer's default channel options, the
  // positive time-outs of `options` replacing theirs. On success the stub
  // owning that channel replaces any earlier one; on failure the channel's
  // return code is the error and the earlier stub stays. Call before the
  // stub is shared.
  common::Error Init(const SlotServerOptions& options);

  // Null before a successful Init.
  std::shared_ptr<slotserverpb::RegionService_Stub> stub() const { return stub_; }

 private:
  std::shared_ptr<slotserverpb::RegionService_Stub> stub_;
};

// One stub per peer address, in 16 shards with a spin lock each. Safe from
// any thread; a channel is built outside every lock.
class SlotServerStubCache {
 public:
  SlotServerStubCache() = default;
  SlotServerStubCache(const SlotServerStubCache&) = delete;
  SlotServerStubCache& operator=(const SlotServerStubCache&) = delete;

  // Sets *stub to the cached stub of options.address, building and caching
  // one when there is none. Concurrent first calls may each build a stub;
  // only one is cached and every caller gets that one. A failed build is
  // returned, nothing is cached and *stub is left alone.
  common::Error Create(const SlotServerOptions& options, std::shared_ptr<SlotServerStub>* stub);

  // Drops the cached stub of `address`; true when there was one. Holders of
  // the stub keep using it until they let it go.
  bool Remove(const common::ServerAddress& address);
  // Drops the cached stub of `address` only while it is `expected`: a caller
  // whose call failed must not drop a stub another caller has just rebuilt.
  bool Remove(const common::ServerAddress& address, const SlotServerStub* expected);

  size_t size() const { return stubs_.size(); }
  // Stubs built successfully so far (cached or not).
  uint64_t stubs_built() const { return built_.load(std::memory_order_relaxed); }

 private:
  common::ParallelNodeHashMap<common::ServerAddress, std::shared_ptr<SlotServerStub>, 16, common::ServerAddressHash,
                              std::equal_to<common::ServerAddress>>
      stubs_;
  std::atomic<uint64_t> built_{0};
};

}  // namespace zelbo::tolm::kv::qn
