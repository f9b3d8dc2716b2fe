/*
 * Runs chunk and pool operations on one thread's store client, in two styles. Callback forms
 * allocate a context that owns the callback and points at inflight_; the store client's poll, or a
 * refusal, completes it, which runs the callback, lowers the counter and frees the context.
 * Context forms submit a context the caller owns and hand a refusal back as the return value.
 * Allocation, query and read with a callback first make sure the pool is in pool_infos_, opening
 * it if needed. Init comes before operations that need the store client, Completion then drives
 * the callbacks, and Close ends them.
 */
#include "kv/communal/chunk/storechunk.h"

#include <utility>

#include "common/error.h"
#include "kv/communal/chunk/context.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::communal::chunk {

namespace cc = store::cc;

namespace {

// Polled per step when the caller names no positive maximum.
constexpr uint32_t kDefaultPoll = 127;

// The backend of the server: the thread's store client.
class ChunkClientBackend final : public StoreBackend {
 public:
  explicit ChunkClientBackend(int sub_queue_id) : client_(static_cast<int32_t>(sub_queue_id)) {}

  // These overrides forward arguments and return codes unchanged, so the submission contract
  // StoreChunk relies on is the one the store client itself keeps.
  int32_t Init() override { return client_.Init(); }
  int32_t ProcessCompletion(uint32_t n) override { return client_.ProcessCompletion(n); }
  int32_t OpenPool(uint64_t pool_id, cc::PoolInfo* info) override { return client_.OpenPool(pool_id, info); }
  int32_t AioOpenPool(cc::AioOpenPoolContext* ctx) override { return client_.AioOpenPool(ctx); }
  int32_t AioListPoolsInfo(cc::AioListPoolsInfoContext* ctx) override { return client_.AioListPoolsInfo(ctx); }
  int32_t AioGetPoolsCap(cc::AioGetPoolsCapContext* ctx) override { return client_.AioGetPoolsCap(ctx); }
  int32_t AioGetClusterInfo(cc::AioGetClusterInfoContext* ctx) override { return client_.AioGetClusterInfo(ctx); }
  int32_t AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids) override {
    return client_.AllocChunk(pool_id, count, chunk_ids);
  }
  int32_t AioAllocChunk(cc::AioAllocChunkContext* ctx) override { return client_.AioAllocChunk(ctx); }
  int32_t AioDeleteChunk(cc::AioDeleteChunkContext* ctx) override { return client_.AioDeleteChunk(ctx); }
  int32_t AioSealChunk(cc::AioSealChunkContext* ctx) override { return client_.AioSealChunk(ctx); }
  int32_t AioQueryChunk(cc::AioQueryChunkContext* ctx) override { return client_.AioQueryChunk(ctx); }
  int32_t AioReadChunk(cc::AioReadChunkContext* ctx) override { return client_.AioReadChunk(ctx); }
  int32_t AioAppendChunk(cc::AioAppendChunkContext* ctx) override { return client_.AioAppendChunk(ctx); }
  int32_t AioBatchReadChunk(cc::AioBatchReadChunkContext* ctx) override { return client_.AioBatchReadChunk(ctx); }
  int32_t AioSparseReadChunk(cc::AioSparseReadChunkContext* ctx) override { return client_.AioSparseReadChunk(ctx); }
  int32_t GetStripeSizeByChunkId(uint64_t chunk_id) override { return client_.GetStripeSizeByChunkId(chunk_id); }
  // Replaces the base default of 0, which a backend without a known bound may keep.
  uint32_t GetMaxAppendSizeByChunkId(uint64_t chunk_id) override { return client_.GetMaxAppendSizeByChunkId(chunk_id); }
  void GetChunkClientLatencies(cc::ChunkClientLatencies* latencies) override {
    client_.GetChunkClientLatencies(latencies);
  }

 private:
  // Held by value, so deleting the backend in StoreChunk::Close runs the store client's destructor
  // right there, on the closing thread.
  cc::ChunkClient client_;
};

