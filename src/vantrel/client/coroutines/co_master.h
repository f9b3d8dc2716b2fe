// Calls to one fs master: a client id, a lease heartbeat, a file system's
// description by name and a file system's map. Each coroutine makes one
// call to the master it was given; choosing the master and retrying are the
// callers' work.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "master_client.pb.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/client/types.h"
#include "vantrel/client/coroutines/co_brpc_base.h"

namespace zelbo::tolm::vantrel::client {

// The log frame of every fs-master call: a trace line before it, a warning
// after a call that did not end with 0. The argument text is built only when
// its line is written.
template <auto Method>
class CoMasterServiceCallBase : public CoVantrelClientBRPCCallBase<Method> {
 public:
  CoMasterServiceCallBase(const std::string& addr, const std::string& method_name)
      : CoVantrelClientBRPCCallBase<Method>(addr), host_(addr), method_name_(method_name) {}

  void PreEntry() override {
    TLOG_TRACE(vantrelclient_logger, "Call Master interface '{}' on host:'{}'. (args: {})", method_name_, host_,
               LogArguments());
  }
  void PostEntry(int r) override {
    if (r != 0) {
      TLOG_WARN(vantrelclient_logger, "Call Master interface '{}' on host:'{}' failed with r={}.(args: {})",
                method_name_, host_, r, LogArguments());
    }
  }
  virtual std::string LogArguments() { return std::string(); }

  const std::string& host() const { return host_; }
  const std::string& method_name() const { return method_name_; }

 protected:
  std::string host_;
  std::string method_name_;
};

class CoDealApplyClientID_Master
    : public CoMasterServiceCallBase<&::vantrel::ClientToDuVezedoService_Stub::DealApplyClientIDRequest> {
 public:
  // `id_result` (may be null) receives the grant when the master says 0.
  CoDealApplyClientID_Master(const std::string& addr, const std::string& wwn, ClientLeaseInfo* id_result);

  void SetRequestParam(::vantrel::ApplyClientIDRequest* request) override;
  void DealRespons(::vantrel::ApplyClientIDResponse* response) override;
  std::string LogArguments() override;

 protected:
  std::string wwn_;
  ClientLeaseInfo* id_result_;
};

// Heartbeats have a channel cache of their own and their own time-outs and
// retries, so a slow map query never holds up the lease, nor the other way
// round.
class CoDealClientHeartbeat_Master
    : public CoMasterServiceCallBase<&::vantrel::ClientToDuVezedoService_Stub::DealClientHeartbeatRequest> {
 public:
  // `fs_versions` (kept by address) gains the master's version of each file
  // system it does not hold yet, whatever the master's code.
  CoDealClientHeartbeat_Master(const std::string& addr, uint64_t client_id, const std::vector<uint32_t>& fsid_list,
                               std::map<uint32_t, uint64_t>& fs_versions);

  void SetRequestParam(::vantrel::ClientHeartbeatRequest* request) override;
  void DealRespons(::vantrel::ClientHeartbeatResponse* response) override;
  std::string LogArguments() override;

  // The calling thread's heartbeat cache.
  ChannelCache& ChanelCache() override;
  int ReqTimeout() override;
  int ConnectTimeout() override;
  int MaxRetry() override;

 protected:
  uint64_t client_id_;
  std::vector<uint32_t> fsid_list_;
  std::map<uint32_t, uint64_t>* fs_versions_;
};

class CoDealGetFSInfo_Master
    : public CoMasterServiceCallBase<&::vantrel::ClientToDuVezedoService_Stub::DealGetFSInfoRequest> {
 public:
  // `fs_info` (may be null) is overwritten whole when the master says 0.
  CoDealGetFSInfo_Master(const std::string& addr, const std::string& fs_name, FsInfo* fs_info);

  void SetRequestParam(::vantrel::GetFSInfoRequest* request) override;
  void DealRespons(::vantrel::GetFSInfoResponse* response) override;
  std::string LogArguments() override;

 protected:
  std::string fs_name_;
  FsInfo* fs_info_;
};

// The map stays in response() for the owner to decode.
class CoDealGetFSMap_Master
    : public CoMasterServiceCallBase<&::vantrel::ClientToDuVezedoService_Stub::DealGetFSMapRequest> {
 public:
  CoDealGetFSMap_Master(const std::string& addr, uint32_t fs_id);

  void SetRequestParam(::vantrel::GetFsMapRequest* request) override;
  void DealRespons(::vantrel::GetFsMapResponse* response) override;
  std::string LogArguments() override;

 protected:
  uint32_t fs_id_;
};

}  // namespace zelbo::tolm::vantrel::client
