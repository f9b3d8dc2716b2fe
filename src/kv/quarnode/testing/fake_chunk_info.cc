/*
 * Answers pool, cluster and capacity queries from one process-wide set of values that tests fill
 * in. Each query takes the lock, records itself with the calling thread's worker index and copies
 * what it needs, then releases the lock and runs the callback before returning. The return value
 * is 0 even for a programmed error, which reaches the caller through the callback alone.
 */
#include "kv/quarnode/testing/fake_chunk_info.h"

#include <utility>

#include "kv/quarnode/scheduler/io_worker.h"

namespace zelbo::tolm::kv::qn::test {

FakeChunkInfo& FakeChunkInfo::Get() {
  static FakeChunkInfo* f = new FakeChunkInfo;
  return *f;
}

void FakeChunkInfo::Reset() {
  std::lock_guard<std::mutex> l(mu);
  code = 0;
  null_capacity = false;
  capacity = store::cc::CapicityInfo{};
  pools.clear();
  wwn.clear();
  calls.clear();
}

int FakeInfoChunkClient::ListPoolsInfo(ListPoolsInfoCallback callback) {
  FakeChunkInfo& f = FakeChunkInfo::Get();
  int code;
  std::vector<store::cc::PoolInfo> pools;
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.calls.push_back({"ListPoolsInfo", scheduler::IoWorker::GetTlsIndex(), {}});
    code = f.code;
    // With code 5 and two pools set, the callback gets 5 and an empty list.
    if (code == 0) pools = f.pools;
  }
  // Runs after the lock is released, because a callback that queries again or calls Reset would
  // otherwise deadlock on the non-recursive mutex.
  callback(code, std::move(pools));
  return 0;
}

int FakeInfoChunkClient::GetClusterInfo(ClusterInfoCallback callback) {
  FakeChunkInfo& f = FakeChunkInfo::Get();
  int code;
  store::cc::ClusterInfo info;
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.calls.push_back({"GetClusterInfo", scheduler::IoWorker::GetTlsIndex(), {}});
    code = f.code;
    if (code == 0) info.wwn = f.wwn;
  }
  callback(code, info);
  return 0;
}

int FakeInfoChunkClient::GetCapacityInfo(std::vector<uint32_t> pool_ids, CapacityInfoCallback callback) {
  FakeChunkInfo& f = FakeChunkInfo::Get();
  int code;
  bool null_result;
  store::cc::CapicityInfo info;
  {
    std::lock_guard<std::mutex> l(f.mu);
    // The ids are only recorded; they do not select or filter the capacity answered.
    f.calls.push_back({"GetCapacityInfo", scheduler::IoWorker::GetTlsIndex(), std::move(pool_ids)});
    code = f.code;
    null_result = f.null_capacity || code != 0;
    info = f.capacity;
  }
  // The pointer refers to a local copy, so it is valid only until the callback returns.
  callback(code, null_result ? nullptr : &info);
  return 0;
}

}  // namespace zelbo::tolm::kv::qn::test
