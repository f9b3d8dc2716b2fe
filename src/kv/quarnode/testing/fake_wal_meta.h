// A region interface for log tests whose every answer, error and answering
// thread is set by the test, and which records what the log asked.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "kv/quarnode/wal/wal.h"

namespace zelbo::tolm::kv::qn::test {

class FakeWALMeta : public wal::WALMeta {
 public:
  // Where an asynchronous answer is delivered.
  enum class AnswerOn {
    kInline,    // inside the call
    kWorker,    // posted to io_worker() through the scheduler
    kExecutor,  // on a thread of the general executor
    kHeld,      // kept until the test releases it (Release*)
  };

  explicit FakeWALMeta(int64_t region_sn = 7, uint64_t io_worker = 0);

  // GetDataPool answers (error, pool id).
  void SetDataPool(int error, int pool_id, AnswerOn on = AnswerOn::kInline);
  // AppendChunkList answers `error` to the next `times` calls, then 0.
  void FailCommits(int times, int error);
  void SetCommitAnswerOn(AnswerOn on);
  void SetCheckPoint(int result, uint64_t chunk_id, int64_t lsn);
  void SetChunkList(int result, std::vector<uint64_t> ids);
  void SetInitChunkListSeqResult(int result);

  // Delivers the oldest held answer of that kind; false when none is held.
  bool ReleasePool();
  bool ReleaseCommit();

  int pool_calls() const;
  // Every list AppendChunkList was asked to store, failed ones included.
  std::vector<std::vector<uint64_t>> commits() const;
  int64_t chunk_list_seq() const;

  void GetDataPool(std::function<void(int, int)> done) override;
  uint64_t io_worker() const override { return io_worker_; }
  wal::WALTagMeta* user_tag() override { return &tag_; }
  int GetCheckPoint(uint64_t* chunk_id, int64_t* lsn) override;
  int InitChunkListSeq(int64_t seq) override;
  int LoadChunkList(std::vector<uint64_t>* ids) override;
  void AppendChunkList(std::vector<uint64_t> ids, std::function<void(int)> done) override;
  // The process-wide timer and general executor (null before they are made).
  common::TimedExecutor* timer() const override;
  common::Executor* general_executor() const override;

 private:
  // Runs or keeps `answer` as `on` says.
  void Deliver(AnswerOn on, std::function<void()> answer, std::deque<std::function<void()>>* held);
  bool ReleaseFrom(std::deque<std::function<void()>>* held);

  const uint64_t io_worker_;
  wal::WALTagMeta tag_;

  mutable std::mutex mu_;
  int pool_error_ = 0;
  int pool_id_ = 1;
  AnswerOn pool_on_ = AnswerOn::kInline;
  int pool_calls_ = 0;
  int commit_failures_ = 0;
  int commit_error_ = 0;
  AnswerOn commit_on_ = AnswerOn::kInline;
  std::vector<std::vector<uint64_t>> commits_;
  int checkpoint_result_ = 0;
  uint64_t checkpoint_chunk_ = 0;
  int64_t checkpoint_lsn_ = 0;
  int chunk_list_result_ = 0;
  std::vector<uint64_t> chunk_list_;
  int seq_result_ = 0;
  int64_t seq_ = 0;
  std::deque<std::function<void()>> held_pools_;
  std::deque<std::function<void()>> held_commits_;
};

}  // namespace zelbo::tolm::kv::qn::test
