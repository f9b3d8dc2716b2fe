// Option reading shared by the sub-commands of the console command "region".
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "cli.pb.h"
#include "common/error.h"
#include "common/string_to_number.h"

namespace zelbo::tolm::kv::qn::cli::region_cmd {

using Args = google::protobuf::Map<std::string, std::string>;

// The console's exit code for a bad command line.
inline constexpr int kUsageCode = 22;

// A refused option: `why` is the whole output.
inline int BadArg(std::string* output, std::string why) {
  *output = std::move(why);
  return kUsageCode;
}

inline const std::string* FindArg(const Args& args, const std::string& key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &it->second;
}

// The option as a whole decimal number; empty when absent or not a number.
inline std::optional<int64_t> ArgInt64(const Args& args, const std::string& key) {
  const std::string* v = FindArg(args, key);
  int64_t n = 0;
  if (v == nullptr || !common::StringToInt64(*v, &n)) return std::nullopt;
  return n;
}
inline std::optional<int> ArgInt(const Args& args, const std::string& key) {
  const std::string* v = FindArg(args, key);
  int n = 0;
  if (v == nullptr || !common::StringToInt(*v, &n)) return std::nullopt;
  return n;
}

// An option that may be left out: absent, nullopt; present, a whole decimal
// number in [lo, hi], else nullopt with `*bad` set. A present option that
// does not read is refused, never taken as its default.
inline std::optional<int64_t> OptionalArg(const Args& args, const std::string& key, int64_t lo, int64_t hi, bool* bad) {
  const std::string* v = FindArg(args, key);
  if (v == nullptr) return std::nullopt;
  int64_t n = 0;
  if (!common::StringToInt64(*v, &n) || n < lo || n > hi) {
    *bad = true;
    return std::nullopt;
  }
  return n;
}

// Option `region` when present, else the value of the sub-command's own
// option; a region serial number (at least 1), else empty.
inline std::optional<int64_t> RegionArg(const Args& args, const std::string& own) {
  const std::string key = args.contains("region") ? std::string("region") : own;
  bool bad = false;
  return OptionalArg(args, key, 1, std::numeric_limits<int64_t>::max(), &bad);
}

// Option `slot` when present: a slot serial number (at least 1), else
// `*bad` is set.
inline std::optional<int64_t> SlotOption(const Args& args, bool* bad) {
  return OptionalArg(args, "slot", 1, std::numeric_limits<int32_t>::max(), bad);
}

// An error as the console prints it: "{code: N, message: \"...\"}".
inline std::string ErrorText(const common::Error& err) {
  std::ostringstream os;
  os << err;
  return std::move(os).str();
}

}  // namespace zelbo::tolm::kv::qn::cli::region_cmd
