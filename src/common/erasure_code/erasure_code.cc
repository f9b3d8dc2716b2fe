/*
 * Supplies the buffer handling around a codec's virtual encode_chunks and decode_chunks, and the
 * per-thread registry that makes codecs. Encoding runs encode_prepare to lay out k + m equal,
 * aligned, contiguous shards, then the codec fills the parity, then unwanted shards are dropped.
 * Decoding shares what is present, allocates blocks for what is missing and lets the codec fill
 * them. The registry looks a plugin up by name, makes it on first use and asks it for the codec; a
 * process-wide list behind a mutex keeps plugins alive after their registry is gone.
 */
#include "common/erasure_code/erasure_code.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/buffer/aligned.h"
#include "common/mutex.h"
#include "common/rpc/iobuf.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {

namespace {

// Appends one fresh block of `size` bytes aligned to SIMD_ALIGN to *out and
// returns its first byte.
unsigned char* AppendAlignedBlock(rpc::IOBuf* out, uint64_t size, uint64_t alignment) {
  BlockMem mem = BlockMem_AllocateAligned(size, alignment);
  TOLM_ASSERT(mem.data != nullptr);
  // The IOBuf takes the block over together with its deleter, so the pointer returned is valid
  // only while an IOBuf still refers to the block.
  out->append_user_data(mem.data, size, mem.deleter);
  return static_cast<unsigned char*>(mem.data);
}

}  // namespace

// ---- ErasureCode: raw buffers ----

int ErasureCode::_minimum_to_decode(const std::set<int>& want, const std::set<int>& available, std::set<int>* minimum) {
  if (std::includes(available.begin(), available.end(), want.begin(), want.end())) {
    *minimum = want;
    return 0;
  }
  const uint32_t k = get_data_chunk_count();
  if (available.size() < k) return -5;
  auto it = available.begin();
  // The set is sorted, so this takes the lowest indexes and data shards come before parity. With k
  // = 4, want {1} and available {0, 2, 3, 4, 5}, the result is {0, 2, 3, 4}.
  for (uint32_t i = 0; i < k; ++i, ++it) minimum->insert(*it);
  return 0;
}

int ErasureCode::sanity_check_k_m(unsigned k, unsigned m) const { return (k < 2 || m < 1) ? -22 : 0; }

int ErasureCode::encode(std::vector<void*>* buffers, uint32_t length) { return encode_chunks(buffers, length); }

int ErasureCode::minimum_to_decode(const std::set<int>& want, const std::set<int>& available, std::set<int>* minimum) {
  return _minimum_to_decode(want, available, minimum);
}

// ---- ErasureCode: IOBuf forms ----

int ErasureCode::encode_prepare(const rpc::IOBuf& object, std::map<int, rpc::IOBuf>& encoded) const {
  const uint32_t k = get_data_chunk_count();
  const uint32_t n = get_chunk_count();
  const uint64_t length = object.length();
  // An empty object has no shard length (0) to cut it by.
  if (length == 0) return -22;
  const uint64_t blocksize = get_chunk_size(static_cast<uint32_t>(length));
  // Number of shards the object fills completely. With k = 4, 10000 bytes and a shard length of
  // 2560, full is 3; the fourth shard gets the remaining 2320 bytes and 240 zeros.
  const uint64_t full = length / blocksize;

  for (uint64_t i = 0; i < full; ++i) {
    rpc::IOBuf& chunk = encoded[static_cast<int>(i)];
    object.append_to(&chunk, blocksize, i * blocksize);
    // A slice of the object may start at an unaligned address or span several blocks; only then is
    // it copied into a fresh block, otherwise it goes on sharing the object's memory.
    RebuildAlignedSizeAndMemory(chunk, blocksize, SIMD_ALIGN);
    TOLM_ASSERT(IsContiguous(chunk) == true);
  }
  if (full < k) {
    // Zeroed padding: the parity must not depend on old heap contents.
    const uint64_t remainder = length - full * blocksize;
    // When the object ends exactly on a shard boundary, remainder is 0 and this shard is padding
    // throughout.
    unsigned char* block = AppendAlignedBlock(&encoded[static_cast<int>(full)], blocksize, SIMD_ALIGN);
    object.copy_to(block, remainder, full * blocksize);
    std::memset(block + remainder, 0, blocksize - remainder);
    for (uint32_t i = static_cast<uint32_t>(full) + 1; i < k; ++i) {
      std::memset(AppendAlignedBlock(&encoded[static_cast<int>(i)], blocksize, SIMD_ALIGN), 0, blocksize);
      TOLM_ASSERT(IsContiguous(encoded[i]) == true);
    }
  }
  for (uint32_t i = k; i < n; ++i) {
    // Parity blocks are left uninitialised, since encode_chunks overwrites them whole.
    AppendAlignedBlock(&encoded[static_cast<int>(i)], blocksize, SIMD_ALIGN);
    TOLM_ASSERT(IsContiguous(encoded[i]) == true);
  }
  return 0;
}

