// What a client controller needs from the call in flight.
#pragma once

namespace zelbo::tolm::common::rpc::internal {

class ClientCall {
 public:
  virtual ~ClientCall() = default;
  virtual void Cancel() = 0;  // called with the controller's mutex held
};

}  // namespace zelbo::tolm::common::rpc::internal
