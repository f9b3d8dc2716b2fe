// Small values of the chunk tests: an append context that counts its
// completions, and a protect level.
#pragma once

#include <cstdint>
#include <string>

#include "store/chunk_distribution/cdmap_interface.h"
#include "store/client/common/cc_types.h"

namespace zelbo::tolm::store::cc::test {

// An append context whose callback counts its runs.
struct Append {
  Append(uint64_t chunk_id, uint32_t data_len, uint32_t meta_len = 0, uint32_t offset = kAppendAnyOffset) {
    ctx.chunk_id = chunk_id;
    ctx.offset = offset;
    if (data_len != 0) ctx.data.append(std::string(data_len, 'd'));
    if (meta_len != 0) ctx.meta.append(std::string(meta_len, 'm'));
    ctx.priv = this;
    ctx.callback_complete = [](AioAppendChunkContext* c) {
      auto* self = static_cast<Append*>(c->priv);
      ++self->calls;
      self->ret = c->ret;
    };
  }
  AioAppendChunkContext ctx;
  int calls = 0;
  int32_t ret = 1;
};

inline ProtectLevel Level(uint8_t policy, uint8_t k, uint8_t m, uint32_t unit, uint8_t ec_type = 0) {
  ProtectLevel l;
  l.protect_policy = policy;
  l.data_shard_cnt = k;
  l.parity_shard_cnt = m;
  l.stripe_unit_size = unit;
  l.ec_type = ec_type;
  return l;
}

}  // namespace zelbo::tolm::store::cc::test
