// The configuration-driven set-up: which logging settings file to read comes
// from the system configuration file.
#include <string>

#include "tolm_log/tolm_log.h"

#if __has_include("config/configs.h")
#include "config/configs.h"
#define TOLM_LOG_HAVE_CONFIGS 1
#endif

namespace zelbo::tolm {

void Logger::Initialize(log_service_type type) {
#ifdef TOLM_LOG_HAVE_CONFIGS
  Configs configs("global");
  configs.ReadConfFile(configs.config_file);
  Initialize(configs.log_config_file, type);
#else
  Initialize(std::string("/etc/tolm/tolm_log.conf"), type);
#endif
}

}  // namespace zelbo::tolm
