// The bytes quarload writes: every 4 KiB unit names its region, LBA (the
// 4 KiB unit's index in the region) and version, and ends with a CRC-32C
// of the rest, so a read can tell a corrupted block from a block of
// another place or version.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelbo::tolm::quarload {

constexpr size_t kUnit = 4096;

enum class BlockCheck { kOk, kBadChecksum, kWrongRegion, kWrongLba, kWrongVersion };

const char* BlockCheckName(BlockCheck c);

// Fills len bytes (a multiple of kUnit) for the units from first_lba on.
void EncodeBlocks(int64_t region, int64_t first_lba, int64_t version, char* out, size_t len);

// Checks one unit against what EncodeBlocks writes there.
BlockCheck CheckUnit(int64_t region, int64_t lba, int64_t version, const char* unit);

// The number of units of len bytes that fail CheckUnit.
int64_t CountMismatches(int64_t region, int64_t first_lba, int64_t version, const char* data, size_t len);

}  // namespace zelbo::tolm::quarload
