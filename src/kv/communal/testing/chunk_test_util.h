// Helpers of the chunk client tests: byte patterns and synchronous wrappers
// that issue one operation and drain the client's completions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"
#include "kv/communal/chunk/chunk_client.h"

namespace zelbo::tolm::kv::communal::chunk::test {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kMeta = 64;

// n bytes whose value depends on the position and the seed, so that a
// misplaced or repeated block shows.
std::string Pattern(size_t n, uint32_t seed);
std::string Zeros(size_t n);
common::IOSlice Slice(const std::string& bytes);
// Data of `blocks` blocks and their metas, from one seed.
std::string DataOf(uint32_t blocks, uint32_t seed);
std::string MetaOf(uint32_t blocks, uint32_t seed);

// In a death test's child: what the child prints goes where the parent
// reads the child's output.
void JoinStdoutToStderr();

struct ReadResult {
  bool called = false;
  int ret = 1;
  std::string data;
  std::string meta;
};

struct LengthResult {
  bool called = false;
  int ret = 1;
  uint32_t length = 0;
};

// Each issues the operation, then runs Completion(-1).
LengthResult Append(ChunkClient& client, uint64_t chunk_id, const std::string& data, const std::string& meta);
ReadResult Read(ChunkClient& client, uint64_t chunk_id, uint32_t offset, uint32_t length,
                ChunkClient::ReadOptions options = {});
LengthResult Seal(ChunkClient& client, uint64_t chunk_id, uint32_t length);
int Query(ChunkClient& client, uint64_t chunk_id, store::cc::ChunkInfo* info);
int Delete(ChunkClient& client, uint64_t chunk_id);
std::vector<uint64_t> Alloc(ChunkClient& client, int pool_id, int count);

}  // namespace zelbo::tolm::kv::communal::chunk::test
