// The bytes quarload writes: every 4 KiB unit names its region, LBA (the
// 4 KiB unit's index in the region), version and the write's seed, and ends
// with a CRC-32C of the rest, so a read can tell a corrupted block from a
// block of another place, version or write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace zelbo::tolm::quarload {

constexpr size_t kUnit = 4096;

enum class BlockCheck { kOk, kBadChecksum, kWrongRegion, kWrongLba, kWrongVersion, kWrongSeed };

const char* BlockCheckName(BlockCheck c);

// Fills len bytes (a multiple of kUnit) for the units from first_lba on.
// The seed tells two writes of the same place and version apart.
void EncodeBlocks(int64_t region, int64_t first_lba, int64_t version, uint64_t seed, char* out, size_t len);

// The seed of a run's n-th write.
uint64_t SeedOf(uint64_t run_seed, uint64_t n);

// What a unit's header says; false when it carries no intact pattern (a
// hole, a corrupted or a foreign unit).
struct UnitHead {
  int64_t region = 0;
  int64_t lba = 0;
  int64_t version = 0;
  uint64_t seed = 0;
};
bool ReadUnit(const char* unit, UnitHead* head);

// Encodes n units, units[i] (kUnit bytes) for heads[i], as EncodeBlocks
// would each: the units of several writes are cheaper encoded together than
// one after another.
void EncodeUnits(const UnitHead* heads, char* const* units, size_t n);

// What a verified read accepts in a unit: its own region and LBA, a version
// from min_version to max_version and, when any_seed is false, that seed;
// with hole, also a unit never written, which reads as zeros.
struct Expect {
  int64_t min_version = 1;
  int64_t max_version = std::numeric_limits<int64_t>::max();
  bool any_seed = true;
  uint64_t seed = 0;
  bool hole = false;

  static Expect Exactly(int64_t version, uint64_t seed) { return Expect{version, version, false, seed}; }
  static Expect AtVersion(int64_t version) { return Expect{version, version, true, 0}; }
};

// Checks one unit against what a write the expectation allows put there.
BlockCheck CheckUnit(int64_t region, int64_t lba, const Expect& want, const char* unit);

// The number of units of len bytes that fail CheckUnit.
int64_t CountMismatches(int64_t region, int64_t first_lba, const Expect& want, const char* data, size_t len);

}  // namespace zelbo::tolm::quarload
