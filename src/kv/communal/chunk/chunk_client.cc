/*
 * Supplies the fallback behaviour of the chunk client base class and manages one client per
 * thread. InitTls builds either a client from the installed factory or an in-memory one,
 * initialises it, and only then puts it in the thread's slot, which the other thread-level
 * functions use. The pool getters read a per-client cache, so a pool has to be opened on the same
 * client before its sizes can be looked up.
 */
#include "kv/communal/chunk/chunk_client.h"

#include <atomic>
#include <utility>

#include "common/error.h"
#include "kv/communal/chunk/memchunk.h"
#include "store/client/chunkclient/cc_error.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::communal::chunk {

namespace {

constexpr uint32_t kDefaultStripeSize = 16384;
constexpr uint32_t kMemChunkSize = 134217728;  // 128 MiB
constexpr int kDefaultDepth = 32;

thread_local std::shared_ptr<ChunkClient> tls_client;
// Shared by every thread, unlike the client slot, so it is atomic; a factory must be installed
// before a thread asks for a store flag.
std::atomic<StoreChunkFactory> store_factory{nullptr};

}  // namespace

common::Error ToError(int code) { return store::cc::ToError(code); }

ChunkClient::~ChunkClient() = default;

int ChunkClient::Init(int /*sub_queue_id*/) { return 0; }

void ChunkClient::Close() {}

int ChunkClient::ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, ReadChunkCallback callback) {
  return ReadChunk(chunk_id, offset, length, ReadOptions{}, std::move(callback));
}

int ChunkClient::AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                             AppendChunkCallback callback) {
  return AppendChunk(chunk_id, data, meta, AppendOptions{}, std::move(callback));
}

uint32_t ChunkClient::GetStripeSize(uint64_t /*chunk_id*/) const { return kDefaultStripeSize; }

uint32_t ChunkClient::GetMaxAppendSize(uint64_t /*chunk_id*/) const { return 0; }

// On either error *info is left untouched.
int ChunkClient::GetPoolInfo(int pool_id, store::cc::PoolInfo* info) const {
  if (pool_id < 1) return -error::kErrorChunkClientWrongParameters;
  auto it = pool_infos_.find(pool_id);
  if (it == pool_infos_.end()) return -error::kErrorChunkClientPoolNotOpened;
  *info = it->second;
  return 0;
}

int ChunkClient::GetLatencies(store::cc::ChunkClientLatencies* latencies) const {
  if (latencies != nullptr) *latencies = store::cc::ChunkClientLatencies{};
  return 0;
}

// Sizes and negated error codes share the return value, so callers must test the sign before using
// it as a size.
int ChunkClient::GetPoolChunkSize(int pool_id) const {
  store::cc::PoolInfo info;
  int r = GetPoolInfo(pool_id, &info);
  if (r != 0) return r;
  return static_cast<int>(info.chunk_size);
}

// An id with top byte 3 looks up pool 3; a top byte of 0 gives pool 0, which is rejected as a
// wrong parameter.
int ChunkClient::GetChunkSize(uint64_t chunk_id) const {
  return GetPoolChunkSize(static_cast<int>(store::cc::GetPoolId(chunk_id)));
}

void SetStoreChunkFactory(StoreChunkFactory factory) { store_factory.store(factory); }

int InitTls(InitFlag flag, int depth, int sub_queue_id) {
  std::unique_ptr<ChunkClient> client;
  if (IsStoreFlag(flag)) {
    StoreChunkFactory factory = store_factory.load();
    if (factory == nullptr) {
      TLOG_ERROR(kv_logger, "chunk client flag={}: the store-backed chunk client is not built in.",
                 static_cast<int>(flag));
      return -1;
    }
    // A depth of 0 or -5 becomes 32, while 1 is passed on as it is. The in-memory client takes no
    // depth.
    client.reset(factory(flag, depth < 1 ? kDefaultDepth : depth));
    if (!client) return -1;
  } else {
    client = std::make_unique<MemChunk>(flag, kMemChunkSize);
  }
  int r = client->Init(sub_queue_id);
  if (r != 0) return r;
  // Reached only after Init succeeded; on the earlier returns the unique_ptr destroys the new
  // client and the slot keeps its old one.
  tls_client = std::shared_ptr<ChunkClient>(client.release());
  return 0;
}

std::shared_ptr<ChunkClient> GetTlsClient() { return tls_client; }

void SetTlsClient(std::shared_ptr<ChunkClient>&& client) { tls_client = std::move(client); }

int CompletionTls(int max) {
  ChunkClient* client = tls_client.get();
  if (client == nullptr) return -1;
  return client->Completion(max);
}

void DestroyTls() { tls_client.reset(); }

}  // namespace zelbo::tolm::kv::communal::chunk
