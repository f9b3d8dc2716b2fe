/*
 * Keeps chunks in process memory behind the chunk client interface. Pools and chunks live in
 * process-wide tables shared by the clients, while each client has its own queue of results
 * waiting for delivery. Most callback calls do their work at once, then queue a context, and
 * Completion later runs the callbacks on the thread that calls it; some bad arguments are answered
 * inside the call. An id must come from AllocChunk before the first append to it creates the
 * chunk. Data sits in large blocks that are recycled through a cache, and an optional budget
 * limits the bytes held.
 */
#include "kv/communal/chunk/memchunk.h"

#include <absl/hash/hash.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <boost/lockfree/queue.hpp>
#include <climits>
#include <libcuckoo/cuckoohash_map.hh>
#include <mutex>
#include <new>
#include <utility>

#include "common/buffer/ioslice.h"
#include "common/error.h"
#include "common/mutex.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::communal::chunk {

namespace {

using common::IOSlice;
using store::cc::ChunkInfo;
using store::cc::PoolInfo;

// A chunk id is the pool id in the top 8 bits and a sequence number in the low 56. Pool 3 with
// sequence 5 gives 0x0300000000000005, and this mask takes the 5 back out.
constexpr uint64_t kSeqMask = (uint64_t{1} << 56) - 1;
// Bytes of data described by one byte of meta: a read of 4096 bytes carries 64 meta bytes.
constexpr uint32_t kMetaPerBlock = 64;
constexpr uint64_t kListedCapacity = 1000;
// Nodes set aside for the delivery queue at the start. It is not a hard limit, since the queue may
// allocate more when these run out.
constexpr size_t kQueueNodes = 4096;

using PoolTable = libcuckoo::cuckoohash_map<int, std::shared_ptr<MemChunk::Pool>>;
using ChunkTable = libcuckoo::cuckoohash_map<uint64_t, std::shared_ptr<MemChunk::Chunk>, absl::Hash<uint64_t>>;

// Shared by the clients of every thread; made on first use.
PoolTable& Pools() {
  static PoolTable table(1024);
  return table;
}

ChunkTable& Chunks() {
  static ChunkTable table;
  return table;
}

// Sequence number after which newly made pools begin. A pool copies it when made, so a later
// change does not move existing pools.
std::atomic<uint64_t> g_sequence_start{0};

// Runs the context's completion; every context form ends here.
template <typename Context>
void CompleteContext(Context* context) {
  TOLM_ASSERT(context->callback_complete);
  context->callback_complete(context);
}

}  // namespace

// ---------------------------------------------------------------------------
// Chunk data

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// Data blocks of deleted chunks, for the next chunks to fill without faulting
// in fresh pages.
class KeptBlockCache {
 public:
  static KeptBlockCache& Get() {
    static KeptBlockCache* kept = new KeptBlockCache;  // outlives every static chunk table
    return *kept;
  }

  // A recycled block still holds the bytes of its former chunk. That does no harm because
  // Block::size counts only what the new owner wrote, and reads stop there. Mapping a new block
  // happens outside the lock.
  char* Acquire() {
    {
      common::MutexLock lock(mu_);
      if (!free_.empty()) {
        char* bytes = free_.back();
        free_.pop_back();
        return bytes;
      }
    }
    return Map();
  }

  void Release(char* bytes) {
    {
      common::MutexLock lock(mu_);
      // Counts the incoming block too: with a limit of three blocks the third is still kept and
      // the fourth is unmapped.
      if ((free_.size() + 1) * MemChunk::kDataBlockSize <= max_bytes_) {
        free_.push_back(bytes);
        return;
      }
    }
    munmap(bytes, MemChunk::kDataBlockSize);
  }

  uint64_t SetMax(uint64_t bytes) {
    // Surplus blocks are gathered here under the lock and unmapped after it is released, so other
    // threads do not wait for the system calls.
    std::vector<char*> drop;
    uint64_t previous;
    {
      common::MutexLock lock(mu_);
      previous = max_bytes_;
      max_bytes_ = bytes;
      while (!free_.empty() && free_.size() * MemChunk::kDataBlockSize > max_bytes_) {
        drop.push_back(free_.back());
        free_.pop_back();
      }
    }
    for (char* b : drop) munmap(b, MemChunk::kDataBlockSize);
    return previous;
  }

  size_t Count() {
    common::MutexLock lock(mu_);
    return free_.size();
  }

  // Raises the cache to the given total instead of adding that much: asked for ten blocks with
  // four already kept, it adds six. The limit set by SetMax still applies, and the result counts
  // only the blocks added by this call.
  size_t Prefault(uint64_t bytes) {
    size_t added = 0;
    for (;;) {
      {
        common::MutexLock lock(mu_);
        const uint64_t target = std::min(bytes, max_bytes_);
        if ((free_.size() + 1) * MemChunk::kDataBlockSize > target) return added;
      }
      // Mapped and touched without the lock, because faulting in a whole block is slow and appends
      // need the cache meanwhile.
      char* block = Map();
      // One write per page faults it in (a huge page at its first byte).
      for (size_t off = 0; off < MemChunk::kDataBlockSize; off += 4096) block[off] = 0;
      common::MutexLock lock(mu_);
      // Checked again, since other threads may have released blocks or lowered the limit while the
      // lock was free.
      if ((free_.size() + 1) * MemChunk::kDataBlockSize > std::min(bytes, max_bytes_)) {
        munmap(block, MemChunk::kDataBlockSize);
        return added;
      }
      free_.push_back(block);
      ++added;
    }
  }

