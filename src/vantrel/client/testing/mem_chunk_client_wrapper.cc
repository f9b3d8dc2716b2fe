/*
 * Models a chunk store in memory whose answers a test can script. A submission is handled under
 * mu_: it is either refused at once with a nonzero code, or counted and turned into a closure that
 * waits in done_, or in parked_ while its operation is held. ProcessCompletion runs the closures,
 * and each takes mu_ again to work out its outcome, releases it and then calls the context's
 * callback. Scripts, faults and chunk contents are therefore read at completion, so a test can
 * still change them after the submission.
 */
#include "vantrel/client/testing/mem_chunk_client_wrapper.h"

#include <algorithm>
#include <utility>

#include "common/error.h"

namespace zelbo::tolm::vantrel::client::test {

int MemChunkClientWrapper::Init() {
  std::lock_guard<std::mutex> l(mu_);
  ++inits_;
  return 0;
}

// Returns how many completions ran, at most `max`. The queue is looked at afresh on each pass, so
// a completion queued by a callback can run within the same call.
int MemChunkClientWrapper::ProcessCompletion(uint32_t max) {
  int n = 0;
  while (static_cast<uint32_t>(n) < max) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (done_.empty()) break;
      fn = std::move(done_.front());
      done_.pop_front();
    }
    // Runs with mu_ released, because the closure locks mu_ itself and its callback may submit
    // again; std::mutex is not recursive.
    fn();
    ++n;
  }
  return n;
}

// Scripts for one operation are used up in the order they were added. `code` must be nonzero,
// since callers of Admit take 0 as acceptance.
void MemChunkClientWrapper::Refuse(Op op, int code, int times) {
  std::lock_guard<std::mutex> l(mu_);
  refusals_[op].emplace_back(code, times);
}

// The answer stays until another replaces it. For kOpenPool and kAlloc the key is the pool id, as
// no chunk is named yet.
void MemChunkClientWrapper::Answer(Op op, uint64_t chunk_id, int code, int64_t report_len) {
  std::lock_guard<std::mutex> l(mu_);
  answers_[op][chunk_id] = Scripted{code, report_len};
}

void MemChunkClientWrapper::SetReadExtra(uint32_t bytes) {
  std::lock_guard<std::mutex> l(mu_);
  read_extra_ = bytes;
}

// Faults are drawn at completion by alloc, seal, read and append; pool opens and queries do not
// look at this queue.
void MemChunkClientWrapper::FailNext(Op op, int code, int times, bool store_first) {
  std::lock_guard<std::mutex> l(mu_);
  faults_[op].emplace_back(Fault{code, store_first, 0}, times);
}

// Shares the read queue with FailNext, so both kinds strike in the order scripted. Code 0 is what
// marks the fault as a short read rather than a failure.
void MemChunkClientWrapper::ShortNextRead(uint32_t short_by, int times) {
  std::lock_guard<std::mutex> l(mu_);
  faults_[kRead].emplace_back(Fault{0, false, short_by}, times);
}

// Affects the operations that go through Deliver: alloc, read and append. On release the parked
// completions join the back of done_, behind those already queued there.
void MemChunkClientWrapper::Hold(Op op, bool hold) {
  std::lock_guard<std::mutex> l(mu_);
  held_[op] = hold;
  if (hold) return;
  for (auto& fn : parked_[op]) done_.push_back(std::move(fn));
  parked_[op].clear();
}

void MemChunkClientWrapper::AnswerClear(int code, int times) {
  std::lock_guard<std::mutex> l(mu_);
  clear_answers_.emplace_back(code, times);
}

void MemChunkClientWrapper::SetChunkSize(uint32_t bytes) {
  std::lock_guard<std::mutex> l(mu_);
  chunk_size_ = bytes;
}

std::vector<MemChunkClientWrapper::Io> MemChunkClientWrapper::Log(Op op) {
  std::lock_guard<std::mutex> l(mu_);
  return log_[op];
}

std::vector<uint64_t> MemChunkClientWrapper::Cleared() {
  std::lock_guard<std::mutex> l(mu_);
  return cleared_;
}

void MemChunkClientWrapper::ServeClear(bool serve) {
  std::lock_guard<std::mutex> l(mu_);
  serve_clear_ = serve;
}

// The id is recorded before the outcome is chosen, so Cleared() also lists calls that failed.
// Scripted answers are used up only while serving: after AnswerClear(c, 2), two served calls
// return c and the third returns 0.
int MemChunkClientWrapper::ClearAllocatedChunk(uint64_t chunk_id) {
  std::lock_guard<std::mutex> l(mu_);
  cleared_.push_back(chunk_id);
  if (!serve_clear_) return ChunkClientWrapper::ClearAllocatedChunk(chunk_id);
  if (clear_answers_.empty()) return 0;
  const int code = clear_answers_.front().first;
  if (--clear_answers_.front().second <= 0) clear_answers_.pop_front();
  return code;
}

