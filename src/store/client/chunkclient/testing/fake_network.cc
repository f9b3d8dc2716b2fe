/*
 * Defines the network library's entry points in the library's own namespace, so that callers reach
 * one process-wide FakeNetwork instead of a real transport. Each entry point takes the fake's
 * mutex, records its arguments and returns the result a test programmed. The dispatcher registry
 * owns its dispatchers and deletes them after the lock is released. Tests program results first,
 * run the client, then read the records, with Reset between cases.
 */
#include "store/client/chunkclient/testing/fake_network.h"

#include <algorithm>

#include "common/buffer/ioslice.h"
#include "common/error.h"

namespace zelbo::tolm::store::cc::test {

// The object is allocated once and not deleted, so threads or static destructors that run late in
// the process can still record into it.
FakeNetwork& FakeNetwork::Get() {
  static FakeNetwork* f = new FakeNetwork;
  return *f;
}

void FakeNetwork::Reset() {
  // Must come before the lock, because Clear takes mu itself and std::mutex is not recursive. It
  // must also come before the counters are zeroed, since it raises clears and dispatchers_deleted.
  network::DispatcherQueue::GetDispatcherQueue()->Clear();
  std::lock_guard<std::mutex> l(mu);
  global_init_result = 0;
  thread_init_result = 0;
  open_result = 0;
  send_result = 0;
  sends.clear();
  global_init_calls = 0;
  last_option = network::InitNetOption();
  running = false;
  running_option = network::InitNetOption();
  thread_inits.clear();
  thread_clears.clear();
  polls.clear();
  added.clear();
  clears = 0;
  dispatchers_deleted = 0;
  opens.clear();
  // Clients should be destroyed before Reset: one that outlives it still decrements on destruction
  // and takes the count to -1.
  clients_alive = 0;
  client_closes = 0;
  on_poll = nullptr;
}

}  // namespace zelbo::tolm::store::cc::test

namespace zelbo::tolm::network {

using store::cc::test::FakeNetwork;

common::Error GlobalInit(const InitNetOption& option) {
  FakeNetwork& f = FakeNetwork::Get();
  std::lock_guard<std::mutex> l(f.mu);
  ++f.global_init_calls;
  f.last_option = option;
  f.last_option.cpu_list = nullptr;  // points into the caller's text
  // The first successful start fixes running_option. A later call still raises the call count and
  // replaces last_option, but what GlobalInitOption reports stays the same.
  if (f.global_init_result == 0 && !f.running) {
    f.running = true;
    f.running_option = f.last_option;
  }
  return common::Error(f.global_init_result);
}

bool GlobalInitOption(InitNetOption* out) {
  FakeNetwork& f = FakeNetwork::Get();
  std::lock_guard<std::mutex> l(f.mu);
  if (!f.running) return false;
  *out = f.running_option;
  return true;
}

common::Error ThreadLocalInit(const ThreadInitNetOption& option) {
  FakeNetwork& f = FakeNetwork::Get();
  std::lock_guard<std::mutex> l(f.mu);
  f.thread_inits.push_back(option);
  return common::Error(f.thread_init_result);
}

void ThreadLocalClear() {
  // The id belongs to the calling thread, so this shows which thread did the clearing.
  const uint32_t sub_queue = GetTlsSubQueueId();
  FakeNetwork& f = FakeNetwork::Get();
  std::lock_guard<std::mutex> l(f.mu);
  f.thread_clears.push_back(sub_queue);
}

int PollCompletion(uint16_t sub_queue, int service_type, int channel_priority, int num) {
  FakeNetwork& f = FakeNetwork::Get();
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.polls.push_back({sub_queue, service_type, channel_priority, num});
    // Copied under the lock and run after it is released, so the hook may call Polls() or send
    // messages without deadlocking on mu.
    hook = f.on_poll;
  }
  if (hook) hook();
  return 0;
}

void DispatcherQueue::AddDispatch(Dispatcher* dispatcher) {
  FakeNetwork& f = FakeNetwork::Get();
  std::lock_guard<std::mutex> l(f.mu);
  // This record keeps the address even after the dispatcher is deleted, so compare entries with it
  // but don't dereference them.
  f.added.push_back(dispatcher);
  dispatchers_.push_back(dispatcher);
}

bool DispatcherQueue::RemoveDispatch(Dispatcher* dispatcher) {
  FakeNetwork& f = FakeNetwork::Get();
  {
    std::lock_guard<std::mutex> l(f.mu);
    auto it = std::find(dispatchers_.begin(), dispatchers_.end(), dispatcher);
    // An unregistered dispatcher is neither deleted nor counted; it stays with the caller.
    if (it == dispatchers_.end()) return false;
    dispatchers_.erase(it);
    ++f.dispatchers_deleted;
  }
  // Deleted outside the lock, so a destructor that calls back into the fake does not deadlock.
  delete dispatcher;
  return true;
}

void DispatcherQueue::Clear() {
  FakeNetwork& f = FakeNetwork::Get();
  std::vector<Dispatcher*> drop;
  {
    std::lock_guard<std::mutex> l(f.mu);
    ++f.clears;
    f.dispatchers_deleted += static_cast<int>(dispatchers_.size());
    drop.swap(dispatchers_);
  }
  for (Dispatcher* d : drop) delete d;
}

// Clients that connect as programmed and send nothing.
ProtocolClient::ProtocolClient(int sub_queue) : sub_queue_(sub_queue) {
  FakeNetwork& f = FakeNetwork::Get();
  std::lock_guard<std::mutex> l(f.mu);
  ++f.clients_alive;
}

ProtocolClient::~ProtocolClient() {
  FakeNetwork& f = FakeNetwork::Get();
  std::lock_guard<std::mutex> l(f.mu);
  --f.clients_alive;
}

common::Error ProtocolClient::Open(const std::string& addr, IoChannelOption& option) {
  FakeNetwork& f = FakeNetwork::Get();
  std::lock_guard<std::mutex> l(f.mu);
  // Recorded whether or not open_result makes the call fail, so failed attempts count as well.
  f.opens.push_back({this, sub_queue_, addr, option});
  return common::Error(f.open_result);
}

void ProtocolClient::Close() {
  FakeNetwork& f = FakeNetwork::Get();
  std::lock_guard<std::mutex> l(f.mu);
  ++f.client_closes;
}

// Records what was sent; sends nothing.
common::Error ProtocolClient::Send(int priority, int remote_sub_queue, const iovec& header, const common::IOSlice& data,
                                   void* ctx) {
  FakeNetwork& f = FakeNetwork::Get();
  std::lock_guard<std::mutex> l(f.mu);
  // Header and data bytes are copied into strings, so they stay readable once the caller's buffers
  // are gone. The slice is kept by address only.
  f.sends.push_back({this, priority, remote_sub_queue,
                     std::string(static_cast<const char*>(header.iov_base), header.iov_len), data.to_string(), &data,
                     data.backing_block_num(), ctx});
  return common::Error(f.send_result);
}

}  // namespace zelbo::tolm::network
