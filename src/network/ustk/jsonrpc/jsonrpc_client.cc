// The JSON-RPC client: one request at a time over a non-blocking socket.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "network/ustk/base/log.h"
#include "network/ustk/jsonrpc/jsonrpc.h"
#include "network/ustk/jsonrpc/jsonrpc_util.h"
#include "network/ustk/jsonrpc/strutil.h"

namespace zelbo::tolm::network::ustk {

// Owns send_buf, which the writer callback can grow. send_offset is the next byte to go out and
// send_len what remains from there: after 60 of 100 bytes are sent, they are 60 and 40.
struct ustk_jsonrpc_client_request {
  size_t send_buf_size;
  size_t send_len;
  size_t send_offset;
  char* send_buf;
};

// recv_buf is null until the first receive and again once a reply has taken it over. resp keeps a
// parsed reply until the caller collects it, and request the one being sent; the client owns both
// and frees them on close.
struct ustk_jsonrpc_client {
  int sockfd;
  bool connected;
  size_t recv_buf_size;
  size_t recv_offset;
  char* recv_buf;
  ustk_jsonrpc_client_response* resp;
  ustk_jsonrpc_client_request* request;
};

namespace {

// Starts the connect: 0 (connected or in progress) or a negated errno.
int StartJsonrpcConnect(ustk_jsonrpc_client* client, int domain, int protocol, const sockaddr* addr,
                        socklen_t addrlen) {
  client->sockfd = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, protocol);
  if (client->sockfd < 0) {
    const int err = errno;
    USTK_LOG(kUstkLogError, "socket() failed\n");
    return -err;
  }
  // Done before connect, so that a slow connect returns EINPROGRESS instead of blocking the
  // caller. The flags already set are kept.
  const int flags = fcntl(client->sockfd, F_GETFL, 0);
  if (flags < 0 || fcntl(client->sockfd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    USTK_LOG(kUstkLogError, "fcntl(): can't set nonblocking mode for socket (%d): %s\n", err, ustk_strerror(err));
    close(client->sockfd);
    client->sockfd = -1;
    return -err;
  }
  if (connect(client->sockfd, addr, addrlen) == 0) {
    client->connected = true;
    return 0;
  }
  // Copied at once, since the logging and close below may change errno.
  const int err = errno;
  // connected stays false here; PollJsonrpcConnect sets it when the attempt has succeeded.
  if (err == EINPROGRESS) return 0;
  USTK_LOG(kUstkLogError, "could not connect to JSON-RPC server: %s\n", ustk_strerror(err));
  close(client->sockfd);
  client->sockfd = -1;
  return -err;
}

int ConnectJsonrpcTcp(ustk_jsonrpc_client* client, const char* addr) {
  addrinfo* res = nullptr;
  const int rc = UstkResolveRpcAddr(addr, &res);
  if (rc < 0) return rc;
  if (rc > 0) {
    USTK_LOG(kUstkLogError, "Unable to look up RPC connnect address '%s' (%d): %s\n", addr, rc, gai_strerror(rc));
    return -EINVAL;
  }
  // Only the first address of the list is tried. The list has to live until connect has read the
  // address from it.
  const int connected = StartJsonrpcConnect(client, res->ai_family, res->ai_protocol, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return connected;
}

// Writer callback that puts the JSON text straight into the request's send_buf; the append updates
// the buffer's pointer, size and length.
int JsonrpcClientWriteCb(void* cb_ctx, const void* data, size_t size) {
  auto* req = static_cast<ustk_jsonrpc_client_request*>(cb_ctx);
  return UstkSendBufAppend(&req->send_buf, &req->send_buf_size, &req->send_len, data, size);
}

// Filled by the decoder through the offsets in the table below. It starts zeroed, so a member
// missing from the reply stays null.
struct JsonrpcReplyMembers {
  const ustk_json_val* jsonrpc;
  const ustk_json_val* id;
  const ustk_json_val* result;
  const ustk_json_val* error;
};

// "id" may also be null: servers answer requests whose id they could not
// read (a batch, an id of the wrong type) with an error and a null id.
constexpr ustk_json_object_decoder kJsonrpcReplyDecoders[] = {
    {"jsonrpc", offsetof(JsonrpcReplyMembers, jsonrpc), ustk_json_decode_capture, false},
    {"id", offsetof(JsonrpcReplyMembers, id), ustk_json_decode_capture, true},
    {"result", offsetof(JsonrpcReplyMembers, result), ustk_json_decode_capture, true},
    {"error", offsetof(JsonrpcReplyMembers, error), ustk_json_decode_capture, true},
};

// 1 when a reply is ready, 0 when the text is incomplete, else a negated errno.
int ParseJsonrpcResponse(ustk_jsonrpc_client* client) {
  // The first pass stores no values and only counts them, which gives the size of the allocation
  // below. It runs without the in-place flag because an incomplete reply is parsed again from its
  // start after the next receive.
  const ssize_t count = ustk_json_parse(client->recv_buf, client->recv_offset, nullptr, 0, nullptr, 0);
  if (count == USTK_JSON_PARSE_INCOMPLETE) return 0;
  if (count < 0 || count > kUstkJsonrpcClientMaxValues) {
    USTK_LOG(kUstkLogError, "JSON parse error (rc: %zd)\n", count);
    // Dropped whole: kept, the bad bytes would fail every later reply too.
    client->recv_offset = 0;
    return -EINVAL;
  }
  const size_t n = static_cast<size_t>(count);
  // The response and its value array share one block, so a single free releases both.
  auto* resp = static_cast<ustk_jsonrpc_client_response*>(
      calloc(1, sizeof(ustk_jsonrpc_client_response) + n * sizeof(ustk_json_val)));
  if (resp == nullptr) return -errno;
  // A reply not yet collected is not overwritten. The check comes before the buffer changes hands,
  // so the new bytes stay in recv_buf.
  if (client->resp != nullptr) {
    free(resp);
    return -ENOSPC;
  }
  resp->values = reinterpret_cast<ustk_json_val*>(resp + 1);
  resp->values_cnt = n;
  // The reply takes the buffer; whatever followed the reply goes with it.
  resp->text = client->recv_buf;
  const size_t text_len = client->recv_offset;
  // The null pointer makes the next receive allocate a new buffer; size and offset must be reset
  // with it.
  client->recv_buf = nullptr;
  client->recv_buf_size = 0;
  client->recv_offset = 0;
  const ssize_t again =
      ustk_json_parse(resp->text, text_len, resp->values, n, nullptr, USTK_JSON_PARSE_FLAG_DECODE_IN_PLACE);
  JsonrpcReplyMembers members{};
  bool ok = true;
  // The array was sized from the first pass, so the values are used only when both passes agree on
  // the count.
  if (again != count) {
    USTK_LOG(kUstkLogError, "JSON parse error on second pass (rc: %zd, expected: %zu)\n", again, n);
    ok = false;
  } else if (resp->values[0].type != USTK_JSON_VAL_OBJECT_BEGIN) {
    USTK_LOG(kUstkLogError, "top-level JSON value was not object\n");
    ok = false;
  } else if (ustk_json_decode_object(resp->values, kJsonrpcReplyDecoders, std::size(kJsonrpcReplyDecoders), &members) !=
                 0 ||
             !ustk_json_strequal(members.jsonrpc, "2.0") ||
             (members.id != nullptr &&
              (members.id->type & (USTK_JSON_VAL_NUMBER | USTK_JSON_VAL_STRING | USTK_JSON_VAL_NULL)) == 0)) {
    ok = false;
  }
  // Freeing the response also frees the text it took from recv_buf, so a refused reply leaves no
  // bytes in front of the next one.
  if (!ok) {
    ustk_jsonrpc_client_free_response(resp);
    return -EINVAL;
  }
  resp->jsonrpc = members.jsonrpc;
  resp->id = members.id;
  resp->result = members.result;
  resp->error = members.error;
  resp->ready = true;
  client->resp = resp;
  return 1;
}

// Lets a poll that brings nothing new go on answering 1 until the caller collects the reply.
int JsonrpcReplyState(const ustk_jsonrpc_client* client) {
  return client->resp != nullptr && client->resp->ready ? 1 : 0;
}

// Finishes a non-blocking connect. The socket becomes writable when the attempt has ended, well or
// badly, and SO_ERROR tells which. A timeout or an interrupting signal gives -ENOTCONN, meaning
// poll again.
int PollJsonrpcConnect(ustk_jsonrpc_client* client, int timeout_ms) {
  pollfd pfd{client->sockfd, POLLOUT, 0};
  const int rc = poll(&pfd, 1, timeout_ms);
  if (rc == 0 || (rc < 0 && errno == EINTR)) return -ENOTCONN;
  if (rc < 0) {
    USTK_LOG(kUstkLogError, "poll() failed (%d): %s\n", errno, ustk_strerror(errno));
    return -EIO;
  }
  if ((pfd.revents & POLLOUT) == 0) return -ENOTCONN;
  // Another bit next to POLLOUT, such as POLLERR or POLLHUP, means that the attempt failed.
  if (pfd.revents != POLLOUT) return -EIO;
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(client->sockfd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -EIO;
  client->connected = true;
  return 0;
}

// Sends what is left of the held request: 0, or a negated errno.
int SendJsonrpcRequest(ustk_jsonrpc_client* client) {
  ustk_jsonrpc_client_request* req = client->request;
  if (req->send_len > 0) {
    // Without MSG_NOSIGNAL, writing to a socket the server has closed would raise SIGPIPE and by
    // default end the process.
    const ssize_t sent = send(client->sockfd, req->send_buf + req->send_offset, req->send_len, MSG_NOSIGNAL);
    // A full socket buffer or a signal is no failure: the request stays held and the next poll
    // goes on from send_offset.
    if (sent < 0) return errno == EINTR || errno == EAGAIN ? 0 : -errno;
    req->send_offset += static_cast<size_t>(sent);
    req->send_len -= static_cast<size_t>(sent);
  }
  // Clearing the held request is what allows the next ustk_jsonrpc_client_send_request to succeed.
  if (req->send_len == 0) {
    ustk_jsonrpc_client_free_request(req);
    client->request = nullptr;
  }
  return 0;
}

// Reads once, appends to what earlier receives left and tries to parse the whole. A long reply
// therefore takes several polls, each returning 0 until the last.
int ReceiveJsonrpcResponse(ustk_jsonrpc_client* client) {
  if (client->recv_buf == nullptr) {
    client->recv_buf = static_cast<char*>(malloc(kUstkJsonrpcRecvBufSize));
    if (client->recv_buf == nullptr) {
      const int err = errno;
      USTK_LOG(kUstkLogError, "malloc() failed (%d): %s\n", err, ustk_strerror(err));
      return -err;
    }
    client->recv_buf_size = kUstkJsonrpcRecvBufSize;
  }
  // One byte is reserved for the terminator, so a 32768-byte buffer counts as full at 32767 and
  // doubles to 65536. Ten doublings reach the limit of 33554432; past that the result is -ENOSPC.
  if (client->recv_buf_size - client->recv_offset <= 1) {
    const size_t new_size = client->recv_buf_size * 2;
    if (new_size > kUstkJsonrpcSendBufMax) return -ENOSPC;
    // The result goes to a separate pointer because a failed realloc leaves the old block
    // allocated, and the client still owns it.
    char* grown = static_cast<char*>(realloc(client->recv_buf, new_size));
    if (grown == nullptr) {
      USTK_LOG(kUstkLogError, "Resizing recv_buf failed (current size %zu, new size %zu)\n", client->recv_buf_size,
               new_size);
      return -ENOMEM;
    }
    client->recv_buf = grown;
    client->recv_buf_size = new_size;
  }
  const ssize_t got =
      recv(client->sockfd, client->recv_buf + client->recv_offset, client->recv_buf_size - client->recv_offset - 1, 0);
  if (got < 0) {
    const int err = errno;
    if (err == EINTR || err == EAGAIN) return JsonrpcReplyState(client);
    USTK_LOG(kUstkLogError, "recv() failed (%d): %s\n", err, ustk_strerror(err));
    return -err;
  }
  if (got == 0) return -EIO;
  client->recv_offset += static_cast<size_t>(got);
  client->recv_buf[client->recv_offset] = '\0';
  const int rc = ParseJsonrpcResponse(client);
  // An incomplete text gives 0, unless an earlier reply is still waiting to be collected.
  return rc != 0 ? rc : JsonrpcReplyState(client);
}

}  // namespace

ustk_jsonrpc_client* ustk_jsonrpc_client_connect(const char* addr, int addr_family) {
  auto* client = static_cast<ustk_jsonrpc_client*>(calloc(1, sizeof(ustk_jsonrpc_client)));
  if (client == nullptr) {
    USTK_LOG(kUstkLogError, "%s\n", ustk_strerror(errno));
    return nullptr;
  }
  client->sockfd = -1;
  int rc;
  if (addr_family == AF_UNIX) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // snprintf returns the length it needed, so a path that would be cut short is refused instead
    // of connecting to a different name.
    const int len = snprintf(un.sun_path, sizeof(un.sun_path), "%s", addr);
    if (len < 0 || static_cast<size_t>(len) >= sizeof(un.sun_path)) {
      USTK_LOG(kUstkLogError, "RPC Listen address Unix socket path too long\n");
      rc = -EINVAL;
    } else {
      rc = StartJsonrpcConnect(client, AF_UNIX, 0, reinterpret_cast<const sockaddr*>(&un), sizeof(un));
    }
  } else {
    rc = ConnectJsonrpcTcp(client, addr);
  }
  // sockfd needs no close: the connect helpers have closed it on failure. errno is set after free
  // so that nothing in between can change it.
  if (rc != 0) {
    free(client);
    errno = -rc;
    return nullptr;
  }
  return client;
}

// Also frees a reply that was not collected and a request that was not fully sent, so the caller
// must not keep pointers to either.
void ustk_jsonrpc_client_close(ustk_jsonrpc_client* client) {
  if (client == nullptr) return;
  if (client->sockfd != -1) close(client->sockfd);
  free(client->recv_buf);
  ustk_jsonrpc_client_free_response(client->resp);
  ustk_jsonrpc_client_free_request(client->request);
  free(client);
}

ustk_jsonrpc_client_request* ustk_jsonrpc_client_create_request() {
  auto* req = static_cast<ustk_jsonrpc_client_request*>(calloc(1, sizeof(ustk_jsonrpc_client_request)));
  if (req == nullptr) return nullptr;
  req->send_buf_size = kUstkJsonrpcSendBufSize;
  req->send_buf = static_cast<char*>(malloc(req->send_buf_size));
  if (req->send_buf == nullptr) {
    free(req);
    return nullptr;
  }
  return req;
}

void ustk_jsonrpc_client_free_request(ustk_jsonrpc_client_request* req) {
  if (req == nullptr) return;
  free(req->send_buf);
  free(req);
}

// Leaves the top-level object open so that the caller can add "params"; ustk_jsonrpc_end_request
// closes it. A negative id leaves the member out, which makes the request a notification.
ustk_json_write_ctx* ustk_jsonrpc_begin_request(ustk_jsonrpc_client_request* request, int32_t id, const char* method) {
  ustk_json_write_ctx* w = ustk_json_write_begin(JsonrpcClientWriteCb, request, 0);
  if (w == nullptr) return nullptr;
  ustk_json_write_object_begin(w);
  ustk_json_write_named_string(w, "jsonrpc", "2.0");
  if (id >= 0) ustk_json_write_named_int32(w, "id", id);
  if (method != nullptr) ustk_json_write_named_string(w, "method", method);
  return w;
}

void ustk_jsonrpc_end_request(ustk_jsonrpc_client_request* request, ustk_json_write_ctx* w) {
  ustk_json_write_object_end(w);
  ustk_json_write_end(w);
  // Appended after the writer has ended, so that the newline follows the complete object.
  UstkSendBufAppend(&request->send_buf, &request->send_buf_size, &request->send_len, "\n", 1);
}

// Nothing is sent yet; later polls do that. On -ENOSPC the caller still owns req and has to free
// it.
int ustk_jsonrpc_client_send_request(ustk_jsonrpc_client* client, ustk_jsonrpc_client_request* req) {
  if (client->request != nullptr) return -ENOSPC;
  client->request = req;
  return 0;
}

// Drives the whole client: first the connect, then in one call the sending of the held request and
// one receive.
int ustk_jsonrpc_client_poll(ustk_jsonrpc_client* client, int timeout_ms) {
  if (!client->connected) return PollJsonrpcConnect(client, timeout_ms);
  // Writable only matters while a request waits to go: asked for always, a
  // socket with room would end every wait at once and callers would spin.
  const short events = static_cast<short>(POLLIN | (client->request != nullptr ? POLLOUT : 0));
  pollfd pfd{client->sockfd, events, 0};
  const int rc = poll(&pfd, 1, timeout_ms);
  if (rc < 0) {
    const int err = errno;
    if (err == EINTR) return JsonrpcReplyState(client);
    USTK_LOG(kUstkLogError, "poll() failed (%d): %s\n", err, ustk_strerror(err));
    return -err;
  }
  if (rc == 0) return JsonrpcReplyState(client);
  if ((pfd.revents & POLLOUT) != 0 && client->request != nullptr) {
    const int sent = SendJsonrpcRequest(client);
    if (sent != 0) return sent;
  }
  // Hang-up and error also go to the receive, where recv returns the remaining data, the end of
  // the stream or the error code.
  if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) return ReceiveJsonrpcResponse(client);
  return JsonrpcReplyState(client);
}

ustk_jsonrpc_client_response* ustk_jsonrpc_client_get_response(ustk_jsonrpc_client* client) {
  ustk_jsonrpc_client_response* resp = client->resp;
  if (resp == nullptr || !resp->ready) return nullptr;
  // The caller now owns the reply, and there is room for the next one.
  client->resp = nullptr;
  return resp;
}

void ustk_jsonrpc_client_free_response(ustk_jsonrpc_client_response* resp) {
  if (resp == nullptr) return;
  free(resp->text);
  free(resp);
}

}  // namespace zelbo::tolm::network::ustk
