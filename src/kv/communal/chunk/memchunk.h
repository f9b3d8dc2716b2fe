// MemChunk: the chunk client that keeps chunks in process memory (the
// `memstore` mode, and every test that needs chunks).
//
// Pools and chunks live in two process-wide tables shared by the clients of
// all threads: a chunk written through one thread's client can be read,
// sealed and deleted through another's. A client owns only its completion
// queue and its cache of pool descriptions. An operation does its table work
// at once, in the call, and queues the delivery of its callback, which the
// owning thread runs in Completion; argument errors are delivered inside the
// call. Chunk data is copied in and out: callers may reuse their buffers as
// soon as a call returns, and reads hand out copies.
//
// Chunks have no lock of their own: appends, seals and reads of one chunk
// must come from one thread at a time (the server runs every operation of a
// region on the region's worker).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/recycled.h"
#include "kv/communal/chunk/chunk_client.h"

namespace zelbo::tolm::kv::communal::chunk {

// Hands a chunk block's bytes back: a data block to the kept blocks (or the
// system), any other block to the heap.
struct MemChunkBytesRelease {
  uint32_t capacity = 0;
  void operator()(char* bytes) const;
};

class MemChunk : public ChunkClient {
 public:
  // Highest pool id: the chunk id has 8 bits for it, and two pools must
  // never hand out the same chunk ids.
  static constexpr int kMaxPoolId = 255;
  // Pools that ListPoolsInfo and GetCapacityInfo report.
  static constexpr int kListedPools = 1023;
  static constexpr uint32_t kDefaultChunkSize = 134217728;  // 128 MiB
  static constexpr uint32_t kDataBlockSize = 4194304;       // 4 MiB
  static constexpr uint32_t kMetaBlockSize = 65536;         // metas of one data block
  static constexpr const char* kDefaultClusterName = "memstore";

  struct Pool {
    store::cc::PoolInfo info;
    uint64_t id_base = 0;  // pool id << 56
    // The pool's sequences are those after first_seq, up to last_seq.
    uint64_t first_seq = 0;
    std::atomic<uint64_t> last_seq{0};
  };

  // Pools made from now on hand out the sequences after `seq` (masked to 56
  // bits; 0 until set). Slot databases outlive a memory-store process and
  // name its chunks: the server sets the clock's microseconds at its start,
  // past every id an earlier start handed out (none hands out one a
  // microsecond). Returns the previous value.
  static uint64_t SetSequenceStart(uint64_t seq);

  // Owned bytes of a chunk: `limit` bytes reserved by the first append.
  struct Block {
    std::unique_ptr<char[], MemChunkBytesRelease> bytes;
    uint32_t size = 0;
    uint32_t capacity = 0;

    const char* data() const { return bytes.get(); }
    // Copies n bytes of src from pos onto the end; the caller keeps
    // size + n within limit.
    void Append(const common::IOSlice& src, uint64_t pos, uint32_t n, uint32_t limit);
  };

  // One chunk: data in 4 MiB blocks and metas in 64 KiB blocks, meta block i
  // describing data block i. Every block but the last is full.
  struct Chunk {
    explicit Chunk(uint32_t size) : chunk_size(size) {}
    // Gives the chunk's bytes back to the memory budget.
    ~Chunk();
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;

    // Appends copies of data and meta (metas beyond the data's share are
    // dropped); returns the data bytes appended, -kErrorChunkSealed when sealed, -kErrorChunkClientExceedLength
    // when the data would pass chunk_size, -kErrorNoMemory (nothing
    // appended) when the bytes would pass the memory budget. no_data only
    // counts the bytes.
    int Append(const common::IOSlice& data, const common::IOSlice& meta, bool no_data);
    // Fills the two empty slices with copies of the range and returns the
    // data size. A range outside what was written reads as zeros (length
    // bytes and length / 64 meta bytes); so does every no_data read.
    int Read(uint32_t offset, uint32_t length, common::IOSlice* data, common::IOSlice* meta, bool no_data) const;

    uint32_t chunk_size;  // 0 for a chunk made by sealing a missing id
    std::deque<Block> data_blocks;
    std::deque<Block> meta_blocks;
    uint32_t data_len = 0;
    uint32_t meta_len = 0;
    bool sealed = false;
    uint64_t held = 0;  // bytes charged to the memory budget
  };

  // One queued callback delivery. refused = true when the queue did not
  // take it: the callback then gets -1 and empty results. Its storage is
  // reused by the thread's next deliveries.
  struct Context : common::Recycled<Context> {
    std::function<void(bool refused)> run;
    // An append's delivery instead of `run`: its callback moves in as it
    // came, rather than into a closure too large to be stored inline.
    AppendChunkCallback append;
    // A read's delivery, the same way: its callback and its two slices.
    ReadChunkCallback read;
    common::IOSlice data;
    common::IOSlice meta;
    int result = 0;
    uint32_t length = 0;
  };

