/*
 * Stands in for the chunk store client's set-up functions by defining them under their real names
 * and namespaces. Each one records its call in the shared FakeServices under its mutex, and
 * nothing is set up for real. GlobalInit and SetUseBrpc also write to the CallLog, before taking
 * that mutex, which lets a test check their order against other logged calls.
 */
#include "kv/quarnode/testing/fake_services.h"

#include <utility>

#include "common/error.h"
#include "kv/communal/chunk/storechunk.h"
#include "kv/quarnode/cluster/cluster.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/testing/call_log.h"
#include "store/client/chunkclient/libchunkclient.h"

namespace zelbo::tolm::kv::qn::test {

FakeServices& FakeServices::Get() {
  static FakeServices* f = new FakeServices;
  return *f;
}

// Leaves the CallLog as it is; a test that compares logged calls has to clear that separately.
void FakeServices::Reset() {
  std::lock_guard<std::mutex> l(mu);
  chunk_global_init_result = 0;
  chunk_global_init_args.clear();
  chunk_use_rpc_calls = 0;
  chunk_factory_installs = 0;
  chunk_config_file.clear();
}

}  // namespace zelbo::tolm::kv::qn::test

namespace zelbo::tolm::store::cc {

using kv::qn::test::CallLog;
using kv::qn::test::FakeServices;

int32_t ChunkClient::GlobalInit(uint32_t worker_num) {
  CallLog::Get().Add("chunkstore.GlobalInit");
  FakeServices& f = FakeServices::Get();
  std::lock_guard<std::mutex> l(f.mu);
  // Recorded whatever the result: with chunk_global_init_result at 3, GlobalInit(8) returns 3 and
  // still leaves 8 in the list.
  f.chunk_global_init_args.push_back(worker_num);
  return f.chunk_global_init_result;
}

void ChunkClientSetUseBrpc() {
  CallLog::Get().Add("chunkstore.SetUseBrpc");
  FakeServices& f = FakeServices::Get();
  std::lock_guard<std::mutex> l(f.mu);
  ++f.chunk_use_rpc_calls;
}

void ChunkClientSetConfigFile(const std::string& path) {
  FakeServices& f = FakeServices::Get();
  std::lock_guard<std::mutex> l(f.mu);
  // Keeps the last path only; an earlier one is overwritten without a trace.
  f.chunk_config_file = path;
}

}  // namespace zelbo::tolm::store::cc

namespace zelbo::tolm::kv::communal::chunk {

// Layer tests keep MemChunk and the fake set-up above: the real client would
// bring the chunk store client in.
void InstallStoreChunkFactory() {
  kv::qn::test::FakeServices& f = kv::qn::test::FakeServices::Get();
  std::lock_guard<std::mutex> l(f.mu);
  ++f.chunk_factory_installs;
}

}  // namespace zelbo::tolm::kv::communal::chunk
