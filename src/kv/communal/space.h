// The storage space configuration handed out by the cluster master: whether
// it is complete enough to choose pools from, and its JSON form for logs.
//
// Both are pure functions of the message and may be called from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string_view>

#include "slotmasterrpc.pb.h"

namespace zelbo::tolm::kv::communal::space {

// True when `version` > 0, `space_name` is not empty, and there is a meta
// pool (`meta_pool_id` > 0) or at least one data pool. Nothing else is
// looked at; the data pool ids themselves are not checked.
bool IsValid(const slotmasterpb::SpaceConfig& config);

// The configuration as a one-line JSON object: proto field names in field
// number order, fields at their defaults left out, int64 fields as strings.
// A failure to print or to parse never throws; it gives the object
// {"err_code": <int64>, "err_msg": <string>} instead. Master-supplied
// strings come out escaped, so the value is safe to put in a log line.
boost::json::value ToJSON(const slotmasterpb::SpaceConfig& config);

namespace detail {

// The second half of ToJSON, apart so that tests can force its failures:
// turns the printer's outcome (status code 0 for success, its message, the
// printed text) into the value ToJSON returns.
boost::json::value JsonFromPrinted(int64_t status_code, std::string_view status_message, std::string_view text);

}  // namespace detail

}  // namespace zelbo::tolm::kv::communal::space
