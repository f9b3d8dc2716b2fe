// The receiving side of the slot stream: the master's pushes (slot views,
// migrations, status queries, keepalives) arrive here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/rpc/stream.h"
#include "slotmasterrpc.pb.h"

namespace zelbo::tolm::kv::qn {

class MasterStreamHandler : public common::rpc::StreamInputHandler {
 public:
  // `host`: the server's own host, sent with every answer.
  explicit MasterStreamHandler(const slotmasterpb::Host& host);
  ~MasterStreamHandler() override;
  MasterStreamHandler(const MasterStreamHandler&) = delete;
  MasterStreamHandler& operator=(const MasterStreamHandler&) = delete;

  int on_received_messages(common::rpc::StreamId id, common::rpc::IOBuf* const messages[], size_t size) override;
  // Gives the stream up (reset callback, then close) after `timeout_ms`
  // without a message; otherwise writes a keepalive.
  void on_idle_timeout(common::rpc::StreamId id) override;
  // Deletes the handler.
  void on_closed(common::rpc::StreamId id) override;

  void set_timeout_ms(uint32_t ms) { timeout_ms_ = ms; }
  uint32_t timeout_ms() const { return timeout_ms_; }
  // Called with the stream's id before the handler closes a stream it gives up.
  void set_reset_callback(std::function<void(uint64_t)> cb) { reset_callback_ = std::move(cb); }
  void set_closed(std::shared_ptr<std::atomic<bool>> closed) { closed_ = std::move(closed); }
  const slotmasterpb::Host& host() const { return host_; }

  // Writes the slot states on the stream, each entry's host replaced by
  // `host`; call_id is sent when not 0.
  static common::Error ReportSlotStatus(uint64_t stream_id, uint64_t call_id,
                                        const std::shared_ptr<std::atomic<bool>>& closed,
                                        const slotmasterpb::Host& host,
                                        const std::vector<slotmasterpb::SlotStatus>& statuses);

 protected:
  slotmasterpb::Host host_;
  uint32_t timeout_ms_ = 0;
  std::function<void(uint64_t)> reset_callback_;
  std::shared_ptr<std::atomic<bool>> closed_;
  int64_t last_received_ms_ = 0;
};

}  // namespace zelbo::tolm::kv::qn
