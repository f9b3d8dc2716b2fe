/*
 * Turns each asynchronous chunk store call into a coroutine step that reads as a plain function
 * call. CoEntry lets the subclass fill ctx_, gives the store a raw pointer to it and suspends;
 * AioCallBack later finds the coroutine through ctx->priv and queues its resumption, after which
 * DealResponse hands the results out. A heap-allocated shared_ptr keeps the coroutine, and with it
 * ctx_, alive in between. A refused submission skips both DealResponse and the latency sample,
 * whereas a failed completion goes through both.
 */
#include "vantrel/client/coroutines/co_store.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "config/configs.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/perf/perf_counter.h"

namespace zelbo::tolm::vantrel::client {

namespace {

// A name without a counter is skipped, so a missing counter loses the sample but does not disturb
// the request.
void PutPerf(const char* name, uint64_t value) {
  if (PerfCounter<uint64_t>* c = ThreadPerf::GetCounter(name)) c->Put(value);
}

// Changes the background bit alone and keeps the other flags. With the setting on, the bit is
// added even if the context lacked it; with it off, the bit is cleared even if the context came
// with it set.
uint64_t IoFlag(const ClientSettings& settings, uint64_t flags) {
  if (settings.configs->vtl_client_use_backgroud_io) return flags | store::cc::kIoFlagBackground;
  return flags & ~store::cc::kIoFlagBackground;
}

}  // namespace

// The return value passes through ClientCode, while r_ keeps the store's own code after a refusal:
// a refusal with -12310 returns 12310 and leaves r_ at -12310, but a completion with -12141 ends
// with both at 12141.
template <auto Method, typename MethodType>
int CoChunkClientFuncBase<Method, MethodType>::CoEntry(std::weak_ptr<common::coroutine::CoroutineBase>) {
  // Started before the parameters are filled, so the latency covers submission, the store's work
  // and the wait for the queued resumption.
  const auto t0 = std::chrono::steady_clock::now();
  SetRequestParams(&ctx_);
  // Must be stored before submission, because the completion callback reads wait_sign_ to resume
  // exactly this wait.
  wait_sign_ = common::coroutine::GetSign();
  // The context carries only a raw pointer, so this extra reference holds the coroutine until the
  // callback. It is freed exactly once: by the callback if the request was accepted, by the
  // refusal branch below if not.
  auto* handle = new std::shared_ptr<common::coroutine::CoroutineBase>(shared_from_this());
  ctx_.priv = handle;
  ctx_.callback_complete = &AioCallBack;
  TLOG_TRACE(vantrelclient_logger, "Submit '{}' request to ChunkClient. (args: {})", method_name_, LogArguments());
  const int r = (wrapper_.get()->*Method)(&ctx_);
  r_ = r;
  if (r != 0) {
    // Refused: no completion will come.
    ctx_.priv = nullptr;
    delete handle;
    TLOG_WARN(vantrelclient_logger, "Failed to submit '{}' request to ChunkClient with r={}.(args: {})", method_name_,
              r, LogArguments());
    return ClientCode(r);
  }
  Suspend(wait_sign_);
  if (perf_enabled_) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    PutPerf(perf_name_, static_cast<uint64_t>(us));
  }
  // DealResponse runs before the code is checked, so a failed completion also writes the caller's
  // outputs. Callers must look at the result before using them.
  r_ = ctx_.ret;
  DealResponse(&ctx_);
  if (r_ == 0) return 0;
  // Each retry of a store that stays full or away fails again: a few lines
  // a second say so.
  TLOG_LIMIT(vantrelclient_logger, warning, 1, 10, "Failed to call ChunkClient interface '{}' with r={}.(args: {})",
             method_name_, r_, LogArguments());
  r_ = ClientCode(r_);
  return r_;
}

