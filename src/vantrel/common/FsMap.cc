/*
 * Holds a file system's routing map and tells which metadata server serves a path or an inode. A
 * map arrives as a protobuf message or its bytes and replaces the tables together under the write
 * lock; lookups copy their answer out under the read lock. Paths are routed through a sorted list
 * of adjoining key ranges, inodes through the upper 32 bits of their number, and both then need an
 * entry in the address table. Lookups assert these rules and decoding does not test them, so a
 * message from a peer goes through CheckFsMapInfo first.
 */
#include "vantrel/common/FsMap.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>

#include "common/mutex.h"
#include "common/server_address.h"
#include "tolm_log/tolm_log.h"
#include "vantrel_type.pb.h"

namespace zelbo::tolm::vantrel {

namespace {

// What a log line may show of bytes from a peer: their length and at most
// the first 64 in hex.
std::string HexPreview(const std::string& bytes) {
  constexpr size_t kShown = 64;
  std::string out = fmt::format("{} bytes:", bytes.size());
  for (size_t i = 0; i < std::min(bytes.size(), kShown); ++i) {
    // The cast keeps bytes of 0x80 and above from printing as negative numbers where char is
    // signed.
    out += fmt::format(" {:02x}", static_cast<unsigned char>(bytes[i]));
  }
  if (bytes.size() > kShown) out += " ...";
  return out;
}

// Text from a peer fit for one log line: at most 64 bytes, control and
// non-ASCII bytes as \xNN.
std::string Printable(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < std::min<size_t>(text.size(), 64); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, so \x0a in the output can only stand for a real newline byte.
    // The limit counts input bytes; escaped, 64 of them can take 256 characters.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (text.size() > 64) out += "...";
  return out;
}

// A metadata server's address is dialled as given: only a plain
// "a.b.c.d:port" with a port of 1-65535 that reads back unchanged, never a
// scheme ("unix:", "dns:") or a host name.
bool IsPlainAddress(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  // 32 bits wide, so that 70000 is parsed and then refused by the range check instead of wrapping
  // to a valid port.
  uint32_t port = 0;
  const auto [ptr, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || ptr != last || first == last || port == 0 || port > 65535) return false;
  // Catches spellings the number check lets through: port "080" parses as 80 but does not read
  // back the same.
  return common::ServerAddress(text.substr(0, colon), static_cast<uint16_t>(port)).as_str() == text;
}

// The end is exclusive: a shard from "b" to "d" covers "c" but not "d". An unbounded shard, whose
// end is "", covers nothing by this test, as no key sorts below "", so the search handles the last
// shard apart.
bool Covers(const NamesShard& shard, const std::string& key) { return shard.start <= key && key < shard.end; }

// "" when the map can be routed by, otherwise why not.
std::string MapProblem(const ::vantrel::FsMapInfo& info) {
  std::set<uint32_t> with_addr;
  for (const auto& a : info.mds_addr_list()) {
    if (!IsPlainAddress(a.addr())) {
      return fmt::format("mds {} has the address \"{}\", not ip:port", a.mds_id(), Printable(a.addr()));
    }
    with_addr.insert(a.mds_id());
  }
  for (const auto& s : info.inodeprefix_list()) {
    if (with_addr.count(s.mds_id()) == 0) {
      return fmt::format("inode shard {} belongs to mds {} without address", s.inode_prefix_id(), s.mds_id());
    }
  }
  // An invalid map may lack usable name shards because path lookups refuse it. Inode lookups do
  // not look at the flag, which is why addresses and inode shards are checked before this point.
  if (info.is_invalid()) return {};
  const auto& shards = info.shardrange_list();
  if (shards.empty()) return "no name shard";
  // Otherwise keys below the first start would belong to no shard.
  if (!shards[0].start().empty()) return "the first name shard does not start at the empty key";
  for (int i = 0; i < shards.size(); ++i) {
    const auto& s = shards[i];
    if (with_addr.count(s.mds_id()) == 0) {
      return fmt::format("name shard {} belongs to mds {} without address", i, s.mds_id());
    }
    // The last shard takes every key from its start on, so it has to be open-ended. Leaving the
    // loop here also keeps shards[i + 1] within the list.
    if (i + 1 == shards.size()) {
      if (!s.end().empty()) return "the last name shard is bounded";
      break;
    }
    // Matching ends alone would not be enough: "" to "p", "p" to "g", "g" to "" link up but are
    // out of order, and the binary search needs ascending starts.
    if (shards[i + 1].start() <= s.start()) return fmt::format("name shard {} does not start after shard {}", i + 1, i);
    if (s.end() != shards[i + 1].start())
      return fmt::format("name shard {} does not end where shard {} starts", i, i + 1);
  }
  return {};
}

}  // namespace

common::Error CheckFsMapInfo(const ::vantrel::FsMapInfo& info) {
  // Reports the first problem found and loads nothing; empty text becomes the default Error,
  // meaning the map passed.
  const std::string why = MapProblem(info);
  return why.empty() ? common::Error() : common::Error(error::kErrorClientInternal, why.c_str());
}

bool FSMap::GetInvalid() const {
  common::ReaderMutexLock l(mutex_);
  return invalid_;
}

// Separate getters lock separately, so a decode between two calls can mix two maps. The PathInfo
// queries read the versions and the address under one lock.
uint64_t FSMap::GetMapVersion() const {
  common::ReaderMutexLock l(mutex_);
  return map_version_;
}

uint64_t FSMap::GetFSVersion() const {
  common::ReaderMutexLock l(mutex_);
  return fs_version_;
}

uint16_t FSMap::GetFsID() const {
  common::ReaderMutexLock l(mutex_);
  return fs_id_;
}

uint8_t FSMap::GetDataPoolID() const {
  common::ReaderMutexLock l(mutex_);
  return data_pool_id_;
}

uint8_t FSMap::GetMetaPoolID() const {
  common::ReaderMutexLock l(mutex_);
  return meta_pool_id_;
}

std::string FSMap::GetFsName() const {
  common::ReaderMutexLock l(mutex_);
  return fs_name_;
}

uint32_t FSMap::GetNameShardSize() const {
  common::ReaderMutexLock l(mutex_);
  return static_cast<uint32_t>(name_shards_.size());
}

// An unknown id gives an empty string, with nothing logged.
std::string FSMap::GetAddrByMdsid(uint32_t mds_id) const {
  common::ReaderMutexLock l(mutex_);
  auto it = mds_addrs_.find(mds_id);
  return it == mds_addrs_.end() ? std::string() : it->second;
}

// Empty components are dropped: "//a//b/" split at "/" gives "a" and "b". The delimiter must not
// be empty, or pos would not advance.
void FSMap::ParsePath(const std::string& path, const std::string& delimiter, std::vector<std::string>* out) {
  out->clear();
  if (path.empty()) return;
  size_t pos = path.find_first_not_of(delimiter);
  if (pos == std::string::npos) return;
  while (true) {
    const size_t next = path.find(delimiter, pos);
    if (next == std::string::npos) {
      // False when the path ends in the delimiter, which would otherwise add an empty last
      // component.
      if (pos < path.size()) out->push_back(path.substr(pos));
      return;
    }
    std::string component = path.substr(pos, next - pos);
    pos = next + delimiter.size();
    if (!component.empty()) out->push_back(std::move(component));
  }
}

// The caller holds mutex_ and has made sure that the list is not empty. The result is an index
// into name_shards_, valid only while that lock is held.
uint32_t FSMap::FindShardRangePos(std::string key) const {
  const auto n = static_cast<int64_t>(name_shards_.size());
  // A lone shard takes any key, without a look at its bounds.
  if (n == 1) return 0;
  const std::string& end = name_shards_.back().end;
  TOLM_ASSERT("" == end);
  // The last shard is settled here because Covers cannot match its empty end; the search below
  // spans only the shards before it.
  if (key >= name_shards_.back().start) return static_cast<uint32_t>(n - 1);
  int64_t lo = 0;
  int64_t hi = n - 2;
  // With starts "", "g", "p", "t", the key "r" first tries shard 1, "g" to "p". It is not below
  // "p", so lo becomes 2, and shard 2, "p" to "t", matches.
  while (hi >= lo) {
    const int64_t mid = lo + (hi - lo) / 2;
    const NamesShard& s = name_shards_[static_cast<size_t>(mid)];
    if (Covers(s, key)) return static_cast<uint32_t>(mid);
    if (key >= s.end) lo = mid + 1;
    if (key < s.start) hi = mid - 1;
  }
  // Reached only when the search found no shard, which adjoining ranges rule out. lo is at most n
  // - 1, so the index is valid, and the shard is logged to show where the gap lies.
  const NamesShard& candidate = name_shards_[static_cast<size_t>(lo)];
  if (Covers(candidate, key)) return static_cast<uint32_t>(lo);
  TLOG_ERROR(vantrelclient_logger, "shard range is error, path={}, range_start={}, range_end={}, fsmap_version={}", key,
             candidate.start, candidate.end, fs_version_);
  TOLM_ASSERT(0);
  __builtin_unreachable();
}

// The caller holds mutex_. For a file system named "vol", "/vol/a" passes, while "/other/a" and
// "/" are refused.
bool FSMap::CheckPathLocked(const std::string& path) const {
  if (invalid_) {
    TLOG_ERROR(vantrelclient_logger, "fsmap is is invalid, name={}", fs_name_);
    return false;
  }
  std::vector<std::string> parts;
  ParsePath(path, "/", &parts);
  if (parts.empty()) {
    TLOG_ERROR(vantrelclient_logger, "path is error, path={}, fsmap_version={}", path, fs_version_);
    return false;
  }
  if (parts[0] != fs_name_) {
    TLOG_ERROR(vantrelclient_logger, "fs name is error, path={}, parse_name={}, fs_name={}, fsmap_version={}", path,
               parts[0], fs_name_, fs_version_);
    return false;
  }
  // FindShardRangePos reads the last element unconditionally, so an empty list has to be stopped
  // here.
  if (name_shards_.empty()) {
    TLOG_ERROR(vantrelclient_logger, "fsmap name shard is empty, name={}", fs_name_);
    return false;
  }
  return true;
}

void FSMap::FillFromNameShard(const NamesShard& shard, PathInfo* info) const {
  const uint32_t mdsid = shard.mds_id;
  auto it = mds_addrs_.find(mdsid);
  // The iterator is read just below, so the shard's server must have an address. MapProblem checks
  // this for a message; edits through DeleteMdsAddr have to keep it true.
  TOLM_ASSERT(0 != mds_addrs_.count(mdsid));
  info->mds_id = mdsid;
  info->addr = it->second;
  info->map_ver = map_version_;
  info->shard_ver = shard.version;
  info->fs_ver = fs_version_;
}

bool FSMap::QueryMdsByPath(std::string path, PathInfo* info) const {
  common::ReaderMutexLock l(mutex_);
  if (info == nullptr) {
    TLOG_ERROR(vantrelclient_logger, "info is null");
    return false;
  }
  if (!CheckPathLocked(path)) return false;
  // The key is the path as given, file system name included. Splitting it only serves the check,
  // so "/vol/a" and "//vol/a" both pass but compare as different keys.
  FillFromNameShard(name_shards_[FindShardRangePos(path)], info);
  return true;
}

bool FSMap::QueryMdsByPathForList(std::string path, std::vector<PathInfo>* infos) const {
  common::ReaderMutexLock l(mutex_);
  if (infos == nullptr) {
    TLOG_ERROR(vantrelclient_logger, "info is null");
    return false;
  }
  if (!CheckPathLocked(path)) return false;
  const uint32_t pos = FindShardRangePos(path);
  // Results are added to the vector, which is not cleared first.
  infos->emplace_back();
  FillFromNameShard(name_shards_[pos], &infos->back());
  for (size_t i = pos + 1; i < name_shards_.size(); ++i) {
    const std::string& start = name_shards_[i].start;
    // A directory's entries can spill into later shards. For "/vol/d", shards starting at
    // "/vol/d/m" and "/vol/d/t" are added, and "/vol/e" ends the loop; sorted starts mean no later
    // one can match. The test is a plain byte prefix, so a start of "/vol/dx" counts as well.
    if (start.size() <= path.size() || start.compare(0, path.size(), path) != 0) break;
    infos->emplace_back();
    FillFromNameShard(name_shards_[i], &infos->back());
  }
  return true;
}

// Unlike the path queries this does not look at invalid_, so inodes still resolve in a map marked
// invalid.
bool FSMap::QueryMdsByInode(uint32_t inode_prefix_id, PathInfo* info) const {
  common::ReaderMutexLock l(mutex_);
  if (info == nullptr) {
    TLOG_ERROR(vantrelclient_logger, "info is null");
    return false;
  }
  auto it = inode_shards_.find(inode_prefix_id);
  if (it == inode_shards_.end()) {
    TLOG_INFO(vantrelclient_logger, "inode_prefix_id is not exist, id={}", inode_prefix_id);
    return false;
  }
  const uint32_t mdsid = it->second.mds_id;
  auto addr = mds_addrs_.find(mdsid);
  // Same rule as for name shards: the server's address must be present before it is read below.
  TOLM_ASSERT(0 != mds_addrs_.count(mdsid));
  info->fs_ver = fs_version_;
  info->map_ver = map_version_;
  info->shard_ver = it->second.version;
  info->mds_id = mdsid;
  info->addr = addr->second;
  return true;
}

bool FSMap::QueryMdsByInode(uint64_t inode_no, PathInfo* info) const {
  // Inode 0x500000009 has prefix 5. The argument's type picks the overload: a 32-bit value is
  // taken as the prefix itself and is not shifted.
  const auto prefix = static_cast<uint32_t>(inode_no >> 32);
  TLOG_DEBUG(vantrelclient_logger, "inode_no={}, inode_prefix_id={}", inode_no, prefix);
  return QueryMdsByInode(prefix, info);
}

// The caller holds the write lock, so readers see either the old map or the new one, not a
// mixture. Nothing is checked here.
void FSMap::ReplaceLocked(const ::vantrel::FsMapInfo& info) {
  fs_name_ = info.fs_name();
  // Ids are cut to the width of their fields: 65539 would be stored as 3.
  fs_id_ = static_cast<uint16_t>(info.fs_id());
  data_pool_id_ = static_cast<uint8_t>(info.data_pool_id());
  meta_pool_id_ = static_cast<uint8_t>(info.meta_pool_id());
  fs_version_ = info.fs_version();
  map_version_ = info.map_version();
  invalid_ = info.is_invalid();
  name_shards_.clear();
  name_shards_.reserve(static_cast<size_t>(info.shardrange_list_size()));
  // Message order is kept without sorting, and the binary search depends on it.
  for (const auto& s : info.shardrange_list()) name_shards_.push_back({s.start(), s.end(), s.version(), s.mds_id()});
  inode_shards_.clear();
  for (const auto& s : info.inodeprefix_list()) {
    // For a repeated id the first entry wins, as it does for the addresses below.
    inode_shards_.try_emplace(s.inode_prefix_id(), InodesShard{s.inode_prefix_id(), s.mds_id(), s.version()});
  }
  mds_addrs_.clear();
  for (const auto& a : info.mds_addr_list()) mds_addrs_.try_emplace(a.mds_id(), a.addr());
}

// Plain fields are overwritten, but shards and addresses are appended, so the message must come
// with empty lists. The caller holds mutex_.
void FSMap::EncodeLocked(::vantrel::FsMapInfo* info) const {
  info->set_fs_name(fs_name_);
  info->set_fs_id(fs_id_);
  info->set_data_pool_id(data_pool_id_);
  info->set_meta_pool_id(meta_pool_id_);
  info->set_fs_version(fs_version_);
  info->set_map_version(map_version_);
  info->set_is_invalid(invalid_);
  for (const NamesShard& s : name_shards_) {
    auto* out = info->add_shardrange_list();
    out->set_start(s.start);
    out->set_end(s.end);
    out->set_version(s.version);
    out->set_mds_id(s.mds_id);
  }
  for (const auto& [id, s] : inode_shards_) {
    auto* out = info->add_inodeprefix_list();
    out->set_inode_prefix_id(s.inode_prefix_id);
    out->set_mds_id(s.mds_id);
    out->set_version(s.version);
  }
  for (const auto& [id, addr] : mds_addrs_) {
    auto* out = info->add_mds_addr_list();
    out->set_mds_id(id);
    out->set_addr(addr);
  }
}

void FSMap::DecodeFsMap(const ::vantrel::GetFsMapResponse* response) {
  common::MutexLock l(mutex_);
  if (response == nullptr) {
    TLOG_ERROR(vantrelclient_logger, "respone is null");
    return;
  }
  // A response without fsmap_info reads as a default message in protobuf, so it empties the map; a
  // null response leaves it unchanged.
  ReplaceLocked(response->fsmap_info());
}

void FSMap::EncodeFsMap(::vantrel::GetFsMapResponse* response) const {
  common::ReaderMutexLock l(mutex_);
  if (response == nullptr) {
    TLOG_ERROR(vantrelclient_logger, "respone is null");
    return;
  }
  EncodeLocked(response->mutable_fsmap_info());
}

bool FSMap::FsMapEncodeToString(std::string* out) const {
  out->clear();
  common::ReaderMutexLock l(mutex_);
  ::vantrel::FsMapInfo info;
  EncodeLocked(&info);
  return info.SerializeToString(out);
}

bool FSMap::FsMapDecodeFromString(const std::string& in) {
  common::MutexLock l(mutex_);
  ::vantrel::FsMapInfo info;
  // Parsing goes into a local message, so bytes that fail to parse leave the current map as it
  // was.
  if (!info.ParseFromString(in)) {
    TLOG_ERROR(vantrelclient_logger, "ParseFromString error: {}", HexPreview(in));
    return false;
  }
  ReplaceLocked(info);
  return true;
}

void FSMap::DumpFsMap(std::string& out) const {
  common::ReaderMutexLock l(mutex_);
  std::string text = fmt::format("Version={}\n", map_version_);
  text += fmt::format("fs_name={}, fs_id={}, fs_version={}\n", fs_name_, fs_id_, fs_version_);
  text += fmt::format("data_poolid={}, meta_poolid={}, invalid={}\n", static_cast<unsigned>(data_pool_id_),
                      static_cast<unsigned>(meta_pool_id_), invalid_ ? 1 : 0);
  for (const NamesShard& s : name_shards_) {
    text += fmt::format("(NamesShard: start={}, end={}, v={}, mds_id={})\n", s.start, s.end, s.version, s.mds_id);
  }
  for (const auto& [id, s] : inode_shards_) {
    text += fmt::format("(InodesShard: id={}, mds_id={}, v={})\n", s.inode_prefix_id, s.mds_id, s.version);
  }
  for (const auto& [id, addr] : mds_addrs_) text += fmt::format("mdsid={}, addr={}\n", id, addr);
  // Replaces what out held rather than adding to it.
  out = std::move(text);
}

void FSMap::CopyFrom(const FSMap* other) {
  // Copying onto itself would lock the same mutex twice and hang.
  if (other == nullptr || other == this) return;
  // Both locks, always in address order, so two copies in opposite
  // directions cannot wait on each other.
  std::unique_lock mine(mutex_, std::defer_lock);
  std::shared_lock theirs(other->mutex_, std::defer_lock);
  if (this < other) {
    mine.lock();
    theirs.lock();
  } else {
    theirs.lock();
    mine.lock();
  }
  mutex_.AssertHeld();
  other->mutex_.AssertReaderHeld();
  invalid_ = other->invalid_;
  map_version_ = other->map_version_;
  fs_version_ = other->fs_version_;
  fs_name_ = other->fs_name_;
  fs_id_ = other->fs_id_;
  data_pool_id_ = other->data_pool_id_;
  meta_pool_id_ = other->meta_pool_id_;
  // The tables are added to, not cleared, and an id already present keeps its own entry, so an
  // exact copy needs a target whose tables start out empty.
  name_shards_.insert(name_shards_.end(), other->name_shards_.begin(), other->name_shards_.end());
  for (const auto& [id, s] : other->inode_shards_) inode_shards_.try_emplace(id, s);
  for (const auto& [id, addr] : other->mds_addrs_) mds_addrs_.try_emplace(id, addr);
}

// Tries three things in order: replace the shard with the same start, replace the one with the
// same end, or insert after the shard that ends where the new one starts. False means that the
// list is unchanged.
bool FSMap::InsertNameShard(const NamesShard& sr) {
  common::MutexLock l(mutex_);
  if (name_shards_.empty()) {
    name_shards_.push_back(sr);
    return true;
  }
  for (NamesShard& s : name_shards_) {
    if (s.start == sr.start) {
      s = sr;
      return true;
    }
  }
  // This makes the order of a split matter. To cut "" to "p" at "g", first shrink it to end at "g"
  // with UpdateNameShard, then insert "g" to "p"; inserted first, the new shard would match the
  // end "p" and replace the old one.
  for (NamesShard& s : name_shards_) {
    if (s.end == sr.end) {
      s = sr;
      return true;
    }
  }
  auto j =
      std::find_if(name_shards_.begin(), name_shards_.end(), [&](const NamesShard& s) { return s.end == sr.start; });
  if (j == name_shards_.end()) return false;
  auto after = std::next(j);
  // A shard that would break the contiguity the lookups rely on is refused,
  // not asserted: a bad argument must not stop the process.
  if (after == name_shards_.end()) {
    if (!sr.end.empty()) {
      TLOG_ERROR(vantrelclient_logger, "name shard [{}, {}) cannot follow the last shard, which is unbounded", sr.start,
                 sr.end);
      return false;
    }
  } else if (after->start != sr.end) {
    TLOG_ERROR(vantrelclient_logger, "name shard [{}, {}) does not end where the next shard starts ({})", sr.start,
               sr.end, after->start);
    return false;
  }
  // Goes right behind its left neighbour, which keeps the starts ascending.
  name_shards_.insert(after, sr);
  return true;
}

// Finds the shard by start alone and does not compare the new end with the next shard. After a
// shrink, keys in the gap have no shard until the matching insert, and a lookup for one hits the
// assertion.
bool FSMap::UpdateNameShard(const NamesShard& sr) {
  common::MutexLock l(mutex_);
  for (NamesShard& s : name_shards_) {
    if (s.start != sr.start) continue;
    s.end = sr.end;
    s.version = sr.version;
    s.mds_id = sr.mds_id;
    return true;
  }
  return false;
}

// Only the start has to match, and an unknown start is ignored. The neighbours are not widened, so
// the caller closes the gap before paths are looked up again.
void FSMap::DeleteNameShard(const NamesShard& sr) {
  common::MutexLock l(mutex_);
  auto it =
      std::find_if(name_shards_.begin(), name_shards_.end(), [&](const NamesShard& s) { return s.start == sr.start; });
  if (it != name_shards_.end()) name_shards_.erase(it);
}

// Matches the exact start, not a key inside the range: in a shard from "g" to "p", "h" finds
// nothing. On a miss, out is left untouched.
bool FSMap::GetNameShard(std::string start, NamesShard& out) const {
  common::ReaderMutexLock l(mutex_);
  for (const NamesShard& s : name_shards_) {
    if (s.start == start) {
      out = s;
      return true;
    }
  }
  return false;
}

bool FSMap::IsExistNameShard(std::string start) const {
  common::ReaderMutexLock l(mutex_);
  return std::any_of(name_shards_.begin(), name_shards_.end(), [&](const NamesShard& s) { return s.start == start; });
}

bool FSMap::GetFirstNameShard(NamesShard& out) const {
  common::ReaderMutexLock l(mutex_);
  if (name_shards_.empty()) return false;
  out = name_shards_.front();
  return true;
}

void FSMap::GetAllNameShard(std::vector<NamesShard>& out) const {
  common::ReaderMutexLock l(mutex_);
  out = name_shards_;
}

// Adds to out, whereas GetAllNameShard replaces its contents.
void FSMap::FindNameShardByMdsid(uint32_t mds_id, std::vector<NamesShard>& out) const {
  common::ReaderMutexLock l(mutex_);
  for (const NamesShard& s : name_shards_) {
    if (s.mds_id == mds_id) out.push_back(s);
  }
}

// An id already present keeps its old shard; UpdateInodeShard is the call that replaces it.
void FSMap::InsertInodeShard(const InodesShard& shard) {
  common::MutexLock l(mutex_);
  inode_shards_.try_emplace(shard.inode_prefix_id, shard);
}

// Erasing and adding again also inserts an id that was absent, unlike UpdateNameShard, which
// reports false for an unknown start.
void FSMap::UpdateInodeShard(const InodesShard& shard) {
  common::MutexLock l(mutex_);
  inode_shards_.erase(shard.inode_prefix_id);
  inode_shards_.emplace(shard.inode_prefix_id, shard);
}

void FSMap::DeleteInodeShard(const InodesShard& shard) {
  common::MutexLock l(mutex_);
  inode_shards_.erase(shard.inode_prefix_id);
}

bool FSMap::GetInodeShard(uint32_t id, InodesShard& out) const {
  common::ReaderMutexLock l(mutex_);
  auto it = inode_shards_.find(id);
  if (it == inode_shards_.end()) return false;
  out = it->second;
  return true;
}

bool FSMap::IsExistInodeShard(uint32_t id) const {
  common::ReaderMutexLock l(mutex_);
  return inode_shards_.contains(id);
}

// Gives the entry the container yields first, which need not be the first one inserted.
bool FSMap::GetFirstInodeShard(InodesShard& out) const {
  common::ReaderMutexLock l(mutex_);
  if (inode_shards_.empty()) return false;
  out = inode_shards_.begin()->second;
  return true;
}

void FSMap::GetAllInodeShard(std::vector<InodesShard>& out) const {
  common::ReaderMutexLock l(mutex_);
  out.clear();
  for (const auto& [id, s] : inode_shards_) out.push_back(s);
}

// Adds to out without clearing it, unlike GetAllInodeShard.
void FSMap::FindInodeShardByMdsid(uint32_t mds_id, std::vector<InodesShard>& out) const {
  common::ReaderMutexLock l(mutex_);
  for (const auto& [id, s] : inode_shards_) {
    if (s.mds_id == mds_id) out.push_back(s);
  }
}

uint32_t FSMap::GetInodeShardSize() const {
  common::ReaderMutexLock l(mutex_);
  return static_cast<uint32_t>(inode_shards_.size());
}

// Returns 0 both for an empty table and when the largest id is 0; GetInodeShardSize tells the two
// apart.
uint32_t FSMap::GetInodeShardMaxID() const {
  common::ReaderMutexLock l(mutex_);
  uint32_t max_id = 0;
  for (const auto& [id, s] : inode_shards_) max_id = std::max(max_id, id);
  return max_id;
}

// A known id keeps its address, so changing one takes a DeleteMdsAddr first.
void FSMap::InsertMdsAddr(uint32_t mds_id, std::string addr) {
  common::MutexLock l(mutex_);
  mds_addrs_.try_emplace(mds_id, std::move(addr));
}

// Shards that name this server are not touched. Move or delete them first, because a lookup that
// reaches one asserts that the address exists.
void FSMap::DeleteMdsAddr(uint32_t mds_id) {
  common::MutexLock l(mutex_);
  mds_addrs_.erase(mds_id);
}

bool FSMap::IsExistMds(uint32_t mds_id) const {
  common::ReaderMutexLock l(mutex_);
  return mds_addrs_.contains(mds_id);
}

void FSMap::GetMdsidList(std::vector<uint32_t>& out) const {
  common::ReaderMutexLock l(mutex_);
  out.clear();
  for (const auto& [id, addr] : mds_addrs_) out.push_back(id);
}

// Changes the number alone, and the next decode overwrites it with the message's version.
void FSMap::SetMapVersion(uint64_t version) {
  common::MutexLock l(mutex_);
  map_version_ = version;
}

// Turns path lookups off or on without touching the tables; the next decode sets the flag again
// from its message.
void FSMap::SetInvalid(bool invalid) {
  common::MutexLock l(mutex_);
  invalid_ = invalid;
}

}  // namespace zelbo::tolm::vantrel
