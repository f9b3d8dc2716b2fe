// The buffer environment of the message library: the per-thread hooks that
// attach, poll and detach run, and the buffer-situation text logged when a
// transport buffer cannot be had. The transport buffer allocator itself is
// not installed yet: GlobalRdmaInitialize and the hooks do nothing until
// it is.
#pragma once

#include <string>

namespace zelbo::tolm::network {

using EnvHook = void (*)();
// Installed by a successful transport start, kept after network clear;
// null before.
extern EnvHook g_env_init;
extern EnvHook g_env_poll;
extern EnvHook g_env_shut;

namespace protocol {

void GlobalRdmaInitialize();
void ThreadInitialize();
void ThreadPoll();
void ThreadShutdown();

// "allocate buf failed. IOSlice.memory=... qx_buf_stats: cur_used=...,
// max_used=... worker_stats: ...."
std::string DumpBufStats();

}  // namespace protocol
}  // namespace zelbo::tolm::network
