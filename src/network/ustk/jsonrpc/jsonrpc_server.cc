// The JSON-RPC server: connections, request parsing and checking, replies
// and their send queues.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <thread>

#include "common/mutex.h"
#include "network/ustk/base/log.h"
#include "network/ustk/jsonrpc/jsonrpc.h"
#include "network/ustk/jsonrpc/jsonrpc_util.h"
#include "network/ustk/jsonrpc/strutil.h"

namespace zelbo::tolm::network::ustk {

// One request from parsing to the last byte of its reply. It owns recv_buffer, values and
// send_buf; id points into values, and these into recv_buffer, so none may be freed before the
// reply is written. response is non-null while the writer is open.
struct ustk_jsonrpc_request {
  ustk_jsonrpc_server_conn* conn;
  const ustk_json_val* id;
  size_t send_buf_size;
  size_t send_len;
  size_t send_offset;
  char* recv_buffer;
  ustk_json_val* values;
  size_t values_cnt;
  char* send_buf;
  ustk_json_write_ctx* response;
  ustk_jsonrpc_request* send_next;
};

// A connection slot, reused for one client after another. It stays on the active list after its
// socket is closed until outstanding is 0, because requests held by handlers still point to it.
struct ustk_jsonrpc_server_conn {
  ustk_jsonrpc_server* server;
  int sockfd;
  bool closed;
  size_t recv_len;
  char recv_buf[kUstkJsonrpcRecvBufSize];
  // Lowered by whichever thread frees a request; the slot is reused only at 0.
  std::atomic<uint32_t> outstanding;
  // Between the poll thread and the methods that finish requests elsewhere.
  common::SpinLock queue_lock;
  // The socket is closed, so replies finished from now on are freed instead
  // of queued where no poll would ever send or free them.
  bool socket_gone GUARDED_BY(queue_lock);
  ustk_jsonrpc_request* send_queue_head GUARDED_BY(queue_lock);
  ustk_jsonrpc_request* send_queue_tail GUARDED_BY(queue_lock);
  // The reply being sent, already taken off the queue. Its remaining bytes must go out before
  // another reply starts, or the two would mix on the stream.
  ustk_jsonrpc_request* send_request;  // the poll thread's
  ustk_jsonrpc_conn_closed_fn close_cb_fn GUARDED_BY(queue_lock);
  void* close_cb_ctx GUARDED_BY(queue_lock);
  char caller[80];
  ustk_jsonrpc_server_conn* next;
  ustk_jsonrpc_server_conn* prev;
};

// The slots are part of the server, so its 64 receive buffers alone take 64 * 32768 = 2097152
// bytes. Each slot is on either the free or the active list, both linked through next and prev.
struct ustk_jsonrpc_server {
  int sockfd;
  int domain;
  ustk_jsonrpc_handle_request_fn handle_request;
  ustk_jsonrpc_server_conn* free_head;
  ustk_jsonrpc_server_conn* active_head;
  ustk_jsonrpc_server_conn* active_tail;
  ustk_jsonrpc_server_conn conns[kUstkJsonrpcMaxConns];
};

namespace {

// The slot's own links keep their old values; PushFreeConn, called next, overwrites them.
void UnlinkActiveConn(ustk_jsonrpc_server* server, ustk_jsonrpc_server_conn* conn) {
  if (conn->prev != nullptr) {
    conn->prev->next = conn->next;
  } else {
    server->active_head = conn->next;
  }
  if (conn->next != nullptr) {
    conn->next->prev = conn->prev;
  } else {
    server->active_tail = conn->prev;
  }
}

void PushFreeConn(ustk_jsonrpc_server* server, ustk_jsonrpc_server_conn* conn) {
  conn->prev = nullptr;
  conn->next = server->free_head;
  if (server->free_head != nullptr) server->free_head->prev = conn;
  server->free_head = conn;
}

// Also used for half-built requests: the struct comes from calloc, so what was not yet allocated
// is null. Every created request has to end here once, or its slot is not reused and a shutdown
// keeps waiting.
void FreeJsonrpcRequest(ustk_jsonrpc_request* req) {
  if (req == nullptr) return;
  ustk_jsonrpc_server_conn* conn = req->conn;
  // The writer ends before send_buf is freed because its callback appends to that buffer.
  if (req->response != nullptr) ustk_json_write_end(req->response);
  free(req->recv_buffer);
  free(req->values);
  free(req->send_buf);
  free(req);
  // Last touch of the connection: the poll may reuse the slot after this.
  conn->outstanding.fetch_sub(1, std::memory_order_acq_rel);
}

// Closes the socket and frees the replies not yet sent. Requests still held by handlers are left
// alone and stay counted in outstanding. A second call returns early at sockfd -1, so the close
// callback runs at most once per connection.
void CloseConnSocket(ustk_jsonrpc_server_conn* conn) {
  conn->closed = true;
  if (conn->sockfd == -1) return;
  FreeJsonrpcRequest(conn->send_request);
  conn->send_request = nullptr;
  ustk_jsonrpc_request* queued = nullptr;
  {
    common::MutexLock lock(conn->queue_lock);
    // Set under the same lock that empties the queue: a reply finished at this moment on another
    // thread either is in the list taken here or sees the flag and is freed by
    // QueueJsonrpcResponse.
    conn->socket_gone = true;
    queued = conn->send_queue_head;
    conn->send_queue_head = nullptr;
    conn->send_queue_tail = nullptr;
  }
  while (queued != nullptr) {
    ustk_jsonrpc_request* next = queued->send_next;
    FreeJsonrpcRequest(queued);
    queued = next;
  }
  close(conn->sockfd);
  conn->sockfd = -1;
  ustk_jsonrpc_conn_closed_fn cb = nullptr;
  void* ctx = nullptr;
  {
    common::MutexLock lock(conn->queue_lock);
    cb = conn->close_cb_fn;
    ctx = conn->close_cb_ctx;
  }
  // Called without the lock, so the callback may use ustk_jsonrpc_conn_del_close_cb, which takes
  // it. The socket is already closed by then.
  if (cb != nullptr) cb(conn, ctx);
}

// Queues a finished request for the poll thread, or frees it when its
// connection's socket is already closed.
void QueueJsonrpcResponse(ustk_jsonrpc_request* req) {
  ustk_jsonrpc_server_conn* conn = req->conn;
  req->send_next = nullptr;
  common::MutexLock lock(conn->queue_lock);
  if (conn->socket_gone) {
    // Unlocked first, because the free may bring outstanding to 0. From then on the slot, and the
    // lock in it, may be reused or deleted with the server.
    lock.unlock();
    FreeJsonrpcRequest(req);
    return;
  }
  if (conn->send_queue_tail != nullptr) {
    conn->send_queue_tail->send_next = req;
  } else {
    conn->send_queue_head = req;
  }
  conn->send_queue_tail = req;
}

int JsonrpcServerWriteCb(void* cb_ctx, const void* data, size_t size) {
  auto* req = static_cast<ustk_jsonrpc_request*>(cb_ctx);
  return UstkSendBufAppend(&req->send_buf, &req->send_buf_size, &req->send_len, data, size) == 0 ? 0 : -1;
}

void AppendReplyNewline(ustk_jsonrpc_request* req) {
  UstkSendBufAppend(&req->send_buf, &req->send_buf_size, &req->send_len, "\n", 1);
}

// False for an absent id as well as a null one; both count as notifications.
bool HasReplyId(const ustk_jsonrpc_request* req) { return req->id != nullptr && req->id->type != USTK_JSON_VAL_NULL; }

// Opens the reply object and leaves it open for "result" or "error". The id is written back from
// the parsed value, so a number or a string returns with the type it came with.
void WriteReplyHead(ustk_jsonrpc_request* req, ustk_json_write_ctx* w) {
  ustk_json_write_object_begin(w);
  ustk_json_write_named_string(w, "jsonrpc", "2.0");
  ustk_json_write_name(w, "id");
  if (req->id != nullptr) {
    ustk_json_write_val(w, req->id);
  } else {
    ustk_json_write_null(w);
  }
}

struct JsonrpcRequestMembers {
  const ustk_json_val* jsonrpc;
  const ustk_json_val* method;
  const ustk_json_val* params;
  const ustk_json_val* id;
};

// The last field marks optional members: only "method" is required, so members.method is non-null
// after a successful decode.
constexpr ustk_json_object_decoder kJsonrpcRequestDecoders[] = {
    {"jsonrpc", offsetof(JsonrpcRequestMembers, jsonrpc), ustk_json_decode_capture, true},
    {"method", offsetof(JsonrpcRequestMembers, method), ustk_json_decode_capture, false},
    {"params", offsetof(JsonrpcRequestMembers, params), ustk_json_decode_capture, true},
    {"id", offsetof(JsonrpcRequestMembers, id), ustk_json_decode_capture, true},
};

// Takes the first request of `text`: the bytes consumed, 0 when no complete
// value is there yet, -1 when the connection must close.
ssize_t ParseJsonrpcRequest(ustk_jsonrpc_server_conn* conn, char* text, size_t size) {
  char* end = nullptr;
  // This pass counts the values and finds where the first one ends. It does not decode in place,
  // since an incomplete request stays in the receive buffer and is parsed again when more bytes
  // have arrived.
  const ssize_t count = ustk_json_parse(text, size, nullptr, 0, &end, 0);
  if (count == USTK_JSON_PARSE_INCOMPLETE) return 0;
  auto* req = static_cast<ustk_jsonrpc_request*>(calloc(1, sizeof(ustk_jsonrpc_request)));
  if (req == nullptr) return -1;
  // Counted before any path below can call FreeJsonrpcRequest, which subtracts it again.
  conn->outstanding.fetch_add(1, std::memory_order_relaxed);
  req->conn = conn;
  // Covers the first request only. With requests of 40 and 60 bytes in the buffer this is 40, and
  // the caller parses again from there.
  const size_t len = static_cast<size_t>(end - text);
  req->recv_buffer = static_cast<char*>(malloc(len + 1));
  if (req->recv_buffer == nullptr) {
    USTK_LOG(kUstkLogError, "Failed to allocate buffer to copy request (%zu bytes)\n", len + 1);
    FreeJsonrpcRequest(req);
    return -1;
  }
  // The request needs its own copy: the receive buffer is moved and refilled while a handler may
  // still hold the request on another thread, and the second pass changes the text.
  memcpy(req->recv_buffer, text, len);
  req->recv_buffer[len] = '\0';
  const bool counted = count > 0 && count <= kUstkJsonrpcMaxValues;
  if (counted) {
    req->values = static_cast<ustk_json_val*>(calloc(static_cast<size_t>(count), sizeof(ustk_json_val)));
    if (req->values == nullptr) {
      USTK_LOG(kUstkLogError, "Failed to allocate buffer for JSON values (%zu bytes)\n",
               static_cast<size_t>(count) * sizeof(ustk_json_val));
      FreeJsonrpcRequest(req);
      return -1;
    }
    req->values_cnt = static_cast<size_t>(count);
  }
  req->send_buf_size = kUstkJsonrpcSendBufSize;
  req->send_buf = static_cast<char*>(malloc(req->send_buf_size));
  if (req->send_buf == nullptr) {
    USTK_LOG(kUstkLogError, "Failed to allocate send_buf (%zu bytes)\n", kUstkJsonrpcSendBufSize);
    FreeJsonrpcRequest(req);
    return -1;
  }
  // Prepared before the request is checked, since the error replies below need the writer too.
  req->response = ustk_json_write_begin(JsonrpcServerWriteCb, req, 0);
  if (req->response == nullptr) {
    USTK_LOG(kUstkLogError, "Failed to allocate response JSON write context.\n");
    FreeJsonrpcRequest(req);
    return -1;
  }
  if (!counted || ustk_json_parse(req->recv_buffer, len, req->values, req->values_cnt, nullptr,
                                  USTK_JSON_PARSE_FLAG_DECODE_IN_PLACE) != count) {
    // After text that does not parse there is no known start of a next request, as the stream has
    // no framing. The result is therefore -1, not a byte count.
    ustk_jsonrpc_server_handle_error(req, USTK_JSONRPC_ERROR_PARSE_ERROR);
    return -1;
  }
  const auto consumed = static_cast<ssize_t>(len);
  // A batch, which is a top-level array, is refused here. Its end is known, so the connection goes
  // on with the next request.
  if (req->values[0].type != USTK_JSON_VAL_OBJECT_BEGIN) {
    ustk_jsonrpc_server_handle_error(req, USTK_JSONRPC_ERROR_INVALID_REQUEST);
    return consumed;
  }
  JsonrpcRequestMembers members{};
  if (ustk_json_decode_object(req->values, kJsonrpcRequestDecoders, std::size(kJsonrpcRequestDecoders), &members) !=
      0) {
    ustk_jsonrpc_server_handle_error(req, USTK_JSONRPC_ERROR_INVALID_REQUEST);
    return consumed;
  }
  // The id first, so that the other refusals carry it.
  if (members.id != nullptr) {
    constexpr uint32_t kIdTypes = USTK_JSON_VAL_NUMBER | USTK_JSON_VAL_STRING | USTK_JSON_VAL_NULL;
    if ((members.id->type & kIdTypes) == 0) {
      // req->id is still null here, so this reply carries a null id.
      ustk_jsonrpc_server_handle_error(req, USTK_JSONRPC_ERROR_INVALID_REQUEST);
      return consumed;
    }
    req->id = members.id;
  }
  const ustk_json_val* params = members.params;
  // An explicit null is treated like a missing member, so handlers have one case to check.
  if (params != nullptr && params->type == USTK_JSON_VAL_NULL) params = nullptr;
  if ((members.jsonrpc != nullptr && !ustk_json_strequal(members.jsonrpc, "2.0")) ||
      members.method->type != USTK_JSON_VAL_STRING ||
      (params != nullptr && params->type != USTK_JSON_VAL_ARRAY_BEGIN && params->type != USTK_JSON_VAL_OBJECT_BEGIN)) {
    ustk_jsonrpc_server_handle_error(req, USTK_JSONRPC_ERROR_INVALID_REQUEST);
    return consumed;
  }
  // The handler may finish the request before it returns, and the request may then be gone. After
  // this call only the length computed earlier is used.
  conn->server->handle_request(req, members.method, params);
  return consumed;
}

// The text is made once at accept and kept in the slot, so it can still be read after the socket
// is closed.
void DescribeCaller(ustk_jsonrpc_server_conn* conn, const sockaddr_storage& peer, const ucred* cred) {
  if (cred != nullptr) {
    snprintf(conn->caller, sizeof(conn->caller), "uid %u pid %d", static_cast<unsigned>(cred->uid),
             static_cast<int>(cred->pid));
    return;
  }
  // Stays "?" if the address cannot be converted.
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    port = ntohs(in->sin_port);
    snprintf(conn->caller, sizeof(conn->caller), "%s:%u", host, port);
  } else if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    port = ntohs(in6->sin6_port);
    // The brackets separate the colons of the address from the one before the port.
    snprintf(conn->caller, sizeof(conn->caller), "[%s]:%u", host, port);
  } else {
    snprintf(conn->caller, sizeof(conn->caller), "unknown");
  }
}

