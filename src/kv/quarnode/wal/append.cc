#include "kv/quarnode/wal/append.h"

#include <cstring>
#include <utility>

#include "common/perf_clock/perf_clock.h"
#include "common/perf_logger.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/perf/counter.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::wal {

AppendWAL::AppendWAL(std::shared_ptr<WALMeta> meta)
    : meta_(std::move(meta)), allocation_(std::make_shared<chunk::Allocation>(meta_)) {}

void AppendWAL::InitChunkList(const std::vector<uint64_t>& ids) { chunk_list_.AddChunk(ids); }

void AppendWAL::Close() {
  closed_ = true;
  allocation_->Close();
}

bool AppendWAL::IsBufferFull() const {
  if (io_sequence_.buffer.empty()) return false;
  const std::shared_ptr<Conf>& conf = Conf::LazyGetConf(kConfRefreshMs);
  const long limit = conf ? conf->qn_wal_buffer_full : Conf::Defaults().qn_wal_buffer_full;
  // Unsigned on purpose: a negative limit never refuses.
  return static_cast<uint32_t>(io_sequence_.buffer.size()) >= static_cast<uint32_t>(limit);
}

int64_t AppendWAL::get_region_sn() const {
  int64_t sn = 0;
  std::memcpy(&sn, meta_->user_tag(), sizeof(sn));
  return sn;
}

void AppendWAL::set_counters(std::shared_ptr<Counters> counters) {
  counters_ = counters;
  allocation_->set_counters(std::move(counters));
}

void AppendWAL::AppendIO(const Op& op, const common::IOSlice& data, const common::IOSlice& metas, AppendDone done) {
  common::PerfLogger* perf = allocation_->perf_logger();
  const uint64_t start = perf->enabled() ? common::PerfClock::FioNow() : 0;
  (void)io_sequence_.add_io(op, data, metas, std::move(done));
  if (start != 0) perf->Record(kPointEnqueue, common::PerfClock::FioNow() - start);
}

}  // namespace zelbo::tolm::kv::qn::wal
