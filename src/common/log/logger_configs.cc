// The configuration-driven set-up: which logging settings file to read comes
// from the system configuration file.
#include <mutex>
#include <string>

#include "common/mutex.h"
#include "config/configs.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm {

namespace {

common::Mutex g_config_file_mu;
std::string g_config_file GUARDED_BY(g_config_file_mu);

}  // namespace

void Logger::SetConfigFile(const std::string& path) {
  common::MutexLock lock(g_config_file_mu);
  g_config_file = path;
}

void Logger::Initialize(log_service_type type) {
  Configs configs("global");
  {
    common::MutexLock lock(g_config_file_mu);
    if (!g_config_file.empty()) configs.config_file = g_config_file;
  }
  // A missing file leaves the defaults in place.
  configs.ReadConfFile(configs.config_file);
  Initialize(configs.log_config_file, type);
}

}  // namespace zelbo::tolm
