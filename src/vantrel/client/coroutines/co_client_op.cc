#include "vantrel/client/coroutines/co_client_op.h"

#include <algorithm>
#include <sstream>
#include <string>

#include "common/error.h"
#include "config/configs.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/coroutines/co_store.h"

namespace zelbo::tolm::vantrel::client {

namespace {

using common::coroutine::Collector;
using common::coroutine::CoroutineBase;

uint32_t Clamp32(unsigned long v) { return static_cast<uint32_t>(std::min<unsigned long>(v, UINT32_MAX)); }

std::string Printed(const FileChunkInfo& chunk) {
  std::ostringstream os;
  os << chunk;
  return os.str();
}

std::vector<FileChunkInfo*> Unsealed(Inode& inode) {
  std::vector<FileChunkInfo*> out;
  for (FileChunkInfo& c : inode.chunks) {
    if (!c.is_sealed) out.push_back(&c);
  }
  return out;
}

// Drains a collector: `handle` returns 0 to go on, or the code that ends the
// wait (results still to come are left to the collector).
template <typename T, typename F>
int CollectAll(Collector<T>& collector, F handle) {
  for (;;) {
    int r = 0;
    T element{};
    const uint32_t left = collector.Collect(r, element);
    if (!element) return 0;  // nothing was left
    if (const int stop = handle(r, element)) return stop;
    if (left == 0) return 0;
  }
}

}  // namespace

CoClientOP::CoClientOP(std::shared_ptr<Client> client, const std::shared_ptr<FsMapRefresh>& fs)
    : fs_(fs), client_(std::move(client)) {}

CoClientOP::~CoClientOP() = default;

const ClientSettings& CoClientOP::Settings() const {
  return client_ != nullptr ? client_->settings() : ClientSettings::Of(env());
}

uint32_t CoClientOP::RetryPeriodMs() { return Clamp32(Settings().configs->vtl_client_op_retry_period_ms); }

uint32_t CoClientOP::MaxRetries() { return Clamp32(Settings().configs->vtl_client_op_max_retry); }

bool CoClientOP::NeedUpdateMapAndRetry(int r) {
  switch (r) {
    case 12607:
    case 12613:
    case 12615:
      return true;
    default:
      return false;
  }
}

std::pair<uint32_t, bool> CoClientOP::NeedRetry(int r) {
  switch (r) {
    case 12538:
      return {0, true};
    case 12141:
      return {static_cast<uint32_t>(Settings().configs->cma_seal_txn_timeout_ms), true};
    case 12202:
    case 12210:
    case 12308:
    case 12535:
    case 12609:
    case 12610:
    case 12619:
    case 12647:
    case 12657:
    case 12664:
      return {RetryPeriodMs(), true};
    default:
      return {0, false};
  }
}

int CoClientOP::CoEntry(std::weak_ptr<CoroutineBase> self) {
  const uint32_t count = MaxRetries();
  uint32_t attempts = 0;
  bool limit_reached = false;
  int r = 0;
  for (;;) {
    if (client_ && client_->dead()) return Done(error::kErrorClientDead);
    bool refreshed = false;
    if (need_map_update_) {
      r = SubmitUpdateMapAndWait();
      if (r == 0) {
        need_map_update_ = false;
        refreshed = true;
      }
    } else {
      r = Entry(self);
      if (r == 0) return Done(0);
    }
    if (!refreshed) {
      ++attempts;
      uint32_t delay = 0;
      if (NeedUpdateMapAndRetry(r)) {
        TLOG_LIMIT(vantrelclient_logger, warning, 1, 10, "Op returns r={}. We will update map and retry.", r);
        need_map_update_ = true;
        delay = RetryPeriodMs();
      } else {
        const auto [d, retry] = NeedRetry(r);
        if (!retry) {
          limit_reached = count != 0 && attempts >= count;
          break;
        }
        delay = d;
      }
      TLOG_LIMIT(vantrelclient_logger, debug, 1, 10, "Op returns r={}. (retry={})", r, attempts);
      SleepMs(delay);
    }
    if (count != 0 && attempts >= count) {
      limit_reached = true;
      break;
    }
  }
  if (r != 0 && limit_reached) OnReachedMaxRetry(r);
  return Done(r);
}

int CoClientOP::SubmitUpdateMapAndWait() {
  std::shared_ptr<FsMapRefresh> fs = fs_.lock();
  if (!fs) return error::kErrorFsNotMounted;
  map_wait_sign_ = common::coroutine::GetSign();
  map_wait_.want_map_ver = WantMapVer();
  map_wait_result_ = 0;
  std::weak_ptr<CoroutineBase> weak = weak_from_this();
  const uint32_t sign = map_wait_sign_;
  map_wait_.cb = [this, weak, sign](int r, uint64_t, uint64_t) {
    std::shared_ptr<CoroutineBase> self = weak.lock();
    if (!self || sign != map_wait_sign_) return;
    map_wait_result_ = r;
    // Queued, never made here: the file system calls every waiter from
    // inside its own completion.
    env()->AsyncResume(std::move(self), sign);
  };
  const int r = fs->UpdateMapAsync(&map_wait_);
  if (r != 0) return r;
  Suspend(map_wait_sign_);
  return map_wait_result_;
}

int CoClientOP::FixSealedLen(cc_wrapper_ref_t cc, const FileChunkInfo& chunk, uint32_t* final_len) {
  uint32_t len = 0;
  bool sealed = false;
  const int r = Call(std::make_shared<CoQueryChunk_Store>(cc, chunk.chunk_id, &len, &sealed));
  TLOG_WARN(vantrelclient_logger, "Seal {} answered already sealed with final_len={}; queried length={} r={}",
            Printed(chunk), *final_len, len, r);
  if (r != 0) return r;
  *final_len = len;
  return 0;
}

int CoClientOP::SealChunk(cc_wrapper_ref_t cc, FileChunkInfo* chunk, uint32_t length, bool update_len) {
  uint32_t final_len = 0;
  const int r = Call(std::make_shared<CoSealChunk_Store>(cc, chunk->chunk_id, length, &final_len));
  if (r != 0 && r != error::kErrorChunkSealRepeated) return r;
  if (update_len) {
    if (r == error::kErrorChunkSealRepeated && (final_len == 0 || final_len < chunk->len)) {
      if (const int q = FixSealedLen(cc, *chunk, &final_len)) return q;
    }
    chunk->len = final_len;
  }
  chunk->is_sealed = true;
  return 0;
}

int CoClientOP::SealChunkParallel(cc_wrapper_ref_t cc, const std::vector<FileChunkInfo*>& chunks, bool update_len) {
  // The contexts belong to the collector, which outlives the last seal: a
  // seal still running after an early return writes into its own context.
  using Ctx = std::shared_ptr<SealChunkCtx>;
  auto collector = Collector<Ctx>::Create(shared_from_this());
  bool added = false;
  for (FileChunkInfo* chunk : chunks) {
    if (chunk->is_sealed) continue;
    auto ctx = std::make_shared<SealChunkCtx>();
    ctx->chunk = chunk;
    collector->AddTarget(std::make_shared<CoSealChunk_Store>(cc, chunk->chunk_id, chunk->len, &ctx->final_len), ctx);
    added = true;
  }
  if (!added) return 0;
  return CollectAll(*collector, [&](int r, const Ctx& ctx) -> int {
    FileChunkInfo* chunk = ctx->chunk;
    const bool gone_while_empty =
        (r == error::kErrorChunkNotExist || r == error::kErrorChunkPartiallyPurged) && chunk->len == 0;
    if (r != 0 && r != error::kErrorChunkSealRepeated && !gone_while_empty) {
      TLOG_WARN(vantrelclient_logger, "Seal {} with length:{} failed. r={}", Printed(*chunk), chunk->len, r);
      return r == error::kErrorChunkRecoveryTransactionFailed ? r : error::kErrorOpNeedRetry;
    }
    if (update_len) {
      uint32_t final_len = ctx->final_len;
      if (r == error::kErrorChunkSealRepeated && (final_len == 0 || final_len < chunk->len) &&
          FixSealedLen(cc, *chunk, &final_len) != 0) {
        return error::kErrorOpNeedRetry;
      }
      chunk->len = final_len;
    }
    chunk->is_sealed = true;
    TLOG_TRACE(vantrelclient_logger, "Seal {} with length:{} succeed. final_len={}", Printed(*chunk), chunk->len,
               chunk->len);
    return 0;
  });
}

int CoClientOP::SealAllUnsealedChunks(cc_wrapper_ref_t cc, Inode& inode, bool update_len) {
  const std::vector<FileChunkInfo*> chunks = Unsealed(inode);
  if (chunks.empty()) return 0;
  return SealChunkParallel(cc, chunks, update_len);
}

int CoClientOP::QueryChunkParallel(cc_wrapper_ref_t cc, const std::vector<FileChunkInfo*>& chunks) {
  using Ctx = std::shared_ptr<QueryChunkCtx>;
  auto collector = Collector<Ctx>::Create(shared_from_this());
  bool added = false;
  for (FileChunkInfo* chunk : chunks) {
    if (chunk->is_sealed) continue;
    auto ctx = std::make_shared<QueryChunkCtx>();
    ctx->chunk = chunk;
    collector->AddTarget(std::make_shared<CoQueryChunk_Store>(cc, chunk->chunk_id, &ctx->len, &ctx->is_sealed), ctx);
    added = true;
  }
  if (!added) return 0;
  return CollectAll(*collector, [&](int r, const Ctx& ctx) -> int {
    FileChunkInfo* chunk = ctx->chunk;
    if (r == 0) {
      chunk->len = ctx->len;
      chunk->is_sealed = ctx->is_sealed;
    } else if (r == error::kErrorChunkNotExist) {
      chunk->len = 0;
      chunk->is_sealed = false;
    } else {
      TLOG_WARN(vantrelclient_logger, "Query {} failed. r={}", Printed(*chunk), r);
      return r;
    }
    TLOG_TRACE(vantrelclient_logger, "Query {} succeed. final_len={}, is_sealed={}", Printed(*chunk), chunk->len,
               chunk->is_sealed ? 1 : 0);
    return 0;
  });
}

int CoClientOP::QueryMetaForUnsealedChunks(cc_wrapper_ref_t cc, Inode& inode) {
  const std::vector<FileChunkInfo*> chunks = Unsealed(inode);
  if (chunks.empty()) return 0;
  return QueryChunkParallel(cc, chunks);
}

}  // namespace zelbo::tolm::vantrel::client
