#include "network/transport/flow_control.h"

namespace zelbo::tolm::network::transport {
namespace {

int FcAcquire(qx_ctx*, qx_ep*, uint16_t, uint32_t, int) { return 0; }
void FcRelease(qx_ctx*, qx_ep*, uint16_t, uint32_t, int) {}
void FcForceRun(qx_ctx*) {}
int FcNewEp(qx_ctx*, qx_ep*) { return 0; }
void FcForgetEp(qx_ctx*, qx_ep*) {}
int FcInit(qx_ctx*) { return 0; }
void FcClean(qx_ctx*) {}

const qx_fc_policy kFlowControl = {
    0, &FcAcquire, &FcRelease, &FcForceRun, &FcNewEp, &FcForgetEp, &FcForgetEp, &FcInit, &FcClean, {},
};

}  // namespace

const qx_fc_policy* get_flow_control(uint8_t type) {
  return type == 0 && kFlowControl.fc_init != nullptr ? &kFlowControl : nullptr;
}

}  // namespace zelbo::tolm::network::transport