// The downcast relies on priv having been set by CoEntry of this same instantiation, which also
// fixes the Context type.
template <auto Method, typename MethodType>
void CoChunkClientFuncBase<Method, MethodType>::AioCallBack(Context* ctx) {
  auto* handle = static_cast<std::shared_ptr<common::coroutine::CoroutineBase>*>(ctx->priv);
  auto* self = static_cast<CoChunkClientFuncBase*>(handle->get());
  // The sign and the environment are read out first: once AsyncResume has the reference, the
  // coroutine may finish and be destroyed, and self must not be touched again.
  const uint32_t sign = self->wait_sign_;
  common::coroutine::CoroutineEnv* env = self->env();
  // Only queued: the coroutine goes on outside the store's completion pass.
  env->AsyncResume(std::move(*handle), sign);
  delete handle;
}

// The template bodies are visible only here, so a wrapper method used by a new coroutine needs a
// line in this list and a matching extern declaration in the header.
template class CoChunkClientFuncBase<&ChunkClientWrapper::AioOpenPool>;
template class CoChunkClientFuncBase<&ChunkClientWrapper::AioAllocChunk>;
template class CoChunkClientFuncBase<&ChunkClientWrapper::AioSealChunk>;
template class CoChunkClientFuncBase<&ChunkClientWrapper::AioQueryChunk>;
template class CoChunkClientFuncBase<&ChunkClientWrapper::AioReadChunk>;
template class CoChunkClientFuncBase<&ChunkClientWrapper::AioAppendChunk>;

CoOpenPool_Store::CoOpenPool_Store(std::shared_ptr<ChunkClientWrapper> wrapper, uint32_t pool_id,
                                   store::cc::PoolInfo* pool_info)
    : CoOpenPoolBase(std::move(wrapper)), pool_id_(pool_id), pool_info_(pool_info) {
  method_name_ = "OpenPool";
  perf_enabled_ = true;
  perf_name_ = "cc_open_pool_lat";
}
void CoOpenPool_Store::SetRequestParams(Context* ctx) { ctx->pool_id = pool_id_; }
void CoOpenPool_Store::DealResponse(Context* ctx) {
  if (pool_info_) *pool_info_ = ctx->info;
}
std::string CoOpenPool_Store::LogArguments() { return "pool_id=" + std::to_string(pool_id_); }

CoAllocChunk_Store::CoAllocChunk_Store(std::shared_ptr<ChunkClientWrapper> wrapper, uint32_t pool_id,
                                       uint32_t alloc_num)
    : CoAllocChunkBase(std::move(wrapper)), pool_id_(pool_id), alloc_num_(alloc_num) {
  method_name_ = "AllocChunk";
  perf_enabled_ = true;
  perf_name_ = "cc_alloc_lat";
}
void CoAllocChunk_Store::SetRequestParams(Context* ctx) {
  ctx->pool_id = pool_id_;
  ctx->count = alloc_num_;
}
// Ids are taken as the context delivers them, without comparing their number to alloc_num_.
void CoAllocChunk_Store::DealResponse(Context* ctx) {
  chunk_ids_.insert(chunk_ids_.end(), ctx->chunk_ids.begin(), ctx->chunk_ids.end());
}
std::string CoAllocChunk_Store::LogArguments() {
  return "pool_id=" + std::to_string(pool_id_) + ", alloc_num=" + std::to_string(alloc_num_);
}

CoSealChunk_Store::CoSealChunk_Store(std::shared_ptr<ChunkClientWrapper> wrapper, uint64_t chunk_id, uint32_t length,
                                     uint32_t* final_len)
    : CoSealChunkBase(std::move(wrapper)), chunk_id_(chunk_id), length_(length), final_len_(final_len) {
  method_name_ = "SealChunk";
  perf_enabled_ = true;
  perf_name_ = "cc_seal_lat";
}
// ctx->length carries the requested length in and the final length out, which is why DealResponse
// reads the same field.
void CoSealChunk_Store::SetRequestParams(Context* ctx) {
  ctx->chunk_id = chunk_id_;
  ctx->length = length_;
}
void CoSealChunk_Store::DealResponse(Context* ctx) {
  if (final_len_) *final_len_ = ctx->length;
}
std::string CoSealChunk_Store::LogArguments() {
  return "chunk_id=" + std::to_string(chunk_id_) + ", length=" + std::to_string(length_);
}

