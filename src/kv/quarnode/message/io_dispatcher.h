// The dispatcher of the data door's region I/O requests (types 1, 3, 31,
// 33, 35). On the worker that polled the request: checks the message, lays
// the reply record into the reply buffer, builds the request's region I/O
// object (net_io.h), charges it to flow control and hands it to the slot
// service. The object's Commit answers; the callback installed here then
// releases the charge, records the latency and warns of slow requests.
// A refused request is answered at once: a bad header with no reply record
// (the reply buffer's header zeroed, the code in the controller), a bad
// record or bad parameters with the code in the reply's result_code. A
// window that no region holds (a negative offset, an end beyond int64) is
// -13000; a read whose answer would be larger than one message carries is
// -11841, before any work.
#pragma once

#include <cstdint>

#include "network/network.h"
#include "network/protocol/protocol_server.h"

namespace zelbo::tolm::kv::qn {

class SlotService;
class WriteIO;
class ReadIO;

class IoDispatcher : public network::Dispatcher {
 public:
  // `server` (unused) and `slots` outlive the dispatcher; without a slot
  // service every accepted request is answered -13003.
  explicit IoDispatcher(network::ProtocolServer* server, SlotService* slots = nullptr);
  ~IoDispatcher() override;

  bool MsgCanDispatch(int type) override;
  void MsgDispatch(network::Controller* cntl, const iovec* request, iovec* response, network::Closure* done) override;
  using network::Dispatcher::MsgDispatch;

  // The send-completion callback handed to the data-door server; it does
  // nothing (its presence makes the server free each sent reply).
  static void SendCallback(void* context, int result);

  // Tests: the clock of the latencies, in nanoseconds (null: the
  // performance clock).
  static void SetClockForTest(uint64_t (*now_ns)());

 protected:
  // Where accepted requests go, and the view version stamped on replies;
  // the slot service's, overridden by tests.
  virtual void SubmitWrite(WriteIO* io);
  virtual void SubmitRead(ReadIO* io);
  virtual int64_t ViewVersion() const;
  // The most data one reply carries (network::MaxMessageData; 0: no limit
  // known). A read whose answer would be larger is refused with -11841
  // before anything is charged.
  virtual uint32_t ReplyDataLimit() const;

 private:
  void HandleWrite(network::Controller* cntl, const iovec* request, iovec* response, network::Closure* done);
  void HandleRead(network::Controller* cntl, const iovec* request, iovec* response, network::Closure* done);
  void HandleCloneWrite(network::Controller* cntl, const iovec* request, iovec* response, network::Closure* done);
  void HandleDirectRead(network::Controller* cntl, const iovec* request, iovec* response, network::Closure* done);
  void HandleDiscard(network::Controller* cntl, const iovec* request, iovec* response, network::Closure* done);

  [[maybe_unused]] network::ProtocolServer* server_;
  SlotService* slots_;
};

}  // namespace zelbo::tolm::kv::qn
