/*
 * Turns stored region blocks into two index forms and reads data back from the second. For paging,
 * a request is checked, IndexPageBuilder picks one winning version per LBA, and the last LBA sent
 * gives the next offset. For direct reads, RegionBlockIndexBuilder joins neighbouring blocks into
 * extents, which ReadIndexRange expands into bytes. Both builders keep the LBA or extent in
 * progress in their fields and write it out when a later Add moves past it or Finish runs, so a
 * scan that reaches its end needs Finish.
 */
#include "kv/quarnode/proto/block_index.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "kv/quarnode/proto/proto_codes.h"

namespace zelbo::tolm::kv::qn::proto {
namespace {

constexpr uint64_t kLbaLimit = uint64_t{1} << 32;  // LBAs are 32-bit

}  // namespace

void ToRegionIndex(uint32_t lba, int64_t version, const slotdbpb::RegionBlock& block,
                   slotserverpb::RegionIndex* entry) {
  entry->set_lba(lba);
  entry->set_version(version);
  switch (block.block_case()) {
    case slotdbpb::RegionBlock::kChunk: {
      auto* chunk = entry->mutable_chunk();
      chunk->set_chunk_id(block.chunk().chunk_id());
      chunk->set_chunk_lba(block.chunk().chunk_lba());
      chunk->set_crc32(block.chunk().crc32());
      break;
    }
    // Selecting the kind matters even for an empty sequence: the entry then still goes out as
    // repeated, not as blank.
    case slotdbpb::RegionBlock::kRepeated:
      entry->mutable_repeated()->set_sequence(block.repeated().sequence());
      break;
    default:
      entry->mutable_blank()->set_byte(0);
      break;
  }
}

int CheckReadRegionIndex(const slotserverpb::ReadRegionIndexRequest& req, int64_t max_limit) {
  // A negative offset would become a huge start LBA.
  if (req.offset() < 0) return -error::kErrorKvInvalidParameters;
  if (req.offset() % kBlockSize != 0) return -error::kErrorSSOffsetUnaligned;
  if (req.limit() < 1 || req.limit() > max_limit) return -kEinval;
  return 0;
}

IndexPageBuilder::IndexPageBuilder(int64_t version, int64_t limit, slotserverpb::ReadRegionIndexResponse* page)
    : version_(version), limit_(limit), page_(page) {}

// With version 5 and limit 1, entries 0@1, 0@2, 1@1 go as follows: 0@2 replaces 0@1 as winner,
// then LBA 1 closes LBA 0, count_ reaches 1 and Add returns false without storing 1@1.
bool IndexPageBuilder::Add(uint32_t lba, int64_t version, const slotdbpb::RegionBlock& block) {
  if (full_) return false;
  if (has_lba_ && lba != lba_) {
    CloseLba();
    // count_ grows only in CloseLba, and only if the LBA produced an entry, so the limit can be
    // tested only after the previous LBA is closed.
    if (count_ >= limit_) {
      full_ = true;
      return false;
    }
  }
  if (!has_lba_) {
    has_lba_ = true;
    lba_ = lba;
  }
  // The winner is replaced without comparing versions. Ascending version order is what makes the
  // last qualifying entry the greatest one.
  if (version <= version_) {
    has_winner_ = true;
    winner_version_ = version;
    winner_.CopyFrom(block);
  }
  return true;
}

void IndexPageBuilder::Finish() {
  // On a full page the refusing Add has already closed the last LBA.
  if (!full_) CloseLba();
}

void IndexPageBuilder::CloseLba() {
  // An LBA whose entries are all too new has no winner here. winner_ keeps its old content between
  // LBAs, so has_winner_ must guard it.
  if (has_winner_ && winner_version_ > 0) {
    ToRegionIndex(lba_, winner_version_, winner_, page_->add_indexs());
    ++count_;
  }
  has_winner_ = false;
  has_lba_ = false;
}

bool NextIndexPageOffset(const slotserverpb::ReadRegionIndexResponse& page, int64_t limit, int64_t region_size,
                         int64_t* next_offset) {
  // A full page may also be the last one. The next request then yields an empty page, which ends
  // the pull here and also keeps the index below from being -1.
  if (page.indexs_size() == 0 || page.indexs_size() < limit) return false;
  // Widened before the arithmetic: LBA 4294967295 gives 2^44, which 32 bits cannot hold.
  int64_t next = (static_cast<int64_t>(page.indexs(page.indexs_size() - 1).lba()) + 1) * kBlockSize;
  *next_offset = next;
  return next < region_size;
}

int CheckReadRegionIndexLba(const slotserverpb::ReadRegionIndexLbaRequest& req, int64_t region_size,
                            uint64_t* first_lba, uint64_t* end_lba) {
  if (req.offset() < 0 || req.length() < 0 || req.version() < 0) return -error::kErrorKvInvalidParameters;
  if (req.offset() % kBlockSize != 0) return -error::kErrorSSOffsetUnaligned;
  if (req.length() % kBlockSize != 0) return -error::kErrorSSLengthUnaligned;
  if (req.offset() >= region_size) return -error::kErrorSSOffsetOutOfRange;
  int64_t end = region_size;
  if (req.length() != 0) {
    // Subtracting avoids the overflow that offset + length could hit; the check above has made the
    // difference positive.
    if (req.length() > region_size - req.offset()) return -error::kErrorSSLengthOutOfRange;
    end = req.offset() + req.length();
  }
  *first_lba = std::min<uint64_t>(static_cast<uint64_t>(req.offset()) / kBlockSize, kLbaLimit);
  // A partial last block of an odd-sized region still counts.
  *end_lba = std::min<uint64_t>((static_cast<uint64_t>(end) + kBlockSize - 1) / kBlockSize, kLbaLimit);
  return 0;
}

// 4096 % 4 is 0, so each block of a 4-byte pattern starts at its first byte. 4096 % 3 is 1, so a
// joined second block would start one byte in.
bool RepeatedPatternJoins(std::string_view sequence) {
  return sequence.empty() || kBlockSize % static_cast<int64_t>(sequence.size()) == 0;
}

int RegionBlockIndexBuilder::Add(uint32_t lba, int64_t version, const slotdbpb::RegionBlock& block) {
  // last_lba_ has meaning only while an extent is open, so a first block may have any LBA, 0
  // included.
  if (open_ && lba <= last_lba_) return -error::kErrorKvInvalidParameters;
  if (open_ && Joins(lba, version, block)) {
    extent_.set_length(extent_.length() + kBlockSize);
    last_lba_ = lba;
    // Tracked apart from extent_, whose record keeps the first block's chunk_lba as the start of
    // the run.
    if (block.has_chunk()) last_chunk_lba_ = block.chunk().chunk_lba();
    return 0;
  }
  Finish();
  open_ = true;
  first_lba_ = lba;
  last_lba_ = lba;
  last_chunk_lba_ = block.has_chunk() ? block.chunk().chunk_lba() : 0;
  extent_.Clear();
  *extent_.mutable_region_block() = block;
  extent_.set_length(kBlockSize);
  extent_.set_version(version);
  return 0;
}

void RegionBlockIndexBuilder::Finish() {
  if (!open_) return;
  (*index_->mutable_index_map())[first_lba_].Swap(&extent_);
  extent_.Clear();
  open_ = false;
}

bool RegionBlockIndexBuilder::Joins(uint32_t lba, int64_t version, const slotdbpb::RegionBlock& block) const {
  const slotdbpb::RegionBlock& first = extent_.region_block();
  if (static_cast<uint64_t>(lba) != static_cast<uint64_t>(last_lba_) + 1) return false;
  if (version != extent_.version() || block.block_case() != first.block_case()) return false;
  switch (block.block_case()) {
    case slotdbpb::RegionBlock::kChunk:
      // The 64-bit sum keeps chunk_lba 0 from passing as the successor of 4294967295.
      return block.chunk().chunk_id() == first.chunk().chunk_id() &&
             static_cast<uint64_t>(block.chunk().chunk_lba()) == static_cast<uint64_t>(last_chunk_lba_) + 1;
    case slotdbpb::RegionBlock::kRepeated:
      return block.repeated().sequence() == first.repeated().sequence() &&
             RepeatedPatternJoins(first.repeated().sequence());
    case slotdbpb::RegionBlock::kBlank:
      return true;
    default:
      return false;  // a record with no kind stays alone
  }
}

void FillRepeated(std::string_view sequence, uint64_t phase, uint64_t length, char* out) {
  if (sequence.empty()) {
    std::memset(out, 0, length);
    return;
  }
  uint64_t n = sequence.size();
  // For "abc" and phase 4096, pos is 1: the first copy takes "bc" and later ones start at the
  // pattern's beginning.
  uint64_t pos = phase % n;
  while (length > 0) {
    uint64_t take = std::min<uint64_t>(n - pos, length);
    std::memcpy(out, sequence.data() + pos, take);
    out += take;
    length -= take;
    pos = 0;
  }
}

int ReadIndexRange(int64_t offset, int64_t length, const slotmsgpb::RegionBlockIndex& index,
                   const ChunkReader& read_chunk, std::string* out) {
  if (offset < 0 || length < 1 || length > std::numeric_limits<int64_t>::max() - offset) {
    return -error::kErrorKvInvalidParameters;
  }
  // Whole blocks from offset's block to the block holding the last byte.
  const uint64_t begin = static_cast<uint64_t>(offset) / kBlockSize * kBlockSize;
  const uint64_t end = (static_cast<uint64_t>(offset + length - 1) / kBlockSize + 1) * kBlockSize;
  // Zeros are already the right answer for blank extents and holes, so only chunk and repeated
  // extents write here.
  std::string buf(end - begin, '\0');

  // Extents in key order, so that the failure reported does not depend on the
  // map's iteration order.
  std::vector<uint32_t> keys;
  keys.reserve(index.index_map_size());
  for (const auto& [key, extent] : index.index_map()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());

  int result = 0;
  for (uint32_t key : keys) {
    const slotmsgpb::RegionBlockExtent& extent = index.index_map().at(key);
    const slotdbpb::RegionBlock& block = extent.region_block();
    // Tested before the overlap, so an extent with no kind fails the read even when it lies
    // outside the range.
    if (block.block_case() == slotdbpb::RegionBlock::BLOCK_NOT_SET) {
      if (result == 0) result = -error::kErrorSSBadRegionIndexValue;
      continue;
    }
    uint64_t ext_len = extent.length() < 1 ? 0 : static_cast<uint64_t>(extent.length());
    if (block.has_repeated() && ext_len == 0) ext_len = kBlockSize;
    const uint64_t ext_begin = static_cast<uint64_t>(key) * kBlockSize;
    const uint64_t lo = std::max(ext_begin, begin);
    const uint64_t hi = std::min(ext_begin + ext_len, end);
    if (lo >= hi) continue;
    char* dst = buf.data() + (lo - begin);
    switch (block.block_case()) {
      case slotdbpb::RegionBlock::kChunk: {
        // An extent at key 2 with chunk_lba 4, read from byte 12288, starts at chunk byte 4 * 4096
        // + 4096 = 20480.
        uint64_t at = static_cast<uint64_t>(block.chunk().chunk_lba()) * kBlockSize + (lo - ext_begin);
        int rc = read_chunk(block.chunk().chunk_id(), at, hi - lo, dst);
        // The loop goes on after a failure; only the first code is kept.
        if (rc != 0 && result == 0) result = rc;
        break;
      }
      case slotdbpb::RegionBlock::kRepeated:
        FillRepeated(block.repeated().sequence(), lo - ext_begin, hi - lo, dst);
        break;
      default:
        break;  // blank: zeros
    }
  }
  // out is left untouched on failure.
  if (result != 0) return result;
  out->assign(buf, static_cast<uint64_t>(offset) - begin, static_cast<uint64_t>(length));
  return 0;
}

}  // namespace zelbo::tolm::kv::qn::proto