// The completion of a functor context. The open and the cluster queries
// check the record before the callback, the chunk operations after it; the
// check holds either way when the record was made for the context.
template <typename Functor, bool kCheckFirst, typename Context, typename Call>
void CompleteFunctor(Context* context, Call&& call) noexcept {
  TOLM_ASSERT(context);
  // priv must lead back to the functor context that embeds this store context. It is the only link
  // from what the store client hands back to the caller's callback and the counter.
  auto* ctx = static_cast<FunctorContext<Context, Functor>*>(context->priv);
  TOLM_ASSERT(ctx && ctx->callback);
  if constexpr (kCheckFirst) TOLM_CHECK_EQ(&ctx->aio_context, context);
  // The enclosing function is noexcept, so an exception that escapes the callback ends the
  // process.
  call(ctx->callback, *context);
  // The counter drops after the callback, so an operation still counts as in flight while its
  // callback runs. The pointer refers to the StoreChunk's own inflight_, so a callback must not
  // destroy the StoreChunk.
  TOLM_ASSERT(ctx->inflight);
  --*ctx->inflight;
  if constexpr (!kCheckFirst) TOLM_CHECK_EQ(&ctx->aio_context, context);
  // Frees the store context too. Anything the callback received by pointer, such as a pool's info,
  // ends here and has to be copied by a callback that wants to keep it.
  delete ctx;
}

// A refused submission completes the context at once with the code.
template <typename Context>
void CompleteIfRefused(Context* context, int32_t rc) {
  // On 0 the store client owns the completion and will run it from a later poll; completing here
  // as well would run the callback twice and free the context twice.
  if (rc == 0) return;
  context->ret = rc;
  // Runs on the submitter's stack, so the caller's callback can fire before the method that
  // started the operation returns. The context may be freed by this call and must not be touched
  // afterwards.
  context->callback_complete(context);
}

// Type of a context's completion pointer; the redefine and release helpers are instantiated with
// it, and a pair of calls has to use the same type.
template <typename Context>
using CompleteFn = void (*)(Context*);

}  // namespace

StoreBackend::~StoreBackend() = default;

std::unique_ptr<StoreBackend> MakeStoreBackend(int sub_queue_id) {
  return std::make_unique<ChunkClientBackend>(sub_queue_id);
}

// --- Completions of the callback forms. ---

void CompleteOpenPoolFunctor(cc::AioOpenPoolContext* context) noexcept {
  // The callback gets a pointer into the context even when ret is an error, so it should look at
  // the code before it reads the info.
  CompleteFunctor<ChunkClient::OpenPoolCallback, true>(
      context, [](auto& callback, cc::AioOpenPoolContext& c) { callback(c.ret, &c.info); });
}

void CompleteListPoolsInfoFunctor(cc::AioListPoolsInfoContext* context) noexcept {
  // The list can be moved out because the context is deleted as soon as the callback returns.
  CompleteFunctor<ChunkClient::ListPoolsInfoCallback, true>(
      context, [](auto& callback, cc::AioListPoolsInfoContext& c) { callback(c.ret, std::move(c.pools)); });
}

void CompleteGetClusterInfoFunctor(cc::AioGetClusterInfoContext* context) noexcept {
  CompleteFunctor<ChunkClient::ClusterInfoCallback, true>(
      context, [](auto& callback, cc::AioGetClusterInfoContext& c) { callback(c.ret, c.info); });
}

void CompleteGetCapacityInfoFunctor(cc::AioGetPoolsCapContext* context) noexcept {
  CompleteFunctor<ChunkClient::CapacityInfoCallback, true>(
      context, [](auto& callback, cc::AioGetPoolsCapContext& c) { callback(c.ret, &c.info); });
}

void CompleteAllocChunkFunctor(cc::AioAllocChunkContext* context) noexcept {
  CompleteFunctor<ChunkClient::AllocChunkCallback, false>(
      context, [](auto& callback, cc::AioAllocChunkContext& c) { callback(c.ret, std::move(c.chunk_ids)); });
}

