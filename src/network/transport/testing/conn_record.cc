/*
 * Keeps what a listener's callbacks report in lists behind one mutex, which the waiting methods
 * poll until a time limit runs out. OnAccept stores the new handle and points its later status
 * calls at OnStatus with the same record, so the record must outlive those connections. The free
 * functions build options and addresses, start a server, and watch an endpoint's state or the
 * connection thread's progress.
 */
#include "network/transport/testing/conn_record.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "common/testing/wait_until.h"
#include "network/transport/connection.h"
#include "network/transport/door.h"
#include "network/transport/testing/raw_peer.h"

namespace zelbo::tolm::network::transport::test {

int ConnRecord::OnAccept(uint64_t handle, void*, int, void* record) {
  auto* r = static_cast<ConnRecord*>(record);
  // Registered before the lock is taken, since OnStatus locks the same non-recursive mutex, and
  // before the handle is listed, so a test that sees the handle can count on its statuses being
  // recorded.
  RegisterConnStatusCallback(handle, &ConnRecord::OnStatus, r);
  std::lock_guard<std::mutex> lock(r->mu_);
  r->accepted_.push_back(handle);
  return r->accept_result_;
}

int ConnRecord::OnStatus(void* record, uint64_t handle, int status) {
  auto* r = static_cast<ConnRecord*>(record);
  std::lock_guard<std::mutex> lock(r->mu_);
  r->statuses_[handle].push_back(status);
  return 0;
}

std::vector<uint64_t> ConnRecord::Accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

std::vector<int> ConnRecord::Statuses(uint64_t handle) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = statuses_.find(handle);
  // An unknown handle gives an empty list; find leaves the map as it is.
  return it != statuses_.end() ? it->second : std::vector<int>{};
}

uint64_t ConnRecord::WaitAccepted(size_t n, std::chrono::milliseconds limit) const {
  uint64_t h = 0;
  common::test::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mu_);
        // Handle 0 stands for "not yet": n = 1 keeps waiting until two handles are stored, and a
        // timeout leaves h at 0.
        h = accepted_.size() > n ? accepted_[n] : 0;
        return h != 0;
      },
      limit);
  return h;
}

bool ConnRecord::WaitStatus(uint64_t handle, int status, std::chrono::milliseconds limit) const {
  return common::test::WaitUntil(
      [&] {
        // Statuses takes mu_ itself, so it must not be held here. The whole history is searched,
        // so a status that others have since followed still matches.
        std::vector<int> s = Statuses(handle);
        return std::find(s.begin(), s.end(), status) != s.end();
      },
      limit);
}

InitOptions TcpOptions(int workers, bool client, bool server, int devices) {
  InitOptions o;
  o.worker_num = static_cast<uint32_t>(workers);
  o.domain_num = 0;
  if (client) {
    // domain_num doubles as the next free index: with both sides the client's domain is 0 and the
    // server's 1, while a server alone gets 0.
    o.domain[o.domain_num++] = {0, 0, 1, 64};
  }
  if (server) {
    o.domain[o.domain_num++] = {0, 0, 2, 64};
  }
  o.transport = 1u << kQxTransportPosix;
  o.ip_addr_num = static_cast<uint32_t>(devices);
  for (int i = 0; i < devices; ++i) {
    o.ip_addr[i][0] = 127;
    o.ip_addr[i][3] = static_cast<uint8_t>(i + 1);
  }
  return o;
}

EntityAddrT Addr(const char* ip, uint16_t port) {
  EntityAddrT a;
  inet_pton(AF_INET, ip, a.addr);
  a.port = htons(port);
  return a;
}

int StartServerOnFreePort(const char* ip, int workers, ConnRecord* record, uint16_t* port) {
  int ret = kQxErrBind;
  // Another process can take the port between picking and binding it, so a bind error tries a new
  // one, up to 20 times. Any other result ends the loop at once.
  for (int tries = 0; tries < 20 && ret == kQxErrBind; ++tries) {
    *port = PickFreePort(ip);
    EntityAddrT a = Addr(ip, *port);
    ret = StartServer(&a, workers, &ConnRecord::OnAccept, record);
  }
  return ret;
}

int EpState(uint64_t handle) {
  // Under the control lock: the connection thread's later free of the
  // endpoint then comes after this read (as a worker's quiescent point
  // orders it in the transport).
  rpc_write_lock();
  int state = reinterpret_cast<qx_ep*>(handle)->state.load();
  rpc_write_unlock();
  return state;
}

bool WaitEpState(uint64_t handle, int state, std::chrono::milliseconds limit) {
  return common::test::WaitUntil([&] { return EpState(handle) == state; }, limit);
}

bool WaitPasses(uint64_t n) {
  qx_ctx* ctx = get_qx_ctx();
  // Counted from the value at the call: with 10 passes done and n = 2, it waits for 12.
  uint64_t start = ctx->conn->passes.load();
  return common::test::WaitUntil([&] { return ctx->conn->passes.load() >= start + n; });
}

}  // namespace zelbo::tolm::network::transport::test