int ErasureCode::encode(const std::set<int>& want, const rpc::IOBuf& object, std::map<int, rpc::IOBuf>* encoded) {
  const int n = static_cast<int>(get_chunk_count());
  int r = encode_prepare(object, *encoded);
  if (r != 0) return r;
  r = encode_chunks(want, encoded);
  if (r != 0) return r;
  // Erasing has to wait until after encode_chunks, which needs every data shard and a buffer for
  // every parity shard, wanted or not.
  for (int i = 0; i < n; ++i) {
    if (want.count(i) == 0) encoded->erase(i);
  }
  return 0;
}

int ErasureCode::decode(const std::set<int>& want, const std::map<int, rpc::IOBuf>& chunks,
                        std::map<int, rpc::IOBuf>* decoded) {
  // Shards of other lengths are not one stripe (and a longer one would not
  // fit a rebuilt block): refused before anything is shared or allocated.
  const uint64_t blocksize = chunks.empty() ? 0 : chunks.begin()->second.length();
  for (const auto& [i, chunk] : chunks) {
    if (chunk.length() != blocksize) return -22;
  }
  bool all_present = true;
  for (int i : want) all_present = all_present && chunks.count(i) != 0;
  if (all_present) {
    for (int i : want) (*decoded)[i] = chunks.at(i);
    return 0;
  }
  // Nothing to take the shard length from.
  if (blocksize == 0) return -22;

  const int n = static_cast<int>(get_chunk_count());
  for (int i = 0; i < n; ++i) {
    rpc::IOBuf& out = (*decoded)[i];
    const auto present = chunks.find(i);
    if (present != chunks.end()) {
      // This shares the caller's blocks. A rebuild swaps a new block into `out` alone, so the
      // caller's `chunks` keep their own buffers.
      out = present->second;
      const bool rebuilt = RebuildAlignedSizeAndMemory(out, blocksize, SIMD_ALIGN);
      TLOG_DEBUG(common_logger, "exist chunk idx={} need rebuild={}", i, rebuilt ? 1 : 0);
    } else {
      // An entry left in *decoded from earlier use would otherwise stay in front of the new block
      // and make the shard too long.
      out.clear();
      AppendAlignedBlock(&out, blocksize, SIMD_ALIGN);
    }
    TOLM_ASSERT(IsContiguous((*decoded)[i]) == true);
  }
  return decode_chunks(want, chunks, decoded);
}

int ErasureCode::decode_concat(const std::map<int, rpc::IOBuf>& chunks, rpc::IOBuf* out) {
  const int k = static_cast<int>(get_data_chunk_count());
  std::set<int> want;
  for (int i = 0; i < k; ++i) want.insert(i);
  std::map<int, rpc::IOBuf> decoded;
  const int r = decode(want, chunks, &decoded);
  if (r == 0) {
    // Reached only on success, so *out is unchanged when decoding fails.
    for (int i = 0; i < k; ++i) out->append(decoded[i]);
  }
  return r;
}

// ---- IOBuf functions ----

bool IOBuf_SizeAligned(const rpc::IOBuf& buf, uint64_t alignment) { return buf.length() % alignment == 0; }

bool IOBuf_MemAligned(const rpc::IOBuf& buf, uint64_t alignment) {
  // For a power of two, alignment - 1 masks the low address bits: with 32, the lowest five must be
  // zero.
  return (reinterpret_cast<uintptr_t>(buf.fetch1()) & (alignment - 1)) == 0;
}

