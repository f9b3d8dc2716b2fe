/*
 * Keeps each shard's data, metadata and pending extent in memory and serves EC appends and reads
 * from them. SendECAppend logs the request, applies it unless a failure is programmed, and passes
 * the reply to the core before it returns. Read gives back what Apply stored, bent by the faults
 * the test asks for.
 */
#include "store/client/chunkclient/testing/fake_shard_store.h"

#include <algorithm>

#include "store/client/chunkclient/chunkclientimpl.h"

namespace zelbo::tolm::store::cc::test {

namespace {

// Overwrites in place and grows the string as needed, filling gaps with zeros. With 10 bytes held,
// 4 bytes at offset 8 replace 2 and end at 12; at offset 16 they first pad it to 16.
void WriteAt(std::string* s, size_t off, const std::string& bytes) {
  if (bytes.empty()) return;
  if (s->size() < off) s->append(off - s->size(), '\0');
  s->replace(off, std::min(bytes.size(), s->size() - off), bytes);
}

std::string ReadAt(const std::string& s, uint64_t off, uint64_t len) {
  // substr throws when the offset is past the end, so this returns nothing instead. A range that
  // runs over the end comes back short.
  if (off >= s.size()) return {};
  return s.substr(off, len);
}

}  // namespace

int FakeShardStore::SendECAppend(SingleChunkIORequest* req, void* user, AppendECChunkCallback* /*cb*/) {
  const size_t n = sent.size();
  sent.push_back(req);
  // Shard and type are copied so that they can be checked later without touching req.
  sent_shards.push_back(req->shard_idx);
  sent_types.push_back(req->GetReqType());
  // Keyed by the zero-based send number. Such a send returns at once: nothing is stored and no
  // reply arrives, unlike a shard result below, where the send succeeds and the reply carries the
  // error.
  if (auto it = send_results_.find(n); it != send_results_.end()) return it->second;
  int32_t ret = 0;
  if (auto it = shard_results_.find(req->shard_idx); it != shard_results_.end()) {
    ret = it->second;
  } else {
    Apply(*req);
  }
  req->ret = ret;
  // The reply runs inside the send, so the caller's state must be ready for it before sending.
  core_->ReceiveECAppendReply(ret, req, user);
  return 0;
}

void FakeShardStore::Apply(const SingleChunkIORequest& req) {
  FakeShard& s = shards[req.shard_idx];
  const std::string data = req.data.to_string();
  const std::string meta = req.meta.to_string();
  if (req.GetReqType() != 3) {
    // Metadata takes one byte per 64 data bytes, so data at offset 4096 has its metadata at 64.
    WriteAt(&s.data, req.offset, data);
    WriteAt(&s.meta, req.offset >> 6, meta);
    return;
  }
  // Type 3 carries parity first and the extent last. With 12288 bytes and an extent length of
  // 4096, parity is 8192 bytes and its metadata 128.
  const size_t ext_len = std::min<size_t>(req.GetExtentLength(), data.size());
  const size_t parity = data.size() - ext_len;
  WriteAt(&s.data, req.offset, data.substr(0, parity));
  WriteAt(&s.meta, req.offset >> 6, meta.substr(0, parity >> 6));
  const std::string tail = data.substr(parity);
  const std::string tail_meta = meta.size() >= (parity >> 6) ? meta.substr(parity >> 6) : std::string();
  // An extent that continues the held one, with no parity before it, is joined on: 4096 bytes held
  // from 8192 accept one at 12288. Anything else replaces it.
  if (parity == 0 && req.GetExtentChunkOffset() == s.ext_offset + s.ext.size()) {
    s.ext += tail;
    s.ext_meta += tail_meta;
  } else {
    s.ext_offset = req.GetExtentChunkOffset();
    s.ext = tail;
    s.ext_meta = tail_meta;
  }
}

ShardReply FakeShardStore::Read(uint32_t shard, uint32_t off, uint32_t len, bool code, const ReadFault& fault) const {
  ShardReply r;
  if (fault.fail != 0) {
    r.ret = fault.fail;
    return r;
  }
  auto it = shards.find(shard);
  if (it == shards.end()) return r;
  const FakeShard& s = it->second;
  r.data = ReadAt(s.data, off, len);
  r.meta = ReadAt(s.meta, off >> 6, len >> 6);
  if (code) {
    r.data += s.ext;
    r.meta += s.ext_meta;
    r.ex_length = static_cast<uint32_t>(s.ext.size());
  }
  // Cut after ex_length was set, so a shortened reply still claims the full extent. The min keeps
  // a cut larger than the data from wrapping round.
  r.data.erase(r.data.size() - std::min<size_t>(fault.cut, r.data.size()));
  if (fault.no_meta) r.meta.clear();
  r.ex_length += fault.ex_extra;
  return r;
}

}  // namespace zelbo::tolm::store::cc::test
