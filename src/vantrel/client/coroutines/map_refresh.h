// What an operation asks of its file system when a metadata server finds
// the client's map stale: a refreshed map. The file system implements it,
// so that the operation base sits below the file systems that run the
// operations.
#pragma once

#include <cstdint>
#include <functional>

namespace zelbo::tolm::vantrel::client {

class FsMapRefresh {
 public:
  // A map-refresh request owned by the waiting operation; the file system
  // keeps a pointer to it until it calls `cb`, exactly once, on the loop:
  // the result, then the refreshed map's two versions (0, 0 on failure).
  struct WaitMapUpdateCtx {
    uint64_t want_map_ver = 0;
    std::function<void(int, uint64_t, uint64_t)> cb;
  };

  // Queues `ctx` for the running refresh, or starts one; 0, or the start's
  // refusal (then `ctx` is not queued and its callback never called).
  virtual int UpdateMapAsync(WaitMapUpdateCtx* ctx) = 0;

 protected:
  ~FsMapRefresh() = default;
};

}  // namespace zelbo::tolm::vantrel::client
