#include "tools/quarload/block_pattern.h"

#include <algorithm>
#include <cstring>

#include "common/buffer/checksum.h"

namespace zelbo::tolm::quarload {
namespace {

constexpr uint64_t kMagic = 0x324b4c42444c51ULL;  // "QLDBLK2"
constexpr size_t kHeader = 40;
constexpr size_t kCrcAt = kUnit - sizeof(uint32_t);

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

void EncodeUnit(int64_t region, int64_t lba, int64_t version, uint64_t seed, char* unit) {
  const uint64_t head[5] = {kMagic, static_cast<uint64_t>(region), static_cast<uint64_t>(lba),
                            static_cast<uint64_t>(version), seed};
  std::memcpy(unit, head, kHeader);
  // The body differs per unit, so a unit copied from elsewhere never passes
  // with only its header rewritten.
  uint64_t state = Mix(seed ^ Mix(static_cast<uint64_t>(region) ^ Mix(static_cast<uint64_t>(lba) ^ Mix(version))));
  for (size_t at = kHeader; at < kCrcAt; at += sizeof(uint64_t)) {
    state = Mix(state);
    const size_t n = std::min(sizeof(uint64_t), kCrcAt - at);
    std::memcpy(unit + at, &state, n);
  }
  const uint32_t crc = common::crc32c(0, unit, kCrcAt);
  std::memcpy(unit + kCrcAt, &crc, sizeof(crc));
}

}  // namespace

const char* BlockCheckName(BlockCheck c) {
  switch (c) {
    case BlockCheck::kOk:
      return "ok";
    case BlockCheck::kBadChecksum:
      return "bad checksum";
    case BlockCheck::kWrongRegion:
      return "wrong region";
    case BlockCheck::kWrongLba:
      return "wrong LBA";
    case BlockCheck::kWrongVersion:
      return "wrong version";
    case BlockCheck::kWrongSeed:
      return "another write";
  }
  return "?";
}

uint64_t SeedOf(uint64_t run_seed, uint64_t n) { return Mix(run_seed ^ Mix(n)); }

void EncodeBlocks(int64_t region, int64_t first_lba, int64_t version, uint64_t seed, char* out, size_t len) {
  for (size_t i = 0; i * kUnit < len; ++i)
    EncodeUnit(region, first_lba + static_cast<int64_t>(i), version, seed, out + i * kUnit);
}

bool ReadUnit(const char* unit, UnitHead* head) {
  uint32_t crc = 0;
  std::memcpy(&crc, unit + kCrcAt, sizeof(crc));
  uint64_t words[5];
  std::memcpy(words, unit, kHeader);
  // A never-written unit reads as zeros, whose raw CRC is zero too: the
  // magic tells it apart.
  if (crc != common::crc32c(0, unit, kCrcAt) || words[0] != kMagic) return false;
  UnitHead h{static_cast<int64_t>(words[1]), static_cast<int64_t>(words[2]), static_cast<int64_t>(words[3]), words[4]};
  // The header is in the checksum; the body follows from it, so a body
  // written for other fields with a forged checksum still fails here.
  char want[kUnit];
  EncodeUnit(h.region, h.lba, h.version, h.seed, want);
  if (std::memcmp(want, unit, kUnit) != 0) return false;
  *head = h;
  return true;
}

BlockCheck CheckUnit(int64_t region, int64_t lba, const Expect& want, const char* unit) {
  if (want.hole && std::all_of(unit, unit + kUnit, [](char c) { return c == 0; })) return BlockCheck::kOk;
  UnitHead h;
  if (!ReadUnit(unit, &h)) return BlockCheck::kBadChecksum;
  if (h.region != region) return BlockCheck::kWrongRegion;
  if (h.lba != lba) return BlockCheck::kWrongLba;
  if (h.version < want.min_version || h.version > want.max_version) return BlockCheck::kWrongVersion;
  if (!want.any_seed && h.seed != want.seed) return BlockCheck::kWrongSeed;
  return BlockCheck::kOk;
}

int64_t CountMismatches(int64_t region, int64_t first_lba, const Expect& want, const char* data, size_t len) {
  int64_t bad = 0;
  for (size_t i = 0; i * kUnit < len; ++i) {
    if (CheckUnit(region, first_lba + static_cast<int64_t>(i), want, data + i * kUnit) != BlockCheck::kOk) ++bad;
  }
  return bad;
}

}  // namespace zelbo::tolm::quarload
