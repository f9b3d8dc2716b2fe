// Descriptions of one transport connection for logs and dumps: its handle
// and the two addresses the transport reports for it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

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

// The dumps of one side's set of connections (the protocol client's or
// server's), in ascending handle order; the caller holds the set's lock.
// Connections the transport cannot describe are left out.
// {"role": role, "all conns": [ExportConnInfoJson of each]}.
void DumpConnSetJson(const std::set<uint64_t>& conns, const char* role, boost::json::object* out);
// "<role>\n", then ExportConnInfo of each, a line each.
std::string DumpConnSetTable(const std::set<uint64_t>& conns, const char* role);
// A ConnDetail of each, with `role` (0 client, 1 server), appended.
void DumpConnSetDetail(const std::set<uint64_t>& conns, int role, std::vector<ConnDetail>* out);

}  // namespace zelbo::tolm::network
