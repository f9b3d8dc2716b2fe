// The erasure code of the chunk store client and the per-thread registry that
// hands codecs out.
//
// A stripe is cut into k data shards; a codec adds m parity shards, and any k
// of the k + m shards rebuild the others. Shards are numbered 0 to k + m - 1,
// data first. In the operation names a shard's buffer is called a chunk.
//
// Results are small negative errno values: -22 invalid argument, -5 not
// enough shards, -17 plugin already entered, -2 plugin not entered, -1 the
// codec cannot rebuild.
//
// Threads: a registry, its plugins and the codecs they make belong to the
// thread that made them; nothing here takes a lock on the data path.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zelbo::tolm::common {

namespace rpc {
class IOBuf;
}  // namespace rpc

class ErasureCode {
 public:
  // Alignment of every shard buffer that the IOBuf forms allocate or rebuild.
  static constexpr uint32_t SIMD_ALIGN = 32;

  virtual ~ErasureCode() = default;

  // Validates the parameters and builds the coding tables; 0 or -22. A codec
  // from the registry has run it already; running it again reuses the tables.
  virtual int init() = 0;
  virtual uint32_t get_chunk_count() const = 0;       // k + m
  virtual uint32_t get_data_chunk_count() const = 0;  // k
  // The shard length for an object of `object_size` bytes.
  virtual uint32_t get_chunk_size(uint32_t object_size) const = 0;

  // Every entry 0 to k + m - 1 of *encoded must be one contiguous block of the
  // same length (encode_prepare makes them so); the parity entries are
  // written. `want` is not consulted.
  virtual int encode_chunks(const std::set<int>& want, std::map<int, rpc::IOBuf>* encoded) = 0;
  // `buffers` holds k + m pointers to `length` bytes each: the data shards
  // (read), then the parity shards (written).
  virtual int encode_chunks(std::vector<void*>* buffers, uint32_t length) = 0;
  // `chunks` holds the shards present; every entry 0 to k + m - 1 of *decoded
  // is a contiguous block, the present ones holding their bytes. Writes every
  // missing shard.
  virtual int decode_chunks(const std::set<int>& want, const std::map<int, rpc::IOBuf>& chunks,
                            std::map<int, rpc::IOBuf>* decoded) = 0;
  // `chunks` has k + m entries, null for a missing shard; `buffers` holds k + m
  // buffers of `length` bytes and the present shards' bytes stand there: the
  // survivors are read from `buffers`, not from `chunks`. Writes every missing
  // shard, wanted or not.
  virtual int decode_chunks(const std::vector<void*>& chunks, std::vector<void*>* buffers, uint32_t length) = 0;

  // The shards to read for `want`: `want` itself when all of it is available,
  // else the k lowest available indexes, inserted into *minimum (not cleared
  // first). -5, *minimum unchanged, when fewer than k are available.
  virtual int _minimum_to_decode(const std::set<int>& want, const std::set<int>& available, std::set<int>* minimum);

  // 0 when k >= 2 and m >= 1, else -22.
  int sanity_check_k_m(unsigned k, unsigned m) const;

  // Raw-buffer encode: the vector form of encode_chunks.
  int encode(std::vector<void*>* buffers, uint32_t length);
  // Raw-buffer decode: 0 at once, touching nothing, when every wanted shard is
  // present; otherwise the vector form of decode_chunks (0, or -1 when the
  // shards cannot be rebuilt; the buffers are then undefined).
  // Inline: a stripe read's decode is then one call above the codec's.
  int decode(const std::set<int>& want, const std::vector<void*>& chunks, std::vector<void*>* buffers,
             uint32_t length) {
    // Only the wanted shards are looked at: a stripe read wants a few.
    for (int w : want) {
      if (w < 0 || static_cast<size_t>(w) >= chunks.size() || chunks[w] == nullptr) {
        return decode_chunks(chunks, buffers, length);
      }
    }
    return 0;
  }
  int minimum_to_decode(const std::set<int>& want, const std::set<int>& available, std::set<int>* minimum);

