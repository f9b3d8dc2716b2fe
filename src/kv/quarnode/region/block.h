// Region blocks handed around by LBA, and the check of blocks read back from
// a log chunk against the block metas stored beside them.
#pragma once

#include <absl/container/btree_map.h>

#include <cstdint>

#include "common/buffer/ioslice.h"
#include "kv/quarnode/region/data_locaction.h"

namespace zelbo::tolm::kv::qn {

// Block data keyed by LBA, ascending. A value normally holds the 4096-byte
// block of its LBA; one read back from a chunk may hold several consecutive
// blocks starting at its LBA.
using DataSet = absl::btree_map<uint32_t, common::IOSlice>;

// Checks a chunk read of `location` (its data and its 64-byte block metas, in
// block order): sizes agree with the location, every meta is a plausible
// write meta naming the LBA the location expects, and carries the CRC-32C of
// its block (a stored 0 is not compared). 0, or -kErrorSSReadZeroLength,
// -kErrorSSReadIncorrectMeta, -kErrorSSReadIncorrectLba,
// -kErrorSSReadIncorrectCrc. Blank, repeated and unset blocks pass at once.
// When `lsn` is given it holds, after each block that passed, that block's
// LSN: after a failure, the LSN of the last good block (or what the caller
// preset).
int VerifyIO(int64_t region_sn, const object::DataLocation& location, const common::IOSlice& data,
             const common::IOSlice& meta, int64_t* lsn);

// Cuts every value longer than one block into one entry per block (the last
// one may be short) under the following LBAs; a piece replaces an entry that
// is already there. Shares the bytes, copies none.
void SplitDataSetBlock(DataSet* data_set);

// `length` zero bytes.
common::IOSlice GetBlankBuffer(uint32_t length);

}  // namespace zelbo::tolm::kv::qn
