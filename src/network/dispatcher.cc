#include "network/network.h"

namespace zelbo::tolm::network {

void DispatcherQueue::AddDispatch(Dispatcher* dispatcher) { dispatchers_.push_back(dispatcher); }

void DispatcherQueue::Clear() {
  std::vector<Dispatcher*> drop;
  drop.swap(dispatchers_);
  for (Dispatcher* d : drop) delete d;
}

}  // namespace zelbo::tolm::network
