// Calls to the metadata servers: one coroutine per request, sent to the
// server of its route (a name shard for requests by path, an inode shard for
// requests by inode number) with the header the route fills. The result is
// the server's code, or the RPC layer's for a call that did not complete;
// outputs are written only for a 0, except a listing's entries. Retrying and
// map refreshes are the callers' work.
//
// Strings and the inode of an update are copies; the output pointers and the
// inode of a close point to the caller's objects, which must outlive the
// call. A null output pointer means the caller does not want that output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mds_client.pb.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/client/types.h"
#include "vantrel/client/coroutines/co_brpc_base.h"

namespace zelbo::tolm::vantrel::client {

// The log frame of every metadata-server call: a trace line before it, a
// warning after a call that did not end with 0 unless quiet_failure_ is
// set. The argument text is built only when its line is written. Every call
// records its latency in this thread's counter of its method.
template <auto Method>
class CoMDSServiceCallBase : public CoVantrelClientBRPCCallBase<Method> {
 public:
  CoMDSServiceCallBase(const std::string& addr, const std::string& method_name, const char* perf_name)
      : CoVantrelClientBRPCCallBase<Method>(addr, perf_name), mds_addr_(addr), method_name_(method_name) {}

  void PreEntry() override {
    TLOG_TRACE(vantrelclient_logger, "Call MDS interface '{}' on host:'{}'. (args: {})", method_name_, mds_addr_,
               LogArguments());
  }
  void PostEntry(int r) override {
    if (r != 0 && !quiet_failure_) {
      TLOG_WARN(vantrelclient_logger, "Call MDS interface '{}' on host:'{}' failed with r={}.(args: {})", method_name_,
                mds_addr_, r, LogArguments());
    }
  }
  virtual std::string LogArguments() { return std::string(); }

  const std::string& mds_addr() const { return mds_addr_; }
  const std::string& method_name() const { return method_name_; }
  // Set by a caller that handles a failure itself: no warning for it.
  void set_quiet_failure(bool quiet) { quiet_failure_ = quiet; }

 protected:
  std::string mds_addr_;
  std::string method_name_;
  bool quiet_failure_ = false;
};

// Requests by path, to the name shard that holds the path.
template <auto Method>
class CoMDSNamesShardOp : public CoMDSServiceCallBase<Method> {
 public:
  CoMDSNamesShardOp(const NamesShardInfo& route, const std::string& method_name, const char* perf_name)
      : CoMDSServiceCallBase<Method>(route.addr, method_name, perf_name), shard_info_(route) {}

  const NamesShardInfo& shard_info() const { return shard_info_; }

 protected:
  NamesShardInfo shard_info_;
};

// Requests by inode number, to the inode shard that holds the inode.
template <auto Method>
class CoMDSInodesShardOp : public CoMDSServiceCallBase<Method> {
 public:
  CoMDSInodesShardOp(const InodesShardInfo& route, const std::string& method_name, const char* perf_name)
      : CoMDSServiceCallBase<Method>(route.addr, method_name, perf_name), shard_info_(route) {}

  const InodesShardInfo& shard_info() const { return shard_info_; }

 protected:
  InodesShardInfo shard_info_;
};

using MdsStub = ::vantrel::ClientToMdsMetaService_Stub;

// The result of an answer whose result part is `response`; an answer
// without it counts as 0.
template <typename Response>
int MdsResponseCode(const Response& response) {
  return response.has_response() ? response.response().r() : 0;
}

// A request by path alone.
template <auto Method>
class CoMDSPathOp : public CoMDSNamesShardOp<Method> {
  using Base = CoMDSNamesShardOp<Method>;

 public:
  CoMDSPathOp(const NamesShardInfo& route, const std::string& path, const std::string& method_name,
              const char* perf_name)
      : Base(route, method_name, perf_name), path_(path) {}
  void SetRequestParam(typename Base::Request* request) override {
    this->shard_info_.ToProtoOpComm(request->mutable_info());
    request->set_path(path_);
  }
  void DealRespons(typename Base::Response* response) override { this->result_ = MdsResponseCode(*response); }

 protected:
  std::string path_;
};

// A rename: the old path and the new.
template <auto Method>
class CoMDSRenameOp : public CoMDSNamesShardOp<Method> {
  using Base = CoMDSNamesShardOp<Method>;

 public:
  CoMDSRenameOp(const NamesShardInfo& route, const std::string& old_path, const std::string& new_path,
                const std::string& method_name, const char* perf_name)
      : Base(route, method_name, perf_name), old_path_(old_path), new_path_(new_path) {}
  void SetRequestParam(typename Base::Request* request) override {
    this->shard_info_.ToProtoOpComm(request->mutable_info());
    request->set_old_path(old_path_);
    request->set_new_path(new_path_);
  }
  void DealRespons(typename Base::Response* response) override { this->result_ = MdsResponseCode(*response); }
  std::string LogArguments() override { return "old_path=" + old_path_ + ", new_path=" + new_path_; }

