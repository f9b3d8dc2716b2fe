// JSON-RPC 2.0 over a stream socket (Unix or TCP): the server that the
// stack's management service runs on, and a one-request-at-a-time client.
//
// Server: up to 64 connections, each with a 32768-byte receive buffer, all
// allocated with the server. Requests follow one another on the stream with
// no framing; each reply is one compact object and "\n". The poll, parsing
// and dispatch run on one thread; a handler may finish its request later on
// any thread (the send queue of each connection has its own lock).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "network/ustk/jsonrpc/json.h"

namespace zelbo::tolm::network::ustk {

enum : int {
  USTK_JSONRPC_ERROR_PARSE_ERROR = -32700,
  USTK_JSONRPC_ERROR_INVALID_REQUEST = -32600,
  USTK_JSONRPC_ERROR_METHOD_NOT_FOUND = -32601,
  USTK_JSONRPC_ERROR_INVALID_PARAMS = -32602,
  USTK_JSONRPC_ERROR_INTERNAL_ERROR = -32603,
  USTK_JSONRPC_ERROR_INVALID_STATE = -1,
};

constexpr int kUstkJsonrpcMaxConns = 64;
constexpr size_t kUstkJsonrpcRecvBufSize = 32768;
constexpr size_t kUstkJsonrpcSendBufSize = 32768;
constexpr size_t kUstkJsonrpcSendBufMax = 33554432;
constexpr ssize_t kUstkJsonrpcMaxValues = 1024;
constexpr ssize_t kUstkJsonrpcClientMaxValues = 8192;
constexpr const char* kUstkJsonrpcDefaultPort = "5260";

struct ustk_jsonrpc_server;
struct ustk_jsonrpc_server_conn;
struct ustk_jsonrpc_request;

// (request, "method" value, "params" value or null when absent or null).
using ustk_jsonrpc_handle_request_fn = void (*)(ustk_jsonrpc_request* request, const ustk_json_val* method,
                                                const ustk_json_val* params);
using ustk_jsonrpc_conn_closed_fn = void (*)(ustk_jsonrpc_server_conn* conn, void* ctx);

// A non-blocking listening server, or null after logging why. A Unix socket
// is created with mode 0600. On Unix sockets, peers whose uid is neither
// root nor ours are closed unanswered (and logged) when accepted.
ustk_jsonrpc_server* ustk_jsonrpc_server_listen(int domain, int protocol, const sockaddr* listen_addr,
                                                socklen_t addrlen, ustk_jsonrpc_handle_request_fn handle_request);
// One pass: reap, accept one, send and receive on every connection. Never
// waits. Returns 0.
int ustk_jsonrpc_server_poll(ustk_jsonrpc_server* server);
// Closes every connection (close callbacks run), waits until handlers on
// other threads have finished the requests they hold (their replies are
// dropped), and frees the server.
void ustk_jsonrpc_server_shutdown(ustk_jsonrpc_server* server);

// Finishing a request, exactly once: begin_result, one value, end_result;
// or one error reply. Any thread may finish it. A request without id (or
// with id null) sends no result, but does send an error reply.
ustk_json_write_ctx* ustk_jsonrpc_begin_result(ustk_jsonrpc_request* request);
void ustk_jsonrpc_end_result(ustk_jsonrpc_request* request, ustk_json_write_ctx* w);
void ustk_jsonrpc_send_error_response(ustk_jsonrpc_request* request, int error_code, const char* msg);
void ustk_jsonrpc_send_error_response_fmt(ustk_jsonrpc_request* request, int error_code, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Lets go of a request without any reply (its connection no longer waits
// for it, so a shutdown does not either).
void ustk_jsonrpc_request_drop(ustk_jsonrpc_request* request);
// An error reply with the standard text of `error_code`.
void ustk_jsonrpc_server_handle_error(ustk_jsonrpc_request* request, int error_code);

ustk_jsonrpc_server_conn* ustk_jsonrpc_get_conn(ustk_jsonrpc_request* request);
// Who sent the request: "uid U pid P" on a Unix socket, "address:port" on TCP.
const char* ustk_jsonrpc_get_caller(const ustk_jsonrpc_request* request);
// 0; -EEXIST when this callback and context are installed; -ENOSPC when
// another one is (a connection holds one).
int ustk_jsonrpc_conn_add_close_cb(ustk_jsonrpc_server_conn* conn, ustk_jsonrpc_conn_closed_fn cb, void* ctx);
// 0, or -ENOENT when this callback and context are not installed.
int ustk_jsonrpc_conn_del_close_cb(ustk_jsonrpc_server_conn* conn, ustk_jsonrpc_conn_closed_fn cb, void* ctx);

// Client. Used by one thread; keeps no global state.
struct ustk_jsonrpc_client;
struct ustk_jsonrpc_client_request;

// A parsed reply; the values point into `text`.
struct ustk_jsonrpc_client_response {
  const ustk_json_val* jsonrpc;
  const ustk_json_val* id;
  const ustk_json_val* result;
  const ustk_json_val* error;
  bool ready;
  char* text;
  size_t values_cnt;
  ustk_json_val* values;
};

// `addr` is a socket path for AF_UNIX, else "host", "host:port" or
// "[v6]:port" (port 5260 by default). Null with errno set on failure; a
// connect still in progress completes in ustk_jsonrpc_client_poll.
ustk_jsonrpc_client* ustk_jsonrpc_client_connect(const char* addr, int addr_family);
void ustk_jsonrpc_client_close(ustk_jsonrpc_client* client);

ustk_jsonrpc_client_request* ustk_jsonrpc_client_create_request();
void ustk_jsonrpc_client_free_request(ustk_jsonrpc_client_request* req);
// Writes {"jsonrpc":"2.0", "id" (only when id >= 0), "method" (when given)
// and returns the writer for the params member; null when none could be made.
ustk_json_write_ctx* ustk_jsonrpc_begin_request(ustk_jsonrpc_client_request* request, int32_t id, const char* method);
void ustk_jsonrpc_end_request(ustk_jsonrpc_client_request* request, ustk_json_write_ctx* w);
// -ENOSPC while another request is being sent; else 0 and the client owns
// `req` (freed once sent).
int ustk_jsonrpc_client_send_request(ustk_jsonrpc_client* client, ustk_jsonrpc_client_request* req);
// Connecting: -ENOTCONN until the connect completes, 0 on the poll that
// completes it. Connected: 0 while no reply is complete, 1 while one is
// ready, or a negated errno (-EIO when the server closed, -EINVAL for a
// reply that does not parse or decode).
int ustk_jsonrpc_client_poll(ustk_jsonrpc_client* client, int timeout_ms);
// The ready reply (the client no longer holds it), or null.
ustk_jsonrpc_client_response* ustk_jsonrpc_client_get_response(ustk_jsonrpc_client* client);
void ustk_jsonrpc_client_free_response(ustk_jsonrpc_client_response* resp);

}  // namespace zelbo::tolm::network::ustk