// The caller makes sure that a free slot exists. The listening socket does not block, so having no
// client waiting is the usual reason for the early return.
void AcceptJsonrpcConn(ustk_jsonrpc_server* server) {
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof(peer);
  const int fd = accept4(server->sockfd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  ucred cred{};
  const bool unix_peer = server->domain == AF_UNIX;
  if (unix_peer) {
    socklen_t cred_len = sizeof(cred);
    // The kernel supplies these credentials, recorded when the peer connected, so they do not rest
    // on anything the peer sends.
    const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0;
    if (!known || (cred.uid != 0 && cred.uid != geteuid())) {
      USTK_LOG(kUstkLogWarning, "RPC peer uid %d pid %d is neither root nor this process's user: closed\n",
               known ? static_cast<int>(cred.uid) : -1, known ? static_cast<int>(cred.pid) : -1);
      close(fd);
      return;
    }
  }
  // A slot is taken only after the peer has passed the check, so refused peers use none.
  ustk_jsonrpc_server_conn* conn = server->free_head;
  server->free_head = conn->next;
  if (server->free_head != nullptr) server->free_head->prev = nullptr;
  conn->server = server;
  conn->sockfd = fd;
  // The slot still has the state of its last connection, so every field that later code reads is
  // set again before it joins the active list.
  conn->closed = false;
  conn->recv_len = 0;
  conn->outstanding.store(0, std::memory_order_relaxed);
  {
    common::MutexLock lock(conn->queue_lock);
    conn->socket_gone = false;
    conn->send_queue_head = nullptr;
    conn->send_queue_tail = nullptr;
    conn->close_cb_fn = nullptr;
    conn->close_cb_ctx = nullptr;
  }
  conn->send_request = nullptr;
  DescribeCaller(conn, peer, unix_peer ? &cred : nullptr);
  conn->next = nullptr;
  conn->prev = server->active_tail;
  if (server->active_tail != nullptr) {
    server->active_tail->next = conn;
  } else {
    server->active_head = conn;
  }
  server->active_tail = conn;
}

// Sends queued replies; false when the socket had to be closed.
bool SendJsonrpcReplies(ustk_jsonrpc_server_conn* conn) {
  // Sends replies in the order in which they were finished, which may differ from the order of the
  // requests; clients match them by id. Stops when the queue is empty or the socket takes no more.
  while (conn->outstanding.load(std::memory_order_acquire) != 0) {
    if (conn->send_request == nullptr) {
      ustk_jsonrpc_request* head = nullptr;
      {
        common::MutexLock lock(conn->queue_lock);
        head = conn->send_queue_head;
        if (head != nullptr) {
          conn->send_queue_head = head->send_next;
          if (conn->send_queue_head == nullptr) conn->send_queue_tail = nullptr;
        }
      }
      // The outstanding requests are all still with their handlers.
      if (head == nullptr) return true;
      conn->send_request = head;
    }
    ustk_jsonrpc_request* req = conn->send_request;
    // A finished request without text is a notification's result: there is nothing to send, so it
    // is just released.
    if (req->send_len == 0) {
      conn->send_request = nullptr;
      FreeJsonrpcRequest(req);
      continue;
    }
    const ssize_t sent = send(conn->sockfd, req->send_buf + req->send_offset, req->send_len, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EINTR) return true;
      CloseConnSocket(conn);
      return false;
    }
    req->send_offset += static_cast<size_t>(sent);
    req->send_len -= static_cast<size_t>(sent);
    // The socket took only part. For 100 bytes with 60 sent, offset 60 and length 40 remain, and
    // the next poll goes on from there.
    if (req->send_len > 0) return true;
    conn->send_request = nullptr;
    FreeJsonrpcRequest(req);
  }
  return true;
}

