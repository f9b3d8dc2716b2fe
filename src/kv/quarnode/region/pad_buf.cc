/*
 * Both routes turn an LBA into a region byte offset and lay a whole block under the held bytes,
 * shrinking pad_lbas until nothing is missing.
 */
#include "kv/quarnode/region/pad_buf.h"

#include "common/block_size.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::aligned {

bool PadBuf::set_padding(const DataSet& data) {
  for (const auto& [lba, block] : data) {
    if (pad_lbas.erase(lba) == 0) {
      assertion::AssertFailedAt("Invalid sparse lba value / data.", __FILE__, __LINE__, __func__, __PRETTY_FUNCTION__);
      continue;
    }
    // Block 1048576 starts at byte 2^32, past 32 bits, hence the cast before multiplying.
    pad_data.fill_pad(common::OffsetSlice(static_cast<RegionOffset>(lba) * TOLM_BLOCK_SIZE, block));
  }
  return pad_lbas.empty();
}

void PadBuf::fill_blanks() {
  if (pad_lbas.empty()) return;
  common::IOSlice zeros;
  zeros.resize(TOLM_BLOCK_SIZE);
  for (uint32_t lba : pad_lbas) {
    pad_data.fill_pad(common::OffsetSlice(static_cast<RegionOffset>(lba) * TOLM_BLOCK_SIZE, zeros));
  }
  pad_lbas.clear();
}

}  // namespace zelbo::tolm::kv::qn::aligned
