// Synchronous calls of the server on its peers' RegionService: the index
// pull of a version copy (ReadRegionIndex, page by page) and the chunk-block
// list of a clone source (ReadRegionIndexLba).
//
// A call blocks its thread for up to the call time-out (600 s by default):
// run these only on the copy and capacity executors, never on an I/O worker
// or an RPC handler thread.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/server_address.h"
#include "slotserverrpc.pb.h"

// Named by reference only: the stub cache and the controller stay out of the
// many headers that carry the call settings.
namespace zelbo::tolm::common::rpc {
class Controller;
}  // namespace zelbo::tolm::common::rpc

namespace zelbo::tolm::kv::qn {

class SlotServerStubCache;

inline constexpr int64_t kPeerCallTimeoutMs = 600000;

// The peers whose index the server will take: a forged index would make it
// copy any chunk into a region the caller can read.
struct PeerTrust {
  // "a.b.c.d/bits" (configuration key cluster_network). A peer must lie
  // inside; a text that does not parse trusts nobody.
  std::string cluster_network;
  // When set (once the master lists the cluster's storage servers), a peer
  // must also be one it accepts.
  std::function<bool(const common::ServerAddress&)> is_storage_server;
};

// 0 for an "ip:port" that `trust` accepts. Otherwise -kErrorKvInvalidParameters, logged with
// what names the address (e.g. "source_slot_addr"), the address and the
// caller that named it (empty when not known).
int CheckTrustedPeer(std::string_view address, const PeerTrust& trust, std::string_view what, std::string_view caller);

struct PeerCallOptions {
  PeerTrust trust;
  // Per call; below 1 means no time-out.
  int64_t timeout_ms = kPeerCallTimeoutMs;
  // A copy source that answers that its slot or region is not open yet, or
  // refuses the connection (its node is starting), is asked again every
  // not_ready_pause_ms, for at most not_ready_wait_ms (and never past
  // timeout_ms).
  int64_t not_ready_wait_ms = 10000;
  int64_t not_ready_pause_ms = 200;
};

// ---- One peer call ----

struct PeerCallResult {
  enum Stage {
    kNoStub,       // the peer's stub could not be built
    kCallFailed,   // the controller failed
    kReplyFailed,  // the reply header carries an error
    kOk,
  };
  Stage stage = kOk;
  common::Error error;
  bool stub_dropped = false;     // the peer's cached stub was dropped
  common::ServerAddress remote;  // the call's two ends, as the controller saw them
  common::ServerAddress local;
};

// Makes the rpc on the stub with the controller, with no completion, and
// returns the reply's header (null when the reply has none).
using PeerInvoke = std::function<const slotserverpb::ResponseHeader*(slotserverpb::RegionService_Stub& stub,
                                                                     common::rpc::Controller* cntl)>;

// One synchronous call on the cached stub of `peer`: a controller with
// `timeout_ms`, then the controller's failure (code and text) or the reply
// header's error. A controller failure other than the time-out (1008) drops
// the cached stub, so that the next call opens a new connection; after a
// time-out the stub stays.
PeerCallResult CallRegionPeer(SlotServerStubCache& cache, const common::ServerAddress& peer, int64_t timeout_ms,
                              const PeerInvoke& invoke);

// ---- Index pull of a version copy ----

struct CopyIndexSource {
  std::string address;  // "ip:port" of the source server (source_slot_addr)
  int32_t slot_sn = 0;
  int64_t region_sn = 0;
  int64_t version = 0;  // the version copied
};

// Pulls the source region's index at source.version into *entries (appended
// in order): pages of `limit` entries (qn_slot_copy_index_per_num), the first
// from offset 0 with flush, each next from (last lba + 1) x 4096 without.
// Stops after a page shorter than `limit` or when the next offset reaches
// `region_size` (the receiving region's bytes). A page refused because the
// source's slot or region is not open yet (-13155, -13151, -13119), or whose
// call could not connect (-112), is asked again as options.not_ready_* say;
// any other failed call, or those once the wait is spent, ends the pull with
// its error. -kErrorKvInvalidParameters for a source `options.trust` refuses
// (nothing is called), -22 for a limit below 1, and -kErrorSSBadRegionIndexValue for a page that is longer than `limit`
// or whose LBAs do not rise from the page's offset (a pull that would never end or would copy blocks twice).
common::Error ReadCopyIndex(SlotServerStubCache& cache, const CopyIndexSource& source, int64_t region_size,
                            int64_t limit, const PeerCallOptions& options,
                            std::vector<slotserverpb::RegionIndex>* entries);

// ---- Chunk blocks of a clone source ----

// One ReadRegionIndexLba call on the peer at `address` ("ip:port"): on
// success every LBA of the reply joins *lbas. -kErrorKvInvalidParameters for an address
// `options.trust` refuses (nothing is called).
common::Error ReadRemoteIndexLba(SlotServerStubCache& cache, const std::string& address, int32_t slot_sn,
                                 int64_t region_sn, int64_t version, int64_t offset, int64_t length,
                                 const PeerCallOptions& options, std::set<uint32_t>* lbas);

}  // namespace zelbo::tolm::kv::qn
