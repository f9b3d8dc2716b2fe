#include "network/net_errcode.h"

#include "common/error.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network {

namespace {

constexpr int kStatusCodes[] = {
    0,
    -error::kErrorNetworkUnknown,
    -error::kErrorNetworkInvalidHeader,
    -error::kErrorNetworkSendDataCrc,
    -error::kErrorNetworkFuncNotImplemented,
    -error::kErrorTryAgain,
};
constexpr int kStatusCount = static_cast<int>(sizeof(kStatusCodes) / sizeof(kStatusCodes[0]));

}  // namespace

int InnerToExt(uint8_t status) {
  if (status == 0) {
    return 0;
  }
  const int code = status < kStatusCount ? kStatusCodes[status] : -error::kErrorNetworkUnknown;
  TLOG_INFO(network_logger, "error code: {} --> {}", static_cast<int>(status), code);
  return code;
}

int ExtToInner(int code) {
  if (code == 0) {
    return 0;
  }
  int status = 1;
  if (code == error::kErrorTryAgain || code == -error::kErrorTryAgain) {
    status = 5;
  } else if (code == error::kErrorNetworkFuncNotImplemented || code == -error::kErrorNetworkFuncNotImplemented) {
    status = 4;
  } else if (code == error::kErrorNetworkSendDataCrc || code == -error::kErrorNetworkSendDataCrc) {
    status = 3;
  } else if (code == error::kErrorNetworkInvalidHeader || code == -error::kErrorNetworkInvalidHeader) {
    status = 2;
  }
  TLOG_INFO(network_logger, "error code: {} --> {}", code, status);
  return status;
}

}  // namespace zelbo::tolm::network
