#include "tools/vantrel_standin/testing/fs_client.h"

#include "common/rpc/controller.h"
#include "common/testing/wait_until.h"

namespace zelbo::tolm::tools::vantrel_standin::test {

namespace pb = google::protobuf;
namespace rpc = common::rpc;
namespace v = ::vantrel;

namespace {

// The master's service is searched first, then the metadata server's; null means neither has the
// method.
const pb::MethodDescriptor* FindMethod(const std::string& name) {
  if (const auto* m = v::ClientToDuVezedoService::descriptor()->FindMethodByName(name)) return m;
  return v::ClientToMdsMetaService::descriptor()->FindMethodByName(name);
}

}  // namespace

bool LogLines::Contains(const std::string& text) {
  // Held for the whole scan, since the log callback may append from another thread and a growing
  // vector would invalidate the iteration.
  std::lock_guard<std::mutex> l(mu);
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

bool LogLines::WaitFor(const std::string& text, std::chrono::milliseconds limit) {
  // Each try takes and releases the mutex inside Contains, which lets the callback append in
  // between. Holding it here would deadlock, as std::mutex is not recursive. Lines logged before
  // the wait began count too.
  return common::test::WaitUntil([&] { return Contains(text); }, limit);
}

StandinFsOptions TestOptions(const std::shared_ptr<LogLines>& lines) {
  StandinFsOptions o;
  o.listen = "127.0.0.1:0";
  // The callback holds its own shared_ptr, so the lines live as long as any copy of these options
  // does.
  o.log = [lines](std::string_view line) {
    std::lock_guard<std::mutex> l(lines->mu);
    lines->lines.emplace_back(line);
  };
  return o;
}

v::MetaChunkInfo Chunk(uint64_t id, uint32_t len, bool sealed) {
  v::MetaChunkInfo c;
  c.set_chunk_id(id);
  c.set_chunk_len(len);
  c.set_is_seal(sealed);
  return c;
}

FsClient::FsClient(const std::string& address, int32_t timeout_ms) : channel_(std::make_shared<rpc::Channel>()) {
  rpc::ChannelOptions co;
  co.timeout_ms = timeout_ms;
  co.connect_timeout_ms = timeout_ms;
  // Without retries a create or delete is not sent a second time, where the reply would describe
  // the state the first attempt left.
  co.max_retry = 0;
  channel_->Init(address, &co);
}

int FsClient::Call(const std::string& method, const pb::Message& request, pb::Message* response) {
  const pb::MethodDescriptor* m = FindMethod(method);
  // An unknown name returns before anything is sent and leaves the last_* fields as the previous
  // call set them.
  if (m == nullptr) return -1;
  last_was_mds = m->service() == v::ClientToMdsMetaService::descriptor();
  // Cleared up front, so a failed RPC or a reply with its own r leaves it false. last_head keeps
  // its older content in those cases; read it only when this flag is true.
  last_had_head = false;
  rpc::Controller cntl;
  channel_->CallMethod(m, &cntl, &request, response, nullptr);
  // An RPC error code 110 comes back as -110, while a server's refusal comes back as the reply's
  // own code, such as 12664 for a fenced client.
  if (cntl.Failed()) return -cntl.ErrorCode();
  const pb::Reflection* refl = response->GetReflection();
  // Replies come in two shapes: r directly in the message, or inside a head message in field 1.
  // GetInt32 requires r to be an int32 field.
  if (const pb::FieldDescriptor* r = response->GetDescriptor()->FindFieldByName("r")) {
    return refl->GetInt32(*response, r);
  }
  const pb::FieldDescriptor* head = response->GetDescriptor()->FindFieldByNumber(1);
  // GetMessage yields the default message when the head is unset, so its r alone would not reveal
  // the absence; this flag does.
  last_had_head = refl->HasField(*response, head);
  last_head.CopyFrom(refl->GetMessage(*response, head));
  return last_head.r();
}

int FsClient::ApplyId(const std::string& wwn) {
  v::ApplyClientIDRequest req;
  req.set_wwn(wwn);
  v::ApplyClientIDResponse resp;
  const int r = Call("DealApplyClientIDRequest", req, &resp);
  // A refused request keeps the earlier id.
  if (r == 0) client_id = resp.client_id();
  return r;
}

int FsClient::Heartbeat(uint32_t id, const std::vector<uint32_t>& fs_ids, v::ClientHeartbeatResponse* out) {
  v::ClientHeartbeatRequest req;
  // The id comes from the argument and client_id is not touched, so one FsClient can send
  // heartbeats for another client.
  req.set_client_id(id);
  for (uint32_t f : fs_ids) req.add_fsid_list(f);
  v::ClientHeartbeatResponse resp;
  const int r = Call("DealClientHeartbeatRequest", req, &resp);
  // Copied whatever r is, so a refused reply can be examined too.
  if (out != nullptr) *out = resp;
  return r;
}

int FsClient::GetFsInfo(const std::string& name, v::GetFSInfoResponse* out) {
  v::GetFSInfoRequest req;
  req.set_fs_name(name);
  v::GetFSInfoResponse resp;
  const int r = Call("DealGetFSInfoRequest", req, &resp);
  if (out != nullptr) *out = resp;
  return r;
}

int FsClient::FetchMap(uint32_t id, v::GetFsMapResponse* out) {
  v::GetFsMapRequest req;
  req.set_fs_id(id);
  v::GetFsMapResponse resp;
  const int r = Call("DealGetFSMapRequest", req, &resp);
  if (r == 0) {
    const v::FsMapInfo& m = resp.fsmap_info();
    fs_id = m.fs_id();
    fs_name = m.fs_name();
    fs_version = m.fs_version();
    map_version = m.map_version();
    // Only the first range's version is kept, as one header carries one shard version. An empty
    // list leaves the earlier version in place.
    if (m.shardrange_list_size() > 0) name_shard_version = m.shardrange_list(0).version();
    if (m.inodeprefix_list_size() > 0) inode_shard_version = m.inodeprefix_list(0).version();
  }
  if (out != nullptr) *out = resp;
  return r;
}

void FsClient::TakeIdAndMap(const FsClient& other) {
  // The channel and the last_* results stay this object's own: it then acts under the same client
  // id over a separate channel.
  client_id = other.client_id;
  fs_id = other.fs_id;
  fs_name = other.fs_name;
  fs_version = other.fs_version;
  map_version = other.map_version;
  name_shard_version = other.name_shard_version;
  inode_shard_version = other.inode_shard_version;
}

v::MetaOPCommon FsClient::NameHeader() const {
  v::MetaOPCommon h;
  h.set_client_id(client_id);
  // The same value as kMdsId, the id the map gives its metadata server.
  h.set_mds_id(1);
  h.set_fs_id(fs_id);
  h.set_fs_ver(fs_version);
  h.set_fsmap_ver(map_version);
  h.mutable_shard_ver()->set_type(v::NAME_SHARD_VERSION);
  h.mutable_shard_ver()->set_ver(name_shard_version);
  return h;
}

v::MetaOPCommon FsClient::InodeHeader() const {
  v::MetaOPCommon h = NameHeader();
  // Type and version change together; the inode type with the name shard's version would describe
  // the wrong shard.
  h.mutable_shard_ver()->set_type(v::INODE_SHARD_VERSION);
  h.mutable_shard_ver()->set_ver(inode_shard_version);
  return h;
}

// The requests of one path.
template <class Req, class Resp>
int PathCall(FsClient* c, const char* method, const std::string& path) {
  // Req and Resp must be the types of the named method: it is looked up from a string, so the
  // compiler cannot catch a mismatch.
  Req req;
  *req.mutable_info() = c->NameHeader();
  req.set_path(path);
  Resp resp;
  return c->Call(method, req, &resp);
}

int FsClient::CreateDir(const std::string& path) {
  return PathCall<v::CreateDirRequest, v::CreateDirResponse>(this, "DealCreateDirRequest", path);
}

int FsClient::CreateFile(const std::string& path) {
  return PathCall<v::CreateFileRequest, v::CreateFileResponse>(this, "DealCreateFileRequest", path);
}

int FsClient::DeleteFile(const std::string& path) {
  return PathCall<v::DeleteFileRequest, v::DeleteFileResponse>(this, "DealDeleteFileRequest", path);
}

int FsClient::DeleteDir(const std::string& path) {
  return PathCall<v::DeleteDirRequest, v::DeleteDirResponse>(this, "DealDeleteDirRequest", path);
}

int FsClient::QueryInodeNo(const std::string& path, uint64_t* i_no) {
  v::QueryInodeNoRequest req;
  *req.mutable_info() = NameHeader();
  req.set_path(path);
  v::QueryInodeNoResponse resp;
  const int r = Call("DealQueryInodeNoRequest", req, &resp);
  // Written on success only, so the caller's initial value survives a failure.
  if (r == 0 && i_no != nullptr) *i_no = resp.inode_no();
  return r;
}

int FsClient::QueryPath(const std::string& path, bool* exists, v::FSMetaType* type) {
  v::QueryPathRequest req;
  *req.mutable_info() = NameHeader();
  req.set_path(path);
  v::QueryPathResponse resp;
  const int r = Call("DealQueryPathRequest", req, &resp);
  // Both outputs are written even when the call failed; check r before using them.
  if (exists != nullptr) *exists = resp.is_exist();
  if (type != nullptr) *type = resp.type();
  return r;
}

// The requests of a move from one path to another.
template <class Req, class Resp>
int MoveCall(FsClient* c, const char* method, const std::string& from, const std::string& to) {
  Req req;
  *req.mutable_info() = c->NameHeader();
  req.set_old_path(from);
  req.set_new_path(to);
  Resp resp;
  return c->Call(method, req, &resp);
}

int FsClient::RenameFile(const std::string& from, const std::string& to) {
  return MoveCall<v::RenameFileRequest, v::RenameFileResponse>(this, "DealRenameFileRequest", from, to);
}

int FsClient::RenameDir(const std::string& from, const std::string& to) {
  return MoveCall<v::RenameDirRequest, v::RenameDirResponse>(this, "DealRenameDirRequest", from, to);
}

int FsClient::List(const std::string& dir, const std::string& start, uint32_t max_count,
                   std::vector<v::MetaInfo>* entries) {
  v::ListRequest req;
  *req.mutable_info() = NameHeader();
  req.set_dir_path(dir);
  req.set_start(start);
  req.set_max_count(max_count);
  v::ListResponse resp;
  const int r = Call("DealListRequest", req, &resp);
  // Replaces what the vector held, so a caller that pages with `start` has to gather the pages
  // itself.
  if (entries != nullptr) entries->assign(resp.entrys().begin(), resp.entrys().end());
  return r;
}

int FsClient::Open(uint64_t i_no, v::INodeOpenMode mode, v::MetaInodeInfo* inode) {
  v::OpenInodeRequest req;
  *req.mutable_info() = InodeHeader();
  req.set_i_no(i_no);
  req.set_mode(mode);
  v::OpenInodeResponse resp;
  const int r = Call("DealOpenInodeRequest", req, &resp);
  if (inode != nullptr) *inode = resp.inode_info();
  return r;
}

int FsClient::Close(uint64_t i_no, v::INodeOpenMode mode) {
  v::CloseFileRequest req;
  *req.mutable_info() = InodeHeader();
  // Nothing here records what Open was given, so the caller passes the inode number and mode
  // again.
  req.set_inode_no(i_no);
  req.set_mode(mode);
  v::CloseFileResponse resp;
  return Call("DealCloseFileRequest", req, &resp);
}

int FsClient::Update(uint64_t i_no, uint64_t modify_time, const std::vector<v::MetaChunkInfo>& chunks) {
  v::UpdateInodeRequest req;
  *req.mutable_info() = InodeHeader();
  req.set_inode_no(i_no);
  auto* inode = req.mutable_inode_info();
  inode->set_i_no(i_no);
  inode->set_modify_time(modify_time);
  // Chunks go out in the vector's order; an empty vector sends an empty list.
  for (const auto& c : chunks) *inode->add_data_map() = c;
  v::UpdateInodeResponse resp;
  return Call("DealUpdateInodeRequest", req, &resp);
}

uint64_t FsClient::CreateAndQuery(const std::string& path) {
  uint64_t i_no = 0;
  // The query is sent only after a successful create. If the query fails, the result is 0 although
  // the file exists.
  if (CreateFile(path) != 0 || QueryInodeNo(path, &i_no) != 0) return 0;
  return i_no;
}

}  // namespace zelbo::tolm::tools::vantrel_standin::test