// The length comes from the same field SealChunk filled with the requested length, so a refused
// submission reports the error code together with the length that was asked for.
void CompleteSealChunkFunctor(cc::AioSealChunkContext* context) noexcept {
  CompleteFunctor<ChunkClient::SealChunkCallback, false>(
      context, [](auto& callback, cc::AioSealChunkContext& c) { callback(c.ret, c.length); });
}

void CompleteQueryChunkFunctor(cc::AioQueryChunkContext* context) noexcept {
  CompleteFunctor<ChunkClient::QueryChunkCallback, false>(
      context, [](auto& callback, cc::AioQueryChunkContext& c) { callback(c.ret, c.info); });
}

void CompleteReadChunkFunctor(cc::AioReadChunkContext* context) noexcept {
  CompleteFunctor<ChunkClient::ReadChunkCallback, false>(
      context, [](auto& callback, cc::AioReadChunkContext& c) { callback(c.ret, c.data, c.meta); });
}

void CompleteAppendChunkFunctor(cc::AioAppendChunkContext* context) noexcept {
  CompleteFunctor<ChunkClient::AppendChunkCallback, false>(
      context, [](auto& callback, cc::AioAppendChunkContext& c) { callback(c.ret, c.chunk_length); });
}

// --- Set-up and polling. ---

StoreChunk::StoreChunk(InitFlag flag, int depth, StoreBackendMaker maker)
    : flag_(flag), depth_(depth < 1 ? 32 : depth), maker_(std::move(maker)) {}

// Closing in the destructor body lets completions that fire during teardown still find closing_,
// inflight_ and pool_infos_ alive. If client_ were left to member destruction, those completions
// would run without closing_ set and trip the assertion in Live.
StoreChunk::~StoreChunk() { Close(); }

int StoreChunk::Init(int sub_queue_id) {
  // While a client exists, a different sub_queue_id is ignored. Close leaves client_ null, so Init
  // can make a new client afterwards.
  if (client_) return 0;
  // Process-wide, and before the client exists: it picks its transport
  // when it is made.
  if (flag_ == kInitStoreBrpc) cc::ChunkClientSetUseBrpc();
  client_ = maker_(sub_queue_id);
  TOLM_ASSERT(client_);
  return client_->Init();
}

// The store client's destructor completes what it has in flight on this
// thread, and a completion may ask for more (the log seals a chunk after a
// failed append): those are refused while it runs.
void StoreChunk::Close() {
  closing_ = true;
  // unique_ptr::reset stores null before it deletes the old object, so a callback run by the store
  // client's destructor gets null from Live and not the object being destroyed.
  client_.reset();
  // From here on, a call without a new Init trips the assertion in Live again.
  closing_ = false;
}

StoreBackend* StoreChunk::Live() const {
  // Only the close may leave a call without its store client (the call then
  // fails as on a lost connection); any other call on a closed client is the
  // caller's fault.
  if (!closing_) TOLM_ASSERT(client_);
  // Callers must test the result for null, and they turn null into a connection error, a 0 result
  // or an immediate completion.
  return client_.get();
}

// Returns nothing because the outcome reaches the caller through the context alone. Fill in all
// fields before this call: after a refusal the context is already completed and gone.
template <typename Context>
void StoreChunk::Submit(Context* context, int32_t (StoreBackend::*submit)(Context*)) {
  StoreBackend* backend = Live();
  CompleteIfRefused(context, backend != nullptr ? (backend->*submit)(context) : -error::kErrorChunkClientConnectFail);
}

int StoreChunk::Completion(int max) {
  StoreBackend* backend = Live();
  if (backend == nullptr) return 0;
  // The result is a net change, not a count of completions. With 5 in flight, a poll that
  // completes 3 whose callbacks start 2 more leaves 4 and returns 1; one that completes 1 and
  // starts 3 leaves 7 and returns -2.
  const int before = inflight_;
  backend->ProcessCompletion(max <= 0 ? kDefaultPoll : static_cast<uint32_t>(max));
  return before - inflight_;
}

