#include "network/mempool/block_pool.h"

#include <cstring>
#include <ostream>
#include <sstream>

#include "common/buffer/aligned.h"
#include "common/mutex.h"
#include "common/sysutils.h"
#include "network/interface.h"
#include "tolm_log/fatal_assert.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network::mempool {

RegionVec g_region_vec;

namespace {
constexpr int kHeadBlockSize = 256;
constexpr int kHeadCapacity = 8192;
constexpr int kHeadMaxAlloc = 128;
constexpr int kHeadAccessFlags = 0x2;
constexpr int kDataBlockSize = 32768;
constexpr int kDataCapacity = 8192;
constexpr int kDataMaxAlloc = 32768;
constexpr int kDataAccessFlags = 0x8;
constexpr size_t kRegionAlign = 4096;

std::string Dump(const BlockPool& pool) {
  std::ostringstream os;
  os << pool;
  return os.str();
}
}  // namespace

void RegionVec::Push(const Region& region) {
  common::MutexLock l(lock_);
  regions_.push_back(region);
}

int64_t RegionVec::GetTid(const void* addr) {
  const char* p = static_cast<const char*>(addr);
  common::MutexLock l(lock_);
  for (const Region& r : regions_) {
    const char* start = static_cast<const char*>(r.start);
    if (start != nullptr && p >= start && p < start + r.size) return r.tid;
  }
  return 0;
}

void RegionVec::Clear() {
  common::MutexLock l(lock_);
  regions_.clear();
}

size_t RegionVec::Count() {
  common::MutexLock l(lock_);
  return regions_.size();
}

BlockPool::BlockPool(int block_size, int capacity, int max_alloc_size, int access_flags)
    : block_size_(block_size),
      capacity_(capacity),
      max_alloc_size_(max_alloc_size),
      region_size_(static_cast<int64_t>(block_size) * static_cast<int64_t>(capacity)),
      access_flags_(access_flags) {}

BlockPool* BlockPool::GetHeadPool() {
  thread_local BlockPool pool(kHeadBlockSize, kHeadCapacity, kHeadMaxAlloc, kHeadAccessFlags);
  return &pool;
}

BlockPool* BlockPool::GetDataPool() {
  thread_local BlockPool pool(kDataBlockSize, kDataCapacity, kDataMaxAlloc, kDataAccessFlags);
  return &pool;
}

int BlockPool::Init() {
  if (inited_) {
    TLOG_INFO(network_logger, "the pool is inited already. please do not init repeatly.");
    return 0;
  }
  TransportInterface* transport = TransportInterface::Get();
  if (transport == nullptr) {
    TLOG_ERROR(network_logger, "transport not initialized!");
    return -error::kErrorNetworkNotInited;
  }
  void* start = common::AlignedAlloc(kRegionAlign, static_cast<size_t>(region_size_));
  if (start == nullptr) {
    TLOG_ERROR(network_logger, "Memory not enough!");
    return -error::kErrorNoMemory;
  }
  const int rc = transport->RegisterMem(start, static_cast<uint64_t>(region_size_), access_flags_);
  if (rc < 0) {
    TLOG_ERROR(network_logger, "register mem failed! error no: {}, mem addr: {}, region_size: {}, access_flags: {}", rc,
               start, region_size_, access_flags_);
    common::AlignedFree(start);
    return -error::kErrorNetworkRegisterMemoryFailed;
  }
  region_ = Region{start, region_size_, rc, common::sysutils::GetTid(), access_flags_};
  g_region_vec.Push(region_);
  int i = 0;
  char* base = static_cast<char*>(start);
  for (; i < capacity_; ++i) {
    idle_node_deque_.push_back({base + static_cast<int64_t>(i) * block_size_, block_size_});
  }
  TOLM_ASSERT_FATAL(static_cast<int64_t>(i) * block_size_ == region_size_);
  idle_.assign(static_cast<size_t>(capacity_), true);
  TLOG_INFO(network_logger, "init block success. info: {}", Dump(*this));
  inited_ = true;
  return 0;
}

