// An in-memory chunk store behind the client's chunk store interface: chunks
// by id, completions queued at submission and delivered by
// ProcessCompletion on the polling thread, and scriptable refusals and
// completion codes. Thread-safe: tests script it while a loop polls it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vantrel/client/cc_wrapper/chunk_client_proxy.h"

namespace zelbo::tolm::vantrel::client::test {

class MemChunkClientWrapper : public ChunkClientWrapper {
 public:
  enum Op { kOpenPool, kAlloc, kSeal, kQuery, kRead, kAppend, kOpCount };
  struct Chunk {
    std::string data;
    bool sealed = false;
  };

  int Init() override;
  int ProcessCompletion(uint32_t max) override;

  // Scripting. The next `times` submissions of `op` are refused with `code`.
  void Refuse(Op op, int code, int times = 1);
  // Every completion of `op` on `chunk_id` carries `code` (negative);
  // report_len >= 0 is the length a seal reports with it.
  void Answer(Op op, uint64_t chunk_id, int code, int64_t report_len = -1);
  // Reads deliver this many bytes beyond what was asked.
  void SetReadExtra(uint32_t bytes);
  // The next `times` completions of `op` (any chunk) carry `code`
  // (negative). An append with `store_first` keeps its data all the same;
  // a read with `short_by` delivers that many bytes fewer and code 0.
  void FailNext(Op op, int code, int times = 1, bool store_first = false);
  void ShortNextRead(uint32_t short_by, int times = 1);
  // Completions of `op` wait until released (the order they came in).
  void Hold(Op op, bool hold);
  // ClearAllocatedChunk answers as the bare interface does (12614) until
  // served; then the next `times` calls answer `code` each, and later ones 0.
  void ServeClear(bool serve);
  void AnswerClear(int code, int times);
  // What OpenPool reports as the chunk size (64 MiB until set).
  void SetChunkSize(uint32_t bytes);
  // One record per completed seal, read and append: chunk, offset (a
  // seal's asked length), length (a seal's final length).
  struct Io {
    uint64_t chunk_id;
    uint32_t offset;
    uint32_t len;
    bool operator==(const Io&) const = default;
  };
  std::vector<Io> Log(Op op);
  std::vector<uint64_t> Cleared();
  int ClearAllocatedChunk(uint64_t chunk_id) override;
  void PutChunk(uint64_t chunk_id, std::string data, bool sealed);
  bool GetChunk(uint64_t chunk_id, Chunk* out);
  // Submissions accepted and refused, per operation.
  int Submitted(Op op);
  int Refused(Op op);
  size_t Pending();
  // The I/O flag words of the reads and appends accepted, in order.
  std::vector<uint64_t> IoFlags();
  int inits() { return inits_; }

  int ListPoolsInfo(std::vector<store::cc::PoolInfo>* pools) override;
  int GetCapicityInfo(const std::vector<uint32_t>& pool_ids, store::cc::CapicityInfo* info) override;
  int OpenPool(uint64_t pool_id, store::cc::PoolInfo* info) override;
  int AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids) override;
  int DeleteChunk(uint64_t chunk_id) override;
  int SealChunk(uint64_t chunk_id, uint32_t length) override;
  int QueryChunk(uint64_t chunk_id, store::cc::ChunkInfo* info) override;
  int SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs) override;
  int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only, common::IOSlice* data,
                common::IOSlice* meta) override;
  int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                  uint32_t* chunk_length) override;
  int AioListPoolsInfo(store::cc::AioListPoolsInfoContext* ctx) override;
  int AioAllocChunk(store::cc::AioAllocChunkContext* ctx) override;
  int AioOpenPool(store::cc::AioOpenPoolContext* ctx) override;
  int AioGetPoolsCap(store::cc::AioGetPoolsCapContext* ctx) override;
  int AioDeleteChunk(store::cc::AioDeleteChunkContext* ctx) override;
  int AioSealChunk(store::cc::AioSealChunkContext* ctx) override;
  int AioQueryChunk(store::cc::AioQueryChunkContext* ctx) override;
  int AioSetChunkAttr(store::cc::AioSetChunkAttrContext* ctx) override;
  int AioReadChunk(store::cc::AioReadChunkContext* ctx) override;
  int AioBatchReadChunk(store::cc::AioBatchReadChunkContext* ctx) override;
  int AioAppendChunk(store::cc::AioAppendChunkContext* ctx) override;
  int AioSparseReadChunk(store::cc::AioSparseReadChunkContext* ctx) override;
  uint64_t GetSendAppendReqLat() override { return 0; }
  uint64_t GetSendReadReqLat() override { return 0; }
  uint64_t GetWaitinCompleteQueueLat() override { return 0; }
  uint64_t GetCreateAppendReqLat() override { return 0; }
  uint64_t GetCreateReadReqLat() override { return 0; }

 private:
  struct Scripted {
    int code;
    int64_t report_len;
  };
  // Under mu_: a refusal for `op`, or 0 with the submission counted.
  int Admit(Op op);
  // Under mu_: the scripted answer of `op` on `chunk_id`, if any.
  const Scripted* Script(Op op, uint64_t chunk_id);

  std::mutex mu_;
  std::map<uint64_t, Chunk> chunks_;
  std::map<uint64_t, Scripted> answers_[kOpCount];
  std::deque<std::pair<int, int>> refusals_[kOpCount];  // code, times
  int submitted_[kOpCount] = {};
  int refused_[kOpCount] = {};
  std::deque<std::function<void()>> done_;
  std::vector<uint64_t> io_flags_;
  struct Fault {
    int code;
    bool store_first;
    uint32_t short_by;
  };
  // Under mu_: the next injected fault of `op`, if any.
  bool TakeFault(Op op, Fault* out);
  // Under mu_: queues a completion, or parks it while `op` is held.
  void Deliver(Op op, std::function<void()> fn);
  std::deque<std::pair<Fault, int>> faults_[kOpCount];  // fault, times
  bool held_[kOpCount] = {};
  std::deque<std::function<void()>> parked_[kOpCount];
  std::vector<Io> log_[kOpCount];
  std::deque<std::pair<int, int>> clear_answers_;  // code, times
  std::vector<uint64_t> cleared_;
  bool serve_clear_ = false;
  uint32_t chunk_size_ = 64u << 20;
  uint32_t read_extra_ = 0;
  uint64_t next_chunk_ = 1;
  int inits_ = 0;
};

}  // namespace zelbo::tolm::vantrel::client::test
