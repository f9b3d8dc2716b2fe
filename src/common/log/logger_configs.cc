// The configuration-driven set-up: which logging settings file to read comes
// from the system configuration file.
#include <string>

#include "config/configs.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm {

void Logger::Initialize(log_service_type type) {
  Configs configs("global");
  // A missing file leaves the defaults in place.
  configs.ReadConfFile(configs.config_file);
  Initialize(configs.log_config_file, type);
}

}  // namespace zelbo::tolm
