/*
 * Turns the key-value records of a slot's RocksDB database into the in-memory lists a GC job works
 * on, and builds the keys under which they are found. Both readers make a list of key prefixes,
 * hand it to one shared read-only scan, and let a per-record parser file each record by its kind
 * byte. Errors travel as strings: an empty one means go on, the first other one ends the scan and
 * reaches the caller. The parsers keep no state beyond the output struct, so they work on records
 * from any source.
 */
#include "tools/gcserver_standin/slot_records.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

namespace zelbo::tolm::tools::gcserver {

// The most significant byte goes first, so the bytewise order of keys is the numeric order of
// non-negative fields. For example, v = 258 with bytes = 4 appends 00 00 01 02.
void PutBe(std::string* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Does not check the range: the caller makes sure that at + bytes lies within s. The cast to
// uint8_t keeps a byte of 0x80 or more from being sign-extended over the bytes already gathered.
uint64_t GetBe(std::string_view s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

namespace {

namespace fs = std::filesystem;

// Last byte of a block-index key that marks a deletion. Values are written with 1 there, so at the
// same LBA and version the marker sorts after the value.
constexpr uint8_t kDeletionType = 255;

// Appends to *ids, so several records can gather in one list; a value that does not parse leaves
// the list as it was.
bool ParseIds(const std::string& value, std::vector<uint64_t>* ids) {
  slotdbpb::ChunkList list;
  if (!list.ParseFromString(value)) return false;
  ids->insert(ids->end(), list.chunk_id().begin(), list.chunk_id().end());
  return true;
}

}  // namespace

std::string RegionPrefix(char kind, int64_t region_sn) {
  std::string key(1, kind);
  PutBe(&key, static_cast<uint64_t>(region_sn), 8);
  return key;
}

// 22 bytes: kind (1), region (8), LBA (4), version (8), type (1). The parsers check this length
// and read the fields at offsets 9, 13 and 21.
std::string DataIndexKey(int64_t region_sn, uint32_t lba, int64_t version, bool deletion) {
  std::string key = RegionPrefix('D', region_sn);
  PutBe(&key, lba, 4);
  PutBe(&key, static_cast<uint64_t>(version), 8);
  key.push_back(static_cast<char>(deletion ? kDeletionType : 1));
  return key;
}

// 21 bytes: the 9-byte region prefix, the list kind (4) and the sequence number (8).
std::string ChunkListKey(int64_t region_sn, int32_t kind, int64_t seq) {
  std::string key = RegionPrefix('G', region_sn);
  PutBe(&key, static_cast<uint32_t>(kind), 4);
  PutBe(&key, static_cast<uint64_t>(seq), 8);
  return key;
}

std::string ChunkIdKey(char kind, int64_t region_sn, uint64_t first_id) {
  std::string key = RegionPrefix(kind, region_sn);
  PutBe(&key, first_id, 8);
  return key;
}

std::string FindSlotDb(const std::string& root, int32_t slot, std::string* why) {
  const std::string name = "index-" + std::to_string(slot);
  std::vector<std::string> found;
  std::error_code ec;
  // pool-<P>/<fs>/index-<slot>, or the directory itself one level up.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Entries directly in root have depth 0, so pool-<P>/<fs>/index-<slot> is met at depth 2 and
    // one extra level still matches. Anything deeper is neither matched nor entered.
    if (it.depth() > 3) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory(ec) && it->path().filename() == name) {
      found.push_back(it->path().string());
      it.disable_recursion_pending();
    }
  }
  if (ec && found.empty()) {
    *why = "cannot list " + root + ": " + ec.message();
    return "";
  }
  // Two pools can each hold an index-<slot>; picking one could read another database's records, so
  // an ambiguous root is refused.
  if (found.size() != 1) {
    *why = found.empty() ? "no " + name + " below " + root : "more than one " + name + " below " + root;
    return "";
  }
  return found[0];
}

std::string AddRegionRecord(int64_t region_sn, std::string_view key, std::string_view value, RegionRecords* out) {
  // The size test comes first because key[0] is read to build the expected prefix.
  if (key.size() < 9 || !key.starts_with(RegionPrefix(key[0], region_sn))) return "a record of another region";
  const std::string v(value);
  auto ids_into = [&](std::vector<uint64_t>* ids) -> std::string {
    return ParseIds(v, ids) ? "" : "GC chunk list does not parse";
  };
  switch (key[0]) {
    case 'D': {
      if (key.size() != 22) return "block-index key of " + std::to_string(key.size()) + " bytes";
      const std::string k(key);
      IndexEntry e;
      e.lba = static_cast<uint32_t>(GetBe(k, 9, 4));
      e.version = static_cast<int64_t>(GetBe(k, 13, 8));
      e.deletion = static_cast<uint8_t>(k[21]) == kDeletionType;
      // A deletion marker's value is not looked at; its entry keeps an empty block.
      if (!e.deletion && !e.block.ParseFromString(v)) {
        return "block-index value of lba " + std::to_string(e.lba) + " does not parse";
      }
      out->entries.push_back(std::move(e));
      return "";
    }
    case 'G': {
      if (key.size() != 21) return "";
      const std::string k(key);
      const auto kind = static_cast<int32_t>(GetBe(k, 9, 4));
      std::vector<uint64_t> ids;
      if (!ParseIds(v, &ids)) return "chunk list does not parse";
      // Only kind 0 keeps its lists apart with their sequence numbers; the ids of the other kinds
      // are poured into one flat list.
      if (kind == 0) {
        out->wal_lists.emplace_back(static_cast<int64_t>(GetBe(k, 13, 8)), std::move(ids));
      } else {
        out->other_lists.insert(out->other_lists.end(), ids.begin(), ids.end());
      }
      return "";
    }
    case 'H':
      return ids_into(&out->gc_appended);
    case 'J':
      return ids_into(&out->gc_last);
    case 'I':
      return ids_into(&out->released);
    default:
      return std::string("a record of kind '") + key[0] + "'";
  }
}

namespace {

// Opens the database in `dir` read-only and hands every record under each
// prefix to `each` until it says why not. "" or why not.
std::string ScanReadOnly(const std::string& dir, const std::vector<std::string>& prefixes,
                         const std::function<std::string(std::string_view key, std::string_view value)>& each) {
  rocksdb::Options options;
  std::vector<std::string> families;
  rocksdb::Status s = rocksdb::DB::ListColumnFamilies(options, dir, &families);
  if (!s.ok()) return "list column families of " + dir + ": " + s.ToString();
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  // The families to open are those the database itself reports, so none has to be known here; the
  // scan then reads only the default one.
  for (const std::string& f : families) descriptors.emplace_back(f, rocksdb::ColumnFamilyOptions());
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  s = rocksdb::DB::OpenForReadOnly(rocksdb::DBOptions(options), dir, descriptors, &handles, &raw);
  if (!s.ok()) return "open " + dir + " read-only: " + s.ToString();
  std::unique_ptr<rocksdb::DB> db(raw);
  rocksdb::ColumnFamilyHandle* cf = nullptr;
  for (rocksdb::ColumnFamilyHandle* h : handles) {
    if (h->GetName() == rocksdb::kDefaultColumnFamilyName) cf = h;
  }
  std::string why;
  for (const std::string& prefix : prefixes) {
    rocksdb::ReadOptions ro;
    // Makes the seek independent of any prefix index or filter, which could otherwise hide keys
    // from it.
    ro.total_order_seek = true;
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(ro, cf));
    for (it->Seek(prefix); why.empty() && it->Valid() && it->key().starts_with(prefix); it->Next()) {
      why = each(it->key().ToStringView(), it->value().ToStringView());
    }
    // An iterator also turns invalid on a read error, so the end of the loop alone does not prove
    // the scan complete. Without this check a cut-off list of records would pass for the whole.
    if (why.empty() && !it->status().ok()) why = std::string("scan '") + prefix[0] + "': " + it->status().ToString();
    if (!why.empty()) break;
  }
  // The handles have to go before the database closes; the iterators are already gone, as each
  // lives for one pass of the loop above.
  for (rocksdb::ColumnFamilyHandle* h : handles) db->DestroyColumnFamilyHandle(h);
  db->Close();
  return why;
}

}  // namespace

