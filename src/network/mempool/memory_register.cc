#include "network/mempool/memory_register.h"

#include <mutex>

#include "common/error.h"
#include "common/mutex.h"
#include "common/shared_spin_lock.h"
#include "network/interface.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network::mempool {

namespace {
common::SharedSpinLock mr_infos_spin_;  // exclusive mode only
std::vector<MRInfo> mr_infos_ GUARDED_BY(mr_infos_spin_);
}  // namespace

int Register(void* addr, long len, int access_flags) {
  TransportInterface* transport = TransportInterface::Get();
  if (transport == nullptr) {
    TLOG_ERROR(network_logger, "transport not initialized!");
    return -error::kErrorNetworkNotInited;
  }
  const int rc = transport->RegisterMem(addr, static_cast<uint64_t>(len), access_flags);
  if (rc < 0) {
    TLOG_ERROR(network_logger, "register mem failed, addr: {} , len: {} , access_flags: {}", addr, len, access_flags);
    return -error::kErrorNetworkRegisterMemoryFailed;
  }
  TLOG_INFO(network_logger, "register mem success, addr: {} , len: {}, mr_id: {} , access_flags: {}", addr, len, rc,
            access_flags);
  common::MutexLock l(mr_infos_spin_);
  mr_infos_.push_back({addr, len, rc, access_flags});
  return 0;
}

int UnRegister(void* addr, long len) {
  common::MutexLock l(mr_infos_spin_);
  TransportInterface* transport = TransportInterface::Get();
  if (transport == nullptr) {
    TLOG_ERROR(network_logger, "transport not initialized!");
    return -error::kErrorNetworkNotInited;
  }
  for (auto it = mr_infos_.begin(); it != mr_infos_.end(); ++it) {
    if (it->addr != addr || (len != 0 && it->len != len)) continue;
    TLOG_INFO(network_logger, "unregister mem success, addr: {} , len: {}, mr_id: {} , access_flags: {}", addr, len,
              it->mr_id, it->access_flags);
    transport->UnRegisterMem(it->mr_id);
    mr_infos_.erase(it);
    return 0;
  }
  TLOG_ERROR(network_logger, "unregister mem failed, out of bounds. addr: {} , len: {}", addr, len);
  return -error::kErrorNetworkMemoryOutOfBounds;
}

std::vector<MRInfo> Registrations() {
  common::MutexLock l(mr_infos_spin_);
  return mr_infos_;
}

}  // namespace zelbo::tolm::network::mempool
