// Small helpers shared by the SlotDB sources.
#pragma once

#include <string>

#include "common/error.h"

namespace zelbo::tolm::kv::qn::slotdb_util {

// Codes outside the catalogue, as they travel (negated).
inline constexpr int kNotFound = -1;  // RocksDB NotFound
inline constexpr int kInvalidArgument = -22;

// Two lower-case hex digits per byte.
inline std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

// A scan that ended with NotFound found nothing: success.
inline common::Error ScanResult(const common::Error& err) {
  if (err.Code() == 0 || err.Code() == kNotFound) return common::Error::NoError();
  return err;
}

}  // namespace zelbo::tolm::kv::qn::slotdb_util
