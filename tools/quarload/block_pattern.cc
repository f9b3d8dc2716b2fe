#include "tools/quarload/block_pattern.h"

#include <cstring>

#include "common/buffer/checksum.h"

namespace zelbo::tolm::quarload {
namespace {

constexpr uint64_t kMagic = 0x4b4c42444c51ULL;  // "QLDBLK"
constexpr size_t kHeader = 32;
constexpr size_t kCrcAt = kUnit - sizeof(uint32_t);

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

void EncodeUnit(int64_t region, int64_t lba, int64_t version, char* unit) {
  const uint64_t head[4] = {kMagic, static_cast<uint64_t>(region), static_cast<uint64_t>(lba),
                            static_cast<uint64_t>(version)};
  std::memcpy(unit, head, kHeader);
  // The body differs per unit, so a unit copied from elsewhere never passes
  // with only its header rewritten.
  uint64_t state = Mix(static_cast<uint64_t>(region) ^ Mix(static_cast<uint64_t>(lba) ^ Mix(version)));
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
  }
  return "?";
}

void EncodeBlocks(int64_t region, int64_t first_lba, int64_t version, char* out, size_t len) {
  for (size_t i = 0; i * kUnit < len; ++i)
    EncodeUnit(region, first_lba + static_cast<int64_t>(i), version, out + i * kUnit);
}

BlockCheck CheckUnit(int64_t region, int64_t lba, int64_t version, const char* unit) {
  uint32_t crc = 0;
  std::memcpy(&crc, unit + kCrcAt, sizeof(crc));
  uint64_t head[4];
  std::memcpy(head, unit, kHeader);
  // A never-written unit reads as zeros, whose raw CRC is zero too: the
  // magic tells it apart.
  if (crc != common::crc32c(0, unit, kCrcAt) || head[0] != kMagic) return BlockCheck::kBadChecksum;
  if (head[1] != static_cast<uint64_t>(region)) return BlockCheck::kWrongRegion;
  if (head[2] != static_cast<uint64_t>(lba)) return BlockCheck::kWrongLba;
  if (head[3] != static_cast<uint64_t>(version)) return BlockCheck::kWrongVersion;
  // The header is in the checksum; the body follows from it, so a body
  // written for other fields with a forged checksum still fails here.
  char want[kUnit];
  EncodeUnit(region, lba, version, want);
  return std::memcmp(want, unit, kUnit) == 0 ? BlockCheck::kOk : BlockCheck::kBadChecksum;
}

int64_t CountMismatches(int64_t region, int64_t first_lba, int64_t version, const char* data, size_t len) {
  int64_t bad = 0;
  for (size_t i = 0; i * kUnit < len; ++i) {
    if (CheckUnit(region, first_lba + static_cast<int64_t>(i), version, data + i * kUnit) != BlockCheck::kOk) ++bad;
  }
  return bad;
}

}  // namespace zelbo::tolm::quarload
