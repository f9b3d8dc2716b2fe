// The RPC door's region service. Handlers run on RPC threads: they stamp the
// call, then hand slot-bound work to the slot's I/O worker (which answers
// from there), call the slot service for region control, or answer queries
// in place. Every handler follows the frame of rpc_frame.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "kv/quarnode/service/bytes_gate.h"
#include "kv/quarnode/service/service_settings.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn {

class SlotService;

namespace scanregionchunkamount {
class ScanRegionChunkAmount;
}

namespace scheduler {
class Scheduler;
}

namespace service {

// The longest read window ReadRegion serves: its answer stays within the RPC
// layer's 256 MiB message bound (kMaxMessageSize), the 1 MiB left over for the
// protobuf, whose block list of a sparse read takes at most 5 bytes a block.
inline constexpr uint64_t kMaxReadRegionBytes = uint64_t{255} << 20;

class RegionServiceImpl : public slotserverpb::RegionService {
 public:
  // The server's slot service and the scheduler of its I/O workers: not
  // owned, never null, and they outlive the service.
  RegionServiceImpl(SlotService* slot_service, scheduler::Scheduler* workers, ServiceSettings settings);
  ~RegionServiceImpl() override;

  // The door: refuses peers outside the allow-list, then dispatches.
  void CallMethod(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override;

  // Region and slot-region control; queries answered in place.
  void QueryServerConfig(google::protobuf::RpcController* controller,
                         const slotserverpb::QueryServerConfigRequest* request,
                         slotserverpb::QueryServerConfigResponse* response, google::protobuf::Closure* done) override;
  void NewRegion(google::protobuf::RpcController* controller, const slotserverpb::NewRegionRequest* request,
                 slotserverpb::NewRegionResponse* response, google::protobuf::Closure* done) override;
  void DeleteRegion(google::protobuf::RpcController* controller, const slotserverpb::DeleteRegionRequest* request,
                    slotserverpb::DeleteRegionResponse* response, google::protobuf::Closure* done) override;
  void CreateSlotRegion(google::protobuf::RpcController* controller,
                        const slotserverpb::CreateSlotRegionRequest* request,
                        slotserverpb::CreateSlotRegionResponse* response, google::protobuf::Closure* done) override;
  void DeleteSlotRegion(google::protobuf::RpcController* controller,
                        const slotserverpb::DeleteSlotRegionRequest* request,
                        slotserverpb::DeleteSlotRegionResponse* response, google::protobuf::Closure* done) override;
  void SlotSubQueue(google::protobuf::RpcController* controller, const slotserverpb::SlotSubQueueRequest* request,
                    slotserverpb::SlotSubQueueResponse* response, google::protobuf::Closure* done) override;

  // Region data, run on the slot's I/O worker and answered from there.
  void ReadRegion(google::protobuf::RpcController* controller, const slotserverpb::ReadRegionRequest* request,
                  slotserverpb::ReadRegionResponse* response, google::protobuf::Closure* done) override;
  void WriteRegion(google::protobuf::RpcController* controller, const slotserverpb::WriteRegionRequest* request,
                   slotserverpb::WriteRegionResponse* response, google::protobuf::Closure* done) override;
  void Discard(google::protobuf::RpcController* controller, const slotserverpb::DiscardRequest* request,
               slotserverpb::DiscardResponse* response, google::protobuf::Closure* done) override;

  // Versions, capacities and indexes: run on the slot's I/O worker
  // (region_service_version.cc).
  void GetRegionsVersionCapacity(google::protobuf::RpcController* controller,
                                 const slotserverpb::GetRegionsVersionCapacityRequest* request,
                                 slotserverpb::GetRegionsVersionCapacityResponse* response,
                                 google::protobuf::Closure* done) override;
  void RollbackRegionsVersion(google::protobuf::RpcController* controller,
                              const slotserverpb::RollbackRegionsVersionRequest* request,
                              slotserverpb::RollbackRegionsVersionResponse* response,
                              google::protobuf::Closure* done) override;
  void CompactRegionVersion(google::protobuf::RpcController* controller,
                            const slotserverpb::CompactRegionVersionRequest* request,
                            slotserverpb::CompactRegionVersionResponse* response,
                            google::protobuf::Closure* done) override;
  void ReadRegionIndex(google::protobuf::RpcController* controller, const slotserverpb::ReadRegionIndexRequest* request,
                       slotserverpb::ReadRegionIndexResponse* response, google::protobuf::Closure* done) override;
  void ReadRegionIndexLba(google::protobuf::RpcController* controller,
                          const slotserverpb::ReadRegionIndexLbaRequest* request,
                          slotserverpb::ReadRegionIndexLbaResponse* response, google::protobuf::Closure* done) override;
  void CopyRegionsVersion(google::protobuf::RpcController* controller,
                          const slotserverpb::CopyRegionsVersionRequest* request,
                          slotserverpb::CopyRegionsVersionResponse* response, google::protobuf::Closure* done) override;
  void DiffRegionVersion(google::protobuf::RpcController* controller,
                         const slotserverpb::DiffRegionVersionRequest* request,
                         slotserverpb::DiffRegionVersionResponse* response, google::protobuf::Closure* done) override;
  void GetRegionsCapacity(google::protobuf::RpcController* controller,
                          const slotserverpb::GetRegionsCapacityRequest* request,
                          slotserverpb::GetRegionsCapacityResponse* response, google::protobuf::Closure* done) override;

  // The chunk store's pools and cluster, asked on a worker chosen by log id
  // (region_service_pool.cc).
  void GetPoolsCapacityInfo(google::protobuf::RpcController* controller,
                            const slotserverpb::GetPoolsCapacityInfoRequest* request,
                            slotserverpb::GetPoolsCapacityInfoResponse* response,
                            google::protobuf::Closure* done) override;
  void ListPoolsInfo(google::protobuf::RpcController* controller, const slotserverpb::ListPoolsInfoRequest* request,
                     slotserverpb::ListPoolsInfoResponse* response, google::protobuf::Closure* done) override;
  void GetClusterInfo(google::protobuf::RpcController* controller, const slotserverpb::GetClusterInfoRequest* request,
                      slotserverpb::GetClusterInfoResponse* response, google::protobuf::Closure* done) override;

  // The server-wide region chunk-amount scan, answered in place
  // (scan_region_chunk_amount.cc).
  void StartScanRegionChunkAmount(google::protobuf::RpcController* controller,
                                  const slotserverpb::StartScanRegionChunkAmountRequest* request,
                                  slotserverpb::StartScanRegionChunkAmountResponse* response,
                                  google::protobuf::Closure* done) override;
  void GetRegionChunkAmount(google::protobuf::RpcController* controller,
                            const slotserverpb::GetResultOfRegionChunkAmountRequest* request,
                            slotserverpb::GetResultOfRegionChunkAmountResponse* response,
                            google::protobuf::Closure* done) override;
  // Starts of the chunk-amount scan closer together than this join the
  // last scan (before the first start; tests take 0).
  void set_scan_spacing(std::chrono::milliseconds spacing) { scan_spacing_ = spacing; }
  // The bytes of reads admitted, not yet answered, and the reads waiting.
  const BytesGate& read_gate() const { return *read_gate_; }

 private:
  // The value before the increment; shared by every handler that draws one.
  uint64_t NextLogId() { return next_log_id_.fetch_add(1, std::memory_order_seq_cst); }

  SlotService* slot_service_;
  scheduler::Scheduler* workers_;
  const ServiceSettings settings_;
  // Shared with the answers, which may come after the service.
  const std::shared_ptr<BytesGate> write_gate_;
  const std::shared_ptr<BytesGate> read_gate_;
  std::atomic<uint64_t> next_log_id_{0};
  // The server-wide region chunk-amount scan; touched only through the
  // atomic shared-pointer operations.
  std::shared_ptr<scanregionchunkamount::ScanRegionChunkAmount> chunk_amount_scan_;
  std::chrono::milliseconds scan_spacing_;
};

}  // namespace service
}  // namespace zelbo::tolm::kv::qn
