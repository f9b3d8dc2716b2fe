/*
 * Turns per-block maps into runs of adjacent blocks and back, compares blocks and versions, and
 * works out which part of a range a map leaves uncovered. RunsOf is the one grouping loop behind
 * the ToVersionDataLocations overloads, and DataToVersionBlockLocations undoes it block by block.
 * SetChunk and KeepChunks share a per-thread list of chunk messages: KeepChunks fills it from a
 * finished read's locations and SetChunk takes from it, so neither needs a lock.
 */
#include "kv/quarnode/region/data_locaction.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/block_size.h"
#include "common/console/format_print.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::object {

namespace {

using slotdbpb::RegionBlock;

bool IsEmptyRepeated(const RegionBlock& b) {
  return b.block_case() == RegionBlock::kRepeated && b.repeated().sequence().empty();
}

// A missing entry counts as equal to these.
bool IsBlankLike(const RegionBlock& b) { return b.block_case() == RegionBlock::kBlank || IsEmptyRepeated(b); }

// `distance` is counted from the run's first block: a run opened at region LBA 100 on chunk LBA 40
// takes region LBA 103 only if it lies on chunk LBA 43.
bool SameChunkRun(const RegionBlock& first, const RegionBlock& next, uint32_t distance) {
  return first.chunk().chunk_id() == next.chunk().chunk_id() &&
         static_cast<uint32_t>(first.chunk().chunk_lba() + distance) == next.chunk().chunk_lba();
}

// Whether the entry at `lba` continues the run opened by `run` at `run_lba`.
bool JoinsRun(const DataLocation& run, uint32_t prev_lba, uint32_t lba, int64_t version, const RegionBlock& block) {
  // A gap, another version or another kind ends the run, as a DataLocation has room for one of
  // each. Equal kinds also let the switch below read the same member of both blocks.
  if (lba != prev_lba + 1 || version != run.version || block.block_case() != run.block.block_case()) return false;
  switch (block.block_case()) {
    case RegionBlock::kChunk:
      return SameChunkRun(run.block, block, lba - run.lba);
    case RegionBlock::kRepeated:
      return block.repeated().sequence() == run.block.repeated().sequence();
    default:
      return true;
  }
}

// Logs one side of a version comparison; `side` is "source" or "target".
void LogEntry(const char* side, int64_t version, const LbaVersionBlocks::const_iterator& it,
              const LbaVersionBlocks& blocks) {
  if (it == blocks.end()) {
    TLOG_DEBUG(slot_logger, "{} version={} not in map.", side, version);
    return;
  }
  const auto& [lba, block] = it->second;
  switch (block.block_case()) {
    case RegionBlock::kChunk:
      TLOG_DEBUG(slot_logger, "{} version={}: region lba={}, chunk id={}, chunk lba={}.", side, version, lba,
                 block.chunk().chunk_id(), block.chunk().chunk_lba());
      break;
    case RegionBlock::kBlank:
      TLOG_DEBUG(slot_logger, "{} is blank version={}: region lba={}.", side, version, lba);
      break;
    default:
      TLOG_DEBUG(slot_logger, "{} is repeated version={}: region lba={}.", side, version, lba);
      break;
  }
}

}  // namespace

// Orders by kind first, so the switch compares like with like. Two blocks with no kind set are
// equal under both operators, which keeps the two consistent.
bool operator<(const RegionBlock& a, const RegionBlock& b) {
  if (a.block_case() != b.block_case()) return a.block_case() < b.block_case();
  switch (a.block_case()) {
    case RegionBlock::kChunk:
      return std::make_tuple(a.chunk().chunk_id(), a.chunk().chunk_lba()) <
             std::make_tuple(b.chunk().chunk_id(), b.chunk().chunk_lba());
    case RegionBlock::kRepeated:
      // std::string compares its chars as unsigned bytes.
      return a.repeated().sequence() < b.repeated().sequence();
    case RegionBlock::kBlank:
      return a.blank().byte() < b.blank().byte();
    default:
      return false;
  }
}

bool operator==(const RegionBlock& a, const RegionBlock& b) {
  if (a.block_case() != b.block_case()) return false;
  switch (a.block_case()) {
    case RegionBlock::kChunk:
      return a.chunk().chunk_id() == b.chunk().chunk_id() && a.chunk().chunk_lba() == b.chunk().chunk_lba();
    case RegionBlock::kRepeated:
      return a.repeated().sequence() == b.repeated().sequence();
    case RegionBlock::kBlank:
      return a.blank().byte() == b.blank().byte();
    default:
      return true;
  }
}

