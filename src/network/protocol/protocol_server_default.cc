// The base dispatcher's request handling, apart from the server so that a
// program defining a dispatcher pulls in nothing more.
#include <sys/uio.h>

#include "common/error.h"
#include "network/messages/message.h"
#include "network/net_errcode.h"
#include "network/network.h"
#include "network/protocol/controller.h"
#include "network/protocol/protocol_server.h"

namespace zelbo::tolm::network {

// A handler that takes a type but not its requests answers "not
// implemented" instead of never running `done` (which would keep the
// request's buffers and its reply head for good).
void Dispatcher::MsgDispatch(Controller* cntl, const iovec* request, iovec* response, Closure* done) {
  if (done == nullptr) return;
  WritableMessage<InnerMsg> reply(response);
  if (request != nullptr && request->iov_base != nullptr) {
    reply->SetType(static_cast<const Message*>(request->iov_base)->type);
  }
  reply->SetHeaderError(ExtToInner(-error::kErrorNetworkFuncNotImplemented));
  if (cntl != nullptr) cntl->ResponseAttachment().clear();
  done->Run();
}

}  // namespace zelbo::tolm::network
