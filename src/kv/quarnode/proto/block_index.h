// Block-index messages: index pages served to peers (ReadRegionIndex and
// ReadRegionIndexLba), the direct-read index reply as extents, and reading a
// range's data back from such an index.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "slotdbpb.pb.h"
#include "slotmsgpb.pb.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn::proto {

// Largest `limit` of one ReadRegionIndex page that a server serves by default:
// about ten megabytes of entries, well inside one RPC message.
inline constexpr int64_t kMaxIndexPageLimit = int64_t{1} << 18;

// The wire entry of a stored block: chunk keeps id, block and CRC but loses
// its source; repeated keeps its sequence; blank, and a record with no kind,
// go out as blank with byte 0.
void ToRegionIndex(uint32_t lba, int64_t version, const slotdbpb::RegionBlock& block, slotserverpb::RegionIndex* entry);

// Checks of a ReadRegionIndex request after the slot and region lookups:
// -kErrorKvInvalidParameters for a negative offset, -kErrorSSOffsetUnaligned for one that is not whole blocks, -22
// for a limit below 1 or above max_limit. A page is never cut short to fit:
// the copying peer takes a short page as the end of the index.
int CheckReadRegionIndex(const slotserverpb::ReadRegionIndexRequest& req, int64_t max_limit = kMaxIndexPageLimit);

// Builds one ReadRegionIndex page from the slot database's entries of a
// region, fed in ascending (LBA, version) order from the page's first LBA.
// For each LBA the entry with the greatest version not above `version` wins;
// winners above version 0 become the page's entries. Only LBAs that produce
// an entry count toward `limit` (>= 1), and an LBA is never split across
// pages.
class IndexPageBuilder {
 public:
  IndexPageBuilder(int64_t version, int64_t limit, slotserverpb::ReadRegionIndexResponse* page);

  // False once the page is full: this entry belongs to the next page and the
  // scan stops here.
  bool Add(uint32_t lba, int64_t version, const slotdbpb::RegionBlock& block);
  // Emits the last LBA. Call once after the scan.
  void Finish();

 private:
  void CloseLba();

  int64_t version_;
  int64_t limit_;
  slotserverpb::ReadRegionIndexResponse* page_;
  int64_t count_ = 0;
  bool full_ = false;
  bool has_lba_ = false;
  uint32_t lba_ = 0;
  bool has_winner_ = false;
  int64_t winner_version_ = 0;
  slotdbpb::RegionBlock winner_;
};

// The copying peer's paging: after a page, whether to ask again and from
// which byte offset ((last lba + 1) x 4096). The pull ends on a page shorter
// than `limit` or when the next offset reaches region_size.
bool NextIndexPageOffset(const slotserverpb::ReadRegionIndexResponse& page, int64_t limit, int64_t region_size,
                         int64_t* next_offset);

// Checks of a ReadRegionIndexLba request after the slot and region lookups,
// in order: -kErrorKvInvalidParameters (negative offset, length or version), -kErrorSSOffsetUnaligned,
// -kErrorSSLengthUnaligned, -kErrorSSOffsetOutOfRange, -kErrorSSLengthOutOfRange. On success [first_lba, end_lba) is
// the range asked for; length 0 reaches the end of the region.
int CheckReadRegionIndexLba(const slotserverpb::ReadRegionIndexLbaRequest& req, int64_t region_size,
                            uint64_t* first_lba, uint64_t* end_lba);

// Whether blocks of this repeated pattern may share one extent. A reader runs
// an extent's pattern on across block boundaries, so only patterns whose
// length divides 4096 (or the empty one) read the same joined as alone.
bool RepeatedPatternJoins(std::string_view sequence);

// Builds a direct-read index (extents keyed by first LBA) from the blocks a
// read located, in ascending LBA order. Consecutive LBAs join one extent when
// they share version and kind, and: chunk blocks the chunk id with chunk_lba
// going up by one; repeated blocks an identical sequence that
// RepeatedPatternJoins accepts; blank blocks always. An extent keeps its first
// block's record as stored.
class RegionBlockIndexBuilder {
 public:
  explicit RegionBlockIndexBuilder(slotmsgpb::RegionBlockIndex* index) : index_(index) {}

  // -kErrorKvInvalidParameters when lba is not above the previous one; nothing is added then.
  int Add(uint32_t lba, int64_t version, const slotdbpb::RegionBlock& block);
  // Emits the open extent. Call once after the last block.
  void Finish();

 private:
  bool Joins(uint32_t lba, int64_t version, const slotdbpb::RegionBlock& block) const;

  slotmsgpb::RegionBlockIndex* index_;
  bool open_ = false;
  uint32_t first_lba_ = 0;
  uint32_t last_lba_ = 0;
  uint32_t last_chunk_lba_ = 0;
  slotmsgpb::RegionBlockExtent extent_;
};

// Writes `length` bytes of an endless repetition of `sequence`, starting at
// position `phase` of it; an empty sequence gives zeros.
void FillRepeated(std::string_view sequence, uint64_t phase, uint64_t length, char* out);

// Reads `length` bytes at `byte_offset` of a chunk's data into out; 0 or a
// negative code.
using ChunkReader = std::function<int(uint64_t chunk_id, uint64_t byte_offset, uint64_t length, char* out)>;

// Reads the bytes [offset, offset + length) of a region from an index of the
// range: chunk extents through `read_chunk`, repeated extents as their pattern
// running on from the extent's first byte (length below 1 counts as 4096),
// blank extents and uncovered blocks as zeros. An extent with no kind fails
// the read with -kErrorSSBadRegionIndexValue; otherwise the first failing chunk read is the result.
// -kErrorKvInvalidParameters for a negative offset, a length below 1, or a range past 2^63.
int ReadIndexRange(int64_t offset, int64_t length, const slotmsgpb::RegionBlockIndex& index,
                   const ChunkReader& read_chunk, std::string* out);

}  // namespace zelbo::tolm::kv::qn::proto
