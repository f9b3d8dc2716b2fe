// The control thread that takes blocking management work off the stack
// cores.
#pragma once

namespace zelbo::tolm::network::ustk {

// 0, or an error after logging.
int create_ctl_thread();
void kill_ctl_thread();

}  // namespace zelbo::tolm::network::ustk
