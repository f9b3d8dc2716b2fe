// The rows of an operations table that a transport gives itself; the
// table builders of a family of transports (TcpTransportOps,
// qx_rdma_transport_ops) add the rows its members share. Rows a transport
// has no use for stay null.
#pragma once

#include <cstdint>

#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport {

struct qx_own_rows {
  uint64_t type = 0;
  decltype(qx_transport_ops::post_send) post_send = nullptr;
  decltype(qx_transport_ops::create_channel) create_channel = nullptr;
  decltype(qx_transport_ops::destroy_channel) destroy_channel = nullptr;
  decltype(qx_transport_ops::setup_msg) setup_msg = nullptr;
  decltype(qx_transport_ops::init_ctx) init_ctx = nullptr;
  decltype(qx_transport_ops::clean_ctx) clean_ctx = nullptr;
  decltype(qx_transport_ops::create_sock_ctx) create_sock_ctx = nullptr;
  decltype(qx_transport_ops::destroy_sock_ctx) destroy_sock_ctx = nullptr;
  decltype(qx_transport_ops::refill_rx_buffer) refill_rx_buffer = nullptr;
  decltype(qx_transport_ops::dispatch_rx_done) dispatch_rx_done = nullptr;
  decltype(qx_transport_ops::return_rx) return_rx = nullptr;
  decltype(qx_transport_ops::process_msg) process_msg = nullptr;
  decltype(qx_transport_ops::transfer_ch_state) transfer_ch_state = nullptr;
  decltype(qx_transport_ops::query_channel) query_channel = nullptr;
};

// A table with the transport's own rows set.
inline qx_transport_ops qx_table_of(const qx_own_rows& own) {
  qx_transport_ops t;
  t.type = own.type;
  t.post_send = own.post_send;
  t.create_channel = own.create_channel;
  t.destroy_channel = own.destroy_channel;
  t.setup_msg = own.setup_msg;
  t.init_ctx = own.init_ctx;
  t.clean_ctx = own.clean_ctx;
  t.create_sock_ctx = own.create_sock_ctx;
  t.destroy_sock_ctx = own.destroy_sock_ctx;
  t.refill_rx_buffer = own.refill_rx_buffer;
  t.dispatch_rx_done = own.dispatch_rx_done;
  t.return_rx = own.return_rx;
  t.process_msg = own.process_msg;
  t.transfer_ch_state = own.transfer_ch_state;
  t.query_channel = own.query_channel;
  return t;
}

}  // namespace zelbo::tolm::network::transport
