#include "network/messages/message.h"

#include <cstdint>

#include "tolm_log/tolm_log.h"

// A header setter given a value that is no byte is a programming error: the
// process ends with SIGKILL whatever the abort switch says, so that no
// SIGABRT handler carries on with a half-built header.
#define QN_MESSAGE_FATAL_CHECK(cond)                                                                              \
  do {                                                                                                            \
    if (!(cond)) {                                                                                                \
      ::zelbo::tolm::common::assertion::SetRaiseAbort(false);                                                     \
      ::zelbo::tolm::common::assertion::AssertFailedAt(#cond, __FILE__, __LINE__, __func__, __PRETTY_FUNCTION__); \
    }                                                                                                             \
  } while (0)

namespace zelbo::tolm::network {

void Message::SetPriority(int pri) {
  QN_MESSAGE_FATAL_CHECK(pri >= 0 && pri <= UINT8_MAX);
  priority = static_cast<uint8_t>(pri);
}

void Message::SetLocalSubQueue(int sub) {
  QN_MESSAGE_FATAL_CHECK(sub >= 0 && sub <= UINT8_MAX);
  subqueue = static_cast<uint8_t>(sub);
}

}  // namespace zelbo::tolm::network
