// The rig of the mounted file system's tests: maps of fs1, a started client
// leased from the fake fs master over the scripted chunk store with fs1
// (pool 3) made on it, and waiters for map refreshes and chunk allocations
// with stable addresses.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/testing/log_capture.h"
#include "master_client.pb.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/filesystem.h"
#include "vantrel/client/testing/fake_fs_master.h"
#include "vantrel/client/testing/scripted_file_layer.h"
#include "vantrel/common/FsMap_fixture.h"

namespace zelbo::tolm::vantrel::client::test {

constexpr uint64_t kFsVer = 4;

using Shard = vantrel::test::FixtureShard;
// A map waiter's call: code, map version, fs version.
using MapCall = std::tuple<int, uint64_t, uint64_t>;

// fs1 (fs version kFsVer) over `shards`.
::vantrel::GetFsMapResponse MapOf(uint64_t map_ver, const std::vector<Shard>& shards);
// fs1 over its three usual name shards.
::vantrel::GetFsMapResponse Map(uint64_t map_ver);

// Captured records whose message holds `text`.
int CountLogged(::zelbo::tolm::test::ScopedCapture& capture, const std::string& text);

// fs1 (id 1, pool 3) without a client.
std::shared_ptr<FileSystem> Detached();

class FsRig : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::shared_ptr<FileSystem> NewFs(uint32_t id, const std::string& name);
  template <typename F>
  auto Loop(F fn) -> decltype(fn()) {
    return OnLoop(*client_, std::move(fn));
  }
  // Checks `pred` on the loop until it holds (up to 10 s).
  bool Eventually(const std::function<bool()>& pred);

  FakeFsMaster master_;
  // The client's settings; a case may change them between operations.
  std::shared_ptr<Configs> configs_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<AllocScriptedChunks> chunks_;
  std::shared_ptr<FileSystem> fs_;
};

// Map waiters wanting the given versions; their calls are the loop's.
struct MapWaiters {
  explicit MapWaiters(std::vector<uint64_t> wants);
  size_t Called() const;

  std::vector<FileSystem::WaitMapUpdateCtx> ctxs;
  std::vector<std::vector<MapCall>> calls;
  std::vector<int> order;
};

// Chunk requests for the given counts; their results are the loop's.
struct ChunkWaiters {
  explicit ChunkWaiters(const std::vector<uint64_t>& needs);
  size_t Called() const;

  std::vector<FileSystem::WaitChunkAllocCtx> ctxs;
  std::vector<std::vector<int>> results;
};

}  // namespace zelbo::tolm::vantrel::client::test
