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

// The body is 506 whole words and the first 4 bytes of one more, each
// word the mix of the one before, from a start that mixes the header's
// fields.
constexpr size_t kBodyWords = (kCrcAt - kHeader) / sizeof(uint64_t);
constexpr size_t kTail = (kCrcAt - kHeader) % sizeof(uint64_t);

uint64_t BodyStart(const UnitHead& h) {
  return Mix(h.seed ^ Mix(static_cast<uint64_t>(h.region) ^
                          Mix(static_cast<uint64_t>(h.lba) ^ Mix(static_cast<uint64_t>(h.version)))));
}

// Encodes N units at once. A unit's body is one serial chain of mixes, each
// waiting for the one before; N chains stepped together keep the
// multipliers busy, so N units cost little more than one.
template <size_t N>
void EncodeGroup(const UnitHead* heads, char* const* units) {
  uint64_t state[N];
  for (size_t k = 0; k < N; ++k) {
    const uint64_t head[5] = {kMagic, static_cast<uint64_t>(heads[k].region), static_cast<uint64_t>(heads[k].lba),
                              static_cast<uint64_t>(heads[k].version), heads[k].seed};
    std::memcpy(units[k], head, kHeader);
    state[k] = BodyStart(heads[k]);
  }
  for (size_t w = 0; w < kBodyWords; ++w) {
    for (size_t k = 0; k < N; ++k) {
      state[k] = Mix(state[k]);
      std::memcpy(units[k] + kHeader + w * sizeof(uint64_t), &state[k], sizeof(uint64_t));
    }
  }
  for (size_t k = 0; k < N; ++k) {
    const uint64_t last = Mix(state[k]);
    std::memcpy(units[k] + kHeader + kBodyWords * sizeof(uint64_t), &last, kTail);
    const uint32_t crc = common::crc32c(0, units[k], kCrcAt);
    std::memcpy(units[k] + kCrcAt, &crc, sizeof(crc));
  }
}

// Whether the unit's body is the one its header's fields give. Each word
// is checked against the mix of the stored word before it, so the checks
// do not wait for one another as the encoding's chain does; every word
// matching its predecessor's mix and the first the start's is the same as
// the whole chain matching.
bool BodyMatches(const char* unit, const UnitHead& h) {
  const char* body = unit + kHeader;
  uint64_t prev = 0;
  std::memcpy(&prev, body, sizeof(prev));
  uint64_t diff = prev ^ Mix(BodyStart(h));
  for (size_t w = 1; w < kBodyWords; ++w) {
    uint64_t word = 0;
    std::memcpy(&word, body + w * sizeof(word), sizeof(word));
    diff |= word ^ Mix(prev);
    prev = word;
  }
  const uint64_t last = Mix(prev);
  return diff == 0 && std::memcmp(body + kBodyWords * sizeof(uint64_t), &last, kTail) == 0;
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

void EncodeUnits(const UnitHead* heads, char* const* units, size_t n) {
  for (; n >= 4; n -= 4, heads += 4, units += 4) EncodeGroup<4>(heads, units);
  if (n == 3) EncodeGroup<3>(heads, units);
  if (n == 2) EncodeGroup<2>(heads, units);
  if (n == 1) EncodeGroup<1>(heads, units);
}

void EncodeBlocks(int64_t region, int64_t first_lba, int64_t version, uint64_t seed, char* out, size_t len) {
  constexpr size_t kGroup = 4;
  UnitHead heads[kGroup];
  char* units[kGroup];
  for (size_t i = 0; i * kUnit < len;) {
    size_t n = 0;
    for (; n < kGroup && i * kUnit < len; ++n, ++i) {
      heads[n] = UnitHead{region, first_lba + static_cast<int64_t>(i), version, seed};
      units[n] = out + i * kUnit;
    }
    EncodeUnits(heads, units, n);
  }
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
  if (!BodyMatches(unit, h)) return false;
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
