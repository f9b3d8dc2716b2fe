/*
 * Swaps the pollers of the real core for one operation, and takes the whole set-up down again.
 */
#include "network/transport/testing/core_rows.h"

namespace zelbo::tolm::network::transport::test {

void InstallCoreWithPollers(qx_poller_op poller) {
  qx_install_transport_core();
  // Edits a copy, so rows outside the list, such as get_ctx, keep the real core's functions.
  QxCoreTable core = qx_core();
  for (qx_poller_op* row :
       {&core.refill_rx_buffer, &core.refill_rx_buffer_slowpath, &core.poll_tx_cq, &core.process_tx_done,
        &core.poll_rx_cq, &core.process_rx_done, &core.kovu_run_stack, &core.kovu_poll_sock_group,
        &core.kovu_thread_msg_run_batch, &core.posix_poll_sock_group, &core.posix_thread_msg_run_batch}) {
    *row = poller;
  }
  qx_install_core(&core);
}

void RemoveCoreAndTransports() {
  if (get_qx_ctx() != nullptr) {
    // Must come first, while the transport and core tables are still installed.
    QxExit();
  }
  for (int t = 0; t < kQxMaxTransports; ++t) {
    qx_install_transport(t, nullptr);
  }
  qx_install_core(nullptr);
}

}  // namespace zelbo::tolm::network::transport::test
