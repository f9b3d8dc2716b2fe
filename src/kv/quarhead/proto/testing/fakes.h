// The generic-service doubles and checks and the hex helpers of the wire
// tests, by their short names.
#pragma once

#include "common/testing/hex.h"
#include "common/testing/service_checks.h"
#include "common/testing/service_doubles.h"

namespace slotmasterpb::test {

using ::zelbo::tolm::common::test::CountingChannel;
using ::zelbo::tolm::common::test::CountingClosure;
using ::zelbo::tolm::common::test::ExpectEveryMethodUnimplemented;
using ::zelbo::tolm::common::test::ExpectStubForwardsEveryMethod;
using ::zelbo::tolm::common::test::Hex;
using ::zelbo::tolm::common::test::RecordingController;
using ::zelbo::tolm::common::test::Unhex;

}  // namespace slotmasterpb::test
