/*
 * Makes blocking calls out of the callback-driven chunk client. Each operation opens the chunk's
 * pool, which also starts the client on first use, submits its request with a callback that writes
 * into the operation's own stack frame, and polls in Wait until that callback has run. A timeout
 * discards the client and the set of open pools, and the next operation builds both anew.
 */
#include "tools/gcserver_standin/chunk_io.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/error.h"
#include "kv/communal/chunk/storechunk.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tools/standin_common/chunk_io_flags.h"

namespace zelbo::tolm::tools::gcserver {

namespace chunk = kv::communal::chunk;
namespace cc = store::cc;

// Wait allows a whole operation three RPC timeouts: 1000 ms per RPC gives 3000 ms.
ChunkIo::ChunkIo(std::string master, int64_t rpc_timeout_ms)
    : master_(std::move(master)), rpc_timeout_ms_(rpc_timeout_ms), timeout_ms_(3 * rpc_timeout_ms) {}

ChunkIo::~ChunkIo() {
  if (client_) client_->Close();
}

// Accepts the codes in either sign, so callers need not know whether a result was negated.
bool ChunkIo::IsGone(int code) {
  return code == -error::kErrorChunkNotExist || code == -error::kErrorChunkAlreadyDeleted ||
         code == error::kErrorChunkNotExist || code == error::kErrorChunkAlreadyDeleted;
}

int ChunkIo::Init() {
  if (client_) return 0;
  cc::ChunkClientOptions* opts = cc::ChunkClientOptions::GetInstance();
  // These options are shared by the whole process and have to be set before the client below is
  // made.
  opts->cm_addr_list = {master_};
  opts->cm_rpc_timeout_ms = rpc_timeout_ms_;
  opts->cs_rpc_timeout_ms = rpc_timeout_ms_;
  auto client = std::make_unique<chunk::StoreChunk>(chunk::kInitStoreBrpc, 8);
  if (int rc = client->Init(0); rc != 0) return rc;
  // Stored only after a successful Init, so a failed start leaves client_ null and the next call
  // tries again.
  client_ = std::move(client);
  return 0;
}

// The flag is a plain bool without a lock, so the callback that sets it has to run on the polling
// thread.
int ChunkIo::Wait(const bool* done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
  while (!*done) {
    if (client_->Completion(16) == 0) {
      // The deadline is checked only when a poll completed nothing, so finished work is taken up
      // before time is called.
      if (std::chrono::steady_clock::now() > deadline) {
        // The callbacks refer to the caller's frame: the client goes, and
        // with it every callback still in flight.
        client_->Close();
        client_.reset();
        // These pools were opened on the client just dropped; keeping their ids would make
        // OpenPool skip them on the next one.
        open_pools_.clear();
        return -ETIMEDOUT;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  return 0;
}

int ChunkIo::OpenPool(int pool_id) {
  if (int rc = Init(); rc != 0) return rc;
  if (open_pools_.count(pool_id) != 0) return 0;
  cc::PoolInfo info;
  if (int rc = client_->OpenPool(pool_id, &info); rc != 0) return rc;
  open_pools_.insert(pool_id);
  return 0;
}

int64_t ChunkIo::ChunkSize(uint64_t chunk_id) {
  if (int rc = OpenPool(PoolOf(chunk_id)); rc != 0) return rc;
  return client_->GetPoolChunkSize(PoolOf(chunk_id));
}

int ChunkIo::Query(uint64_t chunk_id, uint32_t* length, bool* sealed) {
  if (int rc = OpenPool(PoolOf(chunk_id)); rc != 0) return rc;
  bool done = false;
  int result = 0;
  // The outputs are written even when r is an error, so they count only if Query returns 0.
  int rc = client_->QueryChunk(chunk_id, [&](int r, const cc::ChunkInfo& info) {
    result = r;
    *length = info.length;
    *sealed = info.sealed;
    done = true;
  });
  // A refused submission returns at once, without waiting for a callback.
  if (rc != 0) return rc;
  if (rc = Wait(&done); rc != 0) return rc;
  return result;
}

int ChunkIo::Read(uint64_t chunk_id, uint32_t offset, uint32_t length, std::string* data, std::string* metas) {
  if (int rc = OpenPool(PoolOf(chunk_id)); rc != 0) return rc;
  bool done = false;
  int result = 0;
  int rc = client_->ReadChunk(chunk_id, offset, length, [&](int r, const common::IOSlice& d, const common::IOSlice& m) {
    result = r;
    *data = d.to_string();
    *metas = m.to_string();
    done = true;
  });
  if (rc != 0) return rc;
  if (rc = Wait(&done); rc != 0) return rc;
  return result;
}

int ChunkIo::Alloc(int pool_id, uint64_t* chunk_id) {
  if (int rc = OpenPool(pool_id); rc != 0) return rc;
  std::vector<uint64_t> ids;
  if (int rc = client_->AllocChunk(pool_id, 1, &ids); rc != 0) return rc;
  // Any count but one is an error even though the call succeeded, and chunk_id is then left
  // untouched.
  if (ids.size() != 1) return -error::kErrorCmAllocChunksTooFew;
  *chunk_id = ids[0];
  return 0;
}

int ChunkIo::Append(uint64_t chunk_id, const std::string& data, const std::string& metas) {
  if (int rc = OpenPool(PoolOf(chunk_id)); rc != 0) return rc;
  common::IOSlice d, m;
  d = data;
  m = metas;
  bool done = false;
  int result = 0;
  // A GC copy frees more than it takes: it may fill the store's reserve.
  chunk::ChunkClient::AppendOptions options;
  options.flags = standin_common::kIoFlagUseReserve;
  int rc = client_->AppendChunk(chunk_id, d, m, options, [&](int r, uint32_t) {
    result = r;
    done = true;
  });
  if (rc != 0) return rc;
  // After a timeout the append may still have reached the store, so the chunk's length is unknown
  // until queried.
  if (rc = Wait(&done); rc != 0) return rc;
  return result;
}

int ChunkIo::Seal(uint64_t chunk_id) {
  if (int rc = OpenPool(PoolOf(chunk_id)); rc != 0) return rc;
  bool done = false;
  int result = 0;
  int rc = client_->SealChunk(chunk_id, 0, [&](int r, uint32_t) {
    result = r;
    done = true;
  });
  if (rc != 0) return rc;
  if (rc = Wait(&done); rc != 0) return rc;
  // Unlike Delete, this passes on the code for a chunk that is gone.
  return result;
}

int ChunkIo::Delete(uint64_t chunk_id) {
  if (int rc = OpenPool(PoolOf(chunk_id)); rc != 0) return rc;
  bool done = false;
  int result = 0;
  int rc = client_->DeleteChunk(chunk_id, [&](int r) {
    result = r;
    done = true;
  });
  if (rc != 0) return rc;
  if (rc = Wait(&done); rc != 0) return rc;
  // A chunk already gone counts as deleted, so a delete can be repeated after a timeout. Failures
  // to open the pool or submit are returned above as they are.
  return IsGone(result) ? 0 : result;
}

}  // namespace zelbo::tolm::tools::gcserver
