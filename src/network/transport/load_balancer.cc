#include "network/transport/load_balancer.h"

#include "network/transport/log.h"

namespace zelbo::tolm::network::transport {
namespace {

qx_channel* LbSelectChannel(qx_ctx*, qx_worker*, qx_ep*, qx_tx_desc*, BufVectorT*, Mode*) { return nullptr; }

int LbCreateChannels(qx_ctx*, qx_ep*) { return kQxErrBuildChannels; }

void LbDestroyChannels(qx_ctx*, qx_ep*) {}

int LbAttachChannel(qx_ctx* ctx, qx_channel* channel, int add) {
  std::atomic<uint32_t>& count = ctx->channel_count[channel->transport_type % kQxMaxTransports];
  if (add != 0) {
    count.fetch_add(1, std::memory_order_relaxed);
  } else {
    count.fetch_sub(1, std::memory_order_relaxed);
  }
  return 0;
}

int LbInit(qx_ctx*) { return 0; }

void LbExit(qx_ctx*) {}

const qx_lb_ops kLoadBalancer = {
    0,       &LbSelectChannel, nullptr,          &LbCreateChannels, &LbDestroyChannels,
    nullptr, nullptr,          &LbAttachChannel, &LbInit,           &LbExit,
};

}  // namespace

const qx_lb_ops* get_load_balancer(int type) {
  if (type != 0 || kLoadBalancer.init == nullptr) {
    QX_LOG(kQxLogError, "LB type %d is invaild.\n", type);
    return nullptr;
  }
  return &kLoadBalancer;
}

}  // namespace zelbo::tolm::network::transport