// Reads once per poll and handles every complete request found. A request has to fit into recv_buf
// as a whole, since the buffer does not grow.
void ReceiveJsonrpcRequests(ustk_jsonrpc_server_conn* conn) {
  const ssize_t got = recv(conn->sockfd, conn->recv_buf + conn->recv_len, sizeof(conn->recv_buf) - conn->recv_len, 0);
  if (got < 0) {
    if (errno != EAGAIN && errno != EINTR) CloseConnSocket(conn);
    return;
  }
  if (got == 0) {
    // The client has stopped sending but may still read. The socket stays open until the
    // outstanding replies are gone; then ustk_jsonrpc_server_poll closes it.
    conn->closed = true;
    return;
  }
  conn->recv_len += static_cast<size_t>(got);
  size_t offset = 0;
  ssize_t rc;
  do {
    rc = ParseJsonrpcRequest(conn, conn->recv_buf + offset, conn->recv_len - offset);
    if (rc > 0) offset += static_cast<size_t>(rc);
  } while (rc > 0);
  if (rc < 0) {
    USTK_LOG(kUstkLogError, "jsonrpc parse request failed\n");
    CloseConnSocket(conn);
    return;
  }
  // Moves the start of an incomplete request to the front, so that the next recv appends to it.
  // With 100 bytes received and 70 consumed, the last 30 move to offset 0.
  memmove(conn->recv_buf, conn->recv_buf + offset, conn->recv_len - offset);
  conn->recv_len -= offset;
}

}  // namespace

