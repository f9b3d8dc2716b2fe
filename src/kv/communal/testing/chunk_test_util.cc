/*
 * Helpers for chunk client tests: repeatable byte patterns, and wrappers that turn the client's
 * callback calls into plain return values. Each callback wrapper starts one request, calls
 * Completion(-1) and returns what the callback stored.
 */
#include "kv/communal/testing/chunk_test_util.h"

#include <unistd.h>

namespace zelbo::tolm::kv::communal::chunk::test {

std::string Zeros(size_t n) { return std::string(n, '\0'); }

// Redirects the descriptor itself, for the whole process, and nothing here undoes it.
void JoinStdoutToStderr() { ::dup2(2, 1); }

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // The first term repeats every 256 bytes, so the second adds 17 for each 4096-byte step: with
    // seed 0, byte 0 is 1 and byte 4096 is 18. Seeds that differ by a multiple of 256 give the
    // same bytes.
    s[i] = static_cast<char>((i * 131 + (i >> 12) * 17 + seed * 29 + 1) & 0xff);
  }
  return s;
}

common::IOSlice Slice(const std::string& bytes) {
  common::IOSlice s;
  s.append(bytes);
  return s;
}

// Widened before the multiplication, so the size is not computed in 32 bits.
std::string DataOf(uint32_t blocks, uint32_t seed) { return Pattern(size_t{blocks} * kBlock, seed); }

// The seed offset adds 72 to each byte modulo 256, so metadata never matches data of the same seed
// at the same index.
std::string MetaOf(uint32_t blocks, uint32_t seed) { return Pattern(size_t{blocks} * kMeta, seed + 1000); }

LengthResult Append(ChunkClient& client, uint64_t chunk_id, const std::string& data, const std::string& meta) {
  LengthResult out;
  // The callback writes to a local by reference, so it has to run before this function returns.
  client.AppendChunk(chunk_id, Slice(data), Slice(meta), [&out](int r, uint32_t length) {
    out.called = true;
    out.ret = r;
    out.length = length;
  });
  client.Completion(-1);
  return out;
}

ReadResult Read(ChunkClient& client, uint64_t chunk_id, uint32_t offset, uint32_t length,
                ChunkClient::ReadOptions options) {
  ReadResult out;
  client.ReadChunk(chunk_id, offset, length, options,
                   [&out](int r, const common::IOSlice& data, const common::IOSlice& meta) {
                     out.called = true;
                     out.ret = r;
                     // Copied out as strings, so the result does not depend on the slices after
                     // the callback.
                     out.data = data.to_string();
                     out.meta = meta.to_string();
                   });
  client.Completion(-1);
  return out;
}

LengthResult Seal(ChunkClient& client, uint64_t chunk_id, uint32_t length) {
  LengthResult out;
  client.SealChunk(chunk_id, length, [&out](int r, uint32_t sealed) {
    out.called = true;
    out.ret = r;
    out.length = sealed;
  });
  client.Completion(-1);
  return out;
}

int Query(ChunkClient& client, uint64_t chunk_id, store::cc::ChunkInfo* info) {
  // Starts at 1 so that a callback that never ran is not taken for success.
  int ret = 1;
  client.QueryChunk(chunk_id, [&](int r, const store::cc::ChunkInfo& i) {
    ret = r;
    *info = i;
  });
  client.Completion(-1);
  return ret;
}

int Delete(ChunkClient& client, uint64_t chunk_id) {
  int ret = 1;
  client.DeleteChunk(chunk_id, [&](int r) { ret = r; });
  client.Completion(-1);
  return ret;
}

std::vector<uint64_t> Alloc(ChunkClient& client, int pool_id, int count) {
  std::vector<uint64_t> ids;
  client.AllocChunk(pool_id, count, &ids);
  return ids;
}

}  // namespace zelbo::tolm::kv::communal::chunk::test