// --- Pools. ---

void StoreChunk::CheckPoolOpen(int pool_id, std::function<void(int)> done) {
  // On a hit, done runs before this method returns, so callers must not hold state that done would
  // disturb.
  if (pool_infos_.contains(pool_id)) {
    done(0);
    return;
  }
  OpenPool(pool_id, OpenPoolCallback([done = std::move(done)](int r, const cc::PoolInfo*) { done(r); }));
}

int StoreChunk::OpenPool(int pool_id, OpenPoolCallback callback) {
  TOLM_CHECK_GE(pool_id, 0);
  TOLM_ASSERT(callback);
  // Wraps the caller's callback so that the pool is cached before the callback runs; a chunk
  // operation started from inside it then finds the pool and does not open it again. A failed open
  // caches nothing, so the next CheckPoolOpen tries again.
  OpenPoolCallback step = [this, callback = std::move(callback)](int r, const cc::PoolInfo* pool_info) {
    if (r == 0) {
      TOLM_ASSERT(pool_info);
      pool_infos_[static_cast<int>(pool_info->pool_id)] = *pool_info;
    }
    callback(r, pool_info);
  };
  auto* context = NewFunctorContext<cc::AioOpenPoolContext>(std::move(step), &inflight_);
  context->pool_id = static_cast<uint64_t>(pool_id);
  context->callback_complete = &CompleteOpenPoolFunctor;
  // Without network the store client is never reached: the context completes on the spot, with ret
  // as NewFunctorContext left it. The other callback forms that test this flag behave the same
  // way.
  if (NoNetwork()) {
    context->callback_complete(context);
    return 0;
  }
  Submit(context, &StoreBackend::AioOpenPool);
  return 0;
}

int StoreChunk::OpenPool(int pool_id, cc::PoolInfo* info) {
  StoreBackend* backend = Live();
  if (backend == nullptr) return -error::kErrorChunkClientConnectFail;
  // The blocking form creates no context and leaves inflight_ alone, so it does not show in what
  // Completion returns.
  const int32_t r = backend->OpenPool(static_cast<uint64_t>(static_cast<int64_t>(pool_id)), info);
  if (r != 0) return r;
  pool_infos_[pool_id] = *info;
  return 0;
}

uint32_t StoreChunk::GetStripeSize(uint64_t chunk_id) const {
  StoreBackend* backend = Live();
  // An error keeps its bit pattern through the cast: -12308 becomes 4294954988. Callers have to
  // compare with 2^31 before using the value as a size.
  return static_cast<uint32_t>(backend != nullptr ? backend->GetStripeSizeByChunkId(chunk_id)
                                                  : -error::kErrorChunkClientConnectFail);
}

uint32_t StoreChunk::GetMaxAppendSize(uint64_t chunk_id) const {
  StoreBackend* backend = Live();
  return backend != nullptr ? backend->GetMaxAppendSizeByChunkId(chunk_id) : 0;
}

int StoreChunk::GetLatencies(cc::ChunkClientLatencies* latencies) const {
  StoreBackend* backend = Live();
  if (backend == nullptr) return -error::kErrorChunkClientConnectFail;
  backend->GetChunkClientLatencies(latencies);
  return 0;
}

// --- Cluster, pool listing and capacity. ---

int StoreChunk::ListPoolsInfo(ListPoolsInfoCallback callback) {
  auto* context = NewFunctorContext<cc::AioListPoolsInfoContext>(std::move(callback), &inflight_);
  context->callback_complete = &CompleteListPoolsInfoFunctor;
  if (NoNetwork()) {
    context->callback_complete(context);
    return 0;
  }
  Submit(context, &StoreBackend::AioListPoolsInfo);
  // The return value is 0 on both paths; success or failure is known only from the code given to
  // the callback.
  return 0;
}

