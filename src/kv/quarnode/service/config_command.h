// The console's "config dump", "config get" and "config set" on the
// server's configuration snapshot, shared by the console RPC service and the
// local console service.
#pragma once

#include <string>

#include "common/cli/console_request.h"

namespace zelbo::tolm::kv::qn::service {

using CommandOptions = common::console::CommandOptions;

inline constexpr const char* kConfigDumpUsage = "cmd: tolm quarnode --server=ip:port config dump [--format=json]";
inline constexpr const char* kConfigGetUsage = "cmd: tolm quarnode --server=ip:port config get --<option name>";
inline constexpr const char* kConfigSetUsage =
    "cmd: tolm quarnode --server=ip:port config set --<option name>=<option value>";

// The answer of "health" when the server gave no check.
inline constexpr const char* kNoHealthCheck = "unknown: no health check";

// What the console shows instead of a secret value.
inline constexpr const char* kSecretMask = "******";

// Each writes its answer into `*output` (replacing it) and returns 0, 22
// when it answered with its usage text (help), or 1 when it refused an
// option (the console tool exits with the code). No snapshot published yet:
// "configuration not loaded" and 22.

// The published snapshot, every key: "name=value" lines, or with
// --format=json (any letter case) one compact JSON object. Other options are
// ignored; a format other than json gives "Only support parameter:
// --format=json".
int ConfigDump(bool help, const CommandOptions& options, std::string* output);
// "key=value" and a line break per option key, in key order (option values
// are ignored); a key that is no configuration key gets "get 'key' error: no
// such key" (with the nearest keys named) and makes the answer 1.
int ConfigGet(bool help, const CommandOptions& options, std::string* output);
// Sets every option on a copy of the snapshot and publishes the copy, or,
// when any option is refused, publishes nothing and changes no key (a set is
// taken whole or not at all). Only keys the server reads again at run time
// are set (Configs::IsRuntimeChangeable); each key gets one line:
// "key=value" when set, "set 'key=value' error: <why>" when refused (a key
// read at start only, no such key, a value outside the key's range,
// Configs::RuntimeRange, or one that does not convert), "set 'key=value' not
// applied: another key of the set was refused" beside a refusal; any
// refusal makes the answer 1, and a key read at start only adds the line
// "keys that apply at run time: ...". Every change and every refusal is
// logged at warning with `caller` (who asked: an address), the key, and the
// old and new values, even with logging disabled or at a higher level
// (TLOG_AUDIT). Sets of the whole process are serialised, so two never lose
// each other's changes.
int ConfigSet(bool help, const CommandOptions& options, const std::string& caller, std::string* output);

// Tests: replaces the check of secret keys (Configs::IsSecret); null
// restores it.
void SetSecretKeyCheckForTest(bool (*is_secret)(const std::string& key));

}  // namespace zelbo::tolm::kv::qn::service