common::Error BlockPool::GetMem(int64_t size, void** addr, int64_t* len) {
  if (!inited_) {
    TLOG_ERROR(network_logger, "the pool is not inited! ");
    return common::Error(-error::kErrorNetworkBlockPoolNotInit);
  }
  // A negative size is refused as well: it would hand out a block with a
  // negative length.
  if (size > max_alloc_size_ || size < 0) {
    TLOG_ERROR(network_logger, "alloc failed! size: {} is larger than block size: {}", size, max_alloc_size_);
    return common::Error(-error::kErrorNetworkBadParameter);
  }
  if (idle_node_deque_.empty()) {
    TLOG_WARN(network_logger, "block pool is empty. ");
    return common::Error(-error::kErrorNetworkBlockPoolEmpty);
  }
  const IdleNode node = idle_node_deque_.front();
  char* start = static_cast<char*>(region_.start);
  TOLM_ASSERT_FATAL(node.start >= start);
  TOLM_ASSERT_FATAL(node.start < start + region_.size);
  idle_node_deque_.pop_front();
  idle_[static_cast<size_t>((node.start - start) / block_size_)] = false;
  *addr = node.start;
  if (logger::ShouldLog(logger::level::debug)) {
    TLOG_DEBUG(network_logger, "alloc success. addr : {}, len : {}, now block pool info : {}", *addr, size,
               Dump(*this));
  }
  *len = size;
  return common::Error::NoError();
}

common::Error BlockPool::ReturnMem(void* addr) {
  if (!inited_) {
    TLOG_ERROR(network_logger, "the pool is not inited! ");
    return common::Error(-error::kErrorNetworkBlockPoolNotInit);
  }
  char* p = static_cast<char*>(addr);
  char* start = static_cast<char*>(region_.start);
  if (p < start || p >= start + region_.size || (p - start) % block_size_ != 0) {
    const int64_t owner = g_region_vec.GetTid(addr);
    if (owner != region_.tid) {
      TLOG_ERROR(network_logger, "thread id is not match. return's buf tid: {} now tid: {}", owner, region_.tid);
    }
    TLOG_ERROR(network_logger,
               "the buf address is not belong to region, return addr : {} region addr: {} region size: {}", addr,
               region_.start, region_.size);
    return common::Error(-error::kErrorNetworkBadParameter);
  }
  const auto index = static_cast<size_t>((p - start) / block_size_);
  if (idle_[index]) {
    TLOG_ERROR(network_logger, "the buf is returned twice, return addr : {} region addr: {}", addr, region_.start);
    return common::Error(-error::kErrorNetworkBadParameter);
  }
  const uint16_t magic = kInitMagic;
  std::memcpy(p, &magic, sizeof(magic));
  idle_[index] = true;
  idle_node_deque_.push_back({p, block_size_});
  if (logger::ShouldLog(logger::level::debug)) {
    TLOG_DEBUG(network_logger, "return head mem success. addr : {}, now block pool info : {}", addr, Dump(*this));
  }
  return common::Error::NoError();
}

void BlockPool::Clear() {
  if (!inited_) {
    TLOG_ERROR(network_logger, "the pool is not inited! ");
    return;
  }
  TLOG_INFO(network_logger, "clear region pool. mr_id : {}, addr : {}", region_.mr_id, region_.start);
  TransportInterface* transport = TransportInterface::Get();
  if (transport != nullptr) {
    transport->UnRegisterMem(region_.mr_id);
  } else {
    // Network clear ran first: the transport and its registrations are gone.
    TLOG_ERROR(network_logger, "transport not initialized! the region is freed without unregistering, mr_id : {}",
               region_.mr_id);
  }
  common::AlignedFree(region_.start);
  region_.start = nullptr;
  idle_node_deque_.clear();
  idle_.clear();
  inited_ = false;
}

std::ostream& operator<<(std::ostream& os, const BlockPool& pool) {
  os << " head region { addr: " << pool.region_.start << ", len: " << pool.region_.size
     << ", mr_id: " << pool.region_.mr_id << ", thread id: " << pool.region_.tid
     << ", access_flags: " << pool.region_.access_flags << ", idle_node_deque size: " << pool.Size() << " } "
     << std::endl;
  return os;
}

}  // namespace zelbo::tolm::network::mempool