int StoreChunk::GetClusterInfo(ClusterInfoCallback callback) {
  auto* context = NewFunctorContext<cc::AioGetClusterInfoContext>(std::move(callback), &inflight_);
  context->callback_complete = &CompleteGetClusterInfoFunctor;
  if (NoNetwork()) {
    context->callback_complete(context);
    return 0;
  }
  Submit(context, &StoreBackend::AioGetClusterInfo);
  return 0;
}

int StoreChunk::GetCapacityInfo(std::vector<uint32_t> pool_ids, CapacityInfoCallback callback) {
  TOLM_ASSERT(callback);
  auto* context = NewFunctorContext<cc::AioGetPoolsCapContext>(std::move(callback), &inflight_);
  context->callback_complete = &CompleteGetCapacityInfoFunctor;
  // The context takes over the vector, so the ids outlive this call and are still there while the
  // request is pending.
  context->pool_ids = std::move(pool_ids);
  if (NoNetwork()) {
    context->callback_complete(context);
    return 0;
  }
  Submit(context, &StoreBackend::AioGetPoolsCap);
  return 0;
}

// --- Allocation, deletion, sealing and queries. ---

int StoreChunk::AllocChunk(int pool_id, int count, std::vector<uint64_t>* ids) {
  // Live comes before the flag test, so this form needs Init even without network, whereas
  // UncheckedAllocChunk completes in that mode before it would call Live.
  StoreBackend* backend = Live();
  if (backend == nullptr) return -error::kErrorChunkClientConnectFail;
  // Nothing was allocated: report it, as every other path here does.
  if (NoNetwork()) return -1;
  return backend->AllocChunk(static_cast<uint64_t>(static_cast<int64_t>(pool_id)), static_cast<uint32_t>(count), ids);
}

int StoreChunk::AllocChunk(int pool_id, int count, AllocChunkCallback callback) {
  // Allocation has two stages, open then allocate, and both report to the same callback. If the
  // open fails, the callback gets that code with an empty id list and nothing is submitted.
  CheckPoolOpen(pool_id, [this, pool_id, count, callback = std::move(callback)](int r) {
    if (r != 0) {
      callback(r, {});
      return;
    }
    // The lambda is not mutable, so the callback is copied here, not moved. When the pool had to
    // be opened, this runs inside the open's completion: the counter goes from 1 to 2 and back to
    // 1, so that poll returns 0 although the open finished.
    UncheckedAllocChunk(pool_id, count, callback);
  });
  return 0;
}

void StoreChunk::UncheckedAllocChunk(int pool_id, int count, AllocChunkCallback callback) {
  TOLM_CHECK_GE(pool_id, 0);
  // Checked before the cast to unsigned below, where a count of -1 would turn into 4294967295.
  TOLM_CHECK_GT(count, 0);
  TOLM_ASSERT(callback);
  auto* context = NewFunctorContext<cc::AioAllocChunkContext>(std::move(callback), &inflight_);
  context->pool_id = static_cast<uint64_t>(static_cast<int64_t>(pool_id));
  context->callback_complete = &CompleteAllocChunkFunctor;
  context->count = static_cast<uint32_t>(count);
  if (NoNetwork()) {
    context->callback_complete(context);
    return;
  }
  Submit(context, &StoreBackend::AioAllocChunk);
}

int StoreChunk::DeleteChunk(uint64_t chunk_id, DeleteChunkCallback callback) {
  // Deletion goes straight to submission without CheckPoolOpen, as sealing and appending do; only
  // allocation, query and read open the pool first.
  TOLM_CHECK_GT(chunk_id, 0u);
  TOLM_ASSERT(callback);
  auto* context = NewFunctorContext<cc::AioDeleteChunkContext>(std::move(callback), &inflight_);
  context->chunk_id = chunk_id;
  context->callback_complete = &CompleteFunctorStatus<DeleteChunkCallback, cc::AioDeleteChunkContext>;
  if (NoNetwork()) {
    context->callback_complete(context);
    return 0;
  }
  Submit(context, &StoreBackend::AioDeleteChunk);
  return 0;
}

