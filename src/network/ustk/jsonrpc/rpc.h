// The stack's management service: a registry of named JSON-RPC methods and
// the one service that serves them on a Unix socket (with a lock file) or,
// on loopback only unless remote callers are allowed, on TCP.
//
// The registry is filled by static initialisers before main and guarded by
// a lock of its own. The service runs on one thread (the stack's master
// core); methods may finish their requests on any thread.
#pragma once

#include <cstdint>

#include "network/ustk/jsonrpc/jsonrpc.h"

namespace zelbo::tolm::network::ustk {

// (request, params or null). Finishes the request exactly once, maybe later.
using ustk_rpc_method_handler = void (*)(ustk_jsonrpc_request* request, const ustk_json_val* params);

enum : uint32_t {
  USTK_RPC_STARTUP = 0x1,
  USTK_RPC_RUNTIME = 0x2,
};

enum : uint32_t {
  // The method changes the stack: each call is logged at warning with its
  // caller and params before it runs.
  USTK_RPC_CHANGES_STATE = 0x1,
};

// A name registered twice is refused and fails ustk_rpc_verify_methods.
void ustk_rpc_register_method(const char* method, ustk_rpc_method_handler func, uint32_t state_mask,
                              uint32_t flags = 0);
// An alias of a registered method (not of an alias), logged once when used.
void ustk_rpc_register_alias_deprecated(const char* method, const char* alias);
bool ustk_rpc_verify_methods();

// Tests only, so that each case starts from a fresh registry: until the
// matching end, registrations, checks, the state and calls go to a copy of
// the registry in place (its methods, aliases and verification) in state 0
// and in which no deprecated alias has warned yet. The end frees the copy
// and puts the one before back; pairs nest. Neither may run while the
// service dispatches a request.
void ustk_rpc_test_begin_registry();
void ustk_rpc_test_end_registry();

// TCP listen addresses other than loopback are refused unless allowed (set
// from the stack's configuration before listening).
void ustk_rpc_set_allow_remote(bool allow);

// 0 when listening on `listen_addr`, else -1 after logging why. A path
// ("/...") needs a directory that is no symlink, owned by us or root and
// writable by nobody else (made 0700 when missing).
int ustk_rpc_listen(const char* listen_addr);
void ustk_rpc_server_poll();
// Stops the service and removes its socket and lock files.
void ustk_rpc_close();

void ustk_rpc_set_state(uint32_t state);
uint32_t ustk_rpc_get_state();
// 0 when the method's mask holds every bit of `state`, -1 when not, -2 for
// an unknown name.
int ustk_rpc_is_method_allowed(const char* method, uint32_t state);

// The request handler of the service: finds the method and calls it.
void ustk_jsonrpc_handler(ustk_jsonrpc_request* request, const ustk_json_val* method, const ustk_json_val* params);

#define USTK_RPC_CONCAT_(a, b) a##b
#define USTK_RPC_CONCAT(a, b) USTK_RPC_CONCAT_(a, b)
// Registers `func` under `method` before main.
#define USTK_RPC_REGISTER(method, func, state_mask)                                \
  [[maybe_unused]] static const bool USTK_RPC_CONCAT(ustk_rpc_registered_, func) = \
      (::zelbo::tolm::network::ustk::ustk_rpc_register_method(method, func, state_mask), true)
#define USTK_RPC_REGISTER_CHANGING_STATE(method, func, state_mask)                                                   \
  [[maybe_unused]] static const bool USTK_RPC_CONCAT(ustk_rpc_registered_, func) =                                   \
      (::zelbo::tolm::network::ustk::ustk_rpc_register_method(method, func, state_mask,                              \
                                                              ::zelbo::tolm::network::ustk::USTK_RPC_CHANGES_STATE), \
       true)
#define USTK_RPC_REGISTER_ALIAS_DEPRECATED(method, alias)                      \
  [[maybe_unused]] static const bool USTK_RPC_CONCAT(ustk_rpc_alias_, alias) = \
      (::zelbo::tolm::network::ustk::ustk_rpc_register_alias_deprecated(#method, #alias), true)

}  // namespace zelbo::tolm::network::ustk
