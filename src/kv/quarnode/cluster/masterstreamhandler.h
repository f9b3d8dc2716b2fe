// The receiving side of the slot stream: the master's pushes (slot views,
// migrations, status queries, keepalives) arrive here, and the server's
// answers, slot reports and keepalives leave from here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/rpc/stream.h"
#include "slotmasterrpc.pb.h"

namespace zelbo::tolm::kv::qn {

// The server's current slot stream to the master. A command's outcome that
// completes after its stream was replaced must reach the master on the
// stream that replaced it: the master no longer reads the old one.
class SlotStreamRoute {
 public:
  virtual ~SlotStreamRoute() = default;
  // INVALID_STREAM_ID while there is none.
  virtual common::rpc::StreamId CurrentStream() const = 0;
  // The slots of outcomes that `seen`, the stream last found current, could
  // not take: their states as they are then go out once, on the current
  // stream at once when it is another by now, else on the next one that
  // becomes current.
  virtual void DeferSlotReport(const std::vector<int32_t>& slots, common::rpc::StreamId seen) = 0;
};

class MasterStreamHandler : public common::rpc::StreamInputHandler {
 public:
  // Monotonic milliseconds.
  using MsClock = std::function<int64_t()>;

  // `host`: the server's own host, sent with every answer.
  explicit MasterStreamHandler(const slotmasterpb::Host& host);
  // With the clock the idle ticks measure the master's silence by.
  MasterStreamHandler(const slotmasterpb::Host& host, MsClock now_ms);
  ~MasterStreamHandler() override;
  MasterStreamHandler(const MasterStreamHandler&) = delete;
  MasterStreamHandler& operator=(const MasterStreamHandler&) = delete;

  // One ExchangeSlotsResponse per message, in order. A message that does not
  // parse or is refused drops itself and the rest of the batch; so does a
  // stopping server, before the batch counts as heard from the master.
  int on_received_messages(common::rpc::StreamId id, common::rpc::IOBuf* const messages[], size_t size) override;
  // Gives the stream up (reset callback, then close) after more than
  // `timeout_ms` without a message, or at once while the server stops;
  // otherwise writes a keepalive. Nothing with a timeout of 0.
  void on_idle_timeout(common::rpc::StreamId id) override;
  // Deletes the handler.
  void on_closed(common::rpc::StreamId id) override;

  // Waits until every handler has been deleted (a closed stream's handler
  // goes once its last batch is handled), at most `limit`; false when some
  // handler outlived it. The server's stop calls it before it tears down
  // what a batch still under way may reach.
  static bool WaitAllDeleted(std::chrono::milliseconds limit);

  void set_timeout_ms(uint32_t ms) { timeout_ms_ = ms; }
  uint32_t timeout_ms() const { return timeout_ms_; }
  // Called with the stream's id before the handler closes a stream it gives up.
  void set_reset_callback(std::function<void(uint64_t)> cb) { reset_callback_ = std::move(cb); }
  void set_closed(std::shared_ptr<std::atomic<bool>> closed) { closed_ = std::move(closed); }
  // Without a route the later outcomes go to the command's own stream only.
  void set_route(std::weak_ptr<SlotStreamRoute> route) { route_ = std::move(route); }
  const slotmasterpb::Host& host() const { return host_; }
  int64_t last_received_ms() const { return last_received_ms_.load(); }

  // 0 when the push was dispatched or ignored; the header's error code
  // (negative) when the master sent an error; -1 for an unknown payload.
  int HandlePushPbMessage(common::rpc::StreamId id, const slotmasterpb::ExchangeSlotsResponse& push);

  // The command handlers. They only start work; whatever finishes later
  // answers with copies of the stream id, the call id, the host and the
  // route, never through the handler, which may be gone by then. A later
  // outcome goes on the command's stream, with its call id, while that
  // stream is the route's current one; otherwise on the current stream
  // without a call id (the call belonged to the stream that is gone).
  // migrate_slot: -1 and nothing touched while the server stops. Naming this
  // server (address and port) opens each listed slot here, in order;
  // naming any other closes them here. One report per slot.
  virtual int HandleMigrateSlot(common::rpc::StreamId id, uint64_t call_id, const slotmasterpb::MigrateSlot& cmd);
  // The scale pushes start the slot's job, also while the server stops.
  int HandleScaleMigrateOutPrepare(common::rpc::StreamId id, uint64_t call_id,
                                   const slotmasterpb::ScaleMigrateOutPrepare& cmd);
  int HandleScaleMigrateOut(common::rpc::StreamId id, uint64_t call_id, const slotmasterpb::ScaleMigrateOut& cmd);
  int HandleScaleMigrateIn(common::rpc::StreamId id, uint64_t call_id, const slotmasterpb::ScaleMigrateIn& cmd);
  int HandleScaleMigrateInFinal(common::rpc::StreamId id, uint64_t call_id,
                                const slotmasterpb::ScaleMigrateInFinal& cmd);
  // Answered also while the server stops, then with no status.
  int HandleGetSlotStatus(common::rpc::StreamId id, uint64_t call_id, const slotmasterpb::GetSlotStatus& cmd);
  // The next three: -1 and no answer while the server stops.
  int HandleUpdateSlotView(common::rpc::StreamId id, uint64_t call_id, const slotmasterpb::UpdateSlotView& cmd);
  int HandleCloseAllSlots(common::rpc::StreamId id, uint64_t call_id, const slotmasterpb::CloseAllSlot& cmd);
  // The stream write's result (EAGAIN, positive, when the answer waits for
  // the stream to drain).
  int HandleBalancedSlotOut(common::rpc::StreamId id, uint64_t call_id, const slotmasterpb::QueryBalancedSlotOut& cmd);

  // Writes the slot states on the stream, each entry's host replaced by
  // `host`; call_id is sent when not 0. On a full stream the report goes out
  // once the stream drains, and the caller gets -EAGAIN all the same: it
  // must not send it again. `closed` is carried for the caller, not read.
  static common::Error ReportSlotStatus(uint64_t stream_id, uint64_t call_id,
                                        const std::shared_ptr<std::atomic<bool>>& closed,
                                        const slotmasterpb::Host& host,
                                        const std::vector<slotmasterpb::SlotStatus>& statuses);
  // One slot: `code` from a failed `err`, `retry_ms` when positive.
  static common::Error ReportSlotStatus(uint64_t stream_id, uint64_t call_id,
                                        const std::shared_ptr<std::atomic<bool>>& closed,
                                        const slotmasterpb::Host& host, int slot_sn,
                                        slotmasterpb::SlotStatus_State state, const common::Error& err,
                                        int retry_ms = 0);

 protected:
  slotmasterpb::Host host_;
  uint32_t timeout_ms_ = 0;
  std::function<void(uint64_t)> reset_callback_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::weak_ptr<SlotStreamRoute> route_;
  MsClock now_ms_;
  // When the master was last heard from; only received batches move it.
  std::atomic<int64_t> last_received_ms_{0};
};

}  // namespace zelbo::tolm::kv::qn
