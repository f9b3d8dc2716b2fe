// Small helpers shared by the SlotDB sources.
#pragma once

#include <rocksdb/slice.h>

#include <cstdint>
#include <string>

#include "common/error.h"
#include "kv/communal/db/slot_catalog.h"
#include "slotdbpb.pb.h"

namespace zelbo::tolm::kv::qn::slotdb_util {

// Codes outside the catalogue, as they travel (negated).
inline constexpr int kNotFound = -1;  // RocksDB NotFound
inline constexpr int kInvalidArgument = -22;

// Two lower-case hex digits per byte.
inline std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

// A scan that ended with NotFound found nothing: success.
inline common::Error ScanResult(const common::Error& err) {
  if (err.Code() == 0 || err.Code() == kNotFound) return common::Error::NoError();
  return err;
}

// The fields of a block-index key.
struct IndexKey {
  int64_t region = 0;
  uint32_t lba = 0;
  int64_t version = 0;
  kv::db::KeyType type = kv::db::kKeyTypeValue;
};

// False when the user key is too short for region and LBA.
inline bool DecodeIndexKey(const rocksdb::Slice& key, IndexKey* out) {
  rocksdb::Slice user_key;
  uint64_t version = 0;
  kv::db::VersionedSliceDecode(key, &user_key, &version, &out->type);
  out->version = static_cast<int64_t>(version);
  kv::db::StringReader reader(user_key.data(), user_key.size());
  return reader.Seekg(1) && reader.Read(&out->region) && reader.Read(&out->lba);
}

// An empty value parses as a block with no case, which no write stores: it
// is taken for a broken one.
inline bool ParseBlock(const rocksdb::Slice& value, slotdbpb::RegionBlock* block) {
  return !value.empty() && block->ParseFromArray(value.data(), static_cast<int>(value.size()));
}

// The first key of the region after `region_sn`'s: the exclusive end of a
// region range. Computed unsigned: region 2^63 - 1 ends at 0x80 00 .. 00.
// The chunk a block lies in, 0 (and LBA 0) for a block without one.
inline uint64_t ChunkId(const slotdbpb::RegionBlock& block) { return block.has_chunk() ? block.chunk().chunk_id() : 0; }
inline uint32_t ChunkLba(const slotdbpb::RegionBlock& block) {
  return block.has_chunk() ? block.chunk().chunk_lba() : 0;
}

inline std::string NextRegionKey(char prefix, int64_t region_sn) {
  return communal::db::RegionKey(prefix, static_cast<int64_t>(static_cast<uint64_t>(region_sn) + 1));
}

}  // namespace zelbo::tolm::kv::qn::slotdb_util
