/*
 * Answers a log's requests from values the test set beforehand. Each request reads its settings
 * and records itself under mu_. The two asynchronous ones, GetDataPool and AppendChunkList, then
 * release the lock and pass a ready-made answer to Deliver, which runs it, posts it or queues it.
 * Queued answers wait, per kind, until ReleasePool or ReleaseCommit runs the oldest.
 */
#include "kv/quarnode/testing/fake_wal_meta.h"

#include <utility>

#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/scheduler/timer.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::test {

FakeWALMeta::FakeWALMeta(int64_t region_sn, uint64_t io_worker) : io_worker_(io_worker) { tag_.region_sn = region_sn; }

void FakeWALMeta::SetDataPool(int error, int pool_id, AnswerOn on) {
  std::lock_guard<std::mutex> lock(mu_);
  pool_error_ = error;
  pool_id_ = pool_id;
  pool_on_ = on;
}

// Replaces any failures still left over. After FailCommits(2, 5) the next two appends answer 5 and
// the third answers 0.
void FakeWALMeta::FailCommits(int times, int error) {
  std::lock_guard<std::mutex> lock(mu_);
  commit_failures_ = times;
  commit_error_ = error;
}

void FakeWALMeta::SetCommitAnswerOn(AnswerOn on) {
  std::lock_guard<std::mutex> lock(mu_);
  commit_on_ = on;
}

void FakeWALMeta::SetCheckPoint(int result, uint64_t chunk_id, int64_t lsn) {
  std::lock_guard<std::mutex> lock(mu_);
  checkpoint_result_ = result;
  checkpoint_chunk_ = chunk_id;
  checkpoint_lsn_ = lsn;
}

void FakeWALMeta::SetChunkList(int result, std::vector<uint64_t> ids) {
  std::lock_guard<std::mutex> lock(mu_);
  chunk_list_result_ = result;
  chunk_list_ = std::move(ids);
}

void FakeWALMeta::SetInitChunkListSeqResult(int result) {
  std::lock_guard<std::mutex> lock(mu_);
  seq_result_ = result;
}

int FakeWALMeta::pool_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pool_calls_;
}

std::vector<std::vector<uint64_t>> FakeWALMeta::commits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commits_;
}

int64_t FakeWALMeta::chunk_list_seq() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seq_;
}

void FakeWALMeta::GetDataPool(std::function<void(int, int)> done) {
  int error = 0;
  int pool_id = 0;
  AnswerOn on = AnswerOn::kInline;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++pool_calls_;
    error = pool_error_;
    pool_id = pool_id_;
    on = pool_on_;
  }
  // The error and pool id are fixed here, so a later SetDataPool does not change an answer already
  // held. mu_ must be free by now: Deliver locks it for kHeld, and an inline `done` may call back
  // into this object.
  Deliver(
      on, [done = std::move(done), error, pool_id] { done(error, pool_id); }, &held_pools_);
}

int FakeWALMeta::GetCheckPoint(uint64_t* chunk_id, int64_t* lsn) {
  std::lock_guard<std::mutex> lock(mu_);
  // On an error the output arguments are left untouched.
  if (checkpoint_result_ != 0) return checkpoint_result_;
  *chunk_id = checkpoint_chunk_;
  *lsn = checkpoint_lsn_;
  return 0;
}

int FakeWALMeta::InitChunkListSeq(int64_t seq) {
  std::lock_guard<std::mutex> lock(mu_);
  // A refused call keeps the previous sequence, so chunk_list_seq() shows the last accepted one.
  if (seq_result_ != 0) return seq_result_;
  seq_ = seq;
  return 0;
}

int FakeWALMeta::LoadChunkList(std::vector<uint64_t>* ids) {
  std::lock_guard<std::mutex> lock(mu_);
  if (chunk_list_result_ != 0) return chunk_list_result_;
  *ids = chunk_list_;
  return 0;
}

void FakeWALMeta::AppendChunkList(std::vector<uint64_t> ids, std::function<void(int)> done) {
  int result = 0;
  AnswerOn on = AnswerOn::kInline;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored before the outcome is decided, so a list that fails and is tried again appears twice
    // in commits().
    commits_.push_back(std::move(ids));
    if (commit_failures_ > 0) {
      // A failure is used up when the call is made, not when its answer is delivered, so held
      // answers keep the results of their call order.
      --commit_failures_;
      result = commit_error_;
    }
    on = commit_on_;
  }
  Deliver(
      on, [done = std::move(done), result] { done(result); }, &held_commits_);
}

// Must be called without mu_ held. `held` points to one of the two queues guarded by mu_, and is
// touched only for kHeld.
void FakeWALMeta::Deliver(AnswerOn on, std::function<void()> answer, std::deque<std::function<void()>>* held) {
  switch (on) {
    case AnswerOn::kInline:
      answer();
      return;
    case AnswerOn::kWorker:
      TOLM_ASSERT(scheduler::GetScheduler()->Schedule(io_worker_, __FILE__, __LINE__, std::move(answer)));
      return;
    case AnswerOn::kExecutor:
      // The general executor has to exist by now, since the pointer is used without a check; a
      // refused task trips the assertion.
      TOLM_ASSERT(executor::GetExecutor()->DoExecute(__FILE__, __LINE__, std::move(answer)));
      return;
    case AnswerOn::kHeld: {
      std::lock_guard<std::mutex> lock(mu_);
      held->push_back(std::move(answer));
      return;
    }
  }
}

// The answer is taken out under the lock but run after it is released, because a callback may
// append again and so need mu_. It runs on the releasing thread, whatever thread made the request.
bool FakeWALMeta::ReleaseFrom(std::deque<std::function<void()>>* held) {
  std::function<void()> answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (held->empty()) return false;
    answer = std::move(held->front());
    held->pop_front();
  }
  answer();
  return true;
}

bool FakeWALMeta::ReleasePool() { return ReleaseFrom(&held_pools_); }
bool FakeWALMeta::ReleaseCommit() { return ReleaseFrom(&held_commits_); }

common::TimedExecutor* FakeWALMeta::timer() const { return timer::GetTimer(); }

common::Executor* FakeWALMeta::general_executor() const { return executor::GetExecutor(); }

}  // namespace zelbo::tolm::kv::qn::test
