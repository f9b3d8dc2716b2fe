/*
 * Answers map requests from a script or parks them, and does the same for chunk allocations, so
 * that a test decides when each answer arrives. Each class guards its queues and logs with its own
 * mutex, and arriving calls wake the waiting test through a condition variable. An allocation
 * moves from held_ to ready_ when the test answers it and completes in a later poll. Closures and
 * completion callbacks run with the mutex released, so they may call back into the fake without a
 * deadlock.
 */
#include "vantrel/client/testing/fake_fs_master.h"

#include <utility>

namespace zelbo::tolm::vantrel::client::test {

namespace {
constexpr auto kWait = std::chrono::seconds(10);
}  // namespace

FakeFsMaster::FakeFsMaster() {
  ::vantrel::ApplyClientIDResponse grant;
  grant.set_client_id(5);
  grant.set_lease_length(3600);
  apply.Reply(grant);
}

FakeFsMaster::~FakeFsMaster() {
  std::vector<HeldCall> held;
  {
    std::lock_guard<std::mutex> l(mu_);
    held.swap(held_);
  }
  // Runs before the server stops, so that these calls are not left open when it goes down. Their
  // responses were never filled, which is what makes the maps empty.
  for (HeldCall& h : held) h.done->Run();
  if (started_) server_.Stop();
}

int FakeFsMaster::Start() {
  const int r = server_.Start({this});
  started_ = r == 0;
  return r;
}

void FakeFsMaster::QueueMap(const ::vantrel::GetFsMapResponse& rsp) {
  std::lock_guard<std::mutex> l(mu_);
  script_.push_back(rsp);
}

// Indexes shift on release: once request 0 is answered, the former request 1 is request 0.
bool FakeFsMaster::ReleaseHeld(size_t i, const ::vantrel::GetFsMapResponse& rsp) {
  HeldCall h{};
  {
    std::lock_guard<std::mutex> l(mu_);
    if (i >= held_.size()) return false;
    h = held_[i];
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  *h.response = rsp;
  // The response must be complete before this call, which hands it back to the RPC layer; neither
  // pointer may be used afterwards.
  h.done->Run();
  return true;
}

size_t FakeFsMaster::Held() {
  std::lock_guard<std::mutex> l(mu_);
  return held_.size();
}

size_t FakeFsMaster::MapRequests() {
  std::lock_guard<std::mutex> l(mu_);
  return times_.size();
}

std::vector<std::chrono::steady_clock::time_point> FakeFsMaster::MapRequestTimes() {
  std::lock_guard<std::mutex> l(mu_);
  return times_;
}

std::vector<uint32_t> FakeFsMaster::MapRequestFsIds() {
  std::lock_guard<std::mutex> l(mu_);
  return fs_ids_;
}

bool FakeFsMaster::WaitHeld(size_t n) {
  // The condition looks at what is held now, so a released request no longer counts.
  // WaitMapRequests counts arrivals, which never go down.
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, kWait, [&] { return held_.size() >= n; });
}

bool FakeFsMaster::WaitMapRequests(size_t n) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, kWait, [&] { return times_.size() >= n; });
}

void FakeFsMaster::DealGetFSMapRequest(google::protobuf::RpcController*, const ::vantrel::GetFsMapRequest* q,
                                       ::vantrel::GetFsMapResponse* p, google::protobuf::Closure* d) {
  std::unique_lock<std::mutex> l(mu_);
  times_.push_back(std::chrono::steady_clock::now());
  fs_ids_.push_back(q->fs_id());
  // Notifying before the request is queued loses nothing: a woken waiter cannot test its condition
  // until the mutex is released, and by then held_ is up to date.
  cv_.notify_all();
  if (script_.empty()) {
    held_.push_back({p, d});
    return;
  }
  *p = std::move(script_.front());
  script_.pop_front();
  l.unlock();
  d->Run();
}

// Keeps the bare pointer, so the context must outlive its completion callback. The 0 means
// accepted, not allocated.
int AllocScriptedChunks::AioAllocChunk(store::cc::AioAllocChunkContext* ctx) {
  std::lock_guard<std::mutex> l(mu_);
  counts_.push_back(ctx->count);
  held_.push_back(ctx);
  cv_.notify_all();
  return 0;
}

int AllocScriptedChunks::ProcessCompletion(uint32_t max) {
  // The in-memory store's completions come first and use up part of `max`: with max 8 and 5 of
  // them, at most 3 allocations complete here.
  int n = MemChunkClientWrapper::ProcessCompletion(max);
  while (static_cast<uint32_t>(n) < max) {
    store::cc::AioAllocChunkContext* ctx = nullptr;
    {
      // The lock covers just the pop, since the callback may ask for another allocation, which
      // takes the same mutex.
      std::lock_guard<std::mutex> l(mu_);
      if (ready_.empty()) break;
      ctx = ready_.front();
      ready_.pop_front();
    }
    ctx->callback_complete(ctx);
    ++n;
  }
  return n;
}

bool AllocScriptedChunks::AnswerAlloc(const std::vector<uint64_t>& ids, int code) {
  std::lock_guard<std::mutex> l(mu_);
  if (held_.empty()) return false;
  store::cc::AioAllocChunkContext* ctx = held_.front();
  held_.pop_front();
  ctx->ret = code;
  // A failed allocation leaves chunk_ids as the caller had it. The callback does not run here but
  // in the next ProcessCompletion that reaches this context.
  if (code == 0) ctx->chunk_ids = ids;
  ready_.push_back(ctx);
  return true;
}

size_t AllocScriptedChunks::HeldAllocs() {
  std::lock_guard<std::mutex> l(mu_);
  return held_.size();
}

std::vector<uint32_t> AllocScriptedChunks::AllocCounts() {
  std::lock_guard<std::mutex> l(mu_);
  return counts_;
}

bool AllocScriptedChunks::WaitAllocs(size_t asked) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, kWait, [&] { return counts_.size() >= asked; });
}

}  // namespace zelbo::tolm::vantrel::client::test
