// Endpoints, channels and the connection thread.
//
// Least form for now: no endpoint and no thread; the context starts and
// ends without connections.
#pragma once

#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport {

// 0 or a transport code.
int qx_init_connection(qx_ctx* ctx);
// Closes every endpoint; sets kConnectionsDestroyed.
void qx_destroy_connection(qx_ctx* ctx);

}  // namespace zelbo::tolm::network::transport
