/*
 * Lays out log chunks in memory and stores them through an in-memory chunk client. The builder
 * grows two strings in step, one meta for each data block, so that block i has the same index in
 * both. The writer makes the client's callback calls synchronous: it starts one, pumps completions
 * and checks the result, and a failure is fatal.
 */
#include "kv/quarnode/testing/wal_log_chunk.h"

#include <cstring>

#include "common/buffer/checksum.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::test {

namespace {

common::IOSlice SliceOf(const std::string& bytes) {
  common::IOSlice s;
  if (!bytes.empty()) s.append(bytes.data(), bytes.size());
  return s;
}

}  // namespace

// The stripe serves only to encode the metas; the data that is kept is a separate run of zero
// bytes.
LogChunkBuilder& LogChunkBuilder::Header(int64_t last_lsn, uint32_t blocks) {
  common::crc32_init();
  common::IOSlice stripe;
  stripe.resize(static_cast<uint64_t>(blocks) * wal::kBlockSize);
  common::IOSlice metas;
  TOLM_CHECK_EQ(wal::EncodeHeader(&tag_, last_lsn, blocks * wal::kBlockSize, stripe, &metas), 0);
  std::string bytes;
  // Cuts the encoded metas out and checks that there is exactly one for each block; any other
  // number would shift the metas of all later blocks against their data.
  TOLM_CHECK_EQ(metas.cutn(&bytes, metas.size()), uint64_t{blocks} * wal::kBlockMetaSize);
  metas_ += bytes;
  data_.append(static_cast<size_t>(blocks) * wal::kBlockSize, '\0');
  return *this;
}

// All blocks of a write share its LSN and version. Write(27, v, 10, 3) gives blocks filled with
// 'b', 'c' and 'd' at lba 10, 11 and 12. A count of 0 adds nothing.
LogChunkBuilder& LogChunkBuilder::Write(int64_t lsn, int64_t version, uint32_t lba, uint32_t count) {
  common::crc32_init();
  for (uint32_t k = 0; k < count; ++k) {
    std::string block(wal::kBlockSize, static_cast<char>('a' + (lsn + k) % 26));
    wal::blockmeta::IOBlockMeta meta;
    meta.set_op(static_cast<uint8_t>(wal::kIOWrite));
    // Counts down to 0 on the last block: three blocks carry 2, 1, 0.
    meta.set_nremains(static_cast<uint16_t>(count - 1 - k));
    meta.set_crc32(common::crc32v(block));
    meta.set_lsn(lsn);
    meta.set_version(version);
    meta.set_lba(lba + k);
    metas_.append(reinterpret_cast<const char*>(meta.bytes()), wal::kBlockMetaSize);
    data_ += block;
  }
  return *this;
}

LogChunkBuilder& LogChunkBuilder::Discard(int64_t lsn, int64_t version, uint32_t lba, uint32_t count) {
  wal::blockmeta::IOBlockMeta meta;
  meta.set_op(static_cast<uint8_t>(wal::kIODiscard));
  meta.set_lsn(lsn);
  meta.set_version(version);
  meta.set_lba(lba);
  // The end is exclusive: lba 10 with count 5 gives 15. The range lives in this single meta,
  // whatever its length.
  meta.set_lba_end(lba + count);
  metas_.append(reinterpret_cast<const char*>(meta.bytes()), wal::kBlockMetaSize);
  data_.append(wal::kBlockSize, '\0');
  return *this;
}

LogChunkBuilder& LogChunkBuilder::Zeros(uint32_t blocks) {
  metas_.append(static_cast<size_t>(blocks) * wal::kBlockMetaSize, '\0');
  data_.append(static_cast<size_t>(blocks) * wal::kBlockSize, '\0');
  return *this;
}

// The pointer goes straight into the stored metas and holds only until the next call that adds
// blocks, which may move the string.
wal::blockmeta::IOBlockMeta* LogChunkBuilder::io_meta(uint32_t block) {
  TOLM_ASSERT(block < blocks());
  // IOBlockMeta is 64 bytes with alignment 1: the stored bytes are one.
  static_assert(sizeof(wal::blockmeta::IOBlockMeta) == wal::kBlockMetaSize);
  return reinterpret_cast<wal::blockmeta::IOBlockMeta*>(metas_.data() +
                                                        static_cast<size_t>(block) * wal::kBlockMetaSize);
}

common::IOSlice LogChunkBuilder::data() const { return SliceOf(data_); }
common::IOSlice LogChunkBuilder::metas() const { return SliceOf(metas_); }

LogChunkWriter::LogChunkWriter() : client_(communal::chunk::kInitMemory, communal::chunk::MemChunk::kDefaultChunkSize) {
  TOLM_CHECK_EQ(client_.Init(0), 0);
}

uint64_t LogChunkWriter::NewChunk() {
  std::vector<uint64_t> ids;
  TOLM_CHECK_EQ(client_.AllocChunk(kPool, 1, &ids), 0);
  TOLM_CHECK_EQ(ids.size(), size_t{1});
  return ids[0];
}

void LogChunkWriter::Append(uint64_t chunk_id, const LogChunkBuilder& builder) {
  // Starts as a failure, so a callback that never ran also fails the check below. The callback
  // writes to this local and must therefore run within Pump.
  int result = 1;
  (void)client_.AppendChunk(chunk_id, builder.data(), builder.metas(), [&](int r, uint32_t) { result = r; });
  Pump();
  TOLM_CHECK_EQ(result, 0);
}

void LogChunkWriter::Seal(uint64_t chunk_id) {
  int result = 1;
  (void)client_.SealChunk(chunk_id, 0, [&](int r, uint32_t) { result = r; });
  Pump();
  TOLM_CHECK_EQ(result, 0);
}

uint64_t LogChunkWriter::Write(const LogChunkBuilder& builder, bool open) {
  const uint64_t id = NewChunk();
  // An empty builder appends nothing and leaves an empty chunk, which is still sealed unless open
  // is set.
  if (builder.blocks() > 0) Append(id, builder);
  if (!open) Seal(id);
  return id;
}

store::cc::ChunkInfo LogChunkWriter::Query(uint64_t chunk_id) {
  store::cc::ChunkInfo out;
  int result = 1;
  (void)client_.QueryChunk(chunk_id, [&](int r, const store::cc::ChunkInfo& info) {
    result = r;
    // Copied here, so the result does not depend on the reference after the callback.
    out = info;
  });
  Pump();
  TOLM_CHECK_EQ(result, 0);
  return out;
}

}  // namespace zelbo::tolm::kv::qn::test