int StoreChunk::SealChunk(uint64_t chunk_id, uint32_t length, SealChunkCallback callback) {
  TOLM_CHECK_GT(chunk_id, 0u);
  TOLM_ASSERT(callback);
  auto* context = NewFunctorContext<cc::AioSealChunkContext>(std::move(callback), &inflight_);
  context->chunk_id = chunk_id;
  context->callback_complete = &CompleteSealChunkFunctor;
  // Doubles as input and output: the completion passes this same field to the callback.
  context->length = length;
  if (NoNetwork()) {
    context->callback_complete(context);
    return 0;
  }
  Submit(context, &StoreBackend::AioSealChunk);
  return 0;
}

int StoreChunk::QueryChunk(uint64_t chunk_id, QueryChunkCallback callback) {
  // The pool is derived from the chunk id itself, so the caller need not name it. A failed open
  // ends in the callback with a default ChunkInfo.
  CheckPoolOpen(static_cast<int>(cc::GetPoolId(chunk_id)), [this, chunk_id, callback = std::move(callback)](int r) {
    if (r != 0) {
      callback(r, cc::ChunkInfo{});
      return;
    }
    UncheckedQueryChunk(chunk_id, callback);
  });
  return 0;
}

void StoreChunk::UncheckedQueryChunk(uint64_t chunk_id, QueryChunkCallback callback) {
  // This test is reached only after the pool stage when called through QueryChunk. Direct callers
  // skip that stage and have to see to the open pool themselves.
  TOLM_CHECK_GT(chunk_id, 0u);
  TOLM_ASSERT(callback);
  auto* context = NewFunctorContext<cc::AioQueryChunkContext>(std::move(callback), &inflight_);
  context->chunk_id = chunk_id;
  context->callback_complete = &CompleteQueryChunkFunctor;
  if (NoNetwork()) {
    context->callback_complete(context);
    return;
  }
  Submit(context, &StoreBackend::AioQueryChunk);
}

// --- Context forms. ---

template <typename Context>
int StoreChunk::SubmitRedefined(Context* context, int32_t (StoreBackend::*submit)(Context*), bool honour_no_network) {
  TOLM_ASSERT(context);
  // Done before submission so that the completion installed in the context also keeps inflight_ up
  // to date. The caller's own completion still has to be set beforehand.
  RedefineContext<CompleteFn<Context>>(context, &inflight_);
  if (honour_no_network && NoNetwork()) {
    context->callback_complete(context);
    return 0;
  }
  StoreBackend* backend = Live();
  const int32_t r = backend != nullptr ? (backend->*submit)(context) : -error::kErrorChunkClientConnectFail;
  // A refused context never completes, so the redefinition has to be undone here. Unlike in the
  // callback forms, the caller's completion does not run: the returned code is the only report,
  // and the context is the caller's to reuse or free.
  if (r != 0) ReleaseRedefineContext<CompleteFn<Context>>(context);
  return r;
}

int StoreChunk::AllocChunk(cc::AioAllocChunkContext* context) {
  return SubmitRedefined(context, &StoreBackend::AioAllocChunk, true);
}

int StoreChunk::DeleteChunk(cc::AioDeleteChunkContext* context) {
  return SubmitRedefined(context, &StoreBackend::AioDeleteChunk, true);
}

int StoreChunk::SealChunk(cc::AioSealChunkContext* context) {
  return SubmitRedefined(context, &StoreBackend::AioSealChunk, true);
}

int StoreChunk::QueryChunk(cc::AioQueryChunkContext* context) {
  return SubmitRedefined(context, &StoreBackend::AioQueryChunk, true);
}