  // Cuts `object` into k data shards of get_chunk_size bytes, sharing its
  // blocks where they are aligned, and allocates the m parity shards; the
  // padding after the object is zero. Every shard is one SIMD_ALIGN-aligned
  // block. `encoded` is expected empty. -22 for an empty object, 0 otherwise.
  int encode_prepare(const rpc::IOBuf& object, std::map<int, rpc::IOBuf>& encoded) const;
  // encode_prepare plus encode_chunks; *encoded keeps only the wanted shards.
  int encode(const std::set<int>& want, const rpc::IOBuf& object, std::map<int, rpc::IOBuf>* encoded);
  // Shares the wanted shards when all are present; otherwise rebuilds every
  // missing shard into *decoded (every index then present). -22, with nothing
  // allocated, when `chunks` is empty or its shards differ in length.
  int decode(const std::set<int>& want, const std::map<int, rpc::IOBuf>& chunks, std::map<int, rpc::IOBuf>* decoded);
  // Rebuilds the data shards and appends them, in order, to *out: k times the
  // shard length, padding included.
  int decode_concat(const std::map<int, rpc::IOBuf>& chunks, rpc::IOBuf* out);
};

using ErasureCodeInterfaceRef = std::shared_ptr<ErasureCode>;

// The buffer's length is a multiple of `alignment` (any non-zero value).
bool IOBuf_SizeAligned(const rpc::IOBuf& buf, uint64_t alignment);
// The first byte's address is a multiple of `alignment` (a power of two). True
// for an empty buffer.
bool IOBuf_MemAligned(const rpc::IOBuf& buf, uint64_t alignment);
// At most one backing block, or blocks that follow one another in memory.
bool IsContiguous(const rpc::IOBuf& buf);
// Makes `buf` one block of `size` bytes aligned to `alignment` (a power of
// two) holding its bytes, copying them once, unless it is that already.
// Returns true when it copied. An empty buffer, or one longer than `size`,
// is left alone (false).
bool RebuildAlignedSizeAndMemory(rpc::IOBuf& buf, uint64_t size, uint64_t alignment);

// A named maker of codecs.
class ErasureCodePlugin {
 public:
  virtual ~ErasureCodePlugin() = default;
  // Creates and initialises a codec of technique `matrix_type` with k data and
  // m parity shards into *codec; 0, or a non-zero code with *codec untouched.
  virtual int factory(const std::string& matrix_type, uint32_t k, uint32_t m, ErasureCodeInterfaceRef* codec) = 0;
};

// A new "isa" plugin (Reed-Solomon over ISA-L); made by the registry, which
// names the plugins, and defined beside the codec in isa/.
ErasureCodePlugin* MakeIsaPlugin();

// Plugin name to plugin, one registry per thread. The only plugin is "isa"
// (Reed-Solomon over ISA-L); "ksa" exists only on Arm builds. Plugins are made
// on first use and never destroyed: every codec refers to its plugin's table
// cache.
class ErasureCodePluginRegistry {
 public:
  // The calling thread's registry, created empty on its first call.
  static ErasureCodePluginRegistry* instance();
  // Destroys the calling thread's registry (its plugins stay alive).
  static void destroy();

  virtual ~ErasureCodePluginRegistry() = default;

  // Enters the plugin of `name` and stores it in *plugin: 0; -17 when the name
  // is entered already; -22 for an unknown name. *plugin is set only on 0.
  int add(const std::string& name, ErasureCodePlugin** plugin);
  // The entered plugin, or null.
  ErasureCodePlugin* get(const std::string& name);
  // A ready codec from plugin `plugin_name` (entered on first use) into
  // *codec: 0, or the failing step's code with *codec untouched.
  int factory(const std::string& plugin_name, const std::string& matrix_type, uint32_t k, uint32_t m,
              ErasureCodeInterfaceRef* codec);
  // Drops the entry (the plugin stays alive): 0, or -2 when not entered.
  int remove(const std::string& name);

 private:
  // The calling thread's registry, empty until its first instance() call;
  // released when the thread ends (its plugins stay).
  static thread_local std::unique_ptr<ErasureCodePluginRegistry> singleton;

  std::map<std::string, ErasureCodePlugin*> plugins_;
};

}  // namespace zelbo::tolm::common