// An entry added with times = 2 goes to two completions: the count drops to 1, then to 0, and the
// entry is removed.
bool MemChunkClientWrapper::TakeFault(Op op, Fault* out) {
  auto& q = faults_[op];
  if (q.empty()) return false;
  *out = q.front().first;
  if (--q.front().second <= 0) q.pop_front();
  return true;
}

// The hold is checked at submission, so a completion already in done_ still runs after a later
// Hold.
void MemChunkClientWrapper::Deliver(Op op, std::function<void()> fn) {
  if (held_[op]) {
    parked_[op].push_back(std::move(fn));
  } else {
    done_.push_back(std::move(fn));
  }
}

void MemChunkClientWrapper::PutChunk(uint64_t chunk_id, std::string data, bool sealed) {
  std::lock_guard<std::mutex> l(mu_);
  chunks_[chunk_id] = Chunk{std::move(data), sealed};
}

// Hands out a copy, which later appends do not change; `out` is left untouched when the chunk is
// absent.
bool MemChunkClientWrapper::GetChunk(uint64_t chunk_id, Chunk* out) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = chunks_.find(chunk_id);
  if (it == chunks_.end()) return false;
  *out = it->second;
  return true;
}

int MemChunkClientWrapper::Submitted(Op op) {
  std::lock_guard<std::mutex> l(mu_);
  return submitted_[op];
}

int MemChunkClientWrapper::Refused(Op op) {
  std::lock_guard<std::mutex> l(mu_);
  return refused_[op];
}

// Counts completions ready to run; those parked by Hold are left out.
size_t MemChunkClientWrapper::Pending() {
  std::lock_guard<std::mutex> l(mu_);
  return done_.size();
}

std::vector<uint64_t> MemChunkClientWrapper::IoFlags() {
  std::lock_guard<std::mutex> l(mu_);
  return io_flags_;
}

// Refusals come first, and a refused submission is counted in refused_ but not in submitted_.
// Nothing is queued for it, so its callback does not run.
int MemChunkClientWrapper::Admit(Op op) {
  auto& q = refusals_[op];
  if (!q.empty()) {
    const int code = q.front().first;
    if (--q.front().second <= 0) q.pop_front();
    ++refused_[op];
    return code;
  }
  ++submitted_[op];
  return 0;
}

// The pointer leads into answers_, where Answer may overwrite the entry, so it must be used before
// mu_ is released.
const MemChunkClientWrapper::Scripted* MemChunkClientWrapper::Script(Op op, uint64_t chunk_id) {
  auto it = answers_[op].find(chunk_id);
  return it == answers_[op].end() ? nullptr : &it->second;
}

// The closure keeps the raw `ctx`, so the caller must keep it alive until the callback. The pool
// info is filled in even when a scripted code is returned.
int MemChunkClientWrapper::AioOpenPool(store::cc::AioOpenPoolContext* ctx) {
  std::lock_guard<std::mutex> l(mu_);
  if (const int r = Admit(kOpenPool)) return r;
  done_.emplace_back([this, ctx] {
    {
      std::lock_guard<std::mutex> g(mu_);
      const Scripted* s = Script(kOpenPool, ctx->pool_id);
      ctx->ret = s ? s->code : 0;
      ctx->info.pool_id = static_cast<uint32_t>(ctx->pool_id);
      ctx->info.pool_name = "pool" + std::to_string(ctx->pool_id);
      ctx->info.chunk_size = chunk_size_;
    }
    ctx->callback_complete(ctx);
  });
  return 0;
}

int MemChunkClientWrapper::AioAllocChunk(store::cc::AioAllocChunkContext* ctx) {
  std::lock_guard<std::mutex> l(mu_);
  if (const int r = Admit(kAlloc)) return r;
  Deliver(kAlloc, [this, ctx] {
    {
      std::lock_guard<std::mutex> g(mu_);
      const Scripted* s = Script(kAlloc, ctx->pool_id);
      Fault fault{};
      // An injected fault wins over the pool's scripted answer, and without either the code is 0.
      // Any nonzero code keeps the loop below from creating chunks.
      ctx->ret = TakeFault(kAlloc, &fault) ? fault.code : s ? s->code : 0;
      for (uint32_t i = 0; ctx->ret == 0 && i < ctx->count; ++i) {
        // The pool id's low 8 bits form the top byte and a counter shared by all pools fills the
        // rest: the first chunk, if allocated in pool 3, gets 0x0300000000000001.
        const uint64_t id = (static_cast<uint64_t>(ctx->pool_id & 0xff) << 56) | next_chunk_++;
        chunks_[id] = Chunk{};
        ctx->chunk_ids.push_back(id);
      }
    }
    ctx->callback_complete(ctx);
  });
  return 0;
}

