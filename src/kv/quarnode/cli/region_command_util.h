// Option reading shared by the sub-commands of the console command "region".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "cli.pb.h"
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

// Option `key`, else the value of the sub-command's own option.
inline std::optional<int64_t> RegionArg(const Args& args, const std::string& own) {
  if (auto r = ArgInt64(args, "region")) return r;
  return ArgInt64(args, own);
}

}  // namespace zelbo::tolm::kv::qn::cli::region_cmd
