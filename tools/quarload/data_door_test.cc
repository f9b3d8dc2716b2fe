// The data door's client as a transport's worker: the transport's health
// check ending the process ends a run as a failure said so, not an abort.
#include "tools/quarload/data_door.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "network/network.h"
#include "tools/quarload/options.h"

namespace zelbo::tolm::quarload {
namespace {

// The report that ends a process (event 0: a worker that stopped polling
// for 30 s, links failed for good) reaches quarload's handler, which says
// why and exits 1; without it the library aborts the process.
TEST(DataDoorHealth, AReportThatEndsTheProcessExitsOneSayingWhy) {
  EXPECT_EXIT(
      {
        Options o;
        o.door = Door::kData;
        if (!StartDataDoor(o).empty()) std::_Exit(3);
        network::TransportHealthCallback(0, nullptr);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(1), "the transport's health check ended the run");
}

}  // namespace
}  // namespace zelbo::tolm::quarload
