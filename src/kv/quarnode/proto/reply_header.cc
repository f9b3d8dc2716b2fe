#include "kv/quarnode/proto/reply_header.h"

#include <limits>
#include <string>

namespace {
// The RPC layer's internal-error number, for a failed call that names no code.
constexpr int kRpcInternalError = 2001;
}  // namespace

namespace zelbo::tolm::kv::qn::proto {

int32_t WireErrorCode(int64_t code) {
  int64_t neg = code < 0 ? code : -code;
  if (neg < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(neg);
}

void SetHeaderError(slotserverpb::ResponseHeader* header, int code) {
  if (code == 0) return;
  header->mutable_err()->set_code(WireErrorCode(code));
}

void SetHeaderOk(slotserverpb::ResponseHeader* header) { header->mutable_err(); }

common::Error ErrorFromHeader(const slotserverpb::ResponseHeader& header) {
  const slotserverpb::Error& err = header.err();
  if (err.code() == 0) return common::Error();
  int32_t code = WireErrorCode(err.code());
  if (err.msg().empty()) return common::Error(code);
  return common::Error(code, err.msg().c_str());
}

common::Error ErrorFromCall(bool call_failed, int call_code, std::string_view call_text,
                            const slotserverpb::ResponseHeader& header) {
  if (call_failed) {
    std::string text(call_text);
    // A failed call always reads as a failure, even with a code of 0.
    return common::Error(call_code != 0 ? call_code : kRpcInternalError, text.c_str());
  }
  return ErrorFromHeader(header);
}

}  // namespace zelbo::tolm::kv::qn::proto
