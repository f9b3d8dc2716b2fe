// Argument readers of the console command "meta".
#pragma once

#include <cstdint>
#include <string>

#include "common/string_to_number.h"

namespace zelbo::tolm::kv::qn::utils {

// One empty string for every absent argument.
const std::string& EmptyArg();

// The value stored under `key`, or EmptyArg() when the key is absent.
template <typename Map>
const std::string& GetArg(const Map& args, const std::string& key) {
  auto it = args.find(key);
  return it == args.end() ? EmptyArg() : it->second;
}

// The value under `key` as a whole decimal 64-bit integer; `def` when the key
// is absent or its value does not convert.
template <typename Map>
int64_t GetArgInt64(const Map& args, const std::string& key, int64_t def) {
  auto it = args.find(key);
  if (it == args.end()) return def;
  int64_t v = 0;
  return common::StringToInt64(it->second, &v) ? v : def;
}

}  // namespace zelbo::tolm::kv::qn::utils
