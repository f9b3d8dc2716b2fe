/*
 * Deletes chunks one at a time, turning the client's asynchronous delete into a blocking call.
 * Free first has OpenPool create the client and open the chunk's pool when needed, then polls
 * until the callback has set its local flag. The client and the set of opened pools belong
 * together: a timeout drops both, and the next Free builds them again.
 */
#include "tools/vantrel_standin/chunk_freer.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/error.h"
#include "kv/communal/chunk/storechunk.h"
#include "store/client/chunkclient/libchunkclient.h"

namespace zelbo::tolm::tools::vantrel_standin {

namespace chunk = kv::communal::chunk;
namespace cc = store::cc;

ChunkFreer::ChunkFreer(std::string master, int64_t rpc_timeout_ms)
    : master_(std::move(master)), rpc_timeout_ms_(rpc_timeout_ms) {}

ChunkFreer::~ChunkFreer() {
  if (client_) client_->Close();
}

int ChunkFreer::OpenPool(int pool_id) {
  if (!client_) {
    // The options object is shared, so these settings must be in place before the client is
    // constructed and initialised.
    cc::ChunkClientOptions* opts = cc::ChunkClientOptions::GetInstance();
    opts->cm_addr_list = {master_};
    opts->cm_rpc_timeout_ms = rpc_timeout_ms_;
    opts->cs_rpc_timeout_ms = rpc_timeout_ms_;
    auto client = std::make_unique<chunk::StoreChunk>(chunk::kInitStoreBrpc, 8);
    // The client becomes a member only after Init succeeds, so a failed attempt leaves client_
    // null and the next call starts over.
    if (int rc = client->Init(0); rc != 0) return rc;
    client_ = std::move(client);
  }
  if (open_pools_.count(pool_id) != 0) return 0;
  cc::PoolInfo info;
  if (int rc = client_->OpenPool(pool_id, &info); rc != 0) return rc;
  open_pools_.insert(pool_id);
  return 0;
}

int ChunkFreer::Free(uint64_t chunk_id) {
  // The top byte of a chunk id is its pool: 0x0500000000000009 >> 56 gives 5.
  if (int rc = OpenPool(static_cast<int>(chunk_id >> 56)); rc != 0) return rc;
  bool done = false;
  int result = 0;
  if (int rc = client_->DeleteChunk(chunk_id,
                                    [&](int r) {
                                      result = r;
                                      done = true;
                                    });
      rc != 0) {
    return rc;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * rpc_timeout_ms_);
  while (!done) {
    // A nonzero return goes straight back to testing `done`, without the sleep.
    if (client_->Completion(16) != 0) continue;
    if (std::chrono::steady_clock::now() > deadline) {
      // The callback refers to this frame: the client goes, and with it
      // the call still in flight.
      client_->Close();
      client_.reset();
      // These pools were opened on the client just dropped; left in the set, they would make
      // OpenPool skip opening them on its successor.
      open_pools_.clear();
      return -ETIMEDOUT;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The code may come with either sign, so its magnitude is compared; other results are returned
  // with their sign unchanged.
  const int code = result < 0 ? -result : result;
  return code == error::kErrorChunkNotExist || code == error::kErrorChunkAlreadyDeleted ? 0 : result;
}

}  // namespace zelbo::tolm::tools::vantrel_standin
