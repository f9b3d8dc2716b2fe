#include "network/common/conn_info.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <cstring>

#include "common/error.h"
#include "common/server_address.h"
#include "network/interface.h"
#include "network/network.h"
#include "network/transport/transport.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network {

namespace {

uint32_t AddrOf(const transport::EntityAddrT& a) {
  uint32_t ip = 0;
  std::memcpy(&ip, a.addr, sizeof(ip));
  return ip;
}

std::string Text(const transport::EntityAddrT& a) { return common::InAddrToStr(AddrOf(a), a.port); }

int Query(uint64_t conn, transport::ConnInfo* info) {
  TransportInterface* t = TransportInterface::Get();
  if (t == nullptr) return -error::kErrorNetworkNotInited;
  if (t->GetConnInfo(conn, info) != 0) return -error::kErrorNetworkNoConnectionInfo;
  return 0;
}

}  // namespace

std::string ExportConnInfo(uint64_t conn) {
  transport::ConnInfo info;
  if (Query(conn, &info) != 0) return fmt::format(" conn: {:x}", conn);
  return fmt::format(" conn: {:x} [local addr: {}, peer addr: {}]", conn, Text(info.local), Text(info.remote));
}

int ExportConnInfoJson(uint64_t conn, boost::json::object* out) {
  transport::ConnInfo info;
  const int rc = Query(conn, &info);
  if (rc != 0) {
    TLOG_ERROR(network_logger, "get connection info failed. ret: {}, conn: {:x}", rc, conn);
    return rc;
  }
  (*out)["no."] = conn;
  (*out)["local"] = Text(info.local);
  (*out)["peer"] = Text(info.remote);
  return 0;
}

int ExportConnDetail(ConnDetail* detail) {
  transport::ConnInfo info;
  const int rc = Query(detail->conn_id, &info);
  if (rc != 0) {
    TLOG_ERROR(network_logger, "get connection info failed. ret: {}, conn: {:x}", rc, detail->conn_id);
    return rc;
  }
  detail->local_addr = AddrOf(info.local);
  detail->local_port = info.local.port;
  detail->peer_addr = AddrOf(info.remote);
  detail->peer_port = info.remote.port;
  return 0;
}

}  // namespace zelbo::tolm::network
