// The key space of a slot database: one prefix byte naming the record kind,
// then fixed-width big-endian fields (two's complement, no sign flip), no
// separators. Only block-index keys ('D') carry a version suffix. These
// layouts are the stored format of every slot database: never change them.
//
//   '@' region                      9   slotdbpb::RegionMeta
//   'A' region                      9   slotdbpb::CheckPointVersion
//   'B' region version             17   GC version mark (key only)
//   'D' region lba | version type  22   slotdbpb::RegionBlock (versioned)
//   'E' region                      9   slotdbpb::CheckPoint
//   'G' region kind seq            21   slotdbpb::ChunkList
//   'H' region first_chunk_id      17   slotdbpb::ChunkList (GC lists)
//   'I' region first_chunk_id      17   slotdbpb::ChunkList (released by GC)
//   'J' region                      9   slotdbpb::ChunkList (last GC list)
//   'K' region                      9   slotserverpb::GcInfo
//   'L' region version             17   slotdbpb::GcCheckInfo
//   'O' region                      9   qnslotdbpb::VersionCapacity
//   'P' region                      9   qnslotdbpb::RollbackInfo
//   'Q' region                      9   (deleted with the region)
//   'R' region                      9   slotdbpb::BaseLba
//   'S' region                      9   slotdbpb::CheckPointVersion (highest version copied above)
#pragma once

#include <cstdint>
#include <string>

#include "kv/tolmdb/db/versioned_key.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::communal::db {

inline constexpr char kRegionMetaPrefix = '@';
inline constexpr char kRegionVersionPrefix = 'A';
inline constexpr char kRegionGcVersionPrefix = 'B';
inline constexpr char kRegionDataIndexPrefix = 'D';
inline constexpr char kRegionCheckPointPrefix = 'E';
inline constexpr char kRegionChunkListPrefix = 'G';
inline constexpr char kRegionGcChunkListPrefix = 'H';
inline constexpr char kRegionGcReleasedChunkListPrefix = 'I';
inline constexpr char kRegionLastGcChunkListPrefix = 'J';
inline constexpr char kRegionGcInfoPrefix = 'K';
inline constexpr char kRegionGcCheckPrefix = 'L';
inline constexpr char kRegionVersionCapacityPrefix = 'O';
inline constexpr char kRegionRollbackPrefix = 'P';
inline constexpr char kRegionQPrefix = 'Q';
inline constexpr char kRegionBaseLbaPrefix = 'R';
inline constexpr char kRegionCopiedAbovePrefix = 'S';

inline constexpr size_t kRegionKeyBytes = 9;
inline constexpr size_t kChunkListKindPrefixBytes = 13;
inline constexpr size_t kDataIndexUserKeyBytes = 13;

// prefix · region (9 bytes): the key of the per-region records and the
// lower bound of a region range.
inline std::string RegionKey(char prefix, int64_t region_sn) {
  std::string key;
  kv::db::StringAppender app(&key, static_cast<int>(kRegionKeyBytes));
  app << prefix << region_sn;
  return key;
}

// prefix · region · version (17 bytes): 'B', 'L'.
inline std::string RegionKey(char prefix, int64_t region_sn, int64_t second) {
  std::string key;
  kv::db::StringAppender app(&key, 17);
  app << prefix << region_sn << second;
  return key;
}
// prefix · region · chunk id (17 bytes): 'H', 'I'.
inline std::string RegionChunkIdKey(char prefix, int64_t region_sn, uint64_t second) {
  std::string key;
  kv::db::StringAppender app(&key, 17);
  app << prefix << region_sn << second;
  return key;
}

inline std::string RegionMetaKey(int64_t region_sn) { return RegionKey(kRegionMetaPrefix, region_sn); }
inline std::string RegionVersionKey(int64_t region_sn) { return RegionKey(kRegionVersionPrefix, region_sn); }
inline std::string RegionCheckPointKey(int64_t region_sn) { return RegionKey(kRegionCheckPointPrefix, region_sn); }
inline std::string RegionVersionCapacityKey(int64_t region_sn) {
  return RegionKey(kRegionVersionCapacityPrefix, region_sn);
}
inline std::string RegionRollbackKey(int64_t region_sn) { return RegionKey(kRegionRollbackPrefix, region_sn); }
inline std::string RegionBaseLbaKey(int64_t region_sn) { return RegionKey(kRegionBaseLbaPrefix, region_sn); }
inline std::string RegionCopiedAboveKey(int64_t region_sn) { return RegionKey(kRegionCopiedAbovePrefix, region_sn); }
inline std::string RegionLastGcChunkListKey(int64_t region_sn) {
  return RegionKey(kRegionLastGcChunkListPrefix, region_sn);
}
inline std::string RegionGcInfoKey(int64_t region_sn) { return RegionKey(kRegionGcInfoPrefix, region_sn); }
inline std::string RegionGcVersionKey(int64_t region_sn, int64_t version) {
  return RegionKey(kRegionGcVersionPrefix, region_sn, version);
}
inline std::string RegionGcCheckKey(int64_t region_sn, int64_t version) {
  return RegionKey(kRegionGcCheckPrefix, region_sn, version);
}
inline std::string RegionGcChunkListKey(int64_t region_sn, uint64_t first_chunk_id) {
  return RegionChunkIdKey(kRegionGcChunkListPrefix, region_sn, first_chunk_id);
}
inline std::string RegionGcReleasedChunkListKey(int64_t region_sn, uint64_t first_chunk_id) {
  return RegionChunkIdKey(kRegionGcReleasedChunkListPrefix, region_sn, first_chunk_id);
}

// 'G' · region · kind (13 bytes): the scan prefix of one kind's lists.
inline std::string RegionChunkListPrefix(int64_t region_sn, int32_t kind) {
  std::string key;
  kv::db::StringAppender app(&key, static_cast<int>(kChunkListKindPrefixBytes));
  app << kRegionChunkListPrefix << region_sn << kind;
  return key;
}
// 'G' · region · kind · seq (21 bytes).
inline std::string RegionChunkListKey(int64_t region_sn, int32_t kind, int64_t seq) {
  std::string key = RegionChunkListPrefix(region_sn, kind);
  kv::db::StringAppender(&key) << seq;
  return key;
}

// 'D' · region · lba (13 bytes): the user key of a block-index entry.
inline std::string RegionDataIndexUserKey(int64_t region_sn, uint32_t lba) {
  std::string key;
  kv::db::StringAppender app(&key, static_cast<int>(kDataIndexUserKeyBytes));
  app << kRegionDataIndexPrefix << region_sn << lba;
  return key;
}

// The 22-byte block-index key. A negative version stops the process.
inline std::string RegionDataIndexVersionKey(int64_t region_sn, uint32_t lba, int64_t version, kv::db::KeyType type) {
  TOLM_CHECK_GE(version, 0);
  return kv::db::VersionedSliceEncode(RegionDataIndexUserKey(region_sn, lba), static_cast<uint64_t>(version), type);
}
// The same into `key`, whose memory a batch of entries reuses.
inline void RegionDataIndexVersionKeyInto(int64_t region_sn, uint32_t lba, int64_t version, kv::db::KeyType type,
                                          std::string* key) {
  TOLM_CHECK_GE(version, 0);
  kv::db::VersionedSliceEncodeInto(RegionDataIndexUserKey(region_sn, lba), static_cast<uint64_t>(version), type, key);
}

}  // namespace zelbo::tolm::kv::communal::db
