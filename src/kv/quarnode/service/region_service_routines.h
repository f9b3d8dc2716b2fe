// Routines that fill the replies of the region service's version, index,
// capacity, pool and cluster calls. Each touches only its own request,
// reply and guard, so it runs wherever the work completes (an I/O worker or
// the general executor). A routine whose guard no longer holds done does
// nothing: the reply has gone already. Codes of either sign reach the reply
// as -|code|; the result line shows them as received.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "common/error.h"
#include "common/server_address.h"
#include "kv/quarnode/service/rpc_frame.h"
#include "kv/quarnode/slot/slot_service.h"
#include "slotserverrpc.pb.h"
#include "store/client/common/cc_types.h"

namespace zelbo::tolm::kv::qn::service {

using Guard = std::shared_ptr<ReplyGuard>;

void GetRegionsVersionCapacityRoutine(
    const slotserverpb::GetRegionsVersionCapacityRequest* request,
    slotserverpb::GetRegionsVersionCapacityResponse* reply, const Guard& guard, const common::ServerAddress& remote,
    int64_t latency, int64_t start, int64_t worker, int code,
    const std::vector<slotserverpb::GetRegionsVersionCapacityResponse_CapacityResult>& results);
void RollbackRegionsVersionRoutine(
    const slotserverpb::RollbackRegionsVersionRequest* request, slotserverpb::RollbackRegionsVersionResponse* reply,
    const Guard& guard, const common::ServerAddress& remote, int64_t latency, int64_t start, int64_t worker, int code,
    const std::vector<slotserverpb::RollbackRegionsVersionResponse_RollbackResult>& results);
void CopyRegionVersionRoutine(const slotserverpb::CopyRegionsVersionRequest* request,
                              slotserverpb::CopyRegionsVersionResponse* reply, const Guard& guard,
                              const common::ServerAddress& remote, int64_t latency, int64_t start, int64_t worker,
                              int code,
                              const std::vector<slotserverpb::CopyRegionsVersionResponse_CopyResult>& results);
void GetRegionsCapacityRoutine(const slotserverpb::GetRegionsCapacityRequest* request,
                               slotserverpb::GetRegionsCapacityResponse* reply, const Guard& guard,
                               const common::ServerAddress& remote, int64_t latency, int64_t start, int64_t worker,
                               int code,
                               const std::vector<slotserverpb::GetRegionsCapacityResponse_CapacityResult>& results);
// diff_offsets: each LBA x 4096, ascending.
void DiffRegionVersionRoutine(const slotserverpb::DiffRegionVersionRequest* request,
                              slotserverpb::DiffRegionVersionResponse* reply, const Guard& guard,
                              const common::ServerAddress& remote, int64_t latency, int64_t start, int64_t worker,
                              common::Error err, const std::set<uint32_t>& lbas);
// indexs: the entries above version 0 as wire entries (proto::ToRegionIndex);
// an absent map counts as empty.
void ReadRegionIndexRoutine(const slotserverpb::ReadRegionIndexRequest* request,
                            slotserverpb::ReadRegionIndexResponse* reply, const Guard& guard,
                            const common::ServerAddress& remote, int64_t latency, int64_t start, int64_t worker,
                            common::Error err, std::shared_ptr<RegionIndexEntries> entries);
// lbas: the chunk entries above version 0.
void ReadRegionIndexLbaRoutine(const slotserverpb::ReadRegionIndexLbaRequest* request,
                               slotserverpb::ReadRegionIndexLbaResponse* reply, const Guard& guard,
                               const common::ServerAddress& remote, int64_t latency, int64_t start, int64_t worker,
                               int code, const ReadIndexResult& result);

// Pool and cluster information.
void GetPoolsCapacityInfoRoutine(const slotserverpb::GetPoolsCapacityInfoRequest* request,
                                 slotserverpb::GetPoolsCapacityInfoResponse* reply, const Guard& guard,
                                 const common::ServerAddress& remote, int64_t latency, int64_t start, int64_t log_id,
                                 int code, const store::cc::CapicityInfo* info);
void ListPoolsInfoRoutine(const slotserverpb::ListPoolsInfoRequest* request, slotserverpb::ListPoolsInfoResponse* reply,
                          const Guard& guard, const common::ServerAddress& remote, int64_t latency, int64_t start,
                          int64_t log_id, int code, const std::vector<store::cc::PoolInfo>* pools);
void GetClusterInfoRoutine(const slotserverpb::GetClusterInfoRequest* request,
                           slotserverpb::GetClusterInfoResponse* reply, const Guard& guard,
                           const common::ServerAddress& remote, int64_t latency, int64_t start, int64_t log_id,
                           int code, const store::cc::ClusterInfo& info);

}  // namespace zelbo::tolm::kv::qn::service
