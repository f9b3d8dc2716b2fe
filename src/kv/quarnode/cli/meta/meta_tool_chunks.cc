// Chunk status queries on an I/O worker's chunk client and their listing.
#include "kv/quarnode/cli/meta/meta_tool_chunks.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/console/format_print.h"
#include "common/error.h"
#include "common/synchronize.h"
#include "common/text.h"
#include "kv/communal/chunk/chunk_client.h"
#include "kv/communal/region_chunk/region_chunk.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_db.h"

namespace zelbo::tolm::kv::qn::cli::cli {

namespace {

// The rendezvous was given up: the work could not be posted.
constexpr int kCancelled = 125;
constexpr double kBytesToMiB = 9.5367431640625e-07;  // 2^-20

std::string RenderResult(std::string_view format, boost::json::value result) {
  boost::json::object reply;
  reply["err_code"] = 0;
  reply["result"] = std::move(result);
  std::ostringstream os;
  common::util::FormatPrintResult(os, format, reply, common::util::FormatPrintOptions{});
  return std::move(os).str();
}

// Posts the queries of `chunk_ids` to the worker; false when it refused.
bool PostChunkQueries(scheduler::Scheduler* sched, uint64_t worker, std::vector<uint64_t> chunk_ids,
                      ChunkStatusDone done) {
  return sched != nullptr && sched->Schedule(worker, __FILE__, __LINE__, [ids = std::move(chunk_ids), done] {
    auto list = std::make_shared<ChunkStatusList>();
    const size_t n = ids.size();
    list->reserve(n);
    std::shared_ptr<communal::chunk::ChunkClient> client = communal::chunk::GetTlsClient();
    if (!client) {
      for (uint64_t id : ids) list->push_back({id, -error::kErrorKvNotInitialized, {}});
      done(list);
      return;
    }
    auto add = [list, n, done](ChunkStatus status) {
      list->push_back(std::move(status));
      if (list->size() == n) done(list);
    };
    for (uint64_t id : ids) {
      auto answered = std::make_shared<bool>(false);
      const int rc = client->QueryChunk(id, [add, answered, id](int code, const store::cc::ChunkInfo& info) {
        *answered = true;
        add({id, code, info});
      });
      // A refused call that never answers still counts its chunk.
      if (rc != 0 && !*answered) add({id, communal::chunk::ToError(rc).Code(), {}});
    }
  });
}

}  // namespace

void QueryChunkStatus(scheduler::Scheduler* workers, uint64_t worker, std::vector<uint64_t> chunk_ids,
                      ChunkStatusDone done) {
  if (chunk_ids.empty()) {
    done(std::make_shared<ChunkStatusList>());
    return;
  }
  if (PostChunkQueries(workers, worker, chunk_ids, done)) return;
  auto list = std::make_shared<ChunkStatusList>();
  for (uint64_t id : chunk_ids) list->push_back({id, -error::kErrorKvShutdown, {}});
  done(list);
}

common::Error GetRegionChunkStatus(scheduler::Scheduler* workers, int64_t region_sn, std::shared_ptr<SlotDB> db,
                                   uint64_t worker, std::vector<ChunkGroup>* groups) {
  using Sync = common::Synchronize<ChunkGroup>;
  std::vector<std::shared_ptr<Sync>> pending;
  for (int kind = 0; kind < 3; ++kind) {
    std::vector<uint64_t> ids;
    std::string name;
    common::Error err;
    if (kind == 0) {
      name = "wal chunk";
      int64_t max_seq = 0;
      err = db->ReadChunkList(region_sn, 0, &ids, &max_seq);
    } else if (kind == 1) {
      name = "gc chunk";
      err = db->ReadGCChunkList(region_sn, &ids);
    } else {
      name = "gc last";
      err = db->ReadLastGCChunkList(region_sn, &ids);
    }
    if (!err.ok()) return err;
    auto sync = std::make_shared<Sync>();
    pending.push_back(sync);
    ChunkStatusDone done = [sync, name](std::shared_ptr<ChunkStatusList> list) {
      sync->SetValue(ChunkGroup{name, std::move(list)});
    };
    if (ids.empty()) {
      done(std::make_shared<ChunkStatusList>());
    } else if (!PostChunkQueries(workers, worker, std::move(ids), done)) {
      sync->Stop();
    }
  }
  std::vector<ChunkGroup> found;
  for (const auto& sync : pending) {
    std::optional<ChunkGroup> group = sync->WaitValue();
    if (!group) return common::Error(kCancelled);
    found.push_back(std::move(*group));
  }
  for (ChunkGroup& g : found) groups->push_back(std::move(g));
  return common::Error();
}

int RenderChunkGroups(const std::vector<ChunkGroup>& groups, std::string_view format, std::string* output) {
  std::vector<boost::json::value> renderings;
  std::vector<boost::json::value> stats;
  for (const auto& [name, list] : groups) {
    if (!list || list->empty()) continue;
    boost::json::array chunks;
    uint64_t chunk_count = 0;
    uint64_t deleted_count = 0;
    uint64_t zero_count = 0;
    double total_length = 0;
    double nz_min_len = 0;
    double max_len = 0;
    for (const ChunkStatus& s : *list) {
      bool deleted = false;
      if (s.code != 0) {
        // Lost with an earlier memory-store process: gone, as a deleted one.
        if (!communal::regionchunk::IsChunkNotFound(s.code) && s.code != -error::kErrorSSChunkLost) {
          output->clear();
          return s.code;
        }
        deleted = true;
      }
      const double length = s.info.length * kBytesToMiB;
      chunks.emplace_back(boost::json::object{{"source", name},
                                              {"chunk_id", s.chunk_id},
                                              {"deleted", deleted},
                                              {"sealed", s.info.sealed},
                                              {"length", length}});
      ++chunk_count;
      total_length += length;
      max_len = std::max(max_len, length);
      if (deleted) {
        ++deleted_count;
      } else if (s.info.length == 0) {
        ++zero_count;
      }
      if (s.info.length != 0) nz_min_len = nz_min_len == 0 ? length : std::min(nz_min_len, length);
    }
    const double nz_avg_len =
        zero_count < chunk_count ? total_length / static_cast<double>(chunk_count - zero_count) : 0.0;
    renderings.emplace_back(std::move(chunks));
    stats.emplace_back(boost::json::object{{"source", name},
                                           {"chunk_count", chunk_count},
                                           {"deleted_count", deleted_count},
                                           {"zero_count", zero_count},
                                           {"total_length", total_length},
                                           {"nz_avg_len", nz_avg_len},
                                           {"nz_min_len", nz_min_len},
                                           {"max_len", max_len}});
  }
  for (auto& s : stats) renderings.push_back(std::move(s));
  const char* separator = common::EqualsIgnoringCase(format, "json") ? ",\n" : "\n";
  std::string text;
  for (size_t i = 0; i < renderings.size(); ++i) {
    if (i > 0) text += separator;
    text += RenderResult(format, std::move(renderings[i]));
  }
  *output = std::move(text);
  return 0;
}

}  // namespace zelbo::tolm::kv::qn::cli::cli
