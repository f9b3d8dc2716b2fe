/*
 * Builds a started client on top of the fake master and the in-memory chunk store, makes file
 * systems for it, and offers recorders for their callbacks. SetUp depends on its order: chunk
 * store factory, master, settings, client, and a file system once the client has its id. Rig code
 * reaches client state through Loop where it must be read on the client's side. The waiters keep
 * each callback's result, so a test can tell a missing call from a repeated one.
 */
#include "vantrel/client/testing/fs_rig.h"

#include <chrono>

#include "common/testing/wait_until.h"
#include "config/configs.h"
#include "vantrel/client/cc_wrapper/chunk_client_proxy.h"
#include "vantrel/client/client/client_configs.h"

namespace zelbo::tolm::vantrel::client::test {

::vantrel::GetFsMapResponse MapOf(uint64_t map_ver, const std::vector<Shard>& shards) {
  return vantrel::test::FsMapOf(map_ver, kFsVer, shards);
}

::vantrel::GetFsMapResponse Map(uint64_t map_ver) { return vantrel::test::ThreeShardMap(map_ver, kFsVer); }

int CountLogged(::zelbo::tolm::test::ScopedCapture& capture, const std::string& text) {
  int n = 0;
  // Counts records, not occurrences: a message that contains the text twice adds 1.
  for (const auto& r : capture.Records()) n += r.message.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// A file system with no client and no chunk store behind it: locking its weak pointer yields null.
std::shared_ptr<FileSystem> Detached() {
  store::cc::PoolInfo pool;
  pool.pool_id = 3;
  return std::make_shared<FileSystem>(1, "fs1", pool, std::weak_ptr<Client>(), nullptr);
}

void FsRig::SetUp() {
  // Has to precede the client, whose chunk store wrapper comes from this factory; otherwise the
  // cast below yields null and SetUp fails.
  ChunkClientWrapper::SetFactoryForTest([] { return new AllocScriptedChunks; });
  ASSERT_EQ(master_.Start(), 0);
  configs_ = FastConfigs();
  // Held map requests must not time out on a slow machine. Channels keep
  // the time-out they were made with: set it before the first call.
  configs_->vtl_client_brpc_timeout_ms = 60000;
  client_ = Client::CreateInstance("host", SettingsOf(configs_));
  client_->set_fm_addr_list({master_.addr()});
  client_->Start();
  ASSERT_TRUE(common::test::WaitUntil([this] { return client_->state().load() == Client::kStateClientIdApplied; },
                                      std::chrono::seconds(20)));
  chunks_ = Loop([this] { return std::dynamic_pointer_cast<AllocScriptedChunks>(client_->chunk_client()); });
  ASSERT_TRUE(chunks_);
  fs_ = NewFs(1, "fs1");
}

void FsRig::TearDown() {
  // The client stops first, while the test factory is still in place for it.
  client_->Stop();
  ChunkClientWrapper::SetFactoryForTest(nullptr);
}

std::shared_ptr<FileSystem> FsRig::NewFs(uint32_t id, const std::string& name) {
  store::cc::PoolInfo pool;
  pool.pool_id = 3;
  return std::make_shared<FileSystem>(id, name, pool, client_, client_->chunk_client());
}

bool FsRig::Eventually(const std::function<bool()>& pred) {
  // Each poll runs the predicate anew through Loop, so it may read the state that Loop gives
  // access to.
  return common::test::WaitUntil([&] { return Loop(pred); });
}

// Both vectors get their full size up front, and the callbacks capture `this` and an index. The
// object must therefore stay where it is while a context is pending. `order` records which context
// was called when, across all of them.
MapWaiters::MapWaiters(std::vector<uint64_t> wants) : ctxs(wants.size()), calls(wants.size()) {
  for (size_t i = 0; i < wants.size(); ++i) {
    ctxs[i].want_map_ver = wants[i];
    ctxs[i].cb = [this, i](int r, uint64_t m, uint64_t f) {
      calls[i].emplace_back(r, m, f);
      order.push_back(static_cast<int>(i));
    };
  }
}

size_t MapWaiters::Called() const {
  size_t n = 0;
  // Adds up calls, not contexts: sizes 1, 0 and 2 give 3, so a repeated callback shows up in the
  // total.
  for (const auto& c : calls) n += c.size();
  return n;
}

ChunkWaiters::ChunkWaiters(const std::vector<uint64_t>& needs) : ctxs(needs.size()), results(needs.size()) {
  for (size_t i = 0; i < needs.size(); ++i) {
    ctxs[i].need_num = needs[i];
    // Appends instead of overwriting, so a second callback for the same context stays visible.
    ctxs[i].cb = [this, i](int r) { results[i].push_back(r); };
  }
}

size_t ChunkWaiters::Called() const {
  size_t n = 0;
  for (const auto& r : results) n += r.size();
  return n;
}

}  // namespace zelbo::tolm::vantrel::client::test
