// Descriptions of one transport connection for logs and dumps: its handle
// and the two addresses the transport reports for it.
#pragma once

#include <cstdint>
#include <string>

namespace boost::json {
class object;
}  // namespace boost::json

namespace zelbo::tolm::network {

struct ConnDetail;

// " conn: <hex handle> [local addr: a.b.c.d:port, peer addr: a.b.c.d:port]";
// " conn: <hex handle>" alone when the transport cannot describe it.
std::string ExportConnInfo(uint64_t conn);
// Fills {"no.": handle (unsigned), "local": "a.b.c.d:port", "peer": ...} in
// this order. 0, -11839 without a transport, -11838 when the transport has
// no information on the connection (logged; `out` untouched). The object
// is replaced, not added to.
int ExportConnInfoJson(uint64_t conn, boost::json::object* out);
// Fills the addresses of `detail->conn_id` from the transport; the codes
// as above.
int ExportConnDetail(ConnDetail* detail);

}  // namespace zelbo::tolm::network