ustk_jsonrpc_server* ustk_jsonrpc_server_listen(int domain, int protocol, const sockaddr* listen_addr,
                                                socklen_t addrlen, ustk_jsonrpc_handle_request_fn handle_request) {
  auto* server = new (std::nothrow) ustk_jsonrpc_server();
  if (server == nullptr) return nullptr;
  server->domain = domain;
  server->handle_request = handle_request;
  // Pushed from last to first, so that conns[0] is on top and is used first.
  for (int i = kUstkJsonrpcMaxConns - 1; i >= 0; --i) {
    server->conns[i].sockfd = -1;
    PushFreeConn(server, &server->conns[i]);
  }
  server->sockfd = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, protocol);
  if (server->sockfd < 0) {
    USTK_LOG(kUstkLogError, "socket() failed\n");
    delete server;
    return nullptr;
  }
  const int one = 1;
  setsockopt(server->sockfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Sends small replies at once instead of holding them back to fill a packet.
  if (protocol == IPPROTO_TCP) setsockopt(server->sockfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  bool ok = true;
  const int flags = fcntl(server->sockfd, F_GETFL, 0);
  if (flags < 0 || fcntl(server->sockfd, F_SETFL, flags | O_NONBLOCK) != 0) {
    USTK_LOG(kUstkLogError, "fcntl can't set nonblocking mode for socket, fd: %d (%s)\n", server->sockfd,
             ustk_strerror(errno));
    ok = false;
  }
  if (ok) {
    // Only our user may connect to a Unix socket; the mode is set at bind.
    const mode_t old_mask = domain == AF_UNIX ? umask(0177) : 0;
    const int rc = bind(server->sockfd, listen_addr, addrlen);
    // Saved right after bind, so that the log names its error and not one from a later call.
    const int bind_errno = errno;
    if (domain == AF_UNIX) umask(old_mask);
    if (rc != 0) {
      USTK_LOG(kUstkLogError, "could not bind JSON-RPC server: %s\n", ustk_strerror(bind_errno));
      ok = false;
    }
  }
  if (ok && listen(server->sockfd, 512) != 0) {
    USTK_LOG(kUstkLogError, "listen() failed, errno = %d\n", errno);
    ok = false;
  }
  if (!ok) {
    close(server->sockfd);
    delete server;
    return nullptr;
  }
  return server;
}

// Free slots are gathered before the accept, so one released in this pass can be used at once.
// Replies go out before new requests are read, so a reply finished during the reading waits for
// the next pass.
int ustk_jsonrpc_server_poll(ustk_jsonrpc_server* server) {
  for (ustk_jsonrpc_server_conn *conn = server->active_head, *next; conn != nullptr; conn = next) {
    // Read first, because moving the slot to the free list overwrites its next pointer.
    next = conn->next;
    const bool idle = conn->outstanding.load(std::memory_order_acquire) == 0;
    // A client that stopped sending is closed only when no request is outstanding, so that its
    // last replies are still sent.
    if (conn->closed && idle && conn->sockfd != -1) CloseConnSocket(conn);
    // Both conditions are needed: with the socket gone but a request still held, reusing the slot
    // would tie that request to a different client.
    if (conn->sockfd == -1 && idle) {
      conn->closed = true;
      UnlinkActiveConn(server, conn);
      PushFreeConn(server, conn);
    }
  }
  if (server->free_head != nullptr) AcceptJsonrpcConn(server);
  for (ustk_jsonrpc_server_conn* conn = server->active_head; conn != nullptr; conn = conn->next) {
    if (conn->sockfd == -1) continue;
    // With closed set, replies still go out but nothing more is read.
    if (!SendJsonrpcReplies(conn) || conn->closed) continue;
    ReceiveJsonrpcRequests(conn);
  }
  return 0;
}

// Must not run at the same time as the poll, since it walks the active list without a lock.
// Closing all sockets first makes late replies be freed instead of queued.
void ustk_jsonrpc_server_shutdown(ustk_jsonrpc_server* server) {
  if (server == nullptr) return;
  close(server->sockfd);
  for (ustk_jsonrpc_server_conn* conn = server->active_head; conn != nullptr; conn = conn->next) {
    CloseConnSocket(conn);
  }
  // Handlers on other threads may still hold requests; with the sockets
  // closed they free them when they finish. The slots must outlive that.
  const auto started = std::chrono::steady_clock::now();
  bool warned = false;
  for (ustk_jsonrpc_server_conn* conn = server->active_head; conn != nullptr; conn = conn->next) {
    while (conn->outstanding.load(std::memory_order_acquire) != 0) {
      if (!warned && std::chrono::steady_clock::now() - started > std::chrono::seconds(1)) {
        USTK_LOG(kUstkLogWarning, "JSON-RPC shutdown waits for requests still held by methods\n");
        warned = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The slots are part of this object, so it may go only when every outstanding count has reached
  // 0.
  delete server;
}

// The head is written even for a notification, so handlers need no special case;
// ustk_jsonrpc_end_result discards the text.
ustk_json_write_ctx* ustk_jsonrpc_begin_result(ustk_jsonrpc_request* request) {
  ustk_json_write_ctx* w = request->response;
  WriteReplyHead(request, w);
  ustk_json_write_name(w, "result");
  return w;
}

void ustk_jsonrpc_end_result(ustk_jsonrpc_request* request, ustk_json_write_ctx* w) {
  if (HasReplyId(request)) {
    ustk_json_write_object_end(w);
    ustk_json_write_end(w);
    // Cleared once the writer has ended, so that FreeJsonrpcRequest does not end it a second time.
    request->response = nullptr;
    AppendReplyNewline(request);
  } else {
    // Nothing is sent for a notification: the reply text is dropped.
    ustk_json_write_end(w);
    request->response = nullptr;
    request->send_len = 0;
  }
  // Notifications are queued as well: with send_len 0 the poll thread releases them without
  // sending. After this call the request must not be touched.
  QueueJsonrpcResponse(request);
}

void ustk_jsonrpc_request_drop(ustk_jsonrpc_request* request) { FreeJsonrpcRequest(request); }

// Uses the request's single writer, so it must not follow ustk_jsonrpc_begin_result, which has
// already written the start of a reply there.
void ustk_jsonrpc_send_error_response(ustk_jsonrpc_request* request, int error_code, const char* msg) {
  ustk_json_write_ctx* w = request->response;
  WriteReplyHead(request, w);
  ustk_json_write_named_object_begin(w, "error");
  ustk_json_write_named_int32(w, "code", error_code);
  ustk_json_write_named_string(w, "message", msg);
  ustk_json_write_object_end(w);
  ustk_json_write_object_end(w);
  ustk_json_write_end(w);
  request->response = nullptr;
  AppendReplyNewline(request);
  QueueJsonrpcResponse(request);
}

void ustk_jsonrpc_send_error_response_fmt(ustk_jsonrpc_request* request, int error_code, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char* msg = ustk_vsprintf_alloc(fmt, args);
  va_end(args);
  // If the message could not be formatted, the error code is still sent, with an empty text.
  ustk_jsonrpc_send_error_response(request, error_code, msg != nullptr ? msg : "");
  free(msg);
}

void ustk_jsonrpc_server_handle_error(ustk_jsonrpc_request* request, int error_code) {
  const char* msg;
  switch (error_code) {
    case USTK_JSONRPC_ERROR_PARSE_ERROR:
      msg = "Parse error";
      break;
    case USTK_JSONRPC_ERROR_INVALID_REQUEST:
      msg = "Invalid request";
      break;
    case USTK_JSONRPC_ERROR_METHOD_NOT_FOUND:
      msg = "Method not found";
      break;
    case USTK_JSONRPC_ERROR_INVALID_PARAMS:
      msg = "Invalid parameters";
      break;
    case USTK_JSONRPC_ERROR_INTERNAL_ERROR:
      msg = "Internal error";
      break;
    // Other codes are passed on unchanged with a general text: -1, for example, is sent as code -1
    // with "Error".
    default:
      msg = "Error";
      break;
  }
  ustk_jsonrpc_send_error_response(request, error_code, msg);
}

ustk_jsonrpc_server_conn* ustk_jsonrpc_get_conn(ustk_jsonrpc_request* request) { return request->conn; }

// The string belongs to the connection slot and is valid while the request is unfinished; copy it
// to keep it longer.
const char* ustk_jsonrpc_get_caller(const ustk_jsonrpc_request* request) { return request->conn->caller; }

// The lock keeps callback and context together as a pair, since CloseConnSocket reads both under
// it.
int ustk_jsonrpc_conn_add_close_cb(ustk_jsonrpc_server_conn* conn, ustk_jsonrpc_conn_closed_fn cb, void* ctx) {
  common::MutexLock lock(conn->queue_lock);
  if (conn->close_cb_fn == cb && conn->close_cb_ctx == ctx) return -EEXIST;
  if (conn->close_cb_fn != nullptr) return -ENOSPC;
  conn->close_cb_fn = cb;
  conn->close_cb_ctx = ctx;
  return 0;
}

int ustk_jsonrpc_conn_del_close_cb(ustk_jsonrpc_server_conn* conn, ustk_jsonrpc_conn_closed_fn cb, void* ctx) {
  common::MutexLock lock(conn->queue_lock);
  if (conn->close_cb_fn != cb || conn->close_cb_ctx != ctx) return -ENOENT;
  conn->close_cb_fn = nullptr;
  conn->close_cb_ctx = nullptr;
  return 0;
}

}  // namespace zelbo::tolm::network::ustk
