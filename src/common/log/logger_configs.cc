// The configuration-driven set-up: which logging settings file to read comes
// from the system configuration file.
#include <mutex>
#include <string>

#include "config/configs.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm {

namespace {

std::mutex g_config_file_mu;
std::string g_config_file;  // guarded by g_config_file_mu

}  // namespace

void Logger::SetConfigFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_config_file_mu);
  g_config_file = path;
}

void Logger::Initialize(log_service_type type) {
  Configs configs("global");
  {
    std::lock_guard<std::mutex> lock(g_config_file_mu);
    if (!g_config_file.empty()) configs.config_file = g_config_file;
  }
  // A missing file leaves the defaults in place.
  configs.ReadConfFile(configs.config_file);
  Initialize(configs.log_config_file, type);
}

}  // namespace zelbo::tolm