 protected:
  std::string old_path_;
  std::string new_path_;
};

class CoDealCreateDirBRPC_MDS : public CoMDSPathOp<&MdsStub::DealCreateDirRequest> {
 public:
  CoDealCreateDirBRPC_MDS(const NamesShardInfo& route, const std::string& path);
  std::string LogArguments() override;
};

class CoDealCreateFileBRPC_MDS : public CoMDSPathOp<&MdsStub::DealCreateFileRequest> {
 public:
  CoDealCreateFileBRPC_MDS(const NamesShardInfo& route, const std::string& path);
  std::string LogArguments() override;
};

class CoDealDeleteFileBRPC_MDS : public CoMDSPathOp<&MdsStub::DealDeleteFileRequest> {
 public:
  CoDealDeleteFileBRPC_MDS(const NamesShardInfo& route, const std::string& path);
  std::string LogArguments() override;
};

class CoDealDeleteDirBRPC_MDS : public CoMDSPathOp<&MdsStub::DealDeleteDirRequest> {
 public:
  CoDealDeleteDirBRPC_MDS(const NamesShardInfo& route, const std::string& path);
  std::string LogArguments() override;
};

class CoDealRenameFileBRPC_MDS : public CoMDSRenameOp<&MdsStub::DealRenameFileRequest> {
 public:
  CoDealRenameFileBRPC_MDS(const NamesShardInfo& route, const std::string& old_path, const std::string& new_path);
};

class CoDealRenameDirBRPC_MDS : public CoMDSRenameOp<&MdsStub::DealRenameDirRequest> {
 public:
  CoDealRenameDirBRPC_MDS(const NamesShardInfo& route, const std::string& old_path, const std::string& new_path);
};

class CoDealQueryPathBRPC_MDS : public CoMDSPathOp<&MdsStub::DealQueryPathRequest> {
 public:
  CoDealQueryPathBRPC_MDS(const NamesShardInfo& route, const std::string& path, bool* is_exist);
  void DealRespons(::vantrel::QueryPathResponse* response) override;
  std::string LogArguments() override;

 protected:
  bool* is_exist_;
};

class CoDealQueryInodeNoBRPC_MDS : public CoMDSPathOp<&MdsStub::DealQueryInodeNoRequest> {
 public:
  CoDealQueryInodeNoBRPC_MDS(const NamesShardInfo& route, const std::string& path, uint64_t* inode_no);
  void DealRespons(::vantrel::QueryInodeNoResponse* response) override;
  std::string LogArguments() override;

 protected:
  uint64_t* inode_no_;
};

// One page of a directory. The page's entries are appended whatever the
// server's code; asking for further pages is the caller's work.
class CoDealListBRPC_MDS : public CoMDSNamesShardOp<&MdsStub::DealListRequest> {
 public:
  CoDealListBRPC_MDS(const NamesShardInfo& route, const std::string& dir_path, const std::string& start,
                     uint32_t max_count, std::vector<DirEntry>* entries);
  void SetRequestParam(::vantrel::ListRequest* request) override;
  void DealRespons(::vantrel::ListResponse* response) override;

 protected:
  std::string dir_path_;
  std::string start_;
  uint32_t max_count_;
  std::vector<DirEntry>* entries_;
};

class CoDealOpenInodeBRPC_MDS : public CoMDSInodesShardOp<&MdsStub::DealOpenInodeRequest> {
 public:
  CoDealOpenInodeBRPC_MDS(const InodesShardInfo& route, uint64_t i_no, FileOpenMode mode, Inode* inode);
  void SetRequestParam(::vantrel::OpenInodeRequest* request) override;
  void DealRespons(::vantrel::OpenInodeResponse* response) override;
  std::string LogArguments() override;

 protected:
  uint64_t i_no_;
  FileOpenMode mode_;
  Inode* inode_;
};

// Sends the inode number the caller's inode holds when the call starts.
class CoDealCloseFileBRPC_MDS : public CoMDSInodesShardOp<&MdsStub::DealCloseFileRequest> {
 public:
  CoDealCloseFileBRPC_MDS(const InodesShardInfo& route, Inode& inode, FileOpenMode mode);
  void SetRequestParam(::vantrel::CloseFileRequest* request) override;
  void DealRespons(::vantrel::CloseFileResponse* response) override;
  std::string LogArguments() override;

 protected:
  Inode* inode_;
  FileOpenMode mode_;
};

class CoDealCloseInodeByNumBRPC_MDS : public CoMDSInodesShardOp<&MdsStub::DealCloseFileRequest> {
 public:
  CoDealCloseInodeByNumBRPC_MDS(const InodesShardInfo& route, uint64_t i_no, FileOpenMode mode);
  void SetRequestParam(::vantrel::CloseFileRequest* request) override;
  void DealRespons(::vantrel::CloseFileResponse* response) override;
  std::string LogArguments() override;

 protected:
  uint64_t i_no_;
  FileOpenMode mode_;
};

// Sends the inode as it was when the coroutine was made.
class CoDealUpdateInodeRequestBRPC_MDS : public CoMDSInodesShardOp<&MdsStub::DealUpdateInodeRequest> {
 public:
  CoDealUpdateInodeRequestBRPC_MDS(const InodesShardInfo& route, const Inode& inode);
  void SetRequestParam(::vantrel::UpdateInodeRequest* request) override;
  void DealRespons(::vantrel::UpdateInodeResponse* response) override;
  std::string LogArguments() override;

 protected:
  Inode inode_;
};

}  // namespace zelbo::tolm::vantrel::client
