// The memory of the full block-index cache, reserved once at server start.
#pragma once

namespace zelbo::tolm::kv::qn::lbapage_cache {

class FullCacheResource {
 public:
  // The process-wide instance, made on first use.
  static FullCacheResource* GetInstance();
  // Prepares the memory pools of the full index cache (only logs when the
  // index cache type is "lru"). Once, at server start.
  void InitResource();

 private:
  FullCacheResource() = default;
};

}  // namespace zelbo::tolm::kv::qn::lbapage_cache