 private:
  // A 2 MiB-aligned mapping, so that huge pages can back it whole.
  static char* Map() {
    // Maps 2 MiB too much, then trims both ends. If the mapping starts 4096 bytes past a 2 MiB
    // boundary, 2093056 bytes are cut from the front and the remaining 4096 from the back. If it
    // starts on a boundary, nothing goes from the front and the full 2 MiB from the back. What
    // remains is exactly one block, so a single munmap of kDataBlockSize frees it.
    const size_t span = MemChunk::kDataBlockSize + kHugePage;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto* base = static_cast<char*>(raw);
    const auto addr = reinterpret_cast<uintptr_t>(base);
    char* aligned = base + ((kHugePage - addr % kHugePage) % kHugePage);
    if (aligned != base) munmap(base, static_cast<size_t>(aligned - base));
    char* end = aligned + MemChunk::kDataBlockSize;
    if (end != base + span) munmap(end, static_cast<size_t>(base + span - end));
    // Advice only: where huge pages are off the block still works.
    madvise(aligned, MemChunk::kDataBlockSize, MADV_HUGEPAGE);
    return aligned;
  }

  common::Mutex mu_;
  std::vector<char*> free_ GUARDED_BY(mu_);
  // Limit in bytes on the blocks kept in free_; blocks in use by chunks do not count towards it.
  uint64_t max_bytes_ GUARDED_BY(mu_) = MemChunk::kDefaultKeptBlockBytes;
};

}  // namespace