int MemChunkClientWrapper::AioSealChunk(store::cc::AioSealChunkContext* ctx) {
  std::lock_guard<std::mutex> l(mu_);
  if (const int r = Admit(kSeal)) return r;
  done_.emplace_back([this, ctx] {
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = chunks_.find(ctx->chunk_id);
      // ctx->length carries the asked length in and the final length out, so the asked one is
      // saved for the log before it is overwritten.
      const uint32_t asked = ctx->length;
      Fault fault{};
      // A fault or scripted answer decides the result without touching the chunk, which keeps its
      // data and its sealed state.
      if (TakeFault(kSeal, &fault)) {
        ctx->ret = fault.code;
      } else if (const Scripted* s = Script(kSeal, ctx->chunk_id)) {
        ctx->ret = s->code;
        // A negative report_len, the default, leaves the asked length in place.
        if (s->report_len >= 0) ctx->length = static_cast<uint32_t>(s->report_len);
      } else if (it == chunks_.end()) {
        ctx->ret = -error::kErrorChunkNotExist;
      } else if (it->second.sealed) {
        ctx->ret = -error::kErrorChunkSealRepeated;
        ctx->length = static_cast<uint32_t>(it->second.data.size());
      } else {
        // Length 0 seals at the current size, and a length beyond the data does not extend it.
        // With 10 bytes stored, asking for 4 cuts the chunk to 4, while asking for 0 or 20 keeps
        // and reports 10.
        if (ctx->length != 0 && ctx->length < it->second.data.size()) it->second.data.resize(ctx->length);
        it->second.sealed = true;
        ctx->ret = 0;
        ctx->length = static_cast<uint32_t>(it->second.data.size());
      }
      log_[kSeal].push_back(Io{ctx->chunk_id, asked, ctx->length});
    }
    ctx->callback_complete(ctx);
  });
  return 0;
}

int MemChunkClientWrapper::AioQueryChunk(store::cc::AioQueryChunkContext* ctx) {
  std::lock_guard<std::mutex> l(mu_);
  if (const int r = Admit(kQuery)) return r;
  // The info is filled in only on success; a scripted code or a missing chunk leaves it as it was.
  done_.emplace_back([this, ctx] {
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = chunks_.find(ctx->chunk_id);
      if (const Scripted* s = Script(kQuery, ctx->chunk_id)) {
        ctx->ret = s->code;
      } else if (it == chunks_.end()) {
        ctx->ret = -error::kErrorChunkNotExist;
      } else {
        ctx->ret = 0;
        ctx->info.chunk_id = ctx->chunk_id;
        ctx->info.length = static_cast<uint32_t>(it->second.data.size());
        ctx->info.sealed = it->second.sealed;
      }
    }
    ctx->callback_complete(ctx);
  });
  return 0;
}

int MemChunkClientWrapper::AioReadChunk(store::cc::AioReadChunkContext* ctx) {
  std::lock_guard<std::mutex> l(mu_);
  if (const int r = Admit(kRead)) return r;
  // Recorded at submission, so the flags follow the order of acceptance even if completions are
  // held.
  io_flags_.push_back(ctx->io_flag);
  Deliver(kRead, [this, ctx] {
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = chunks_.find(ctx->chunk_id);
      const Scripted* s = Script(kRead, ctx->chunk_id);
      Fault fault{};
      // The fault is used up here even if the chunk turns out to be missing and that error is
      // returned instead.
      const bool faulty = TakeFault(kRead, &fault);
      if (it == chunks_.end()) {
        ctx->ret = -error::kErrorChunkNotExist;
      } else if (faulty && fault.code != 0) {
        ctx->ret = fault.code;
      } else {
        const std::string& d = it->second.data;
        // Clamped so that the subtraction below cannot wrap: offset 12 in a 10-byte chunk gives
        // from = 10 and an empty read with code 0.
        const size_t from = std::min<size_t>(ctx->offset, d.size());
        // With 100 bytes stored, a read of 20 at offset 90 yields 10. With read_extra_ at 4, a
        // read of 20 at offset 0 yields 24.
        size_t n = std::min<size_t>(static_cast<size_t>(ctx->length) + read_extra_, d.size() - from);
        if (faulty) n -= std::min<size_t>(n, fault.short_by);
        ctx->data.append(d.data() + from, n);
        // A scripted code arrives together with the data, unlike an injected failure, which
        // delivers none.
        ctx->ret = s ? s->code : 0;
      }
      log_[kRead].push_back(Io{ctx->chunk_id, ctx->offset, ctx->length});
    }
    ctx->callback_complete(ctx);
  });
  return 0;
}