int StoreChunk::ReadChunk(cc::AioReadChunkContext* context) {
  // Passing false sends reads and appends to the backend even under kInitStoreNoNetwork;
  // allocation, deletion, sealing and queries pass true and complete locally in that mode.
  return SubmitRedefined(context, &StoreBackend::AioReadChunk, false);
}

int StoreChunk::AppendChunk(cc::AioAppendChunkContext* context) {
  return SubmitRedefined(context, &StoreBackend::AioAppendChunk, false);
}

int StoreChunk::AioSparseReadChunk(cc::AioSparseReadChunkContext* context) {
  using Fn = CompleteFn<cc::AioSparseReadChunkContext>;
  // Same sequence as SubmitRedefined, but with another redefine helper, which is why it is written
  // out. The no-network flag is not consulted.
  RedefineContextNoRet<Fn>(context, &inflight_);
  StoreBackend* backend = Live();
  const int32_t r = backend != nullptr ? backend->AioSparseReadChunk(context) : -error::kErrorChunkClientConnectFail;
  if (r != 0) ReleaseRedefineContext<Fn>(context);
  return r;
}

int StoreChunk::AioBatchReadChunk(cc::AioBatchReadChunkContext* context) {
  using Fn = CompleteFn<cc::AioBatchReadChunkContext>;
  // Uses the Priv variants for both steps; the release on refusal must match the redefine that was
  // applied.
  RedefineContextPrivNoRet<Fn>(context, &inflight_);
  StoreBackend* backend = Live();
  const int32_t r = backend != nullptr ? backend->AioBatchReadChunk(context) : -error::kErrorChunkClientConnectFail;
  if (r != 0) ReleaseRedefineContextPriv<Fn>(context);
  return r;
}

// --- Reads and appends. ---

int StoreChunk::ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, const ReadOptions& options,
                          ReadChunkCallback callback) {
  // options arrives by reference but is captured by value, because the open may complete long
  // after the caller's object is gone.
  CheckPoolOpen(static_cast<int>(cc::GetPoolId(chunk_id)),
                [this, chunk_id, offset, length, options, callback = std::move(callback)](int r) {
                  if (r != 0) {
                    // Two empty slices stand in for data and meta when the pool could not be
                    // opened; no read is submitted.
                    callback(r, common::IOSlice(), common::IOSlice());
                    return;
                  }
                  UncheckedReadChunk(chunk_id, offset, length, options, callback);
                });
  return 0;
}

void StoreChunk::UncheckedReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, const ReadOptions& options,
                                    ReadChunkCallback callback) {
  auto* context = NewFunctorContext<cc::AioReadChunkContext>(std::move(callback), &inflight_);
  context->chunk_id = chunk_id;
  context->offset = offset;
  context->length = length;
  context->callback_complete = &CompleteReadChunkFunctor;
  context->io_flag = options.flags;
  context->priority = options.priority;
  Submit(context, &StoreBackend::AioReadChunk);
}

int StoreChunk::AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                            const AppendOptions& options, AppendChunkCallback callback) {
  auto* context = NewFunctorContext<cc::AioAppendChunkContext>(std::move(callback), &inflight_);
  context->chunk_id = chunk_id;
  context->callback_complete = &CompleteAppendChunkFunctor;
  context->data = data;  // shares the caller's blocks
  context->meta = meta;
  context->io_flag = options.flags;
  context->priority = options.priority;
  Submit(context, &StoreBackend::AioAppendChunk);
  // Also returned after a refusal, by which time the callback has already run with the error code.
  return 0;
}

void InstallStoreChunkFactory() {
  // Only flag and depth are passed on, so these clients use the default MakeStoreBackend. The
  // caller gets a raw owning pointer to an object that has no store client until Init, and a depth
  // below 1, such as 0, becomes 32.
  SetStoreChunkFactory([](InitFlag flag, int depth) -> ChunkClient* { return new StoreChunk(flag, depth); });
}

}  // namespace zelbo::tolm::kv::communal::chunk