// The version takes no part here or in operator==: two locations that differ in version alone are
// equal.
bool operator<(const DataLocation& a, const DataLocation& b) {
  if (a.lba != b.lba) return a.lba < b.lba;
  if (a.block < b.block) return true;
  if (b.block < a.block) return false;
  return a.length < b.length;
}

bool operator==(const DataLocation& a, const DataLocation& b) {
  return a.lba == b.lba && a.length == b.length && a.block == b.block;
}

boost::json::object ToJSON(const DataLocation& location) {
  boost::json::object obj;
  obj["lba"] = location.lba;
  obj["length"] = location.length;
  obj["version"] = location.version;
  boost::json::value block = common::util::ToJSON(location.block);
  if (block.is_object()) {
    for (auto& member : block.as_object()) obj[member.key()] = std::move(member.value());
  }
  return obj;
}

// Trims covered blocks off both ends of [lba, lba + count) and asks for the rest in one read. For
// lba 10, count 8 and blocks {10, 11, 14, 17}, start goes to 12 and end to 17: 5 blocks from 12,
// with 14 read although the map has it. The keys of `blocks` must lie in the range, as the scans
// begin at the map's first and last key.
uint32_t CalcToReadBack(uint32_t lba, uint32_t count, const VersionBlocks& blocks, uint32_t* read_lba) {
  if (blocks.empty()) {
    *read_lba = lba;
    return count;
  }
  TOLM_ASSERT(blocks.size() <= count);
  // In 64 bits: a range may end at 2^32, past the last LBA of a region of
  // 2^44 bytes.
  uint64_t start = lba;
  for (auto it = blocks.begin(); it != blocks.end() && it->first == start; ++it) ++start;
  uint64_t end = uint64_t{lba} + count;
  if (start == end) {
    *read_lba = 0;
    return 0;
  }
  for (auto it = blocks.rbegin(); it != blocks.rend() && it->first == end - 1; ++it) --end;
  if (start < end) {
    *read_lba = static_cast<uint32_t>(start);
    return static_cast<uint32_t>(end - start);
  }
  *read_lba = 0;
  return 0;
}

// `blocks` maps a version to its (lba, block). *lba is written only for a difference, and names
// the source's LBA when the source has an entry, else the target's.
bool LbaBlockVersionEqual(const LbaVersionBlocks& blocks, int64_t source_version, int64_t target_version,
                          uint32_t* lba) {
  if (blocks.empty()) {
    TLOG_DEBUG(slot_logger, "source version={}, target version={}: version block map is empty.", source_version,
               target_version);
    return true;
  }
  const auto src = blocks.find(source_version);
  LogEntry("source", source_version, src, blocks);
  const auto dst = blocks.find(target_version);
  LogEntry("target", target_version, dst, blocks);

  if (src == blocks.end()) {
    if (dst == blocks.end() || IsBlankLike(dst->second.second)) return true;
    *lba = dst->second.first;
    return false;
  }
  const RegionBlock& s = src->second.second;
  if (dst == blocks.end()) {
    if (IsBlankLike(s)) return true;
    *lba = src->second.first;
    return false;
  }
  const RegionBlock& t = dst->second.second;
  bool equal = false;
  switch (s.block_case()) {
    case RegionBlock::kChunk:
      equal = t.block_case() == RegionBlock::kChunk && s == t;
      break;
    case RegionBlock::kBlank:
      equal = (t.block_case() == RegionBlock::kBlank && s == t) || IsEmptyRepeated(t);
      break;
    case RegionBlock::kRepeated:
      // Only the empty pattern (zeros) is known to be the same data.
      equal = IsEmptyRepeated(s) && IsEmptyRepeated(t);
      break;
    default:
      equal = t.block_case() == RegionBlock::BLOCK_NOT_SET;
      break;
  }
  if (!equal) *lba = src->second.first;
  return equal;
}

namespace {

// `Blocks` is VersionBlocks, const to copy each run's first block, not
// const to move it. A block is only compared with its run's first, which
// stays in place until the run is pushed.
template <typename Blocks, typename List>
void RunsOf(Blocks& blocks, List* locations) {
  TOLM_ASSERT(locations != nullptr);
  locations->clear();
  uint32_t prev_lba = 0;
  bool open = false;
  for (auto& [lba, entry] : blocks) {
    auto& [version, block] = entry;
    // Blanks of one version at LBAs 5, 6 and 8 give two runs: 5 with two blocks and 8 with one,
    // since prev_lba is 6 there. `open` keeps back() from being called on an empty list.
    if (open && JoinsRun(locations->back(), prev_lba, lba, version, block)) {
      locations->back().length += TOLM_BLOCK_SIZE;
    } else {
      DataLocation& run = locations->emplace_back();
      run.lba = lba;
      run.length = TOLM_BLOCK_SIZE;
      run.version = version;
      if constexpr (std::is_const_v<Blocks>) {
        run.block = block;
      } else {
        run.block = std::move(block);
      }
      open = true;
    }
    prev_lba = lba;
  }
}

}  // namespace

