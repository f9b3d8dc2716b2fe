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

// Each writes its answer into `*output` (replacing it) and returns 0, or 22
// when it answered with its usage text (help) or refused its options. No
// snapshot published yet: "configuration not loaded" and 22.

// The published snapshot, every key: "name=value" lines, or with
// --format=json (any letter case) one compact JSON object. Other options are
// ignored; a format other than json gives "Only support parameter:
// --format=json".
int ConfigDump(bool help, const CommandOptions& options, std::string* output);
// "key=value" and a line break per option key, in key order (option values
// are ignored); an unknown key shows an empty value.
int ConfigGet(bool help, const CommandOptions& options, std::string* output);
// Sets every option on a copy of the snapshot and publishes the copy (also
// when some or all keys failed). Only keys that may change at run time are
// set; each key gets one line: "key=value" when set, "set 'key=value' error:
// <why>" when refused or when the value does not convert. Every change and
// every refusal is logged at warning with `caller` (who asked: an address),
// the key, and the old and new values, even with logging disabled or at a
// higher level (TLOG_AUDIT). Sets of the whole process are
// serialised, so two never lose each other's changes.
int ConfigSet(bool help, const CommandOptions& options, const std::string& caller, std::string* output);

// Tests: replaces the check of secret keys (Configs::IsSecret); null
// restores it.
void SetSecretKeyCheckForTest(bool (*is_secret)(const std::string& key));

}  // namespace zelbo::tolm::kv::qn::service