bool IsContiguous(const rpc::IOBuf& buf) {
  const size_t blocks = buf.backing_block_num();
  if (blocks <= 1) return true;
  const char* start = buf.backing_block(0).data();
  size_t total = buf.backing_block(0).size();
  for (size_t i = 1; i < blocks; ++i) {
    const std::string_view block = buf.backing_block(i);
    if (block.empty()) continue;
    // Compares with the end of the run so far: after a 4096-byte block at 0x1000, the next
    // non-empty one must start at 0x2000.
    if (block.data() != start + total) return false;
    total += block.size();
  }
  return true;
}

bool RebuildAlignedSizeAndMemory(rpc::IOBuf& buf, uint64_t size, uint64_t alignment) {
  if (buf.empty()) return false;
  // A longer buffer would not fit the block; callers pass exactly `size`.
  if (buf.length() > size) return false;
  // The length is between 1 and `size` here, so being a multiple of `size` means being equal to
  // it. A shorter buffer is always rebuilt and zero-padded.
  if (IOBuf_MemAligned(buf, alignment) && IOBuf_SizeAligned(buf, size) && IsContiguous(buf)) return false;
  rpc::IOBuf rebuilt;
  unsigned char* block = AppendAlignedBlock(&rebuilt, size, alignment);
  const size_t copied = buf.copy_to(block, buf.length());
  std::memset(block + copied, 0, size - copied);
  // The old blocks are released only now, with `rebuilt`, after their bytes have been copied out.
  buf.swap(rebuilt);
  return true;
}

// ---- Registry ----

namespace {

// Every plugin ever made, so that they stay reachable (and alive) after a
// registry drops them: codecs keep pointers into their table caches. Locked
// only when a plugin is made, once per thread.
void KeepPlugin(ErasureCodePlugin* plugin) {
  static Mutex mu;
  // The vector is allocated with new and never deleted, so no destructor at process exit takes the
  // plugins out of reach.
  static auto* kept PT_GUARDED_BY(mu) = new std::vector<ErasureCodePlugin*>();
  MutexLock lock(mu);
  kept->push_back(plugin);
}

}  // namespace

thread_local std::unique_ptr<ErasureCodePluginRegistry> ErasureCodePluginRegistry::singleton;

ErasureCodePluginRegistry* ErasureCodePluginRegistry::instance() {
  // The pointer is thread_local, so the check and the creation need no lock.
  if (!singleton) singleton = std::make_unique<ErasureCodePluginRegistry>();
  return singleton.get();
}

void ErasureCodePluginRegistry::destroy() { singleton.reset(); }

int ErasureCodePluginRegistry::add(const std::string& name, ErasureCodePlugin** plugin) {
  if (plugins_.count(name) != 0) return -17;
  if (name == "isa") {
    auto* made = MakeIsaPlugin();
    // Registered before it enters the map, because plugins_ holds plain pointers and owns nothing.
    KeepPlugin(made);
    plugins_[name] = made;
    *plugin = made;
    return 0;
  }
  if (name == "ksa") {
    TLOG_ERROR(common_logger, "ksa only support arm platform");
    return -22;
  }
  TLOG_ERROR(common_logger, "invalid name {}", name);
  return -22;
}

ErasureCodePlugin* ErasureCodePluginRegistry::get(const std::string& name) {
  const auto it = plugins_.find(name);
  return it == plugins_.end() ? nullptr : it->second;
}

int ErasureCodePluginRegistry::factory(const std::string& plugin_name, const std::string& matrix_type, uint32_t k,
                                       uint32_t m, ErasureCodeInterfaceRef* codec) {
  TLOG_LIMIT(common_logger, info, 60, 1, "plugin_name is {}, matrix_type is {}", plugin_name, matrix_type);
  ErasureCodePlugin* plugin = get(plugin_name);
  if (plugin == nullptr) {
    const int r = add(plugin_name, &plugin);
    if (r != 0) {
      TLOG_ERROR(common_logger, "add plugin fail, r = {}", r);
      return r;
    }
  }
  // A plugin entered just above stays entered even if this call fails, so a retry with other
  // parameters finds it through get.
  const int r = plugin->factory(matrix_type, k, m, codec);
  if (r != 0) TLOG_ERROR(common_logger, "factory fail, plugin_name={}", plugin_name);
  return r;
}

int ErasureCodePluginRegistry::remove(const std::string& name) {
  const auto it = plugins_.find(name);
  if (it == plugins_.end()) return -2;
  // Codecs made earlier go on using the dropped plugin, while the next factory call for this name
  // makes a new one.
  plugins_.erase(it);
  return 0;
}

}  // namespace zelbo::tolm::common
