/*
 * Answers the console's dump, get and set commands from the configuration snapshot that Conf
 * publishes. Dump and get take a shared pointer to the snapshot and only read it. Set works on a
 * clone: it checks the options, writes the accepted ones into the clone, builds the answer and
 * publishes the clone last, and only when no option was refused. Keys judged secret have their
 * values masked in answers and in audit records.
 */
#include "kv/quarnode/service/config_command.h"

#include <atomic>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "common/config_read.h"
#include "common/mutex.h"
#include "config/member_attr.h"
#include "kv/quarnode/conf.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::service {

namespace {

constexpr int kUsage = 22;
// An option refused (the channel shows 22 as a usage answer).
constexpr int kRefused = 1;
constexpr const char* kNotLoaded = "configuration not loaded";

// Serialises "config set": read, modify and publish of the snapshot.
common::Mutex g_set_mutex;
// Null means that Configs::IsSecret decides. It is atomic, so the check can be swapped while
// another thread runs a command.
std::atomic<bool (*)(const std::string&)> g_is_secret{nullptr};

bool IsSecret(const std::string& key) {
  auto* check = g_is_secret.load();
  return check != nullptr ? check(key) : Configs::IsSecret(key);
}

// An empty secret is shown as empty, so that a reader can tell an unset one from one that has a
// value.
std::string Shown(const std::string& key, const std::string& value) {
  return IsSecret(key) && !value.empty() ? std::string(kSecretMask) : value;
}

// Masks the values of secret keys in "name=value" lines.
std::string MaskDumpLines(const std::string& dump) {
  std::string out;
  out.reserve(dump.size());
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) {
    // Only the first '=' separates name from value, so a secret value such as "a=b" is masked
    // whole. Lines without '=' pass unchanged, and an empty secret gets the mask here too, unlike
    // in Shown.
    const size_t eq = line.find('=');
    if (eq != std::string::npos && IsSecret(line.substr(0, eq))) line = line.substr(0, eq + 1) + kSecretMask;
    out += line;
    out += '\n';
  }
  return out;
}

// "no such key" with the nearest keys named.
std::string UnknownKey(const std::string& key) {
  const std::string nearest = Configs::NearestKeys(key);
  return nearest.empty() ? "no such key" : "no such key (did you mean " + nearest + "?)";
}

// A comment line, so that a dump kept as a configuration file still reads.
std::string NoEffectKeysLine() {
  std::string line = "# no effect in this server (accepted for the files that name them):";
  for (const std::string& key : Configs::NoEffectKeys()) line += " " + key;
  return line + "\n";
}

std::string RuntimeKeysLine() {
  std::string line = "keys that apply at run time:";
  for (const std::string& key : Configs::RuntimeChangeableKeys()) line += " " + key;
  return line + "\n";
}

}  // namespace

void SetSecretKeyCheckForTest(bool (*is_secret)(const std::string& key)) { g_is_secret.store(is_secret); }

int ConfigDump(bool help, const CommandOptions& options, std::string* output) {
  if (help) {
    *output = kConfigDumpUsage;
    return kUsage;
  }
  const std::shared_ptr<Conf> conf = Conf::GetConf();
  if (!conf) {
    *output = kNotLoaded;
    return kUsage;
  }
  auto format = options.find("format");
  if (format == options.end()) {
    std::ostringstream os;
    conf->DumpSimpleConfigs(os);
    *output = MaskDumpLines(os.str()) + NoEffectKeysLine();
    return 0;
  }
  if (!boost::iequals(format->second, "json")) {
    *output = "Only support parameter: --format=json";
    return kUsage;
  }
  boost::json::object obj;
  conf->DumpJsonConfigs(obj);
  for (auto& kv : obj) {
    // The mask is a string, so a masked member becomes a JSON string whatever type it had.
    if (IsSecret(std::string(kv.key()))) kv.value() = kSecretMask;
  }
  *output = boost::json::serialize(obj);
  return 0;
}