CoQueryChunk_Store::CoQueryChunk_Store(std::shared_ptr<ChunkClientWrapper> wrapper, uint64_t chunk_id,
                                       uint32_t* out_len, bool* out_sealed)
    : CoQueryChunkBase(std::move(wrapper)), chunk_id_(chunk_id), out_len_(out_len), out_sealed_(out_sealed) {
  method_name_ = "QueryChunk";
  perf_enabled_ = true;
  perf_name_ = "cc_query_lat";
}
void CoQueryChunk_Store::SetRequestParams(Context* ctx) { ctx->chunk_id = chunk_id_; }
void CoQueryChunk_Store::DealResponse(Context* ctx) {
  if (out_len_) *out_len_ = ctx->info.length;
  if (out_sealed_) *out_sealed_ = ctx->info.sealed;
}
std::string CoQueryChunk_Store::LogArguments() { return "chunk_id=" + std::to_string(chunk_id_); }

CoReadChunk_Store::CoReadChunk_Store(std::shared_ptr<ChunkClientWrapper> wrapper, uint64_t chunk_id, uint32_t ofs,
                                     uint32_t length, void* buf, uint32_t* out_len)
    : CoReadChunkBase(std::move(wrapper)),
      chunk_id_(chunk_id),
      ofs_(ofs),
      length_(length),
      buf_(buf),
      out_len_(out_len) {
  method_name_ = "ReadChunk";
  perf_enabled_ = true;
  perf_name_ = "cc_read_lat";
}
// env() is consulted when the coroutine runs, not when it is built, so the settings are those of
// the environment it was spawned in.
void CoReadChunk_Store::SetRequestParams(Context* ctx) {
  ctx->chunk_id = chunk_id_;
  ctx->offset = ofs_;
  ctx->length = length_;
  ctx->io_flag = IoFlag(ClientSettings::Of(env()), ctx->io_flag);
}
void CoReadChunk_Store::DealResponse(Context* ctx) {
  // Counts the bytes asked for, not those received, and does so for failed completions too.
  PutPerf("cc_read", length_);
  // At most the requested bytes reach the buffer, and the length says so.
  const uint64_t got = std::min<uint64_t>(ctx->data.size(), length_);
  // got never exceeds length_, so the narrowing below loses nothing. With 8 bytes requested, 14
  // delivered give 8, and 2 delivered give 2.
  if (buf_) ctx->data.copy_to(buf_, got);
  if (out_len_) *out_len_ = static_cast<uint32_t>(got);
}
std::string CoReadChunk_Store::LogArguments() {
  return "chunk_id=" + std::to_string(chunk_id_) + ", length=" + std::to_string(length_) +
         ", ofs=" + std::to_string(ofs_);
}

CoAppendChunk_Store::CoAppendChunk_Store(std::shared_ptr<ChunkClientWrapper> wrapper, uint64_t chunk_id, uint32_t ofs,
                                         uint32_t length, const void* data)
    : CoAppendChunkBase(std::move(wrapper)), chunk_id_(chunk_id), ofs_(ofs), length_(length), data_(data) {
  method_name_ = "AppendChunk";
  perf_enabled_ = true;
  perf_name_ = "cc_append_lat";
}
// data_ is first read here, so the caller's bytes must still be valid when the coroutine starts,
// not just when it is constructed.
void CoAppendChunk_Store::SetRequestParams(Context* ctx) {
  ctx->chunk_id = chunk_id_;
  ctx->offset = ofs_;
  ctx->data.append(data_, length_);
  ctx->io_flag = IoFlag(ClientSettings::Of(env()), ctx->io_flag);
}
// There is nothing to copy back; the requested length is counted whether or not the append
// succeeded, but not when it was refused.
void CoAppendChunk_Store::DealResponse(Context*) { PutPerf("cc_append", length_); }
std::string CoAppendChunk_Store::LogArguments() {
  return "chunk_id=" + std::to_string(chunk_id_) + ", length=" + std::to_string(length_) +
         ", ofs=" + std::to_string(ofs_);
}

}  // namespace zelbo::tolm::vantrel::client
