// Chunk store requests as coroutine steps: fill the request's context,
// submit it through the ChunkClientWrapper, suspend until its completion,
// copy the results out, record the latency. Results are 0 or a positive
// code (the chunk store's negative code negated). Bodies live in
// co_store.cc, instantiated there for the six requests below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/coroutine/coroutine.h"
#include "vantrel/client/cc_wrapper/chunk_client_proxy.h"

namespace zelbo::tolm::vantrel::client {

// Left undefined on purpose of matching: a method that does not fit the specialization below fails
// to compile instead of getting a wrong Context.
template <typename M>
struct AioMethodTraits;
// Takes the context type from the method's single pointer parameter, so a coroutine names just the
// wrapper method and its Context follows.
template <typename C>
struct AioMethodTraits<int (ChunkClientWrapper::*)(C*)> {
  using Context = C;
};

// Base of the request coroutines. It must be owned by a shared_ptr, since CoEntry calls
// shared_from_this(), and one object stands for one request: ctx_ and the sign are reused by
// nothing else.
template <auto Method, typename MethodType = decltype(Method)>
class CoChunkClientFuncBase : public common::coroutine::CoroutineBase {
 public:
  using Context = typename AioMethodTraits<MethodType>::Context;

  explicit CoChunkClientFuncBase(std::shared_ptr<ChunkClientWrapper> wrapper) : wrapper_(std::move(wrapper)) {}

  int CoEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;
  ~CoChunkClientFuncBase() override = default;
  // Called once, just before submission. The defaults of these three hooks do nothing, so a
  // subclass overrides what its request needs.
  virtual void SetRequestParams(Context*) {}
  // Called after each completion, successful or not, but not after a refusal.
  virtual void DealResponse(Context*) {}
  virtual std::string LogArguments() { return {}; }

  // The chunk store's code: its refusal as returned, or the completion's
  // code negated.
  int32_t r() const { return r_; }
  // Holds the request fields together with whatever the store wrote back, and lives as long as the
  // coroutine object.
  const Context& ctx() const { return ctx_; }

 protected:
  // Static because the context stores it as a plain function pointer; the object is recovered from
  // ctx->priv.
  static void AioCallBack(Context* ctx);

  std::shared_ptr<ChunkClientWrapper> wrapper_;
  std::string method_name_;
  bool perf_enabled_ = false;
  // Kept as a bare pointer, so it must name storage that outlives the coroutine, such as a string
  // literal.
  const char* perf_name_ = "";
  uint32_t wait_sign_ = 0;
  // The store works on this member through its address while the request is in flight, so the
  // coroutine must neither move nor die before the completion.
  Context ctx_{};
  // Also 0 while an accepted request is still pending, so 0 means success only once the coroutine
  // has finished.
  int32_t r_ = 0;
};

using CoOpenPoolBase = CoChunkClientFuncBase<&ChunkClientWrapper::AioOpenPool>;
using CoAllocChunkBase = CoChunkClientFuncBase<&ChunkClientWrapper::AioAllocChunk>;
using CoSealChunkBase = CoChunkClientFuncBase<&ChunkClientWrapper::AioSealChunk>;
using CoQueryChunkBase = CoChunkClientFuncBase<&ChunkClientWrapper::AioQueryChunk>;
using CoReadChunkBase = CoChunkClientFuncBase<&ChunkClientWrapper::AioReadChunk>;
using CoAppendChunkBase = CoChunkClientFuncBase<&ChunkClientWrapper::AioAppendChunk>;

// These keep including files from instantiating the templates themselves. Without the matching
// definitions in co_store.cc, using a coroutine would fail at link time.
extern template class CoChunkClientFuncBase<&ChunkClientWrapper::AioOpenPool>;
extern template class CoChunkClientFuncBase<&ChunkClientWrapper::AioAllocChunk>;
extern template class CoChunkClientFuncBase<&ChunkClientWrapper::AioSealChunk>;
extern template class CoChunkClientFuncBase<&ChunkClientWrapper::AioQueryChunk>;
extern template class CoChunkClientFuncBase<&ChunkClientWrapper::AioReadChunk>;
extern template class CoChunkClientFuncBase<&ChunkClientWrapper::AioAppendChunk>;

// pool_info is borrowed and may be null; otherwise it must stay valid until the coroutine
// finishes.
class CoOpenPool_Store : public CoOpenPoolBase {
 public:
  CoOpenPool_Store(std::shared_ptr<ChunkClientWrapper> wrapper, uint32_t pool_id, store::cc::PoolInfo* pool_info);
  void SetRequestParams(Context* ctx) override;
  void DealResponse(Context* ctx) override;
  std::string LogArguments() override;

