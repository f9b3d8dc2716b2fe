#include "kv/quarnode/cache/index_cache.h"

namespace zelbo::tolm::kv::qn::indexcache {
namespace {
std::mutex g_factory_mu;
IndexCache::Factory g_factory;  // guarded by g_factory_mu
}  // namespace

std::shared_ptr<IndexCache> IndexCache::CreateInstance(unsigned capacity) {
  Factory f;
  {
    std::lock_guard<std::mutex> g(g_factory_mu);
    f = g_factory;
  }
  if (f) return f(capacity);
  return std::make_shared<IndexCache>();
}

void IndexCache::SetFactory(Factory factory) {
  std::lock_guard<std::mutex> g(g_factory_mu);
  g_factory = std::move(factory);
}

}  // namespace zelbo::tolm::kv::qn::indexcache
