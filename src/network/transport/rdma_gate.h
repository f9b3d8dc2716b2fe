// The data door's receive gate over the RDMA transports: the TCP gate's
// contract (tcp_data_path.h) on the worker's delivery of received messages.
#pragma once

#include <cstdint>

#include "network/transport/tcp_data_path.h"

namespace zelbo::tolm::network::transport {

// The calling worker's gate over the domains of one service type. Asked with
// an endpoint's handle before a rendezvous request's data is pulled
// (`deliver` false, `bytes` the data's length) and before a message is
// delivered (`deliver` true). False holds the endpoint back on this worker:
// its messages wait in a queue of the worker, in order, and no further data
// of it is pulled, while other endpoints' messages go on. `held` counts the
// bytes let in or waiting and not delivered yet. Null removes it.
void RdmaSetRecvGate(uint8_t service_type, TcpRecvGate gate, void* arg);
// TcpHeld::worker now, on the calling worker (0 without a gate).
uint64_t RdmaGateHeldBytes();
// Messages the gate holds back on the calling worker.
uint64_t RdmaGateParked();
// True while the calling worker hands messages the gate let through to
// their receive callback.
bool RdmaGatedDelivery();

}  // namespace zelbo::tolm::network::transport