 private:
  uint32_t pool_id_;
  store::cc::PoolInfo* pool_info_;
};

// The ids live inside the coroutine, so a caller keeps its own shared_ptr to read chunk_ids()
// after the run. The list stays empty after a refusal.
class CoAllocChunk_Store : public CoAllocChunkBase {
 public:
  CoAllocChunk_Store(std::shared_ptr<ChunkClientWrapper> wrapper, uint32_t pool_id, uint32_t alloc_num);
  void SetRequestParams(Context* ctx) override;
  void DealResponse(Context* ctx) override;
  std::string LogArguments() override;
  const std::vector<uint64_t>& chunk_ids() const { return chunk_ids_; }

 private:
  uint32_t pool_id_;
  uint32_t alloc_num_;
  std::vector<uint64_t> chunk_ids_;
};

// final_len may be null. A refusal leaves it untouched, while a failed completion still overwrites
// it.
class CoSealChunk_Store : public CoSealChunkBase {
 public:
  CoSealChunk_Store(std::shared_ptr<ChunkClientWrapper> wrapper, uint64_t chunk_id, uint32_t length,
                    uint32_t* final_len);
  void SetRequestParams(Context* ctx) override;
  void DealResponse(Context* ctx) override;
  std::string LogArguments() override;

 private:
  uint64_t chunk_id_;
  uint32_t length_;
  uint32_t* final_len_;
};

// Either output may be null independently of the other, for a caller who wants just the length or
// just the sealed state.
class CoQueryChunk_Store : public CoQueryChunkBase {
 public:
  CoQueryChunk_Store(std::shared_ptr<ChunkClientWrapper> wrapper, uint64_t chunk_id, uint32_t* out_len,
                     bool* out_sealed);
  void SetRequestParams(Context* ctx) override;
  void DealResponse(Context* ctx) override;
  std::string LogArguments() override;

 private:
  uint64_t chunk_id_;
  uint32_t* out_len_;
  bool* out_sealed_;
};

// buf must have room for length bytes, the most that is ever written. A null buf still yields the
// length in out_len, which may be smaller than requested near the end of a chunk.
class CoReadChunk_Store : public CoReadChunkBase {
 public:
  CoReadChunk_Store(std::shared_ptr<ChunkClientWrapper> wrapper, uint64_t chunk_id, uint32_t ofs, uint32_t length,
                    void* buf, uint32_t* out_len);
  void SetRequestParams(Context* ctx) override;
  void DealResponse(Context* ctx) override;
  std::string LogArguments() override;

 private:
  uint64_t chunk_id_;
  uint32_t ofs_;
  uint32_t length_;
  void* buf_;
  uint32_t* out_len_;
};

// data is borrowed and must hold at least length bytes when the request is submitted.
class CoAppendChunk_Store : public CoAppendChunkBase {
 public:
  CoAppendChunk_Store(std::shared_ptr<ChunkClientWrapper> wrapper, uint64_t chunk_id, uint32_t ofs, uint32_t length,
                      const void* data);
  void SetRequestParams(Context* ctx) override;
  void DealResponse(Context* ctx) override;
  std::string LogArguments() override;

 private:
  uint64_t chunk_id_;
  uint32_t ofs_;
  uint32_t length_;
  const void* data_;
};

}  // namespace zelbo::tolm::vantrel::client
