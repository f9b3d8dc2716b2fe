/*
 * Turns a connection handle into text, JSON or a filled struct by asking the transport for its two
 * addresses. The single-connection forms go through Query, which logs a failure and picks the
 * return code; the set dumps loop over those forms. When the query fails the text form still
 * yields a line with the handle, while the JSON and struct dumps drop the connection.
 */
#include "network/common/conn_info.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>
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

enum class Severity { kInfo, kWarning };

// The connection's addresses from the transport; on failure the line
// "can't get conn detail info. conn: <hex>" with the reason (the
// transport's code in hex) at `severity`.
int Query(uint64_t conn, transport::ConnInfo* info, Severity severity) {
  TransportInterface* t = TransportInterface::Get();
  std::string why;
  int rc = 0;
  if (t == nullptr) {
    why = ", transport is uninitialized.";
    rc = -error::kErrorNetworkNotInited;
  } else if (const int ret = t->GetConnInfo(conn, info); ret != 0) {
    // The cast prints a negative code as its 32-bit pattern: -1 becomes ffffffff.
    why = fmt::format(", ret: {:x}", static_cast<uint32_t>(ret));
    rc = -error::kErrorNetworkNoConnectionInfo;
  } else {
    return 0;
  }
  if (severity == Severity::kWarning) {
    TLOG_WARN(network_logger, "can't get conn detail info. conn: {:x}{}", conn, why);
  } else {
    TLOG_INFO(network_logger, "can't get conn detail info. conn: {:x}{}", conn, why);
  }
  return rc;
}

}  // namespace

std::string ExportConnInfo(uint64_t conn) {
  transport::ConnInfo info;
  if (Query(conn, &info, Severity::kInfo) != 0) return fmt::format(" conn: {:x}", conn);
  return fmt::format(" conn: {:x} [local addr: {}, peer addr: {}]", conn, Text(info.local), Text(info.remote));
}

int ExportConnInfoJson(uint64_t conn, boost::json::object* out) {
  transport::ConnInfo info;
  if (const int rc = Query(conn, &info, Severity::kWarning); rc != 0) return rc;
  // Starting from an empty object gives the documented member order even if `out` already had some
  // of the keys.
  boost::json::object o;
  o["no."] = conn;
  o["local"] = Text(info.local);
  o["peer"] = Text(info.remote);
  *out = std::move(o);
  return 0;
}

int ExportConnDetail(ConnDetail* detail) {
  transport::ConnInfo info;
  if (const int rc = Query(detail->conn_id, &info, Severity::kInfo); rc != 0) return rc;
  detail->local_addr = AddrOf(info.local);
  // Ports are passed on as the transport holds them, in network byte order: port 9000 arrives as
  // htons(9000).
  detail->local_port = info.local.port;
  detail->peer_addr = AddrOf(info.remote);
  detail->peer_port = info.remote.port;
  return 0;
}

void DumpConnSetJson(const std::set<uint64_t>& conns, const char* role, boost::json::object* out) {
  boost::json::array all;
  for (uint64_t c : conns) {
    boost::json::object o;
    if (ExportConnInfoJson(c, &o) == 0) all.push_back(std::move(o));
  }
  (*out)["role"] = role;
  (*out)["all conns"] = std::move(all);
}

std::string DumpConnSetTable(const std::set<uint64_t>& conns, const char* role) {
  std::string text = std::string(role) + "\n";
  for (uint64_t c : conns) text += ExportConnInfo(c) + "\n";
  return text;
}

void DumpConnSetDetail(const std::set<uint64_t>& conns, int role, std::vector<ConnDetail>* out) {
  for (uint64_t c : conns) {
    ConnDetail d;
    d.role = static_cast<uint8_t>(role);
    d.conn_id = c;
    // On failure `d` has a role and a handle but no addresses, so it is not appended.
    if (ExportConnDetail(&d) == 0) out->push_back(d);
  }
}

}  // namespace zelbo::tolm::network
