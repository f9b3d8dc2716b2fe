// UTF-8 checking shared by the JSON parser and writer (this directory only).
#pragma once

#include <cstdint>

namespace zelbo::tolm::network::ustk {

enum : int {
  kUtf8Invalid = -1,
  kUtf8Cut = -2,
};

// The well-formed sequence at `p` (lead byte >= 0x80): its length 2 to 4 with
// the code point in `*cp`; kUtf8Invalid; or kUtf8Cut when `end` comes first
// and every byte before it fits the sequence.
inline int Utf8Sequence(const unsigned char* p, const unsigned char* end, uint32_t* cp) {
  const unsigned char lead = p[0];
  int n;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    *cp = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    *cp = lead & 0x0FU;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    *cp = lead & 0x07U;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return kUtf8Invalid;
  }
  for (int i = 1; i < n; ++i) {
    if (p + i >= end) return kUtf8Cut;
    const unsigned char c = p[i];
    if (c < lo || c > hi) return kUtf8Invalid;
    lo = 0x80;
    hi = 0xBF;
    *cp = (*cp << 6) | (c & 0x3FU);
  }
  return n;
}

// Writes `cp` as UTF-8 into `out` (4 bytes room); returns the byte count.
inline int Utf8Encode(uint32_t cp, unsigned char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace zelbo::tolm::network::ustk
