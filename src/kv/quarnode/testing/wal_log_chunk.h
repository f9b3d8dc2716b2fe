// Log chunks for replay tests: a builder that lays out a header run and ops
// as the appender writes them (metas can be edited afterwards to damage
// them), and a writer that puts the result into the process-wide in-memory
// chunk tables through a client of the calling thread's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"
#include "kv/communal/chunk/memchunk.h"
#include "kv/quarnode/wal/iometa.h"
#include "kv/quarnode/wal/types.h"

namespace zelbo::tolm::kv::qn::test {

class LogChunkBuilder {
 public:
  explicit LogChunkBuilder(int64_t region_sn) { tag_.region_sn = region_sn; }

  // A header run of `blocks` blocks (one stripe) carrying `last_lsn`.
  LogChunkBuilder& Header(int64_t last_lsn, uint32_t blocks = 4);
  // A write of `count` blocks at `lba`; block k holds bytes derived from the
  // LSN and k, with its checksum.
  LogChunkBuilder& Write(int64_t lsn, int64_t version, uint32_t lba, uint32_t count);
  // A discard of `count` blocks at `lba`: one zero block.
  LogChunkBuilder& Discard(int64_t lsn, int64_t version, uint32_t lba, uint32_t count);
  // Zero blocks with zero metas, as if never written.
  LogChunkBuilder& Zeros(uint32_t blocks);

  uint32_t blocks() const { return static_cast<uint32_t>(metas_.size() / wal::kBlockMetaSize); }
  uint32_t bytes() const { return blocks() * wal::kBlockSize; }
  // Editable meta and data of block i.
  wal::blockmeta::IOBlockMeta* io_meta(uint32_t block);
  char* block_data(uint32_t block) { return data_.data() + static_cast<size_t>(block) * wal::kBlockSize; }

  common::IOSlice data() const;
  common::IOSlice metas() const;

 private:
  wal::WALTagMeta tag_;
  std::string data_;
  std::string metas_;
  wal::blockmeta::IOBlockMeta scratch_;
};

class LogChunkWriter {
 public:
  static constexpr int kPool = 1;

  LogChunkWriter();
  LogChunkWriter(const LogChunkWriter&) = delete;
  LogChunkWriter& operator=(const LogChunkWriter&) = delete;

  uint64_t NewChunk();
  // Appends the builder's blocks to the chunk; fatal on failure.
  void Append(uint64_t chunk_id, const LogChunkBuilder& builder);
  void Seal(uint64_t chunk_id);
  // A new chunk holding the builder's blocks, sealed unless `open`.
  uint64_t Write(const LogChunkBuilder& builder, bool open = false);
  store::cc::ChunkInfo Query(uint64_t chunk_id);

 private:
  void Pump() { (void)client_.Completion(-1); }

  communal::chunk::MemChunk client_;
};

}  // namespace zelbo::tolm::kv::qn::test
