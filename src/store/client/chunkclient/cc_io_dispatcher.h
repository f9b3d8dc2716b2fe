// The network library's dispatcher of the chunk store client: it receives
// the chunk servers' replies on the data path (request type 5, reply type
// 6) for the core of the polling thread. The set-up registers one per
// process; the registry owns it.
#pragma once

#include "network/network.h"

namespace zelbo::tolm::store::cc {

class CCIODispatcher : public network::Dispatcher {
 public:
  CCIODispatcher();
  ~CCIODispatcher() override;
  CCIODispatcher(const CCIODispatcher&) = delete;
  CCIODispatcher& operator=(const CCIODispatcher&) = delete;
};

}  // namespace zelbo::tolm::store::cc