int ConfigGet(bool help, const CommandOptions& options, std::string* output) {
  if (help) {
    *output = kConfigGetUsage;
    return kUsage;
  }
  const std::shared_ptr<Conf> conf = Conf::GetConf();
  if (!conf) {
    *output = kNotLoaded;
    return kUsage;
  }
  std::string out;
  int code = 0;
  // A bad key does not end the loop: the other keys still get their lines, and the one failure is
  // kept in the code returned.
  for (const auto& [key, ignored] : options) {
    if (Configs::ValAttrMap().count(key) == 0) {
      out += "get '" + key + "' error: " + UnknownKey(key) + "\n";
      code = kRefused;
      continue;
    }
    try {
      out += key + "=" + Shown(key, conf->GetRawVal(key)) + "\n";
    } catch (const std::exception& e) {
      out += "get '" + key + "' error: " + e.what() + "\n";
      code = kRefused;
    }
  }
  *output = std::move(out);
  return code;
}

namespace {

// Why config set must not give `key` the `value`, or empty.
std::string SetRefusal(const std::string& key, const std::string& value, bool* start_only) {
  // The order matters: whether the key can change at all, then whether the text suits the key,
  // then its range. `start_only` is only ever raised, so one call per option gathers the answer
  // for the whole set; an unknown key leaves it as it was.
  if (!Configs::IsRuntimeChangeable(key)) {
    const bool known = Configs::ValAttrMap().count(key) != 0;
    *start_only = *start_only || known;
    if (!known) return UnknownKey(key);
    return Configs::HasNoEffect(key) ? "no effect in this server: nothing reads it"
                                     : "read at start only: set it in the configuration file and restart";
  }
  if (const common::Error err = common::CheckConfigValue(key, value); !err.ok()) return err.Message();
  return Configs::RuntimeRangeError(key, value);
}

}  // namespace

int ConfigSet(bool help, const CommandOptions& options, const std::string& caller, std::string* output) {
  if (help) {
    *output = kConfigSetUsage;
    return kUsage;
  }
  // Must be taken before the clone and held through the publish: two sets cloning the same
  // snapshot would each publish without the other's change.
  common::MutexLock lock(g_set_mutex);
  std::shared_ptr<Conf> copy = Conf::CloneConf();
  if (!copy) {
    *output = kNotLoaded;
    return kUsage;
  }
  // Every key is checked before any is set: a set is taken whole or not at
  // all, so that a refusal never leaves the keys before it changed.
  std::map<std::string, std::string> refusals;
  bool start_only = false;
  // Accepted values go into the copy even if a later key is refused; the copy is then dropped
  // unpublished.
  for (const auto& [key, value] : options) {
    std::string why = SetRefusal(key, value, &start_only);
    if (why.empty()) {
      // The registry's own conversion, on the copy, has the last word.
      if (const common::Error err = common::SetConfigValue(*copy, key, value); !err.ok()) why = err.Message();
    }
    if (!why.empty()) {
      // "failed" marks a run-time key given a bad value, "refused" a key that cannot be set at run
      // time.
      TLOG_AUDIT(slot_logger, "config set by {} {}: {}={}: {}", caller,
                 Configs::IsRuntimeChangeable(key) ? "failed" : "refused", key, Shown(key, value), why);
      refusals.emplace(key, std::move(why));
    }
  }
  std::string out;
  // A second pass, because a key's line depends on the refusals of keys after it. With
  // qn_wal_io_timeout_ms=36070 and db_bg_thread_low=0, the first is reported as not applied and
  // the second with its range error.
  for (const auto& [key, value] : options) {
    const std::string shown = Shown(key, value);
    if (auto it = refusals.find(key); it != refusals.end()) {
      out += "set '" + key + "=" + shown + "' error: " + it->second + "\n";
    } else if (!refusals.empty()) {
      out += "set '" + key + "=" + shown + "' not applied: another key of the set was refused\n";
    } else {
      // Runs before the publish, so GetConf still gives the old value while the copy holds the new
      // one.
      TLOG_AUDIT(slot_logger, "config set by {}: {} changed from '{}' to '{}'", caller, key,
                 Shown(key, Conf::GetConf()->GetRawVal(key)), Shown(key, copy->GetRawVal(key)));
      out += key + "=" + shown + "\n";
    }
  }
  if (start_only) out += RuntimeKeysLine();
  *output = std::move(out);
  if (!refusals.empty()) {
    TLOG_AUDIT(slot_logger, "config set by {} applied nothing: {} of its keys refused", caller, refusals.size());
    return kRefused;
  }
  // Readers that already hold the previous snapshot keep it alive and unchanged. With no options
  // at all, this publishes an identical copy and the answer is empty.
  Conf::UpdateConf(std::move(copy));
  return 0;
}

}  // namespace zelbo::tolm::kv::qn::service
