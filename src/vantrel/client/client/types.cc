#include "vantrel/client/client/types.h"

#include <chrono>
#include <ostream>

#include "master_client.pb.h"
#include "mds_client.pb.h"
#include "vantrel/common/path_info.h"
#include "vantrel_type.pb.h"

namespace zelbo::tolm::vantrel::client {

namespace {

// The fields a route prints after its opening text.
std::ostream& PrintRoute(std::ostream& os, const char* kind, const MDSShardInfo& v, uint64_t shard_ver) {
  return os << kind << "(mds_id=" << v.mds_id << ", fs_ver=" << v.fs_ver << ", map_ver=" << v.map_ver
            << ", client_id=" << v.client_id << ", shard_ver=" << shard_ver << ")";
}

// A chunk without the "FileChunk" in front.
std::ostream& PrintChunkFields(std::ostream& os, const FileChunkInfo& v) {
  return os << "(chunk_id=" << v.chunk_id << ", len=" << v.len << ", is_sealed=" << (v.is_sealed ? "true" : "false")
            << ")";
}

// The shard version of a header, made when absent (on the header's arena).
void SetShardVer(::vantrel::MetaOPCommon* header, ::vantrel::VersionType type, uint64_t ver) {
  ::vantrel::ShardVersion* v = header->mutable_shard_ver();
  v->set_type(type);
  v->set_ver(ver);
}

}  // namespace

void MDSShardInfo::FromMapPathInfo(const PathInfo* info, uint32_t fs, uint64_t client) {
  mds_id = info->mds_id;
  fs_ver = info->fs_ver;
  map_ver = info->map_ver;
  addr = info->addr;
  fs_id = fs;
  client_id = client;
}

void MDSShardInfo::ToProtoOpComm(::vantrel::MetaOPCommon* header) const {
  header->set_client_id(client_id);
  header->set_mds_id(mds_id);
  header->set_fs_id(fs_id);
  header->set_fs_ver(fs_ver);
  header->set_fsmap_ver(map_ver);
}

void NamesShardInfo::FromMapPathInfo(const PathInfo* info, uint32_t fs, uint64_t client) {
  MDSShardInfo::FromMapPathInfo(info, fs, client);
  shard_ver = info->shard_ver;
}

void NamesShardInfo::ToProtoOpComm(::vantrel::MetaOPCommon* header) const {
  MDSShardInfo::ToProtoOpComm(header);
  SetShardVer(header, ::vantrel::NAME_SHARD_VERSION, shard_ver);
}

void InodesShardInfo::FromMapPathInfo(const PathInfo* info, uint32_t fs, uint64_t client) {
  MDSShardInfo::FromMapPathInfo(info, fs, client);
  shard_ver = info->shard_ver;
}

void InodesShardInfo::ToProtoOpComm(::vantrel::MetaOPCommon* header) const {
  MDSShardInfo::ToProtoOpComm(header);
  SetShardVer(header, ::vantrel::INODE_SHARD_VERSION, shard_ver);
}

void FileChunkInfo::FromProto(const ::vantrel::MetaChunkInfo* in) {
  chunk_id = in->chunk_id();
  len = in->chunk_len();
  is_sealed = in->is_seal();
}

void FileChunkInfo::ToProto(::vantrel::MetaChunkInfo* out) const {
  out->set_chunk_id(chunk_id);
  out->set_chunk_len(len);
  out->set_is_seal(is_sealed);
}

uint32_t Inode::FileLen() const {
  uint32_t sum = 0;
  for (const FileChunkInfo& c : chunks) sum += c.len;
  return sum;
}

uint64_t Inode::FileLen64() const {
  uint64_t sum = 0;
  for (const FileChunkInfo& c : chunks) sum += c.len;
  return sum;
}

void Inode::UpdateModifyTime() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  modify_time = static_cast<uint64_t>(ns) / 1000000000ULL;
}

void Inode::AppendChunks(const std::set<uint64_t>& ids) {
  for (uint64_t id : ids) chunks.push_back(FileChunkInfo{id, 0, false});
}

void Inode::ToProto(::vantrel::MetaInodeInfo* out) const {
  out->set_i_no(i_no);
  out->set_modify_time(modify_time);
  for (const FileChunkInfo& c : chunks) c.ToProto(out->add_data_map());
}

void Inode::FromProto(const ::vantrel::MetaInodeInfo* in) {
  i_no = in->i_no();
  modify_time = in->modify_time();
  for (const ::vantrel::MetaChunkInfo& m : in->data_map()) {
    FileChunkInfo c;
    c.FromProto(&m);
    chunks.push_back(c);
  }
}

void DirEntry::FromProto(const ::vantrel::MetaInfo* in) {
  type = in->type();
  path = in->path();
}

void FsInfo::FromProto(const ::vantrel::GetFSInfoResponse* in) {
  name = in->fs_name();
  fsid = in->fs_id();
  data_pool = in->data_pool_id();
  meta_pool = in->meta_pool_id();
  fs_ver = in->fs_version();
  map_ver = in->map_version();
}

std::ostream& operator<<(std::ostream& os, const NamesShardInfo& v) {
  return PrintRoute(os, "NamesShard", v, v.shard_ver);
}

std::ostream& operator<<(std::ostream& os, const InodesShardInfo& v) {
  return PrintRoute(os, "InodesShard", v, v.shard_ver);
}

std::ostream& operator<<(std::ostream& os, const FsInfo& v) {
  return os << "FsInfo(name=" << v.name << ", fsid=" << v.fsid << ", data_pool=" << v.data_pool
            << ", meta_pool=" << v.meta_pool << ", fs_ver=" << v.fs_ver << ", map_ver=" << v.map_ver << ")";
}

std::ostream& operator<<(std::ostream& os, const FileChunkInfo& v) { return PrintChunkFields(os << "FileChunk", v); }

std::ostream& operator<<(std::ostream& os, const std::vector<FileChunkInfo>& v) {
  os << "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i != 0) os << ", ";
    PrintChunkFields(os, v[i]);
  }
  return os << "]";
}

std::ostream& operator<<(std::ostream& os, const Inode& v) {
  return os << "Inode(i_no=" << v.i_no << ", file_len=" << v.FileLen() << ", modify_time=" << v.modify_time
            << ", chunks=" << v.chunks << ")";
}

}  // namespace zelbo::tolm::vantrel::client
