#include "store/client/chunkclient/cc_io_dispatcher.h"

namespace zelbo::tolm::store::cc {

CCIODispatcher::CCIODispatcher() = default;

CCIODispatcher::~CCIODispatcher() = default;

}  // namespace zelbo::tolm::store::cc
