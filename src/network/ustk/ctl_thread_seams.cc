// The control thread and the management hooks of the configuration. Until
// the management methods exist there is no blocking work to take over.
#include "network/ustk/config.h"
#include "network/ustk/ctl_thread.h"

namespace zelbo::tolm::network::ustk {

int create_ctl_thread() { return 0; }
void kill_ctl_thread() {}
void rpc_stub_init() {}

}  // namespace zelbo::tolm::network::ustk
