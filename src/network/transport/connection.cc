#include "network/transport/connection.h"

namespace zelbo::tolm::network::transport {

int qx_init_connection(qx_ctx*) { return 0; }

void qx_destroy_connection(qx_ctx* ctx) { ctx->conn_state.fetch_or(qx_ctx::kConnectionsDestroyed); }

}  // namespace zelbo::tolm::network::transport