int MemChunkClientWrapper::AioAppendChunk(store::cc::AioAppendChunkContext* ctx) {
  std::lock_guard<std::mutex> l(mu_);
  if (const int r = Admit(kAppend)) return r;
  io_flags_.push_back(ctx->io_flag);
  Deliver(kAppend, [this, ctx] {
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = chunks_.find(ctx->chunk_id);
      Fault fault{};
      const bool faulty = TakeFault(kAppend, &fault);
      // Logged before the outcome is known, so failed appends appear too. The offset is only
      // recorded: data goes to the chunk's end whatever it says.
      log_[kAppend].push_back(Io{ctx->chunk_id, ctx->offset, static_cast<uint32_t>(ctx->data.size())});
      if (faulty) {
        // The bytes are kept although the append reports an error, so the caller's view and the
        // store's differ. chunk_length is not set on this path.
        if (fault.store_first && it != chunks_.end() && !it->second.sealed) {
          std::string bytes;
          ctx->data.copy_to(&bytes, ctx->data.size());
          it->second.data += bytes;
        }
        ctx->ret = fault.code;
      } else if (const Scripted* s = Script(kAppend, ctx->chunk_id)) {
        ctx->ret = s->code;
      } else if (it == chunks_.end()) {
        ctx->ret = -error::kErrorChunkNotExist;
      } else if (it->second.sealed) {
        ctx->ret = -error::kErrorChunkSealRepeated;
      } else {
        std::string bytes;
        ctx->data.copy_to(&bytes, ctx->data.size());
        it->second.data += bytes;
        // The chunk's total length after the append: 5 bytes added to 10 report 15.
        ctx->chunk_length = static_cast<uint32_t>(it->second.data.size());
        ctx->ret = 0;
      }
    }
    ctx->callback_complete(ctx);
  });
  return 0;
}

// The synchronous calls from here on are not modelled and fail at once, leaving their output
// arguments untouched.
int MemChunkClientWrapper::ListPoolsInfo(std::vector<store::cc::PoolInfo>*) { return -error::kErrorClientNotSupported; }
int MemChunkClientWrapper::GetCapicityInfo(const std::vector<uint32_t>&, store::cc::CapicityInfo*) {
  return -error::kErrorClientNotSupported;
}
int MemChunkClientWrapper::OpenPool(uint64_t, store::cc::PoolInfo*) { return -error::kErrorClientNotSupported; }
int MemChunkClientWrapper::AllocChunk(uint64_t, uint32_t, std::vector<uint64_t>*) {
  return -error::kErrorClientNotSupported;
}
int MemChunkClientWrapper::DeleteChunk(uint64_t) { return -error::kErrorClientNotSupported; }
int MemChunkClientWrapper::SealChunk(uint64_t, uint32_t) { return -error::kErrorClientNotSupported; }
int MemChunkClientWrapper::QueryChunk(uint64_t, store::cc::ChunkInfo*) { return -error::kErrorClientNotSupported; }
int MemChunkClientWrapper::SetChunkAttr(uint64_t, std::map<std::string, std::string>) {
  return -error::kErrorClientNotSupported;
}
int MemChunkClientWrapper::ReadChunk(uint64_t, uint32_t, uint32_t, bool, common::IOSlice*, common::IOSlice*) {
  return -error::kErrorClientNotSupported;
}
int MemChunkClientWrapper::AppendChunk(uint64_t, const common::IOSlice&, const common::IOSlice&, uint32_t*) {
  return -error::kErrorClientNotSupported;
}
// These asynchronous calls fail at submission: nothing is counted or queued, and the callback does
// not run.
int MemChunkClientWrapper::AioListPoolsInfo(store::cc::AioListPoolsInfoContext*) {
  return -error::kErrorClientNotSupported;
}
int MemChunkClientWrapper::AioGetPoolsCap(store::cc::AioGetPoolsCapContext*) {
  return -error::kErrorClientNotSupported;
}
int MemChunkClientWrapper::AioDeleteChunk(store::cc::AioDeleteChunkContext*) {
  return -error::kErrorClientNotSupported;
}
int MemChunkClientWrapper::AioSetChunkAttr(store::cc::AioSetChunkAttrContext*) {
  return -error::kErrorClientNotSupported;
}
int MemChunkClientWrapper::AioBatchReadChunk(store::cc::AioBatchReadChunkContext*) {
  return -error::kErrorClientNotSupported;
}
int MemChunkClientWrapper::AioSparseReadChunk(store::cc::AioSparseReadChunkContext*) {
  return -error::kErrorClientNotSupported;
}

}  // namespace zelbo::tolm::vantrel::client::test
