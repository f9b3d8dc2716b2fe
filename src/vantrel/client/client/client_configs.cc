/*
 * Reads one configuration section into a process-wide object and makes copies of it for clients. A
 * file name is only stored when it is set and is looked up when the section is read, so it has to
 * be set before that. Two flags ask for another read: ReadAgain consumes one, GetInstance the
 * other. Both put new values into the same object, so its address stays the same while its
 * contents change.
 */
#include "vantrel/client/client/client_configs.h"

#include <atomic>
#include <mutex>

#include "common/coroutine/coroutine.h"
#include "common/mutex.h"
#include "config/configs.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/client/shared_env.h"

namespace zelbo::tolm::vantrel::client {

namespace {

constexpr const char* kSection = "vantrel_client";
constexpr const char* kDefaultFile = "/etc/tolm/tolm.conf";

common::Mutex g_file_mu;
std::string g_file GUARDED_BY(g_file_mu);

// Set by Forget: the next ReadAgain reads the file again.
common::Mutex g_forgot_mu;
bool g_forgot GUARDED_BY(g_forgot_mu) = false;

// Set by ResetForTest: the next GetInstance reads as the first one does.
std::atomic<bool> g_unread{false};

// A key whose 0 the client cannot work with gets its default back: polling
// counts of 0 would never run completions or jobs, a listing page of 0 would
// never end.
void NoZero(unsigned long& value, unsigned long dflt, const char* key) {
  if (value != 0) return;
  TLOG_WARN(vantrelclient_logger, "{}=0 cannot work, using the default {}", key, dflt);
  value = dflt;
}

}  // namespace

void ClientConfigs::SetConfigFile(const std::string& path) {
  common::MutexLock l(g_file_mu);
  g_file = path;
}

// The section as the file has it, unworkable zeros replaced.
std::shared_ptr<Configs> ReadSectionFrom(const std::string& file) {
  auto configs = std::make_shared<Configs>(kSection);
  configs->ReadConfFile(file);
  // Never read from a file, so its values are the built-in defaults: a vtl_client_max_list_count
  // of 0 goes back to 4096.
  const Configs defaults(kSection);
  NoZero(configs->vtl_client_polling_count_cc, defaults.vtl_client_polling_count_cc, "vtl_client_polling_count_cc");
  NoZero(configs->vtl_client_polling_count_wq, defaults.vtl_client_polling_count_wq, "vtl_client_polling_count_wq");
  NoZero(configs->vtl_client_max_list_count, defaults.vtl_client_max_list_count, "vtl_client_max_list_count");
  return configs;
}

// The same of the set file (or the default one).
std::shared_ptr<Configs> ReadSection() {
  std::string file;
  {
    common::MutexLock l(g_file_mu);
    file = g_file.empty() ? kDefaultFile : g_file;
  }
  return ReadSectionFrom(file);
}

ClientConfigs::ClientConfigs() : options(store::cc::ChunkClientOptions::GetInstance()), configs(ReadSection()) {}

ClientConfigs* ClientConfigs::GetInstance() {
  static ClientConfigs* instance = new ClientConfigs;
  if (g_unread.load(std::memory_order_acquire)) {
    static common::Mutex mu;
    common::MutexLock l(mu);
    // Of two threads that both saw the flag set, the second finds it cleared here and does not
    // read again.
    if (g_unread.load(std::memory_order_relaxed)) {
      instance->options = store::cc::ChunkClientOptions::GetInstance();
      instance->configs = ReadSection();
      // Cleared last, so that a thread that sees this store also sees the new options and section.
      g_unread.store(false, std::memory_order_release);
    }
  }
  return instance;
}

void ClientConfigs::Forget() {
  common::MutexLock l(g_forgot_mu);
  g_forgot = true;
}

void ClientConfigs::ResetForTest() {
  store::cc::ChunkClientResetForTest();
  SetConfigFile("");
  {
    common::MutexLock l(g_forgot_mu);
    g_forgot = false;
  }
  g_unread.store(true, std::memory_order_release);
}

void ClientConfigs::ReadAgain() {
  {
    common::MutexLock l(g_forgot_mu);
    if (!g_forgot) return;
    // Tested and cleared under one lock, so one Forget leads to at most one read here.
    g_forgot = false;
  }
  ClientConfigs* c = GetInstance();
  c->options = store::cc::ChunkClientOptions::GetInstance();
  c->configs = ReadSection();
}

const ClientSettings& ClientSettings::Defaults() {
  static const ClientSettings* defaults = [] {
    auto* d = new ClientSettings;
    d->configs = std::make_shared<const Configs>(kSection);
    return d;
  }();
  return *defaults;
}

ClientSettings ClientSettings::Snapshot() {
  const ClientConfigs* c = ClientConfigs::GetInstance();
  ClientSettings s;
  // Copies the values, not the pointer, so a later change to the process's object does not reach
  // the client.
  s.configs = std::make_shared<const Configs>(*c->configs);
  s.options = *c->options;
  return s;
}

ClientSettings ClientSettings::FromFile(const std::string& path) {
  ClientSettings s;
  s.configs = ReadSectionFrom(path);
  // If the process's object does not exist yet, this builds it and so reads the process's own file
  // too.
  s.options = *ClientConfigs::GetInstance()->options;
  return s;
}

const ClientSettings& ClientSettings::Of(common::coroutine::CoroutineEnv* env) {
  // The cast gives null for a null `env` as well, so that case also ends at the defaults.
  if (const auto* shared = dynamic_cast<const SharedCoroutineEnv*>(env)) {
    if (const ClientSettings* s = shared->settings()) return *s;
  }
  return Defaults();
}

}  // namespace zelbo::tolm::vantrel::client
