// The network library's dispatcher of the chunk store client: it receives
// the chunk servers' replies on the data path (request type 5, reply type
// 6) for the core of the polling thread. The set-up registers one per
// process; the registry owns it.
#pragma once

#include <sys/uio.h>

#include "network/network.h"

namespace zelbo::tolm::store::cc {

class CCIODispatcher : public network::Dispatcher {
 public:
  CCIODispatcher();
  ~CCIODispatcher() override;
  CCIODispatcher(const CCIODispatcher&) = delete;
  CCIODispatcher& operator=(const CCIODispatcher&) = delete;

  // Chunk I/O requests and replies.
  bool MsgCanDispatch(int msg_type) override;
  // One reply, or the library's failure for its request (a controller
  // error, no body), for the context given at send; on the thread whose
  // core sent it. A failure, a body that is not 80 bytes or a successful
  // read whose lengths do not match its data part completes the request
  // with -12308. The context is deleted.
  void MsgDispatch(network::Controller* cntl, const iovec* reply, void* ctx) override;
  using network::Dispatcher::MsgDispatch;
};

}  // namespace zelbo::tolm::store::cc
