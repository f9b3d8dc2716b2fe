// The transport's own memory: one allocation made at network start and
// registered as the transport's work-request and message buffers.
#pragma once

#include <cstdint>

namespace zelbo::tolm::network::mempool {

class ProxyPool {
 public:
  static ProxyPool* Get();

  // Allocates `size` bytes aligned to 4096; 0, or -11001. A second call
  // keeps the pool it has and ignores `size`.
  int Init(long size);
  // Registers the pool with the transport (three registrations); 0, -11808
  // before Init, -11839 without a transport, -11809 when refused.
  int RegisterMemory();
  // Drops the registrations; nothing before Init, without a transport or
  // when the pool is not registered.
  void UnRegisterMemory();
  // Frees the pool; does not unregister it.
  void Clear();

  bool inited() const { return inited_; }
  void* base() const { return region_base_; }
  int64_t size() const { return size_; }
  int32_t mr_id() const { return mr_id_; }

 private:
  void* region_base_ = nullptr;
  int32_t mr_id_ = 0;
  int64_t size_ = 0;
  bool inited_ = false;
  bool registered_ = false;
};

}  // namespace zelbo::tolm::network::mempool
