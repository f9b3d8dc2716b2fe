// Placeholder of the slot stream's handler and the slot listing: the stream
// stays open, its pushes are dropped, and the server lists no slot.
#include <cerrno>

#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/cluster/masterstreamhandler.h"
#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn {

namespace {
void InUse() { QN_STANDIN_IN_USE("master_stream"); }
}  // namespace

std::vector<slotmasterpb::SlotStatus> CollectSlotStatus() {
  InUse();
  return {};
}

MasterStreamHandler::MasterStreamHandler(const slotmasterpb::Host& host) : host_(host) {}
MasterStreamHandler::~MasterStreamHandler() = default;

int MasterStreamHandler::on_received_messages(common::rpc::StreamId id, common::rpc::IOBuf* const /*messages*/[],
                                              size_t size) {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    TLOG_WARN(slot_logger, "stream={}: {} slot push(es) dropped: no handler of the master's pushes yet", id, size);
  }
  return 0;
}

// Never gives the stream up: nothing here could tell a dead master.
void MasterStreamHandler::on_idle_timeout(common::rpc::StreamId /*id*/) {}

void MasterStreamHandler::on_closed(common::rpc::StreamId /*id*/) { delete this; }

common::Error MasterStreamHandler::ReportSlotStatus(uint64_t /*stream_id*/, uint64_t /*call_id*/,
                                                    const std::shared_ptr<std::atomic<bool>>& /*closed*/,
                                                    const slotmasterpb::Host& /*host*/,
                                                    const std::vector<slotmasterpb::SlotStatus>& /*statuses*/) {
  InUse();
  return common::Error(EINVAL);
}

}  // namespace zelbo::tolm::kv::qn
