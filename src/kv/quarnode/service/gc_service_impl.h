// The RPC door's GC service: checks and logs a request, hands it to the
// cluster membership (which holds the GC manager and idle GC) and answers
// before returning.
#pragma once

#include <utility>

#include "kv/quarnode/service/service_settings.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn {

class Cluster;
class SlotService;

namespace scheduler {
class Scheduler;
}

namespace service {

class GcServiceImpl : public slotserverpb::GcService {
 public:
  // Serves the server's slot service and cluster membership; `workers` runs
  // the regions' work (none owned, none null).
  GcServiceImpl(SlotService* slot_service, Cluster* cluster, scheduler::Scheduler* workers, ServiceSettings settings)
      : slot_service_(slot_service), cluster_(cluster), workers_(workers), settings_(std::move(settings)) {}
  ~GcServiceImpl() override = default;

  // The door: refuses peers outside the allow-list, then dispatches.
  void CallMethod(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override;

  void NewGc(google::protobuf::RpcController* controller, const slotserverpb::NewGcRequest* request,
             slotserverpb::NewGcResponse* response, google::protobuf::Closure* done) override;
  void GetGcInfo(google::protobuf::RpcController* controller, const slotserverpb::GetGcInfoRequest* request,
                 slotserverpb::GetGcInfoResponse* response, google::protobuf::Closure* done) override;
  void StartFullGc(google::protobuf::RpcController* controller, const slotserverpb::StartFullGcRequest* request,
                   slotserverpb::StartFullGcResponse* response, google::protobuf::Closure* done) override;

 private:
  SlotService* slot_service() const { return slot_service_; }
  Cluster* cluster() const { return cluster_; }

  SlotService* const slot_service_;
  Cluster* const cluster_;
  scheduler::Scheduler* workers_;
  const ServiceSettings settings_;
};

}  // namespace service
}  // namespace zelbo::tolm::kv::qn
