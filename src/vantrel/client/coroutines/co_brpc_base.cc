/*
 * Turns a client's settings into time-outs and retry counts, and an address text into an
 * initialised RPC channel. GetChannel tries the cache it is handed, if caching is on, and
 * otherwise runs the creator, which normally ends in CreateNewChanel. A null channel is how a
 * refused address or a failed Init reaches the caller. No lock is taken, so the cache passed in
 * must belong to the calling thread.
 */
#include "vantrel/client/coroutines/co_brpc_base.h"

#include <algorithm>
#include <climits>

#include "common/server_address.h"
#include "config/configs.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/client/client_configs.h"

namespace zelbo::tolm::vantrel::client {

namespace {

// Settings are unsigned 64-bit; a value past INT_MAX stays the largest int
// instead of wrapping to a small or negative (unbounded) time-out.
int ClampToInt(uint64_t v) { return static_cast<int>(std::min<uint64_t>(v, INT_MAX)); }

// A key of 0 means "not set": with cm_rpc_timeout_ms at 4321 the result is 4321. A negative
// fallback becomes 0, and a key of 99999999999 becomes INT_MAX.
int TimeoutOrChunkMasterTimeout(const ClientSettings& settings, unsigned long key) {
  if (key != 0) return ClampToInt(key);
  const int64_t fallback = settings.options.cm_rpc_timeout_ms;
  return fallback < 0 ? 0 : ClampToInt(static_cast<uint64_t>(fallback));
}

// The address as "a.b.c.d:port" with a port of 1-65535, or false: targets
// with a scheme ("unix:", "dns:"), host names and stray text are refused.
bool ParseChannelAddress(const std::string& text, common::ServerAddress* out) {
  const size_t colon = text.rfind(':');
  // One to five characters may follow the last colon, so the sum below reaches 99999 at most and
  // cannot overflow.
  if (colon == std::string::npos || colon + 1 >= text.size() || text.size() - colon - 1 > 5) return false;
  uint32_t port = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    port = port * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  if (port == 0 || port > 65535) return false;
  common::ServerAddress parsed(text.substr(0, colon), static_cast<uint16_t>(port));
  if (parsed.as_str() != text) return false;
  *out = parsed;
  return true;
}

}  // namespace

ChannelCache& GetChanelCache() {
  thread_local ChannelCache cache;
  return cache;
}

namespace brpc_channel {

bool CacheEnabled(const ClientSettings& s) { return s.configs->vtl_client_enable_brpc_channel_cache; }
int GeneralReqTimeoutMs(const ClientSettings& s) {
  return TimeoutOrChunkMasterTimeout(s, s.configs->vtl_client_brpc_timeout_ms);
}
int GeneralConnectTimeoutMs(const ClientSettings& s) {
  return TimeoutOrChunkMasterTimeout(s, s.configs->vtl_client_brpc_connect_timeout_ms);
}
int GeneralMaxRetry(const ClientSettings& s) { return ClampToInt(s.configs->vtl_client_brpc_max_retry); }
int HeartbeatReqTimeoutMs(const ClientSettings& s) { return ClampToInt(s.configs->vtl_client_heartbeat_timeout_ms); }
int HeartbeatConnectTimeoutMs(const ClientSettings& s) {
  return ClampToInt(s.configs->vtl_client_heartbeat_connect_timeout_ms);
}
int HeartbeatMaxRetry(const ClientSettings& s) { return ClampToInt(s.configs->vtl_client_heartbeat_max_retry); }

std::shared_ptr<common::rpc::Channel> CreateNewChanel(const std::string& addr, int req_timeout_ms,
                                                      int connect_timeout_ms, int max_retry) {
  common::rpc::ChannelOptions options;
  options.connect_timeout_ms = connect_timeout_ms;
  options.timeout_ms = req_timeout_ms;
  options.max_retry = max_retry;
  auto channel = std::make_shared<common::rpc::Channel>();
  common::ServerAddress server;
  // The -1 marks a refused address; Init is not called for it.
  const int r = ParseChannelAddress(addr, &server) ? channel->Init(server, &options) : -1;
  if (r != 0) {
    TLOG_WARN(vantrelclient_logger, "Init BRPC channel failed with r={}. server_addr={}", r, addr);
    return nullptr;
  }
  TLOG_TRACE(vantrelclient_logger, "Create new BRPC Channel. addr='{}'", addr);
  return channel;
}

std::shared_ptr<common::rpc::Channel> GetChannel(const ClientSettings& settings, const std::string& addr,
                                                 ChannelCache& cache,
                                                 const std::function<std::shared_ptr<common::rpc::Channel>()>& create) {
  const bool cache_on = CacheEnabled(settings);
  if (cache_on) {
    auto it = cache.find(addr);
    if (it != cache.end()) {
      TLOG_TRACE(vantrelclient_logger, "BRPC Channel cache matched. addr='{}'", addr);
      return it->second;
    }
  }
  std::shared_ptr<common::rpc::Channel> channel = create();
  // A failure is not cached, so the next call to the address tries again.
  if (!channel) return nullptr;
  if (cache_on) cache[addr] = channel;
  return channel;
}

}  // namespace brpc_channel

}  // namespace zelbo::tolm::vantrel::client
