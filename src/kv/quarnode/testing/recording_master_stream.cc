/*
 * Stands in for the master stream handler by recording what reaches it instead of acting on slot
 * data. The handler's constructor files one shared record twice: in the list that tests read, and
 * in a map keyed by the handler's address, through which the stream callbacks find it again.
 * MasterStreams::mu guards the list, the map and the settable slot listing.
 */
#include "kv/quarnode/testing/recording_master_stream.h"

#include <cerrno>
#include <map>

#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/cluster/masterstreamhandler.h"

namespace zelbo::tolm::kv::qn::test {

MasterStreams& MasterStreams::Get() {
  static MasterStreams* s = new MasterStreams;
  return *s;
}

void MasterStreams::Reset() {
  std::lock_guard<std::mutex> l(mu);
  handlers.clear();
  slots.clear();
}

std::vector<std::shared_ptr<RecordedHandler>> MasterStreams::Handlers() {
  std::lock_guard<std::mutex> l(mu);
  return handlers;
}

std::function<void(uint64_t)> MasterStreams::ResetCallback(const RecordedHandler& handler) {
  // The callback is copied out under mu and the lock ends on return, so GiveUp calls it unlocked.
  // Were mu still held, a callback that reached Handlers or a handler's destructor would deadlock
  // on this non-recursive mutex.
  std::lock_guard<std::mutex> l(Get().mu);
  return handler.reset_callback;
}

void MasterStreams::GiveUp(const RecordedHandler& handler, common::rpc::StreamId id) {
  if (auto cb = ResetCallback(handler)) cb(id);
  common::rpc::StreamClose(id);
}

}  // namespace zelbo::tolm::kv::qn::test

namespace zelbo::tolm::kv::qn {

namespace {
// The record of each live handler.
std::map<const MasterStreamHandler*, std::shared_ptr<test::RecordedHandler>>& Live() {
  // Guarded by MasterStreams::mu. Reset leaves this map alone, so a handler that lives across a
  // Reset still updates its record, though Handlers no longer lists it.
  static auto* live = new std::map<const MasterStreamHandler*, std::shared_ptr<test::RecordedHandler>>;
  return *live;
}
std::shared_ptr<test::RecordedHandler> RecordOf(const MasterStreamHandler* h) {
  std::lock_guard<std::mutex> l(test::MasterStreams::Get().mu);
  auto it = Live().find(h);
  return it == Live().end() ? nullptr : it->second;
}
}  // namespace

std::vector<slotmasterpb::SlotStatus> CollectSlotStatus() {
  std::lock_guard<std::mutex> l(test::MasterStreams::Get().mu);
  return test::MasterStreams::Get().slots;
}

MasterStreamHandler::MasterStreamHandler(const slotmasterpb::Host& host) : host_(host) {
  auto r = std::make_shared<test::RecordedHandler>();
  r->host = host;
  std::lock_guard<std::mutex> l(test::MasterStreams::Get().mu);
  Live()[this] = r;
  test::MasterStreams::Get().handlers.push_back(r);
}

MasterStreamHandler::~MasterStreamHandler() {
  std::lock_guard<std::mutex> l(test::MasterStreams::Get().mu);
  Live().erase(this);
}

int MasterStreamHandler::on_received_messages(common::rpc::StreamId /*id*/, common::rpc::IOBuf* const /*messages*/[],
                                              size_t size) {
  // The client sets the handler's members after constructing it, before
  // the stream can deliver anything.
  std::shared_ptr<test::RecordedHandler> r = RecordOf(this);
  if (!r) return 0;
  {
    std::lock_guard<std::mutex> l(test::MasterStreams::Get().mu);
    // Copied again on every delivery, so the record follows later changes. Until the first one
    // reset_callback is empty, and GiveUp just closes the stream.
    r->timeout_ms = timeout_ms_;
    r->closed = closed_;
    r->reset_callback = reset_callback_;
  }
  r->pushes += static_cast<int>(size);
  return 0;
}

void MasterStreamHandler::on_idle_timeout(common::rpc::StreamId /*id*/) {}

void MasterStreamHandler::on_closed(common::rpc::StreamId /*id*/) {
  // Marked before the delete, because the destructor erases the map entry that RecordOf looks up.
  // RecordOf has released mu by then, and the destructor takes it again.
  if (std::shared_ptr<test::RecordedHandler> r = RecordOf(this)) r->stream_closed = true;
  delete this;
}

common::Error MasterStreamHandler::ReportSlotStatus(uint64_t, uint64_t, const std::shared_ptr<std::atomic<bool>>&,
                                                    const slotmasterpb::Host&,
                                                    const std::vector<slotmasterpb::SlotStatus>&) {
  return common::Error(EINVAL);
}

}  // namespace zelbo::tolm::kv::qn
