// Buffer memory for a process whose transport lends none of its own (the
// server's placeholder transport, the tests' fake transport): once the
// message library has started, every IOSlice block is a transport buffer
// (network/protocol/allocator.h), so the buffer domains must exist over a
// real area.
#pragma once

#include <cstdint>

namespace zelbo::tolm::network::protocol {

// Sets up the buffer domains and one chunk pool over an anonymous mapping
// of `bytes` (only the pages used take memory) at the first call; later
// calls only answer, unless a real transport's start and stop ended the
// domains meanwhile: then they are set up again over the same mapping.
// Kept until the process ends: blocks dropped after the library's stop
// still go back into it, and a later start uses it again.
// 0, or the code of the failed step (-12 when the area cannot be mapped,
// the buffer domains' own codes otherwise); a failed set-up is tried again
// by the next call.
int SetUpOwnBufArea(uint64_t bytes);

}  // namespace zelbo::tolm::network::protocol
