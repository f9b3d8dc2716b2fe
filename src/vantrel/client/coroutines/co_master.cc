#include "vantrel/client/coroutines/co_master.h"

#include <fmt/format.h>

namespace zelbo::tolm::vantrel::client {

CoDealApplyClientID_Master::CoDealApplyClientID_Master(const std::string& addr, const std::string& wwn,
                                                       ClientLeaseInfo* id_result)
    : CoMasterServiceCallBase(addr, "DealApplyClientID"), wwn_(wwn), id_result_(id_result) {}

void CoDealApplyClientID_Master::SetRequestParam(::vantrel::ApplyClientIDRequest* request) { request->set_wwn(wwn_); }

void CoDealApplyClientID_Master::DealRespons(::vantrel::ApplyClientIDResponse* response) {
  result_ = response->r();
  if (result_ == 0 && id_result_ != nullptr) {
    id_result_->client_id = response->client_id();
    id_result_->lease_length = response->lease_length();
  }
}

std::string CoDealApplyClientID_Master::LogArguments() { return "wwn=" + wwn_; }

CoDealClientHeartbeat_Master::CoDealClientHeartbeat_Master(const std::string& addr, uint64_t client_id,
                                                           const std::vector<uint32_t>& fsid_list,
                                                           std::map<uint32_t, uint64_t>& fs_versions)
    : CoMasterServiceCallBase(addr, "DealClientHeartbeat"),
      client_id_(client_id),
      fsid_list_(fsid_list),
      fs_versions_(&fs_versions) {}

void CoDealClientHeartbeat_Master::SetRequestParam(::vantrel::ClientHeartbeatRequest* request) {
  // The wire carries 32-bit ids; the master granted one.
  request->set_client_id(static_cast<uint32_t>(client_id_));
  for (uint32_t id : fsid_list_) request->add_fsid_list(id);
}

void CoDealClientHeartbeat_Master::DealRespons(::vantrel::ClientHeartbeatResponse* response) {
  result_ = response->r();
  for (const ::vantrel::FsVersion& v : response->fsversion_list()) fs_versions_->emplace(v.fs_id(), v.version());
}

std::string CoDealClientHeartbeat_Master::LogArguments() { return fmt::format("client_id={}", client_id_); }

ChannelCache& CoDealClientHeartbeat_Master::ChanelCache() {
  thread_local ChannelCache cache;
  return cache;
}

int CoDealClientHeartbeat_Master::ReqTimeout() { return brpc_channel::HeartbeatReqTimeoutMs(Settings()); }
int CoDealClientHeartbeat_Master::ConnectTimeout() { return brpc_channel::HeartbeatConnectTimeoutMs(Settings()); }
int CoDealClientHeartbeat_Master::MaxRetry() { return brpc_channel::HeartbeatMaxRetry(Settings()); }

CoDealGetFSInfo_Master::CoDealGetFSInfo_Master(const std::string& addr, const std::string& fs_name, FsInfo* fs_info)
    : CoMasterServiceCallBase(addr, "DealGetFSInfo"), fs_name_(fs_name), fs_info_(fs_info) {}

void CoDealGetFSInfo_Master::SetRequestParam(::vantrel::GetFSInfoRequest* request) { request->set_fs_name(fs_name_); }

void CoDealGetFSInfo_Master::DealRespons(::vantrel::GetFSInfoResponse* response) {
  result_ = response->r();
  if (result_ == 0 && fs_info_ != nullptr) fs_info_->FromProto(response);
}

std::string CoDealGetFSInfo_Master::LogArguments() { return "fs_name=" + fs_name_; }

CoDealGetFSMap_Master::CoDealGetFSMap_Master(const std::string& addr, uint32_t fs_id)
    : CoMasterServiceCallBase(addr, "DealGetFSMap"), fs_id_(fs_id) {}

void CoDealGetFSMap_Master::SetRequestParam(::vantrel::GetFsMapRequest* request) { request->set_fs_id(fs_id_); }

void CoDealGetFSMap_Master::DealRespons(::vantrel::GetFsMapResponse* response) { result_ = response->r(); }

std::string CoDealGetFSMap_Master::LogArguments() { return fmt::format("fsid={}", fs_id_); }

}  // namespace zelbo::tolm::vantrel::client
