// Filling and reading the reply header that every server reply begins with.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn::proto {

// The code as it travels: minus its absolute value. Batch operations hand back
// positive ints; the sign never reaches the wire.
int32_t WireErrorCode(int64_t code);

// Marks a reply failed: creates header and err when absent and sets err.code
// to WireErrorCode(code). err.msg and view_version are left alone. A zero code
// changes nothing, so a success reply keeps no header.
void SetHeaderError(slotserverpb::ResponseHeader* header, int code);

template <class Reply>
void SetReplyError(Reply* reply, int code) {
  if (code != 0) SetHeaderError(reply->mutable_header(), code);
}

// A successful GetGcInfo reply carries a header holding an empty err.
void SetHeaderOk(slotserverpb::ResponseHeader* header);

// The receiver's reading of a reply header: err absent or code 0 is success;
// any other code, positive included, fails with -|code| and err.msg.
common::Error ErrorFromHeader(const slotserverpb::ResponseHeader& header);

// The receiver's rule for a whole call: a call that failed at the RPC level is
// the controller's code and text and the reply is not looked at; otherwise
// the reply header decides.
common::Error ErrorFromCall(bool call_failed, int call_code, std::string_view call_text,
                            const slotserverpb::ResponseHeader& header);

}  // namespace zelbo::tolm::kv::qn::proto