namespace {

// Zero means no limit.
std::atomic<uint64_t> g_memory_budget{0};
// Sum of data and meta bytes charged by the chunks still alive. It counts bytes appended, not the
// capacity of their blocks.
std::atomic<uint64_t> g_held_bytes{0};

// Charges n bytes when they fit the budget.
bool ChargeBytes(uint64_t n) {
  uint64_t held = g_held_bytes.load(std::memory_order_relaxed);
  do {
    const uint64_t budget = g_memory_budget.load(std::memory_order_relaxed);
    // Compares n with the room left instead of adding first, so a huge n cannot overflow. With a
    // budget of 100 and 90 held, 10 bytes fit and 11 do not. The held > budget test is needed
    // because the budget may have been lowered below what is already held, which would make the
    // subtraction wrap.
    if (budget != 0 && (held > budget || n > budget - held)) return false;
  } while (!g_held_bytes.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

}  // namespace

// Returns the previous budget. Lowering it frees nothing; it only makes later appends fail until
// enough chunks are gone.
uint64_t MemChunk::SetMemoryBudget(uint64_t bytes) { return g_memory_budget.exchange(bytes); }

uint64_t MemChunk::MemoryBudget() { return g_memory_budget.load(); }

uint64_t MemChunk::HeldBytes() { return g_held_bytes.load(); }

// Gives the charge back when the last reference goes, not when the id is erased: a queued query
// that still holds a deleted chunk keeps its bytes counted.
MemChunk::Chunk::~Chunk() {
  if (held != 0) g_held_bytes.fetch_sub(held, std::memory_order_relaxed);
}

uint64_t MemChunk::SetKeptBlockBytes(uint64_t bytes) { return KeptBlockCache::Get().SetMax(bytes); }

size_t MemChunk::KeptBlocks() { return KeptBlockCache::Get().Count(); }

size_t MemChunk::PrefaultKeptBlocks(uint64_t bytes) { return KeptBlockCache::Get().Prefault(bytes); }

void MemChunkBytesRelease::operator()(char* bytes) const {
  // The capacity tells where the bytes came from. This test must match the choice in
  // Block::Append, or mapped memory would reach delete[] or heap memory would reach munmap.
  if (capacity == MemChunk::kDataBlockSize) {
    KeptBlockCache::Get().Release(bytes);
  } else {
    delete[] bytes;
  }
}

// Copies n bytes of src, starting at pos, behind what the block already holds. The caller must
// keep size + n within limit and pass the same limit on each call, as nothing is checked here.
// With n at 0 no memory is taken, so a block without metas keeps a null pointer.
void MemChunk::Block::Append(const IOSlice& src, uint64_t pos, uint32_t n, uint32_t limit) {
  if (n == 0) return;
  if (!bytes) {
    // Whole blocks at once: no regrowth copies, and pages not yet written
    // cost no memory.
    char* raw = limit == kDataBlockSize ? KeptBlockCache::Get().Acquire() : new char[limit];
    // The deleter carries the limit, so the release takes the path that matches the allocation.
    bytes = std::unique_ptr<char[], MemChunkBytesRelease>(raw, MemChunkBytesRelease{limit});
    capacity = limit;
  }
  src.copy_to(bytes.get() + size, n, pos);
  size += n;
}

// Returns the number of data bytes taken or a negative error. The refusals come before any change,
// so a refused append leaves the chunk as it was. Data is cut at block borders: if it overruns the
// last block by 100 bytes, that block is filled and the 100 bytes open a new one.
int MemChunk::Chunk::Append(const IOSlice& data, const IOSlice& meta, bool no_data) {
  if (sealed) return -error::kErrorChunkSealed;
  const uint64_t dsize = data.size();
  const uint64_t msize = meta.size();
  // The chunk store refuses appends past the chunk length; so does memory.
  if (data_len + dsize > chunk_size) return -error::kErrorChunkClientExceedLength;
  // In no-data mode only the two lengths grow. Nothing is stored or charged, and Read answers
  // zeros.
  if (!no_data) {
    if (!ChargeBytes(dsize + msize)) return -error::kErrorNoMemory;
    // Must match what was charged, since the destructor returns exactly this amount.
    held += dsize + msize;
    uint64_t dpos = 0;
    uint64_t mpos = 0;
    while (dpos < dsize) {
      // Data and meta blocks are added in pairs, so the same index in both lists covers the same
      // stretch of the chunk; Read relies on this. A new pair is opened only once the last data
      // block is full, so each earlier data block is full.
      if (data_blocks.empty() || data_blocks.back().size >= kDataBlockSize) {
        data_blocks.emplace_back();
        meta_blocks.emplace_back();
      }
      Block& dblk = data_blocks.back();
      Block& mblk = meta_blocks.back();
      const auto dn = static_cast<uint32_t>(std::min<uint64_t>(kDataBlockSize - dblk.size, dsize - dpos));
      // The size test comes first because the subtraction is unsigned and must not go below zero.
      const auto mn = static_cast<uint32_t>(
          std::min<uint64_t>(mblk.size < kMetaBlockSize ? kMetaBlockSize - mblk.size : 0, msize - mpos));
      dblk.Append(data, dpos, dn, kDataBlockSize);
      mblk.Append(meta, mpos, mn, kMetaBlockSize);
      dpos += dn;
      mpos += mn;
    }
    // Metas left once the data is used up have no block to describe.
  }
  data_len += static_cast<uint32_t>(dsize);
  meta_len += static_cast<uint32_t>(msize);
  return static_cast<int>(dsize);
}

int MemChunk::Chunk::Read(uint32_t offset, uint32_t length, IOSlice* data, IOSlice* meta, bool no_data) const {
  // Summed in 64 bits, as offset plus length can exceed 32.
  const uint64_t end = uint64_t{offset} + length;
  // Holes read as zeros: no-data mode, and any range not wholly written. A
  // chunk sealed empty (no metas) lands here too.
  if (no_data || offset >= data_len || end > data_len || offset / kMetaPerBlock >= meta_len ||
      end / kMetaPerBlock > meta_len) {
    // The whole range becomes zeros, not just the part that is missing. With 300 bytes written, a
    // read of 256 bytes at offset 128 ends at 384, so it returns 256 zeros and 4 zero metas,
    // although 172 of those bytes exist.
    data->resize(length);
    meta->resize(length / kMetaPerBlock);
    return static_cast<int>(length);
  }
  // Plain division finds the block because each block before the last is full. From here i is the
  // block, h the position inside it and r the bytes still wanted.
  size_t i = offset / kDataBlockSize;
  uint32_t h = offset % kDataBlockSize;
  uint32_t r = length;
  while (i < data_blocks.size()) {
    const Block& dblk = data_blocks[i];
    const uint32_t t = h < dblk.size ? std::min(r, dblk.size - h) : 0;
    data->append(dblk.data() + h, t);
    if (i < meta_blocks.size()) {
      const Block& mblk = meta_blocks[i];
      const uint32_t mh = h / kMetaPerBlock;
      // Positions are scaled from data to meta: with h at 128 and r at 256, this takes 4 metas
      // starting at the third. When the read goes on into the next block, the minimum stops at the
      // end of this block's metas.
      if (mh < mblk.size) meta->append(mblk.data() + mh, std::min(r / kMetaPerBlock, mblk.size - mh));
    }
    if (t == r) break;
    r -= t;
    // Only the first block is entered part way; later ones are read from their start.
    h = 0;
    ++i;
  }
  return static_cast<int>(data->size());
}

// ---------------------------------------------------------------------------
// Client

struct MemChunk::DeliveryQueue : boost::lockfree::queue<Context*> {
  using boost::lockfree::queue<Context*>::queue;
};

// The chunk size given here is what the blocking OpenPool writes into the pools it opens, and what
// ListPoolsInfo reports.
MemChunk::MemChunk(InitFlag flag, uint32_t chunk_size)
    : flag_(flag), chunk_size_(chunk_size), queue_(std::make_unique<DeliveryQueue>(kQueueNodes)) {}

// Runs the callbacks still waiting, which also frees their contexts. What those callbacks touch
// must therefore still exist. The shared tables are left alone; only Close empties them.
MemChunk::~MemChunk() { Completion(-1); }

// General form for results that need their own delivery code. Appends and reads have the two forms
// below, which put the callback and its values straight into the context, and Deliver tells the
// three apart by which callback is set.
void MemChunk::Queue(std::function<void(bool refused)> run) {
  auto* context = new Context;
  context->run = std::move(run);
  Push(context);
}

void MemChunk::QueueAppend(AppendChunkCallback callback, int result, uint32_t length) {
  auto* context = new Context;
  context->append = std::move(callback);
  context->result = result;
  context->length = length;
  Push(context);
}

void MemChunk::QueueRead(ReadChunkCallback callback, int result, IOSlice&& data, IOSlice&& meta) {
  auto* context = new Context;
  context->read = std::move(callback);
  context->result = result;
  context->data = std::move(data);
  context->meta = std::move(meta);
  Push(context);
}

// Hands the context to the queue, or delivers it as refused if the queue has no memory for it. In
// the refused case the callback runs on the calling thread before the call returns, so callers
// must not hold a lock that their callback also takes.
void MemChunk::Push(Context* context) {
  // Raised before the push, because another thread may pop and finish the context at once and
  // would otherwise bring the count below zero.
  ++inflight_;
  bool queued = false;
  try {
    queued = queue_->push(context);
  } catch (const std::bad_alloc&) {
    queued = false;
  }
  if (!queued) {
    --inflight_;
    std::unique_ptr<Context> owned(context);
    Deliver(*owned, true);
  }
}

// A refused delivery reports -1 with empty values even when the operation itself has taken effect,
// since the work was done before queueing.
void MemChunk::Deliver(Context& context, bool refused) {
  if (context.read) {
    if (refused)
      context.read(-1, IOSlice(), IOSlice());
    else
      context.read(context.result, context.data, context.meta);
  } else if (!context.append) {
    context.run(refused);
  } else if (refused) {
    context.append(-1, 0);
  } else {
    context.append(context.result, context.length);
  }
}

int MemChunk::Completion(int max) {
  // Negative drains the queue, 0 delivers at most one, and a positive value delivers up to that
  // many. A drain also delivers what the callbacks queue while it runs.
  const int limit = max < 0 ? INT_MAX : (max == 0 ? 1 : max);
  int done = 0;
  Context* context = nullptr;
  while (done < limit && queue_->pop(context)) {
    std::unique_ptr<Context> owned(context);
    Deliver(*owned, false);
    // Lowered only after the callback returns, so the count includes a delivery in progress.
    --inflight_;
    ++done;
  }
  return done;
}

// Delivers first, so that callbacks issuing further calls still find their chunks. The tables are
// process-wide, so clearing them removes the pools and chunks of the other clients as well.
void MemChunk::Close() {
  Completion(-1);
  Chunks().clear();
  Pools().clear();
}

int MemChunk::ListPoolsInfo(ListPoolsInfoCallback callback) {
  TOLM_ASSERT(callback);
  // Capturing this is sound because the destructor drains the queue before the members go away.
  Queue([this, cb = std::move(callback)](bool refused) {
    if (refused) {
      cb(-1, {});
      return;
    }
    std::vector<PoolInfo> pools(kListedPools);
    for (int i = 0; i < kListedPools; ++i) {
      pools[i].pool_id = static_cast<uint32_t>(i + 1);
      pools[i].pool_type = store::cc::TYPE_CAPACITY;
      pools[i].chunk_size = chunk_size_;
    }
    cb(0, std::move(pools));
  });
  return 0;
}

int MemChunk::GetClusterInfo(ClusterInfoCallback callback) {
  TOLM_ASSERT(callback);
  store::cc::ClusterInfo info;
  info.wwn = cluster_name_.empty() ? std::string(kDefaultClusterName) : cluster_name_;
  // Called before the method returns, unlike the pool list and the capacity, which wait for
  // Completion.
  callback(0, info);
  return 0;
}

// The pool ids are ignored: the answer covers the listed pools, numbered from 1. The struct passed
// on lives only during the callback, so a caller has to copy what it wants to keep.
int MemChunk::GetCapacityInfo(std::vector<uint32_t> /*pool_ids*/, CapacityInfoCallback callback) {
  TOLM_ASSERT(callback);
  Queue([cb = std::move(callback)](bool refused) {
    if (refused) {
      cb(-1, nullptr);
      return;
    }
    store::cc::CapicityInfo info;
    info.available_cluster_capacity = kListedCapacity;
    info.total_cluster_capacity = kListedCapacity;
    info.pool_cap_infos.resize(kListedPools);
    for (int i = 0; i < kListedPools; ++i) {
      auto& pool = info.pool_cap_infos[i];
      pool.pool_id = static_cast<uint32_t>(i + 1);
      pool.available_capacity = kListedCapacity;
      pool.total_capacity = kListedCapacity;
    }
    cb(0, &info);
  });
  return 0;
}

// Cuts the value to 56 bits and returns the previous start. Call it before the pools are made,
// since GetPool reads it only for a new pool.
uint64_t MemChunk::SetSequenceStart(uint64_t seq) { return g_sequence_start.exchange(seq & kSeqMask); }

// Finds the pool or makes it, so allocating and appending work without OpenPool. Ids outside 1 to
// kMaxPoolId are refused.
int MemChunk::GetPool(int pool_id, std::shared_ptr<Pool>* pool) {
  if (pool_id < 1 || pool_id > kMaxPoolId) return -error::kErrorChunkClientWrongParameters;
  std::shared_ptr<Pool> found;
  if (Pools().find(pool_id, found)) {
    *pool = std::move(found);
    return 0;
  }
  auto made = std::make_shared<Pool>();
  made->info.pool_id = static_cast<uint32_t>(pool_id);
  made->info.pool_type = store::cc::TYPE_CAPACITY;
  // Stands until a blocking OpenPool writes its client's size.
  made->info.chunk_size = kDefaultChunkSize;
  made->id_base = static_cast<uint64_t>(pool_id) << 56;
  made->first_seq = g_sequence_start.load();
  // Both marks begin at the start value. With a start of 100 the first id handed out has sequence
  // 101, and anything up to 100 counts as belonging to an earlier start.
  made->last_seq.store(made->first_seq);
  // Holds if the insert below wins; otherwise the lambda replaces it with the pool already in the
  // table.
  found = made;
  // Another thread may have made the same pool meanwhile: keep its one.
  Pools().uprase_fn(
      pool_id,
      [&found](std::shared_ptr<Pool>& existing) {
        found = existing;
        // Returning false keeps the entry; true would erase it.
        return false;
      },
      made);
  *pool = std::move(found);
  return 0;
}

namespace {

// Whether an earlier start handed the id out: at or below its pool's
// sequence start (a pool not made yet would take the current one).
bool HandedOutBeforeThisStart(uint64_t chunk_id) {
  const uint64_t seq = chunk_id & kSeqMask;
  std::shared_ptr<MemChunk::Pool> pool;
  const uint64_t start =
      Pools().find(static_cast<int>(store::cc::GetPoolId(chunk_id)), pool) ? pool->first_seq : g_sequence_start.load();
  // A start of 0 means no earlier start is known, so no id is reported lost. With a start of 100,
  // sequence 100 gives true and 101 gives false.
  return start != 0 && seq != 0 && seq <= start;
}

}  // namespace

// Sets *chunk only on success; on an error it stays as the caller passed it.
int MemChunk::DoQueryChunk(uint64_t chunk_id, std::shared_ptr<Chunk>* chunk) {
  std::shared_ptr<Chunk> found;
  if (!Chunks().find(chunk_id, found)) {
    // Memory cannot tell a chunk never written from one gone with its
    // process: an earlier start's id, which old databases name, is the latter.
    return HandedOutBeforeThisStart(chunk_id) ? -error::kErrorSSChunkLost : -error::kErrorChunkNotExist;
  }
  *chunk = std::move(found);
  return 0;
}

// A length of 0 seals the chunk at its present length. For a chunk of 4096 bytes, 0 seals at 4096,
// 1024 cuts it to 1024, and 8192 is refused. Sealing again returns the sealed error but still
// reports the length.
int MemChunk::DoSealChunk(uint64_t chunk_id, uint32_t length, uint32_t* sealed_len) {
  std::shared_ptr<Chunk> chunk;
  const int found = DoQueryChunk(chunk_id, &chunk);
  if (found == 0) {
    if (chunk->sealed) {
      *sealed_len = chunk->data_len;
      return -error::kErrorChunkSealed;
    }
    if (length > chunk->chunk_size || length > chunk->data_len) return -error::kErrorChunkClientWrongParameters;
    // Only the length shrinks; the blocks keep their bytes. Reads that go past the new length get
    // zeros from Chunk::Read.
    if (length != 0) chunk->data_len = length;
    chunk->sealed = true;
    *sealed_len = chunk->data_len;
    return 0;
  }
  // A lost chunk stays lost: sealed empty, its reads would answer zeros.
  if (found != -error::kErrorChunkNotExist || length != 0) return found;
  // Sealing a chunk that never got data leaves a sealed, empty chunk.
  auto empty = std::make_shared<Chunk>(0);
  // Such a chunk has a chunk size of 0, which is why ReadChunk falls back to the client's own size
  // for its range check.
  empty->sealed = true;
  Chunks().insert(chunk_id, std::move(empty));
  *sealed_len = 0;
  return 0;
}

int MemChunk::OpenPool(int pool_id, PoolInfo* info) {
  TOLM_ASSERT(info);
  if (pool_id < 1) return -error::kErrorChunkClientWrongParameters;
  // A pool already known to this client is answered here, without going to the shared table.
  if (GetPoolInfo(pool_id, info) == 0) return 0;
  std::shared_ptr<Pool> pool;
  int r = GetPool(pool_id, &pool);
  if (r != 0) return r;
  // Every client uses the same size; write only a change, so that readers
  // on other threads never see a store in the common case.
  if (pool->info.chunk_size != chunk_size_) pool->info.chunk_size = chunk_size_;
  pool_infos_[pool_id] = pool->info;
  *info = pool->info;
  return 0;
}

// Returns 0 whatever happens; errors reach the caller through the callback. An id below 1 is
// answered inside the call, one above kMaxPoolId through the queue.
int MemChunk::OpenPool(int pool_id, OpenPoolCallback callback) {
  TOLM_ASSERT(callback);
  if (pool_id < 1) {
    callback(-error::kErrorChunkClientWrongParameters, nullptr);
    return 0;
  }
  std::shared_ptr<Pool> pool;
  int r = GetPool(pool_id, &pool);
  Queue([this, pool_id, r, pool = std::move(pool), cb = std::move(callback)](bool refused) {
    if (refused) {
      cb(-1, nullptr);
      return;
    }
    if (r != 0) {
      cb(r, nullptr);
      return;
    }
    // Copied at delivery, so the callback sees the pool as it is then. The pointer it receives is
    // good only during the call.
    PoolInfo info = pool->info;
    pool_infos_[pool_id] = info;
    cb(0, &info);
  });
  return 0;
}

int MemChunk::AllocChunk(int pool_id, int count, std::vector<uint64_t>* ids) {
  TOLM_ASSERT(ids);
  if (pool_id < 1 || count < 1) return -error::kErrorChunkClientWrongParameters;
  std::shared_ptr<Pool> pool;
  int r = GetPool(pool_id, &pool);
  if (r != 0) {
    ids->clear();
    return r;
  }
  // One atomic step reserves the whole run, so threads allocating together get separate ids. With
  // last at 100 and a count of 3, this call gets 101 to 103 and the next begins at 104.
  const uint64_t last = pool->last_seq.fetch_add(static_cast<uint64_t>(count));
  const uint64_t first = ((last + 1) & kSeqMask) | pool->id_base;
  std::vector<uint64_t> out(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out[i] = first + static_cast<uint64_t>(i);
  *ids = std::move(out);
  return 0;
}

// The ids are reserved now and handed over at delivery. An error from the blocking form arrives as
// the callback's result, with an empty list, while this method returns 0.
int MemChunk::AllocChunk(int pool_id, int count, AllocChunkCallback callback) {
  TOLM_ASSERT(callback);
  std::vector<uint64_t> ids;
  int r = AllocChunk(pool_id, count, &ids);
  Queue([r, ids = std::move(ids), cb = std::move(callback)](bool refused) mutable {
    if (refused) {
      cb(-1, {});
      return;
    }
    cb(r, std::move(ids));
  });
  return 0;
}

int MemChunk::DeleteChunk(uint64_t chunk_id, DeleteChunkCallback callback) {
  TOLM_ASSERT(callback);
  if (chunk_id == 0) {
    callback(-error::kErrorChunkClientWrongParameters);
    return 0;
  }
  // The chunk leaves the table at once, so a read issued after this call no longer finds it even
  // if the delete callback has not run yet.
  const bool erased = Chunks().erase(chunk_id);
  // A missing id answers 2, not an error: deleting is idempotent.
  Queue([erased, cb = std::move(callback)](bool refused) { cb(refused ? -1 : (erased ? 0 : 2)); });
  return 0;
}

int MemChunk::SealChunk(uint64_t chunk_id, uint32_t length, SealChunkCallback callback) {
  TOLM_ASSERT(callback);
  if (chunk_id == 0) {
    callback(-error::kErrorChunkClientWrongParameters, 0);
    return 0;
  }
  uint32_t sealed_len = 0;
  // The seal takes effect here, so an append issued next is refused before the seal's callback has
  // been delivered.
  int r = DoSealChunk(chunk_id, length, &sealed_len);
  Queue([r, sealed_len, cb = std::move(callback)](bool refused) {
    if (refused)
      cb(-1, 0);
    else
      cb(r, sealed_len);
  });
  return 0;
}

int MemChunk::QueryChunk(uint64_t chunk_id, QueryChunkCallback callback) {
  TOLM_ASSERT(callback);
  if (chunk_id == 0) {
    callback(-error::kErrorChunkClientWrongParameters, ChunkInfo{});
    return 0;
  }
  std::shared_ptr<Chunk> chunk;
  int r = DoQueryChunk(chunk_id, &chunk);
  // The lambda holds a reference to the chunk. If it is deleted before delivery, the answer is
  // still r from the lookup together with the state of the held chunk.
  Queue([chunk_id, r, chunk = std::move(chunk), cb = std::move(callback)](bool refused) {
    if (refused) {
      cb(-1, ChunkInfo{});
      return;
    }
    // The chunk as it is now, when the callback runs.
    ChunkInfo info;
    info.chunk_id = chunk_id;
    if (chunk) {
      info.length = chunk->data_len;
      info.sealed = chunk->sealed;
    }
    cb(r, info);
  });
  return 0;
}

// The bytes are copied into the slices at this point, so appends or a delete made before delivery
// do not change the result. The callback gets 0 for success, not a byte count.
int MemChunk::ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, const ReadOptions& options,
                        ReadChunkCallback callback) {
  TOLM_ASSERT(callback);
  if (chunk_id == 0 || length == 0) {
    callback(-error::kErrorChunkClientWrongParameters, IOSlice(), IOSlice());
    return 0;
  }
  std::shared_ptr<Chunk> chunk;
  int r = DoQueryChunk(chunk_id, &chunk);
  IOSlice data;
  IOSlice meta;
  if (r == 0) {
    // Bound the range by the chunk size, in 64 bits, so that no read makes
    // gigabytes of zeros.
    const uint64_t limit = chunk->chunk_size != 0 ? chunk->chunk_size : chunk_size_;
    if (uint64_t{offset} + length > limit) {
      r = -error::kErrorChunkClientExceedLength;
    } else {
      // The copy takes blocks of the buffers every door shares: short of
      // them this read fails, not the process.
      common::ioslice::AllocFailureScope tolerate;
      int n = chunk->Read(offset, length, &data, &meta, no_data());
      if (n < 0) r = n;
      if (tolerate.failures() != 0) {
        r = -error::kErrorNoMemory;
        // Both slices are emptied, so a copy that ran short is never delivered next to the error.
        data.clear();
        meta.clear();
      }
      if ((options.flags & kReadMetaOnly) != 0) data.clear();
    }
  }
  QueueRead(std::move(callback), r, std::move(data), std::move(meta));
  return 0;
}

int MemChunk::AppendChunk(uint64_t chunk_id, const IOSlice& data, const IOSlice& meta, const AppendOptions& /*options*/,
                          AppendChunkCallback callback) {
  TOLM_ASSERT(callback);
  // Answered inside the call. An empty append is refused, so it can't be used to create a chunk.
  if (chunk_id == 0 || data.empty()) {
    callback(-1, 0);
    return 0;
  }
  std::shared_ptr<Chunk> chunk;
  int r = DoQueryChunk(chunk_id, &chunk);
  if (r != 0) {
    // The first append makes the chunk, but only for an id its pool handed
    // out: never one of an earlier start's, which old databases still name.
    std::shared_ptr<Pool> pool;
    const uint64_t seq = chunk_id & kSeqMask;
    // Accepts only sequences above the pool's start and up to the last one allocated. With a start
    // of 100 and ids handed out up to 103, only 101 to 103 may create a chunk.
    if (GetPool(static_cast<int>(store::cc::GetPoolId(chunk_id)), &pool) != 0 || seq <= pool->first_seq ||
        seq > (pool->last_seq.load() & kSeqMask)) {
      r = -error::kErrorChunkClientNoChunkToAppend;
    } else {
      auto made = std::make_shared<Chunk>(pool->info.chunk_size);
      chunk = made;
      Chunks().uprase_fn(
          chunk_id,
          [&chunk](std::shared_ptr<Chunk>& existing) {
            // Another thread created the chunk first: append to that one, as data put into the new
            // object would never be found.
            chunk = existing;
            return false;
          },
          made);
      r = 0;
    }
  }
  uint32_t length = 0;
  if (r == 0) {
    // The bytes go in before the result is queued, so successive calls from one thread append in
    // call order. The callback receives the new total length, not the bytes added: 1024 bytes
    // appended to 4096 give 5120. After an error it receives 0.
    int n = chunk->Append(data, meta, no_data());
    if (n < 0)
      r = n;
    else
      length = chunk->data_len;
  }
  QueueAppend(std::move(callback), r, length);
  return 0;
}

// ---------------------------------------------------------------------------
// Context forms: each calls its callback form, whose delivery fills the
// context and runs its completion.

int MemChunk::AllocChunk(store::cc::AioAllocChunkContext* context) {
  // The context must stay alive until its completion runs, as the lambda keeps only the pointer.
  // The same holds for the other context forms below.
  TOLM_ASSERT(context);
  // Values that do not fit an int are no pool and no count; never truncate
  // them into another pool.
  const int pool_id = context->pool_id > static_cast<uint64_t>(INT_MAX) ? -1 : static_cast<int>(context->pool_id);
  const int count = context->count > static_cast<uint32_t>(INT_MAX) ? -1 : static_cast<int>(context->count);
  return AllocChunk(pool_id, count, AllocChunkCallback([context](int r, std::vector<uint64_t> ids) {
                      context->ret = r;
                      context->chunk_ids = std::move(ids);
                      CompleteContext(context);
                    }));
}

int MemChunk::DeleteChunk(store::cc::AioDeleteChunkContext* context) {
  TOLM_ASSERT(context);
  // A chunk id of 0 is answered inside the callback form, so the context can complete before this
  // call returns.
  return DeleteChunk(context->chunk_id, DeleteChunkCallback([context](int r) {
                       context->ret = r;
                       CompleteContext(context);
                     }));
}

int MemChunk::SealChunk(store::cc::AioSealChunkContext* context) {
  TOLM_ASSERT(context);
  return SealChunk(context->chunk_id, context->length, SealChunkCallback([context](int r, uint32_t sealed_len) {
                     context->ret = r;
                     // As the chunk store does: the length the chunk is sealed at.
                     if (r == 0 || r == -error::kErrorChunkSealed) context->length = sealed_len;
                     CompleteContext(context);
                   }));
}

int MemChunk::QueryChunk(store::cc::AioQueryChunkContext* context) {
  TOLM_ASSERT(context);
  return QueryChunk(context->chunk_id, QueryChunkCallback([context](int r, const ChunkInfo& info) {
                      context->ret = r;
                      context->info = info;
                      CompleteContext(context);
                    }));
}

int MemChunk::ReadChunk(store::cc::AioReadChunkContext* context) {
  TOLM_ASSERT(context);
  ReadOptions options;
  options.priority = context->priority;
  options.flags = context->io_flag;
  return ReadChunk(context->chunk_id, context->offset, context->length, options,
                   ReadChunkCallback([context](int r, const IOSlice& data, const IOSlice& meta) {
                     context->ret = r;
                     context->data = data;
                     context->meta = meta;
                     CompleteContext(context);
                   }));
}

int MemChunk::AppendChunk(store::cc::AioAppendChunkContext* context) {
  TOLM_ASSERT(context);
  return AppendChunk(context->chunk_id, context->data, context->meta,
                     AppendChunkCallback([context](int r, uint32_t length) {
                       context->ret = r;
                       context->chunk_length = length;
                       CompleteContext(context);
                     }));
}

int MemChunk::AioSparseReadChunk(store::cc::AioSparseReadChunkContext* context) {
  TOLM_ASSERT(context);
  // Cleared first, because finish takes a value of 0 to mean that no segment has failed yet.
  context->ret = 0;
  const size_t n = context->segments.size();
  if (n == 0) {
    // Nothing to read still completes.
    if (context->callback_complete != nullptr) context->callback_complete(context);
    return 0;
  }
  struct Shared {
    store::cc::AioSparseReadChunkContext* context;
    uint64_t outstanding;
  };
  // Counts every segment, null ones included, so each must call finish exactly once. The callbacks
  // share this counter, and it is freed with the last of them.
  auto shared = std::make_shared<Shared>(Shared{context, n});
  // A segment that fails keeps its slices; the first failure is the result.
  auto finish = [shared](int r) {
    store::cc::AioSparseReadChunkContext* ctx = shared->context;
    if (r != 0 && ctx->ret == 0) ctx->ret = r;
    if (--shared->outstanding == 0 && ctx->callback_complete != nullptr) ctx->callback_complete(ctx);
  };
  ReadOptions options;
  options.flags = context->io_flag;
  // Copied while the context is surely still alive, for use throughout the loop.
  const uint64_t chunk_id = context->chunk_id;
  // The last segment's read may complete the context at once: do not touch
  // the context after issuing it.
  for (size_t i = 0; i < n; ++i) {
    store::cc::ReadSegment* segment = context->segments[i];
    if (segment == nullptr) {
      // A null segment counts as failed, but the others are still read. With three segments and
      // the second null, the count falls to two here and the context completes after the remaining
      // two are delivered.
      finish(-error::kErrorChunkClientWrongParameters);
      continue;
    }
    ReadChunk(chunk_id, segment->offset, segment->length, options,
              ReadChunkCallback([finish, segment](int r, const IOSlice& data, const IOSlice& meta) {
                if (r == 0) {
                  segment->data = data;
                  segment->meta = meta;
                }
                finish(r);
              }));
  }
  return 0;
}

// Runs once for each member and completes the batch when successes and failures add up to its
// size. Both counts must be zero when the batch is issued, because they are not reset here. When
// several members fail, ret keeps the latest failure, whereas a sparse read keeps the first.
void MemChunk::CompleteBatchMember(store::cc::AioReadChunkContext* member) {
  auto* batch = static_cast<store::cc::AioBatchReadChunkContext*>(member->priv);
  if (member->ret == 0) {
    ++batch->success_cnt;
  } else {
    ++batch->failed_cnt;
    batch->ret = member->ret;
  }
  if (batch->success_cnt + batch->failed_cnt == batch->contexts.size()) batch->callback_complete_(batch);
}

int MemChunk::AioBatchReadChunk(store::cc::AioBatchReadChunkContext* context) {
  // Refusals happen before anything is issued, so an accepted batch always
  // completes.
  if (context == nullptr || context->contexts.empty() || context->callback_complete_ == nullptr) {
    return -error::kErrorChunkClientWrongParameters;
  }
  // All members are checked before the first is changed or issued, so a refused batch is left as
  // it was.
  for (const auto* member : context->contexts) {
    if (member == nullptr) return -error::kErrorChunkClientWrongParameters;
  }
  // Taken before the loop, since the batch may complete and be gone once its last member has been
  // issued.
  const size_t n = context->contexts.size();
  for (size_t i = 0; i < n; ++i) {
    store::cc::AioReadChunkContext* member = context->contexts[i];
    // Overwrites the member's own priv and completion, which therefore cannot carry data of the
    // caller. Both must be set before ReadChunk, because a member with chunk id 0 or length 0
    // completes inside that call.
    member->priv = context;
    member->callback_complete = &MemChunk::CompleteBatchMember;
    // Only the last member's completion can finish the batch.
    ReadChunk(member);
  }
  return 0;
}

}  // namespace zelbo::tolm::kv::communal::chunk
