#include "network/ustk/jsonrpc/jsonrpc_util.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "network/ustk/base/log.h"
#include "network/ustk/jsonrpc/jsonrpc.h"
#include "network/ustk/jsonrpc/strutil.h"

namespace zelbo::tolm::network::ustk {

int UstkSendBufAppend(char** buf, size_t* size, size_t* len, const void* data, size_t n) {
  if (*len + n > *size) {
    size_t new_size = *size;
    while (*len + n > new_size) {
      if (new_size > kUstkJsonrpcSendBufMax - 1) {
        USTK_LOG(kUstkLogError, "Send buf exceeded maximum size (%zu)\n", kUstkJsonrpcSendBufMax);
        return -ENOSPC;
      }
      new_size *= 2;
    }
    char* grown = static_cast<char*>(realloc(*buf, new_size));
    if (grown == nullptr) {
      USTK_LOG(kUstkLogError, "Resizing send_buf failed (current size %zu, new size %zu)\n", *size, new_size);
      return -ENOMEM;
    }
    *buf = grown;
    *size = new_size;
  }
  memcpy(*buf + *len, data, n);
  *len += n;
  return 0;
}

int UstkResolveRpcAddr(const char* addr, addrinfo** res) {
  char* copy = strdup(addr);
  if (copy == nullptr) {
    USTK_LOG(kUstkLogError, "Out of memory\n");
    return -ENOMEM;
  }
  char* host = nullptr;
  char* port = nullptr;
  if (ustk_parse_ip_addr(copy, &host, &port) != 0) {
    USTK_LOG(kUstkLogError, "Invalid listen address '%s'\n", addr);
    free(copy);
    return -EINVAL;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const int rc = getaddrinfo(host, port != nullptr ? port : kUstkJsonrpcDefaultPort, &hints, res);
  free(copy);
  return rc;
}

}  // namespace zelbo::tolm::network::ustk
