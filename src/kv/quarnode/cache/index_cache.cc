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
  // Every type reads through the LRU cache until the full cache exists.
  return std::make_shared<LruCacheProxy>(capacity);
}

void IndexCache::SetFactory(Factory factory) {
  std::lock_guard<std::mutex> g(g_factory_mu);
  g_factory = std::move(factory);
}

// ------------------------------------------------------------ LruCacheProxy

int LruCacheProxy::Put(int64_t region, int64_t version, const BlockByLbaVersion& blocks) {
  cache_->Update(region, version, blocks);
  return 0;
}

int LruCacheProxy::Get(int64_t region, int64_t version, uint32_t lba, uint32_t end_lba, VersionBlockByLba* out,
                       bool /*is_latest_version*/, bool /*need_version*/) {
  return cache_->Get(region, version, lba, end_lba, out);
}

int LruCacheProxy::Update(int64_t region, const std::vector<BlockChange>& changes) {
  // A relocated entry is dropped; the next read loads its new place.
  std::multimap<uint32_t, int64_t> pairs;
  for (const auto& change : changes) pairs.emplace(std::get<0>(change), std::get<1>(change));
  cache_->Invalidate(region, pairs);
  return 0;
}

int LruCacheProxy::InsertNew(int64_t region, int64_t version, const VersionBlockByLba& blocks,
                             bool /*is_latest_version*/) {
  cache_->InsertNew(region, version, blocks);
  return 0;
}

void LruCacheProxy::Invalidate(int64_t region, const std::multimap<uint32_t, int64_t>& entries) {
  cache_->Invalidate(region, entries);
}

void LruCacheProxy::InvalidateVersion(int64_t region, int64_t from, int64_t to) {
  cache_->InvalidateVersion(region, from, to);
}

void LruCacheProxy::SetLruCapacity(unsigned capacity) { cache_->SetCapacity(capacity); }

uint64_t LruCacheProxy::GetLruCacheCap() const { return cache_->capacity(); }

uint64_t LruCacheProxy::GetLruCacheSize() const { return cache_->size(); }

}  // namespace zelbo::tolm::kv::qn::indexcache
