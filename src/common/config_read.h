// The configuration registry's reads without exceptions. The registry
// throws on a malformed file and on a value its type refuses, and its
// throwing forms stay for the readers that let that reach their callers;
// readers that handle the failure take it from these as an error instead:
// 11203 ("read config failed") carrying the thrown text.
#pragma once

#include <string>

#include "common/error.h"
#include "config/configs.h"

namespace zelbo::tolm::common {

// Configs::ReadConfFile: on a failure the entries applied before it stay
// applied. A file that cannot be examined is no error (the registry writes
// its line to stderr and keeps its values).
Error ReadConfigFile(Configs& configs, const std::string& path);
// Configs::SetRawVal: a refused text leaves the value as it was; an unknown
// key is no error.
Error SetConfigValue(Configs& configs, const std::string& key, const std::string& text);
// Configs::ValueError: OK when SetRawVal would take `text` for `key`, else
// the error with its reason ("no such key" for an unknown key).
Error CheckConfigValue(const std::string& key, const std::string& text);

}  // namespace zelbo::tolm::common
