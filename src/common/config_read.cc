/*
 * Turns the registry's throwing reads into Error results through one shared catch, while the value
 * check converts a reason string instead.
 */
#include "common/config_read.h"

#include <exception>

namespace zelbo::tolm::common {

namespace {

template <typename Read>
Error Caught(Read&& read) {
  try {
    // An exception not derived from std::exception still reaches the caller.
    read();
  } catch (const std::exception& e) {
    return Error(error::kErrorReadConfigFailed, e.what());
  }
  return Error();
}

}  // namespace

Error ReadConfigFile(Configs& configs, const std::string& path) {
  return Caught([&] { configs.ReadConfFile(path); });
}

Error SetConfigValue(Configs& configs, const std::string& key, const std::string& text) {
  return Caught([&] { configs.SetRawVal(key, text); });
}

Error CheckConfigValue(const std::string& key, const std::string& text) {
  const std::string why = Configs::ValueError(key, text);
  // An empty reason means the value would be taken.
  return why.empty() ? Error() : Error(error::kErrorReadConfigFailed, why.c_str());
}

}  // namespace zelbo::tolm::common
