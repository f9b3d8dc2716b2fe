/*
 * Keeps dispatchers in the order they were added and owns them: removing or clearing also deletes
 * the objects.
 */
#include <algorithm>

#include "network/network.h"

namespace zelbo::tolm::network {

void DispatcherQueue::AddDispatch(Dispatcher* dispatcher) { dispatchers_.push_back(dispatcher); }

bool DispatcherQueue::RemoveDispatch(Dispatcher* dispatcher) {
  auto it = std::find(dispatchers_.begin(), dispatchers_.end(), dispatcher);
  if (it == dispatchers_.end()) return false;
  dispatchers_.erase(it);
  delete dispatcher;
  return true;
}

void DispatcherQueue::Clear() {
  std::vector<Dispatcher*> drop;
  // The member list is already empty when the first destructor runs, so none of them sees deleted
  // pointers in it.
  drop.swap(dispatchers_);
  for (Dispatcher* d : drop) delete d;
}

}  // namespace zelbo::tolm::network
