#include "network/transport/health.h"

namespace zelbo::tolm::network::transport {
namespace {

void HealthRun(qx_ctx*) {}
int HealthRegister(qx_ctx*, int, qx_health_collector) { return 0; }
void HealthUnregister(qx_ctx*, int, qx_health_collector) {}
int HealthInit(qx_ctx*, qx_health_cb) { return 0; }
void HealthClean(qx_ctx*) {}

const qx_health_policy kHealth = {0, &HealthRun, &HealthRegister, &HealthUnregister, &HealthInit, &HealthClean, {}};

}  // namespace

const qx_health_policy* get_health_policy(uint8_t type) {
  return type == 0 && kHealth.init != nullptr ? &kHealth : nullptr;
}

}  // namespace zelbo::tolm::network::transport