  // Data blocks of deleted chunks are kept, up to this many bytes in all
  // (kDefaultKeptBlockBytes unless set), for the next chunks to fill: a fresh
  // page costs a fault on first touch, one per 4 KiB append. Fresh blocks are
  // 2 MiB-aligned and asked for as transparent huge pages where the system
  // allows it. Returns the previous value; 0 keeps none.
  static constexpr uint64_t kDefaultKeptBlockBytes = uint64_t{256} << 20;
  static uint64_t SetKeptBlockBytes(uint64_t bytes);
  // Maps fresh data blocks, touches every page of them and keeps them, until
  // the kept blocks hold `bytes` (never past the kept-block limit): the first
  // chunks of a process then fill memory faulted in already, at start rather
  // than one fault per 4 KiB append. Returns the blocks added.
  static size_t PrefaultKeptBlocks(uint64_t bytes);
  // Data blocks kept now (for tests and the console).
  static size_t KeptBlocks();

  // The memory budget of the chunks of every client: the data and meta
  // bytes appended and not yet given back by the chunk's deletion. An append
  // that would pass it fails with -kErrorNoMemory and stores nothing.
  // Overwritten blocks stay in their chunks until those are deleted, so a
  // region written over and over fills the budget. 0 (the default): no
  // limit. Returns the previous value.
  static uint64_t SetMemoryBudget(uint64_t bytes);
  static uint64_t MemoryBudget();
  // Bytes charged to the budget now.
  static uint64_t HeldBytes();

  MemChunk(InitFlag flag, uint32_t chunk_size);
  ~MemChunk() override;

  // max < 0 runs every queued delivery, 0 runs one, otherwise up to max;
  // deliveries queued by those callbacks count too.
  int Completion(int max) override;
  // Completes everything, then empties the process-wide tables (every
  // thread's chunks and pools).
  void Close() override;

  int ListPoolsInfo(ListPoolsInfoCallback callback) override;
  int GetClusterInfo(ClusterInfoCallback callback) override;
  int GetCapacityInfo(std::vector<uint32_t> pool_ids, CapacityInfoCallback callback) override;

  int OpenPool(int pool_id, store::cc::PoolInfo* info) override;
  int OpenPool(int pool_id, OpenPoolCallback callback) override;

  int AllocChunk(int pool_id, int count, std::vector<uint64_t>* ids) override;
  int AllocChunk(int pool_id, int count, AllocChunkCallback callback) override;
  int AllocChunk(store::cc::AioAllocChunkContext* context) override;

  int DeleteChunk(uint64_t chunk_id, DeleteChunkCallback callback) override;
  int DeleteChunk(store::cc::AioDeleteChunkContext* context) override;

  int SealChunk(uint64_t chunk_id, uint32_t length, SealChunkCallback callback) override;
  int SealChunk(store::cc::AioSealChunkContext* context) override;

  int QueryChunk(uint64_t chunk_id, QueryChunkCallback callback) override;
  int QueryChunk(store::cc::AioQueryChunkContext* context) override;

  using ChunkClient::ReadChunk;
  int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, const ReadOptions& options,
                ReadChunkCallback callback) override;
  int ReadChunk(store::cc::AioReadChunkContext* context) override;
  int AioBatchReadChunk(store::cc::AioBatchReadChunkContext* context) override;
  int AioSparseReadChunk(store::cc::AioSparseReadChunkContext* context) override;

  using ChunkClient::AppendChunk;
  int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                  const AppendOptions& options, AppendChunkCallback callback) override;
  int AppendChunk(store::cc::AioAppendChunkContext* context) override;

  // The pool of that id (1 to kMaxPoolId), made on first use; -kErrorChunkClientWrongParameters outside.
  int GetPool(int pool_id, std::shared_ptr<Pool>* pool);
  // 0 and the chunk, or with *chunk untouched -kErrorChunkNotExist, or
  // -kErrorSSChunkLost for an id an earlier start handed out (its chunk
  // ended with that process). Queries, reads and seals answer the same.
  int DoQueryChunk(uint64_t chunk_id, std::shared_ptr<Chunk>* chunk);
  // Seals at length (0 = the current length); *sealed_len gets the sealed
  // length on success and the current one when already sealed (-kErrorChunkSealed).
  // A missing id sealed at 0 becomes a sealed, empty chunk, but a lost one.
  int DoSealChunk(uint64_t chunk_id, uint32_t length, uint32_t* sealed_len);

  void set_chunk_size(uint32_t size) { chunk_size_ = size; }
  uint32_t chunk_size() const { return chunk_size_; }
  InitFlag flag() const { return flag_; }

 private:
  bool no_data() const { return flag_ == kInitMemoryNop; }
  // Queues a delivery; when the queue refuses, runs it at once as refused.
  void Queue(std::function<void(bool refused)> run);
  void QueueAppend(AppendChunkCallback callback, int result, uint32_t length);
  void QueueRead(ReadChunkCallback callback, int result, common::IOSlice&& data, common::IOSlice&& meta);
  void Push(Context* context);
  static void Deliver(Context& context, bool refused);
  static void CompleteBatchMember(store::cc::AioReadChunkContext* member);

  // Boost.Lockfree's queue, kept out of this widely included header.
  struct DeliveryQueue;

  InitFlag flag_;
  uint32_t chunk_size_;
  std::unique_ptr<DeliveryQueue> queue_;
};

}  // namespace zelbo::tolm::kv::communal::chunk
