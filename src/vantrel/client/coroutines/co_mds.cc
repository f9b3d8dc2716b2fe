/*
 * Gives each metadata-server call its method name, latency counter, request fields and handling of
 * the answer. Constructors pass the names and the route up to the templates in co_mds.h, which
 * hold the route, the log frame and the common path and rename requests. SetRequestParam fills the
 * route's header and the call's own fields; DealRespons then stores the server's code in result_
 * and, where the call has an output, hands it to the caller. Calls by inode write out both steps
 * here, while most calls by path inherit them.
 */
#include "vantrel/client/coroutines/co_mds.h"

#include <fmt/format.h>

#include <sstream>

namespace zelbo::tolm::vantrel::client {

namespace {

// An answer without its result part counts as 0.
template <typename Response>
int MdsMetainfoCode(const Response& response) {
  // Open and update answers keep their code in metainfo, whereas the other answers keep it in
  // response and go through MdsResponseCode.
  return response.has_metainfo() ? response.metainfo().r() : 0;
}

// Shared by the two calls that hold a bare inode number and a mode. The mode is printed as its
// number: inode 9 with kFileOpenQuery gives "i_no=9, mode=2".
std::string MdsModeArguments(uint64_t i_no, FileOpenMode mode) {
  return fmt::format("i_no={}, mode={}", i_no, static_cast<uint32_t>(mode));
}

// Uses the inode's own stream operator, so a change to that operator changes the log lines of
// close and update.
std::string MdsInodeText(const Inode& inode) {
  std::ostringstream os;
  os << inode;
  return os.str();
}

}  // namespace

// ---- By path ----

CoDealCreateDirBRPC_MDS::CoDealCreateDirBRPC_MDS(const NamesShardInfo& route, const std::string& path)
    : CoMDSPathOp(route, path, "DealCreateDir", "mds_create_dir_lat") {}
// CoMDSPathOp does not override the frame's empty argument text, so each call by path labels path_
// itself.
std::string CoDealCreateDirBRPC_MDS::LogArguments() { return "dir_path=" + path_; }

// The last argument must be a counter the calling thread knows; with an unknown name the call
// still works but its latency is not recorded.
CoDealCreateFileBRPC_MDS::CoDealCreateFileBRPC_MDS(const NamesShardInfo& route, const std::string& path)
    : CoMDSPathOp(route, path, "DealCreateFile", "mds_create_lat") {}
std::string CoDealCreateFileBRPC_MDS::LogArguments() { return "file_path=" + path_; }

CoDealDeleteFileBRPC_MDS::CoDealDeleteFileBRPC_MDS(const NamesShardInfo& route, const std::string& path)
    : CoMDSPathOp(route, path, "DealDeleteFile", "mds_delete_lat") {}
std::string CoDealDeleteFileBRPC_MDS::LogArguments() { return "file_path=" + path_; }

CoDealDeleteDirBRPC_MDS::CoDealDeleteDirBRPC_MDS(const NamesShardInfo& route, const std::string& path)
    : CoMDSPathOp(route, path, "DealDeleteDir", "mds_delete_dir_lat") {}
std::string CoDealDeleteDirBRPC_MDS::LogArguments() { return "file_path=" + path_; }

// CoMDSRenameOp supplies the request, the result and the log text, so just the names are set here.
// Both paths go to the one server of this route.
CoDealRenameFileBRPC_MDS::CoDealRenameFileBRPC_MDS(const NamesShardInfo& route, const std::string& old_path,
                                                   const std::string& new_path)
    : CoMDSRenameOp(route, old_path, new_path, "DealRenameFile", "mds_rename_lat") {}

CoDealRenameDirBRPC_MDS::CoDealRenameDirBRPC_MDS(const NamesShardInfo& route, const std::string& old_path,
                                                 const std::string& new_path)
    : CoMDSRenameOp(route, old_path, new_path, "DealRenameDir", "mds_rename_dir_lat") {}

CoDealQueryPathBRPC_MDS::CoDealQueryPathBRPC_MDS(const NamesShardInfo& route, const std::string& path, bool* is_exist)
    : CoMDSPathOp(route, path, "DealQueryPath", "mds_query_path_lat"), is_exist_(is_exist) {}
// Replaces the inherited version, which would take the code and drop the answer.
void CoDealQueryPathBRPC_MDS::DealRespons(::vantrel::QueryPathResponse* response) {
  result_ = MdsResponseCode(*response);
  // On a failure the caller's flag keeps its old value, so the returned code has to be checked
  // before the flag is read.
  if (result_ == 0 && is_exist_ != nullptr) *is_exist_ = response->is_exist();
}
std::string CoDealQueryPathBRPC_MDS::LogArguments() { return "path=" + path_; }

CoDealQueryInodeNoBRPC_MDS::CoDealQueryInodeNoBRPC_MDS(const NamesShardInfo& route, const std::string& path,
                                                       uint64_t* inode_no)
    : CoMDSPathOp(route, path, "DealQueryInodeNo", "mds_query_inode_lat"), inode_no_(inode_no) {}
void CoDealQueryInodeNoBRPC_MDS::DealRespons(::vantrel::QueryInodeNoResponse* response) {
  result_ = MdsResponseCode(*response);
  // An answer of 55 with code 0 is stored; with code 12625 a caller's earlier value of 1 stays 1.
  if (result_ == 0 && inode_no_ != nullptr) *inode_no_ = response->inode_no();
}
std::string CoDealQueryInodeNoBRPC_MDS::LogArguments() { return "path=" + path_; }

// Built on the shard class rather than CoMDSPathOp because its request has dir_path, start and
// max_count in place of a single path. It keeps the empty argument text.
CoDealListBRPC_MDS::CoDealListBRPC_MDS(const NamesShardInfo& route, const std::string& dir_path,
                                       const std::string& start, uint32_t max_count, std::vector<DirEntry>* entries)
    : CoMDSNamesShardOp(route, "DealList", "mds_list_lat"),
      dir_path_(dir_path),
      start_(start),
      max_count_(max_count),
      entries_(entries) {}
void CoDealListBRPC_MDS::SetRequestParam(::vantrel::ListRequest* request) {
  shard_info_.ToProtoOpComm(request->mutable_info());
  request->set_dir_path(dir_path_);
  request->set_start(start_);
  request->set_max_count(max_count_);
}
void CoDealListBRPC_MDS::DealRespons(::vantrel::ListResponse* response) {
  result_ = MdsResponseCode(*response);
  // Comes after result_ is set, so a caller that wants no entries still gets the code.
  if (entries_ == nullptr) return;
  // The vector is not cleared first. A caller that repeats a page into the same vector, say after
  // a failure that carried entries, gets those entries twice.
  for (const ::vantrel::MetaInfo& m : response->entrys()) {
    DirEntry e;
    e.FromProto(&m);
    entries_->push_back(std::move(e));
  }
}

// ---- By inode ----

CoDealOpenInodeBRPC_MDS::CoDealOpenInodeBRPC_MDS(const InodesShardInfo& route, uint64_t i_no, FileOpenMode mode,
                                                 Inode* inode)
    : CoMDSInodesShardOp(route, "DealOpenInode", "mds_open_lat"), i_no_(i_no), mode_(mode), inode_(inode) {}
void CoDealOpenInodeBRPC_MDS::SetRequestParam(::vantrel::OpenInodeRequest* request) {
  shard_info_.ToProtoOpComm(request->mutable_info());
  request->set_i_no(i_no_);
  // The cast keeps the number, so FileOpenMode and the protobuf enum must agree value by value.
  // Renumbering one of them would still compile but send a different mode.
  request->set_mode(static_cast<::vantrel::INodeOpenMode>(mode_));
}
// For an unset inode_info protobuf returns a default message, so with code 0 the caller's inode is
// overwritten with empty values instead of being left alone.
void CoDealOpenInodeBRPC_MDS::DealRespons(::vantrel::OpenInodeResponse* response) {
  result_ = MdsMetainfoCode(*response);
  // An answer without the inode reads as an empty one.
  if (result_ == 0 && inode_ != nullptr) inode_->FromProto(&response->inode_info());
}
std::string CoDealOpenInodeBRPC_MDS::LogArguments() { return MdsModeArguments(i_no_, mode_); }

CoDealCloseFileBRPC_MDS::CoDealCloseFileBRPC_MDS(const InodesShardInfo& route, Inode& inode, FileOpenMode mode)
    : CoMDSInodesShardOp(route, "DealCloseFile", "mds_close_lat"), inode_(&inode), mode_(mode) {}
void CoDealCloseFileBRPC_MDS::SetRequestParam(::vantrel::CloseFileRequest* request) {
  shard_info_.ToProtoOpComm(request->mutable_info());
  request->set_inode_no(inode_->i_no);
  request->set_mode(static_cast<::vantrel::INodeOpenMode>(mode_));
}
void CoDealCloseFileBRPC_MDS::DealRespons(::vantrel::CloseFileResponse* response) {
  result_ = MdsResponseCode(*response);
}
// Reads the caller's inode when the line is written, so the trace line and the warning can differ
// if the inode changes between them.
std::string CoDealCloseFileBRPC_MDS::LogArguments() {
  return "inode=" + MdsInodeText(*inode_) + fmt::format(", mode={}", static_cast<uint32_t>(mode_));
}

// Sends the same RPC as CoDealCloseFileBRPC_MDS and shares its latency counter; the different
// method name appears in the log lines. It needs a number and no live inode.
CoDealCloseInodeByNumBRPC_MDS::CoDealCloseInodeByNumBRPC_MDS(const InodesShardInfo& route, uint64_t i_no,
                                                             FileOpenMode mode)
    : CoMDSInodesShardOp(route, "DealCloseFileWithInodeNum", "mds_close_lat"), i_no_(i_no), mode_(mode) {}
void CoDealCloseInodeByNumBRPC_MDS::SetRequestParam(::vantrel::CloseFileRequest* request) {
  shard_info_.ToProtoOpComm(request->mutable_info());
  request->set_inode_no(i_no_);
  request->set_mode(static_cast<::vantrel::INodeOpenMode>(mode_));
}
void CoDealCloseInodeByNumBRPC_MDS::DealRespons(::vantrel::CloseFileResponse* response) {
  result_ = MdsResponseCode(*response);
}
std::string CoDealCloseInodeByNumBRPC_MDS::LogArguments() { return MdsModeArguments(i_no_, mode_); }

CoDealUpdateInodeRequestBRPC_MDS::CoDealUpdateInodeRequestBRPC_MDS(const InodesShardInfo& route, const Inode& inode)
    : CoMDSInodesShardOp(route, "DealUpdateInodeRequest", "mds_update_lat"), inode_(inode) {}
void CoDealUpdateInodeRequestBRPC_MDS::SetRequestParam(::vantrel::UpdateInodeRequest* request) {
  shard_info_.ToProtoOpComm(request->mutable_info());
  // The number also has a field of its own; it and the full inode come from the same copy, so they
  // cannot disagree.
  request->set_inode_no(inode_.i_no);
  inode_.ToProto(request->mutable_inode_info());
}
void CoDealUpdateInodeRequestBRPC_MDS::DealRespons(::vantrel::UpdateInodeResponse* response) {
  result_ = MdsMetainfoCode(*response);
}
std::string CoDealUpdateInodeRequestBRPC_MDS::LogArguments() { return "inode=" + MdsInodeText(inode_); }

}  // namespace zelbo::tolm::vantrel::client
