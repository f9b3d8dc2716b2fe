#include "network/mempool/proxy_pool.h"

#include "common/buffer/aligned.h"
#include "common/error.h"
#include "network/interface.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network::mempool {

ProxyPool* ProxyPool::Get() {
  static ProxyPool pool;
  return &pool;
}

int ProxyPool::Init(long size) {
  if (inited_) {
    TLOG_INFO(network_logger, "hava inited already. please do not init repeatly, pool size: {}", size_);
    return 0;
  }
  size_ = size;
  // A zero size still gets a distinct block: the transport decides whether
  // it can live with it.
  region_base_ = size > 0 ? common::AlignedAlloc(4096, static_cast<size_t>(size)) : nullptr;
  if (region_base_ == nullptr && size > 0) {
    TLOG_ERROR(network_logger, "malloc failed, pool size: {}", size_);
    return -error::kErrorNoMemory;
  }
  inited_ = true;
  TLOG_INFO(network_logger, "malloc success, region_base_: {}, pool size: {}", region_base_, size_);
  return 0;
}

int ProxyPool::RegisterMemory() {
  if (!inited_) {
    TLOG_INFO(network_logger, "the proxy is not inited yet.");
    return -error::kErrorNetworkProxyPoolNotInit;
  }
  TransportInterface* transport = TransportInterface::Get();
  if (transport == nullptr) {
    TLOG_ERROR(network_logger, "transport not initialized!");
    return -error::kErrorNetworkNotInited;
  }
  mr_id_ = transport->RegisterMems(region_base_, static_cast<uint64_t>(size_));
  if (mr_id_ < 0) {
    TLOG_ERROR(network_logger, "register failed, region_base_:{}, pool size: {}", region_base_, size_);
    return -error::kErrorNetworkRegisterMemoryFailed;
  }
  registered_ = true;
  TLOG_INFO(network_logger, "register success, region_base_:{}, pool size:{}, mr id:{}", region_base_, size_, mr_id_);
  return 0;
}

void ProxyPool::UnRegisterMemory() {
  if (!inited_) {
    TLOG_INFO(network_logger, "the proxy is not inited yet.");
    return;
  }
  TransportInterface* transport = TransportInterface::Get();
  if (transport == nullptr) {
    TLOG_ERROR(network_logger, "transport not initialized!");
    return;
  }
  // Only our own registrations: a failed one left a code in mr_id_, not an id.
  if (!registered_) return;
  transport->UnRegisterMems(mr_id_);
  registered_ = false;
  TLOG_INFO(network_logger, "unregister success, mr id:{}", mr_id_);
}

void ProxyPool::Clear() {
  if (!inited_) {
    TLOG_INFO(network_logger, "hava clear already or not init yet.");
    return;
  }
  TLOG_INFO(network_logger, "free success, region_base_:{}, pool size: {}", region_base_, size_);
  if (region_base_ != nullptr) {
    common::AlignedFree(region_base_);
    region_base_ = nullptr;
  }
  inited_ = false;
}

}  // namespace zelbo::tolm::network::mempool
