// The client's side of the RPC call coroutine: where a call's channel comes
// from, with which time-outs and retries, and the frame every call of the
// client runs in (PreEntry, the call, latency, PostEntry).
//
// Channels are kept per thread, keyed by the address text as the caller
// holds it; a call in flight holds its channel, the cache one more
// reference. Only addresses that read "a.b.c.d:port" (port 1-65535) get a
// channel: the addresses come from configuration and from the fs master's
// map, and nothing else may steer a call elsewhere. Channels use the RPC
// layer's process-wide TLS setting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/coroutine/coroutine_brpc.h"
#include "common/rpc/channel.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/client/shared_env.h"
#include "vantrel/client/perf/perf_counter.h"

namespace zelbo::tolm::vantrel::client {

using ChannelCache = std::map<std::string, std::shared_ptr<common::rpc::Channel>>;

// The calling thread's shared channel cache, empty on its first use in a
// thread and released when the thread ends. Takes no lock.
ChannelCache& GetChanelCache();

namespace brpc_channel {

// The client's settings, read at every call.
bool CacheEnabled(const ClientSettings& settings);
// vtl_client_brpc_timeout_ms, or cm_rpc_timeout_ms when it is 0.
int GeneralReqTimeoutMs(const ClientSettings& settings);
// vtl_client_brpc_connect_timeout_ms, or cm_rpc_timeout_ms when it is 0.
int GeneralConnectTimeoutMs(const ClientSettings& settings);
int GeneralMaxRetry(const ClientSettings& settings);
// The heartbeat's own keys, 0 included.
int HeartbeatReqTimeoutMs(const ClientSettings& settings);
int HeartbeatConnectTimeoutMs(const ClientSettings& settings);
int HeartbeatMaxRetry(const ClientSettings& settings);

// A new channel to `addr` with these defaults for its calls; empty (and a
// warning) when the address is not "a.b.c.d:port" or the channel fails to
// initialise.
std::shared_ptr<common::rpc::Channel> CreateNewChanel(const std::string& addr, int req_timeout_ms,
                                                      int connect_timeout_ms, int max_retry);
// The cached channel of `addr` when the cache is on and holds one;
// otherwise create(), entered into the cache when the cache is on.
std::shared_ptr<common::rpc::Channel> GetChannel(const ClientSettings& settings, const std::string& addr,
                                                 ChannelCache& cache,
                                                 const std::function<std::shared_ptr<common::rpc::Channel>()>& create);

}  // namespace brpc_channel

template <auto Method>
class CoVantrelClientBRPCCallBase : public common::coroutine::BRPCCallCoroutineBase<Method> {
  using Base = common::coroutine::BRPCCallCoroutineBase<Method>;

 public:
  explicit CoVantrelClientBRPCCallBase(const std::string& addr) : Base(addr) {}
  // A call whose latency goes to this thread's counter `perf_name`.
  CoVantrelClientBRPCCallBase(const std::string& addr, const char* perf_name)
      : Base(addr), perf_enabled_(true), perf_name_(perf_name) {}

  int CoEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override {
    // The reply may come after the client is gone: its resumption must
    // still find the environment.
    if (auto* shared = dynamic_cast<SharedCoroutineEnv*>(this->env())) held_env_ = shared->Hold();
    PreEntry();
    const auto start = std::chrono::steady_clock::now();
    const int r = Base::CoEntry(std::move(self));
    if (perf_enabled_) {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
      PerfCounter<uint64_t>* counter = ThreadPerf::GetCounter(perf_name_);
      if (counter != nullptr) counter->Put(static_cast<uint64_t>(ns) / 1000);
    }
    PostEntry(r);
    return r;
  }

  std::shared_ptr<google::protobuf::RpcChannel> GetChannel(const std::string& addr) override {
    return brpc_channel::GetChannel(Settings(), addr, ChanelCache(), [this, &addr] { return CreateNewChanel(addr); });
  }
  // Never looks at a cache.
  std::shared_ptr<common::rpc::Channel> CreateNewChanel(const std::string& addr) {
    const int req_timeout = ReqTimeout();
    const int connect_timeout = ConnectTimeout();
    const int max_retry = MaxRetry();
    return brpc_channel::CreateNewChanel(addr, req_timeout, connect_timeout, max_retry);
  }

  virtual void PreEntry() = 0;
  virtual void PostEntry(int r) = 0;
  virtual ChannelCache& ChanelCache() { return GetChanelCache(); }
  virtual int ReqTimeout() { return brpc_channel::GeneralReqTimeoutMs(Settings()); }
  virtual int ConnectTimeout() { return brpc_channel::GeneralConnectTimeoutMs(Settings()); }
  virtual int MaxRetry() { return brpc_channel::GeneralMaxRetry(Settings()); }
  // The settings of the client whose environment runs the call.
  const ClientSettings& Settings() { return ClientSettings::Of(this->env()); }

  // Any thread: the RPC layer ends the call at once (it fails: 12308); a
  // call not made yet is refused when it is.
  void CancelCall() { this->cntl_.StartCancel(); }

  bool perf_enabled() const { return perf_enabled_; }
  const char* perf_name() const { return perf_name_; }

 protected:
  bool perf_enabled_ = false;
  const char* perf_name_ = nullptr;
  std::shared_ptr<void> held_env_;
};

}  // namespace zelbo::tolm::vantrel::client
