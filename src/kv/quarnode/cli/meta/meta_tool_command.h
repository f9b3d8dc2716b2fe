// Argument readers of the console command "meta".
#pragma once

#include <cstdint>
#include <stdexcept>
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

// A present argument whose value does not convert; the command answers it as
// an invalid parameter naming `key()`.
class BadArgument : public std::invalid_argument {
 public:
  explicit BadArgument(const std::string& key) : std::invalid_argument("--" + key + " does not convert"), key_(key) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// The value under `key` as a whole decimal 64-bit integer; `def` when the key
// is absent. A value that does not convert throws BadArgument rather than
// acting on `def` (a typo in --offset must not act on offset 0).
template <typename Map>
int64_t GetArgInt64(const Map& args, const std::string& key, int64_t def) {
  auto it = args.find(key);
  if (it == args.end()) return def;
  int64_t v = 0;
  if (!common::StringToInt64(it->second, &v)) throw BadArgument(key);
  return v;
}

}  // namespace zelbo::tolm::kv::qn::utils