void ToVersionDataLocations(const VersionBlocks& blocks, Locations* locations) { RunsOf(blocks, locations); }

void ToVersionDataLocations(const VersionBlocks& blocks, ReadLocations* locations) { RunsOf(blocks, locations); }

// A named rvalue reference is an lvalue, so RunsOf sees a non-const map and moves each run's first
// block out; the map keeps its keys with those blocks moved from.
void ToVersionDataLocations(VersionBlocks&& blocks, ReadLocations* locations) { RunsOf(blocks, locations); }

namespace {

// Set once the thread's list is gone: a read ended later in the thread's
// exit (a static's destructor on the main thread) keeps nothing.
thread_local bool chunks_gone = false;

// A read's chunk messages, from its end to the thread's next lookup.
struct KeptChunks {
  std::vector<RegionBlock::Chunk*> free;
  // Room for the full limit up front: KeepChunks stops at that size, so its push_back never
  // reallocates and cannot throw while it holds a released message.
  KeptChunks() { free.reserve(kKeptChunksPerThread); }
  ~KeptChunks() {
    chunks_gone = true;
    for (RegionBlock::Chunk* chunk : free) delete chunk;
  }
  KeptChunks(const KeptChunks&) = delete;
  KeptChunks& operator=(const KeptChunks&) = delete;
};

// Null once the thread's list is gone.
std::vector<RegionBlock::Chunk*>* ThreadChunks() {
  // Has to come before the thread_local below: once `kept` is destroyed it must not be touched,
  // while a plain bool can still be read.
  if (chunks_gone) return nullptr;
  thread_local KeptChunks kept;
  return &kept.free;
}

}  // namespace

// Reuses the block's own chunk message first, then one kept by this thread, and allocates last. In
// each case the message starts out cleared, so it ends up with just the two values set below.
void SetChunk(RegionBlock* block, uint64_t chunk_id, uint32_t chunk_lba) {
  RegionBlock::Chunk* chunk = nullptr;
  std::vector<RegionBlock::Chunk*>* free = nullptr;
  if (block->has_chunk()) {
    chunk = block->mutable_chunk();
    chunk->Clear();
  } else if (block->GetArena() == nullptr && (free = ThreadChunks()) != nullptr && !free->empty()) {
    // Ownership passes from the list to the block; a pointer left in the list would be deleted
    // twice.
    chunk = free->back();
    free->pop_back();
    // Drops any other kind the block held.
    block->set_allocated_chunk(chunk);
  } else {
    chunk = block->mutable_chunk();
  }
  chunk->set_chunk_id(chunk_id);
  chunk->set_chunk_lba(chunk_lba);
}

// Takes chunk messages out of the locations, which are left with no block set, so the read must be
// done with them. Once the list is full, the remaining locations keep theirs.
void KeepChunks(ReadLocations* locations) {
  std::vector<RegionBlock::Chunk*>* const free = ThreadChunks();
  if (free == nullptr) return;
  for (DataLocation& location : *locations) {
    if (free->size() >= kKeptChunksPerThread) return;
    RegionBlock& block = location.block;
    // For a block on an arena release_chunk() would hand back a new heap copy, so nothing would be
    // saved.
    if (!block.has_chunk() || block.GetArena() != nullptr) continue;
    RegionBlock::Chunk* chunk = block.release_chunk();
    // Nothing of this read may reach the next one, unknown fields included.
    chunk->Clear();
    free->push_back(chunk);
  }
}

// A location of two blocks at LBA 5 on chunk LBA 40 becomes entries 5 and 6 on chunk LBAs 40 and
// 41. The result is the locations' length in bytes, also counting blocks whose LBA was already in
// the map.
int32_t DataToVersionBlockLocations(const Locations& locations, VersionBlocks* version_blocks) {
  TOLM_ASSERT(version_blocks != nullptr);
  int64_t total = 0;
  for (const DataLocation& location : locations) {
    total += location.length;
    uint32_t i = 0;
    for (uint64_t offset = 0; offset < location.length; offset += TOLM_BLOCK_SIZE, ++i) {
      slotdbpb::RegionBlock block = location.block;
      if (block.block_case() == RegionBlock::kChunk)
        block.mutable_chunk()->set_chunk_lba(block.chunk().chunk_lba() + i);
      // try_emplace leaves an existing entry alone, so the first location to name an LBA wins.
      version_blocks->try_emplace(location.lba + i, location.version, std::move(block));
    }
  }
  return static_cast<int32_t>(total);
}

}  // namespace zelbo::tolm::kv::qn::object