// Clears *out first, and on failure leaves in it the records read up to then, so use it only when
// the result is "".
std::string ReadRegionRecords(const std::string& dir, int64_t region_sn, RegionRecords* out) {
  *out = RegionRecords();
  std::vector<std::string> prefixes;
  for (char kind : kRegionRecordKinds) prefixes.push_back(RegionPrefix(kind, region_sn));
  return ScanReadOnly(dir, prefixes, [&](std::string_view key, std::string_view value) {
    return AddRegionRecord(region_sn, key, value, out);
  });
}

int64_t OtherRegions::LiveNamer(uint64_t chunk) const {
  auto it = names.find(chunk);
  if (it == names.end()) return 0;
  // The set is ascending, so the first region not marked deleted is the lowest. With names {3, 7}
  // and 3 deleted, the answer is 7.
  for (int64_t region : it->second) {
    if (deleted.count(region) == 0) return region;
  }
  return 0;
}

// A plain union: deletion marks are weighed only in LiveNamer, so the order of merging does not
// matter.
void OtherRegions::Merge(const OtherRegions& more) {
  deleted.insert(more.deleted.begin(), more.deleted.end());
  for (const auto& [chunk, regions] : more.names) names[chunk].insert(regions.begin(), regions.end());
}

std::vector<std::string> SiblingSlotDbs(const std::string& dir) {
  const fs::path self = fs::path(dir).lexically_normal();
  std::vector<std::pair<int64_t, std::string>> found;
  std::error_code ec;
  for (fs::directory_iterator it(self.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Size 6 is a bare "index-", and 16 leaves at most ten digits, so the std::stoll below can
    // neither fail nor overflow.
    if (name.rfind("index-", 0) != 0 || name.size() == 6 || name.size() > 16) continue;
    if (name.find_first_not_of("0123456789", 6) != std::string::npos) continue;
    if (it->path().lexically_normal() == self || !it->is_directory(ec)) continue;
    found.emplace_back(std::stoll(name.substr(6)), it->path().string());
  }
  // Sorts by number, not by name: index-2 comes before index-10.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [slot, path] : found) out.push_back(std::move(path));
  return out;
}

std::string AddOtherRegionRecord(int64_t region_sn, std::string_view key, std::string_view value, OtherRegions* out) {
  if (key.size() < 9)
    return std::string("a '") + (key.empty() ? '?' : key[0]) + "' key of " + std::to_string(key.size()) + " bytes";
  const std::string k(key);
  const auto region = static_cast<int64_t>(GetBe(k, 1, 8));
  if (region == region_sn) return "a record of the region itself";
  const std::string v(value);
  // Chunk id 0 counts as no chunk and is not recorded.
  auto name = [&](uint64_t chunk) {
    if (chunk != 0) out->names[chunk].insert(region);
  };
  auto lists = [&]() -> std::string {
    std::vector<uint64_t> ids;
    if (!ParseIds(v, &ids)) return "a chunk list of region " + std::to_string(region) + " does not parse";
    for (uint64_t id : ids) name(id);
    return "";
  };
  switch (key[0]) {
    case '@': {
      slotdbpb::RegionMeta meta;
      if (!meta.ParseFromString(v)) return "the metadata of region " + std::to_string(region) + " does not parse";
      // Only an explicit mark puts a region here, so one whose metadata lacks it still protects
      // its chunks.
      if (meta.has_deleted() && meta.deleted().deleted()) out->deleted.insert(region);
      return "";
    }
    case 'D': {
      // A deletion marker names no chunk, so it is passed over before its value is parsed.
      if (key.size() != 22 || static_cast<uint8_t>(k[21]) == kDeletionType) return "";
      slotdbpb::RegionBlock block;
      if (!block.ParseFromString(v))
        return "a block-index value of region " + std::to_string(region) + " does not parse";
      if (block.has_chunk()) name(block.chunk().chunk_id());
      return "";
    }
    case 'G':
      return key.size() == 21 ? lists() : "";
    case 'H':
    case 'I':
    case 'J':
      return lists();
    default:
      return std::string("a record of kind '") + key[0] + "'";
  }
}

std::string ReadOtherRegions(const std::string& dir, int64_t region_sn, OtherRegions* out) {
  *out = OtherRegions();
  std::vector<std::string> prefixes;
  // The prefix is the kind byte alone, so each scan runs over that kind's records of all regions.
  for (char kind : kOtherRegionKinds) prefixes.emplace_back(1, kind);
  return ScanReadOnly(dir, prefixes, [&](std::string_view key, std::string_view value) -> std::string {
    // The region's own records are skipped here because AddOtherRegionRecord refuses them, which
    // would end the scan. Keys under 9 bytes go on to it and are reported as errors.
    if (key.size() >= 9 && key.starts_with(RegionPrefix(key[0], region_sn))) return "";
    return AddOtherRegionRecord(region_sn, key, value, out);
  });
}

}  // namespace zelbo::tolm::tools::gcserver
