// In-process doubles for the generic services (shared with the other schema
// modules) and hex helpers for wire bytes.
#pragma once

#include "common/rpc/testing/service_doubles.h"
#include "common/testing/hex.h"

namespace slotmasterpb::test {

using ::zelbo::tolm::common::rpc::test::CountingChannel;
using ::zelbo::tolm::common::rpc::test::CountingClosure;
using ::zelbo::tolm::common::rpc::test::RecordingController;
using ::zelbo::tolm::common::test::Hex;
using ::zelbo::tolm::common::test::Unhex;

}  // namespace slotmasterpb::test
