// What the JSON-RPC server, the service and the client share (this
// directory only).
#pragma once

#include <netdb.h>

#include <cstddef>

namespace zelbo::tolm::network::ustk {

// The send buffers of requests and replies start at 32768 bytes and double
// as needed, never past 33554432. Appends `n` bytes: 0, -ENOSPC past the maximum, -ENOMEM when growing
// fails (both logged). The buffer is unchanged on failure.
int UstkSendBufAppend(char** buf, size_t* size, size_t* len, const void* data, size_t n);

// Splits "host", "host:port" or "[v6]:port" (port 5260 when absent) and
// resolves it for a TCP stream: 0 with `*res` to free with freeaddrinfo;
// -EINVAL for text that does not split or -ENOMEM (both logged); else the
// resolver's (positive) code, for the caller to report.
int UstkResolveRpcAddr(const char* addr, addrinfo** res);

}  // namespace zelbo::tolm::network::ustk
