// The buffer environment of the message library: the IOSlice block
// allocator of registered transport buffers (network/protocol/allocator.h)
// that a successful transport start installs, the per-thread hooks that
// attach, poll and detach run, and the buffer-situation text logged when a
// transport buffer cannot be had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelbo::tolm::network {

using EnvHook = void (*)();
// Installed by a successful transport start, kept after network clear;
// null before.
extern EnvHook g_env_init;
extern EnvHook g_env_poll;
extern EnvHook g_env_shut;

namespace protocol {

// From now on every new IOSlice block is a transport buffer.
void GlobalRdmaInitialize();
// New IOSlice blocks come from the heap again (the library's stop: without a
// buffer interface no transport buffer can be had). Blocks made before keep
// their release.
void GlobalRdmaClear();
// alloc::ThreadInitialize, alloc::ThreadTick and alloc::ThreadShutdown.
void ThreadInitialize();
void ThreadPoll();
void ThreadShutdown();

// The installed block allocator: AllocateBuf, and on null the buffer
// situation logged (rate-limited).
void* AllocateBufDumpStat(size_t size, void** handle);

// The bytes of the registered area the transport buffers come from; 0
// before a transport set one up.
uint64_t BufferAreaBytes();

// "allocate buf failed. IOSlice.memory=... qx_buf_stats: cur_used=...,
// max_used=... worker_stats: ...."
std::string DumpBufStats();

}  // namespace protocol
}  // namespace zelbo::tolm::network
