#include "tools/gcserver_standin/gc_plan.h"

#include <algorithm>

namespace zelbo::tolm::tools::gcserver {

namespace {

bool Contains(const std::vector<uint64_t>& ids, uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

uint64_t ChunkOf(const IndexEntry& e) { return !e.deletion && e.block.has_chunk() ? e.block.chunk().chunk_id() : 0; }

}  // namespace

std::vector<uint64_t> Candidates(const RegionRecords& records, const PlanParams& params) {
  std::vector<uint64_t> wal;
  for (const auto& [seq, ids] : records.wal_lists) wal.insert(wal.end(), ids.begin(), ids.end());
  auto first_current = wal.end();
  for (auto it = wal.begin(); it != wal.end(); ++it) {
    if (Contains(params.current_chunks, *it)) {
      first_current = it;
      break;
    }
  }
  std::set<uint64_t> out;
  // Without a current chunk in the lists nothing says where the server's
  // log goes on: no log chunk is a candidate.
  if (first_current != wal.end()) out.insert(wal.begin(), first_current);
  out.insert(records.gc_last.begin(), records.gc_last.end());
  out.insert(records.gc_appended.begin(), records.gc_appended.end());
  for (uint64_t id : params.current_chunks) out.erase(id);
  for (uint64_t id : records.other_lists) out.erase(id);
  for (uint64_t id : records.released) out.erase(id);
  for (uint64_t id : params.shared) out.erase(id);
  out.erase(0);
  return {out.begin(), out.end()};
}

Plan MakePlan(const RegionRecords& records, const PlanParams& params,
              const std::map<uint64_t, ChunkState>& chunk_states) {
  Plan plan;
  // Per candidate: its live entries; chunks that must stay whatever their
  // share (an entry above the job's version points into them).
  std::map<uint64_t, std::vector<const IndexEntry*>> live;
  std::set<uint64_t> pinned;
  const std::vector<IndexEntry>& entries = records.entries;
  for (size_t i = 0; i < entries.size();) {
    size_t j = i;
    while (j < entries.size() && entries[j].lba == entries[i].lba) ++j;
    // [i, j): one LBA, versions ascending; the newest at or below the job's
    // version is live, the older ones superseded.
    const IndexEntry* newest = nullptr;
    for (size_t k = i; k < j; ++k) {
      const IndexEntry& e = entries[k];
      if (e.version > params.job_version) {
        if (uint64_t c = ChunkOf(e); c != 0) pinned.insert(c);
        continue;
      }
      if (newest != nullptr && !params.keep_versions) plan.drops.emplace_back(newest->lba, newest->version);
      if (newest != nullptr && params.keep_versions) {
        if (uint64_t c = ChunkOf(*newest); c != 0) live[c].push_back(newest);
      }
      newest = &e;
    }
    if (newest != nullptr) {
      if (uint64_t c = ChunkOf(*newest); c != 0) live[c].push_back(newest);
    }
    i = j;
  }
  for (const auto& [chunk, list] : live) plan.live_blocks_all += static_cast<int64_t>(list.size());

  std::set<uint64_t> collected;
  // Chunk, its live entries, its share of garbage: the moves are made in
  // the order that frees the most per block copied.
  struct Pick {
    uint64_t chunk;
    std::vector<const IndexEntry*> live;
    double garbage;
  };
  std::vector<Pick> picks;
  for (uint64_t chunk : Candidates(records, params)) {
    auto state = chunk_states.find(chunk);
    auto lv = live.find(chunk);
    const size_t live_count = lv == live.end() ? 0 : lv->second.size();
    if (state == chunk_states.end()) continue;
    if (state->second.gone) {
      if (live_count == 0) {
        plan.gone.push_back(chunk);
        collected.insert(chunk);
      } else if (plan.why_not.empty()) {
        plan.why_not =
            "chunk " + std::to_string(chunk) + " is gone but holds " + std::to_string(live_count) + " live blocks";
      }
      continue;
    }
    if (pinned.count(chunk) != 0) continue;
    const uint32_t blocks = std::max<uint32_t>(state->second.blocks, static_cast<uint32_t>(live_count));
    const double garbage = blocks == 0 ? 1.0 : 1.0 - static_cast<double>(live_count) / blocks;
    if (garbage + 1e-9 < params.rate) continue;
    plan.collect.push_back(chunk);
    collected.insert(chunk);
    if (lv != live.end()) picks.push_back(Pick{chunk, lv->second, garbage});
  }
  // A copy that finds the store full keeps only the chunks whose blocks all
  // moved: the chunks with the most garbage go first, so that the room the
  // copies have empties the most.
  std::stable_sort(picks.begin(), picks.end(), [](const Pick& a, const Pick& b) {
    if (a.garbage != b.garbage) return a.garbage > b.garbage;
    return a.live.size() < b.live.size();
  });
  for (Pick& p : picks) {
    std::sort(p.live.begin(), p.live.end(), [](const IndexEntry* a, const IndexEntry* b) {
      return a->block.chunk().chunk_lba() < b->block.chunk().chunk_lba();
    });
    for (const IndexEntry* e : p.live) plan.moves.push_back(Move{e->lba, e->version, e->block});
  }
  plan.live_blocks = static_cast<int64_t>(plan.moves.size());

  std::set<uint64_t> gc_after(records.gc_last.begin(), records.gc_last.end());
  gc_after.insert(records.gc_appended.begin(), records.gc_appended.end());
  for (uint64_t c : collected) gc_after.erase(c);
  plan.gc_list_after.assign(gc_after.begin(), gc_after.end());

  // Released chunks were deleted when the job began.
  collected.insert(records.released.begin(), records.released.end());
  // Trim the log lists whose chunks are all collected or gone, from the
  // oldest on; the record holding a chunk still in use ends it (the current
  // chunks always are, so the newest record stays).
  for (const auto& [seq, ids] : records.wal_lists) {
    const bool all_done = std::all_of(ids.begin(), ids.end(), [&](uint64_t id) { return collected.count(id) != 0; });
    if (!all_done) {
      if (seq > records.wal_lists.front().first) plan.wal_trim_seq = seq;
      break;
    }
  }
  return plan;
}

}  // namespace zelbo::tolm::tools::gcserver
