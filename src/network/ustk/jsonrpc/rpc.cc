// The management service: method registry, dispatch, the listen address
// and the two built-in methods.
#include "network/ustk/jsonrpc/rpc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libgen.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "common/mutex.h"
#include "network/ustk/base/log.h"
#include "network/ustk/jsonrpc/jsonrpc_util.h"
#include "network/ustk/jsonrpc/strutil.h"

namespace zelbo::tolm::network::ustk {

namespace {

struct ustk_rpc_method {
  char* name;
  ustk_rpc_method_handler func;
  ustk_rpc_method* next;
  uint32_t state_mask;
  uint32_t flags;
  bool is_deprecated;
  ustk_rpc_method* is_alias_of;
  bool deprecation_warning_printed;
};

// The methods, newest first, whether every registration was sound, and the
// state that says which methods may run now.
struct RpcRegistry {
  ustk_rpc_method* methods;
  bool correct;
  uint32_t state;
  // The registry a test's fresh one stands in for (ustk_rpc_test_begin_registry).
  RpcRegistry* outer;
};

// Guards the registry in place and what it holds. A method found under it
// stays valid afterwards: only a test's registry is ever freed. All three
// are constant-initialised, so that the static initialisers of other files
// may register in any order.
constinit common::Mutex g_registry_mu;
// The process's registry, filled before main.
constinit RpcRegistry g_process_registry GUARDED_BY(g_registry_mu) = {nullptr, true, 0, nullptr};
constinit RpcRegistry* g_registry GUARDED_BY(g_registry_mu) PT_GUARDED_BY(g_registry_mu) = &g_process_registry;

bool g_rpc_allow_remote = false;

ustk_jsonrpc_server* g_rpc_server = nullptr;
sockaddr_un g_rpc_listen_addr_unix = {};
char g_rpc_lock_path[sizeof(g_rpc_listen_addr_unix.sun_path) + sizeof(".lock")];
int g_rpc_lock_fd = -1;

ustk_rpc_method* FindRpcMethod(const RpcRegistry& registry, const char* name) {
  for (ustk_rpc_method* m = registry.methods; m != nullptr; m = m->next) {
    if (strcmp(m->name, name) == 0) return m;
  }
  return nullptr;
}

ustk_rpc_method* FindRpcMethodByValue(const RpcRegistry& registry, const ustk_json_val* name) {
  for (ustk_rpc_method* m = registry.methods; m != nullptr; m = m->next) {
    if (ustk_json_strequal(name, m->name)) return m;
  }
  return nullptr;
}

// Allocation failures at registration (before main) leave nothing sound to
// run: the service must not start without its methods.
ustk_rpc_method* NewRpcMethod(RpcRegistry& registry, const char* name) {
  auto* m = static_cast<ustk_rpc_method*>(calloc(1, sizeof(ustk_rpc_method)));
  char* copy = strdup(name);
  if (m == nullptr || copy == nullptr) {
    free(m);
    free(copy);
    registry.correct = false;
    return nullptr;
  }
  m->name = copy;
  return m;
}

// Up to 512 bytes of JSON text for the log.
struct RpcParamsText {
  std::string text;
};

int AppendRpcParamsText(void* ctx, const void* data, size_t size) {
  constexpr size_t kMaxLogged = 512;
  auto* out = static_cast<RpcParamsText*>(ctx);
  const size_t room = kMaxLogged - std::min(kMaxLogged, out->text.size());
  out->text.append(static_cast<const char*>(data), std::min(room, size));
  if (size > room && (out->text.size() < 3 || out->text.compare(out->text.size() - 3, 3, "...") != 0)) {
    out->text += "...";
  }
  return 0;
}

std::string RpcParamsForLog(const ustk_json_val* params) {
  if (params == nullptr) return "none";
  RpcParamsText out;
  ustk_json_write_ctx* w = ustk_json_write_begin(AppendRpcParamsText, &out, 0);
  if (w == nullptr) return "?";
  ustk_json_write_val(w, params);
  ustk_json_write_end(w);
  return out.text;
}

// The directory of a Unix socket must be one only we (or root) can change:
// otherwise another user could swap the socket or the lock file.
bool CheckRpcSocketDir(const char* path) {
  char copy[sizeof(g_rpc_listen_addr_unix.sun_path)];
  snprintf(copy, sizeof(copy), "%s", path);
  const char* dir = dirname(copy);
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
    USTK_LOG(kUstkLogError, "Cannot create RPC socket directory %s: %s\n", dir, ustk_strerror(errno));
    return false;
  }
  struct stat st {};
  if (lstat(dir, &st) != 0) {
    USTK_LOG(kUstkLogError, "Cannot check RPC socket directory %s: %s\n", dir, ustk_strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    USTK_LOG(kUstkLogError, "RPC socket directory %s is not a directory (symbolic links are refused)\n", dir);
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    USTK_LOG(kUstkLogError, "RPC socket directory %s belongs to uid %u, neither root nor us\n", dir,
             static_cast<unsigned>(st.st_uid));
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    USTK_LOG(kUstkLogError, "RPC socket directory %s is writable by group or others\n", dir);
    return false;
  }
  return true;
}

void ClearRpcUnixPaths() {
  g_rpc_listen_addr_unix.sun_path[0] = '\0';
  g_rpc_lock_path[0] = '\0';
}

int ListenRpcUnix(const char* listen_addr) {
  g_rpc_listen_addr_unix.sun_family = AF_UNIX;
  const int len = snprintf(g_rpc_listen_addr_unix.sun_path, sizeof(g_rpc_listen_addr_unix.sun_path), "%s", listen_addr);
  if (len < 0 || static_cast<size_t>(len) >= sizeof(g_rpc_listen_addr_unix.sun_path)) {
    USTK_LOG(kUstkLogError, "RPC Listen address Unix socket path too long\n");
    ClearRpcUnixPaths();
    return -1;
  }
  if (!CheckRpcSocketDir(listen_addr)) {
    ClearRpcUnixPaths();
    return -1;
  }
  snprintf(g_rpc_lock_path, sizeof(g_rpc_lock_path), "%s.lock", g_rpc_listen_addr_unix.sun_path);
  // Non-blocking: a FIFO put in its place must not hang the start.
  g_rpc_lock_fd = open(g_rpc_lock_path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (g_rpc_lock_fd < 0) {
    USTK_LOG(kUstkLogError, "Cannot open lock file %s: %s\n", g_rpc_lock_path, ustk_strerror(errno));
    ClearRpcUnixPaths();
    return -1;
  }
  struct stat st {};
  bool regular = fstat(g_rpc_lock_fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!regular) USTK_LOG(kUstkLogError, "Lock file %s is not a regular file\n", g_rpc_lock_path);
  if (regular && flock(g_rpc_lock_fd, LOCK_EX | LOCK_NB) != 0) {
    USTK_LOG(kUstkLogError, "RPC Unix domain socket path %s in use. Specify another.\n",
             g_rpc_listen_addr_unix.sun_path);
    regular = false;
  }
  if (!regular) {
    close(g_rpc_lock_fd);
    g_rpc_lock_fd = -1;
    ClearRpcUnixPaths();
    return -1;
  }
  // We hold the lock: a socket file here was left by a process that is gone.
  unlink(g_rpc_listen_addr_unix.sun_path);
  g_rpc_server = ustk_jsonrpc_server_listen(AF_UNIX, 0, reinterpret_cast<const sockaddr*>(&g_rpc_listen_addr_unix),
                                            sizeof(g_rpc_listen_addr_unix), ustk_jsonrpc_handler);
  if (g_rpc_server == nullptr) {
    close(g_rpc_lock_fd);
    g_rpc_lock_fd = -1;
    unlink(g_rpc_lock_path);
    g_rpc_lock_path[0] = '\0';
    USTK_LOG(kUstkLogError, "ustk_jsonrpc_server_listen() failed\n");
    return -1;
  }
  return 0;
}

bool IsLoopbackAddr(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

int ListenRpcTcp(const char* listen_addr) {
  addrinfo* res = nullptr;
  const int rc = UstkResolveRpcAddr(listen_addr, &res);
  if (rc < 0) return -1;
  if (rc > 0) {
    USTK_LOG(kUstkLogError, "Unable to look up RPC listen address '%s'\n", listen_addr);
    return -1;
  }
  // The service is unauthenticated: other hosts reach it only when allowed.
  if (!g_rpc_allow_remote && !IsLoopbackAddr(res->ai_addr)) {
    USTK_LOG(kUstkLogError, "Invalid listen address '%s'\n", listen_addr);
    USTK_LOG(kUstkLogError, "RPC listens on loopback addresses only unless rpc_allow_remote is \"enable\"\n");
    freeaddrinfo(res);
    return -1;
  }
  if (g_rpc_allow_remote) {
    USTK_LOG(kUstkLogWarning, "RPC service on '%s' accepts remote callers without authentication\n", listen_addr);
  }
  g_rpc_server =
      ustk_jsonrpc_server_listen(res->ai_family, res->ai_protocol, res->ai_addr, res->ai_addrlen, ustk_jsonrpc_handler);
  freeaddrinfo(res);
  if (g_rpc_server == nullptr) {
    USTK_LOG(kUstkLogError, "ustk_jsonrpc_server_listen() failed\n");
    return -1;
  }
  return 0;
}

struct RpcGetMethodsParams {
  bool current;
  bool include_aliases;
};

constexpr ustk_json_object_decoder kRpcGetMethodsDecoders[] = {
    {"current", offsetof(RpcGetMethodsParams, current), ustk_json_decode_bool, true},
    {"include_aliases", offsetof(RpcGetMethodsParams, include_aliases), ustk_json_decode_bool, true},
};

void rpc_get_methods(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  RpcGetMethodsParams req{};
  if (params != nullptr &&
      ustk_json_decode_object(params, kRpcGetMethodsDecoders, std::size(kRpcGetMethodsDecoders), &req) != 0) {
    USTK_LOG(kUstkLogError, "ustk_json_decode_object failed\n");
    ustk_jsonrpc_send_error_response(request, USTK_JSONRPC_ERROR_INVALID_PARAMS, "Invalid parameters");
    return;
  }
  ustk_json_write_ctx* w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_array_begin(w);
  common::MutexLock lock(g_registry_mu);
  for (ustk_rpc_method* m = g_registry->methods; m != nullptr; m = m->next) {
    if (m->is_alias_of != nullptr && !req.include_aliases) continue;
    if (req.current && (m->state_mask & g_registry->state) != g_registry->state) continue;
    ustk_json_write_string(w, m->name);
  }
  ustk_json_write_array_end(w);
  ustk_jsonrpc_end_result(request, w);
}

void ustk_get_version(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  if (params != nullptr) {
    ustk_jsonrpc_send_error_response(request, USTK_JSONRPC_ERROR_INVALID_PARAMS,
                                     "ustk_get_version method requires no parameters");
    return;
  }
  ustk_json_write_ctx* w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_object_begin(w);
  ustk_json_write_named_string_fmt(w, "version", "%s", "USTK v20.01-pre");
  ustk_json_write_named_object_begin(w, "fields");
  ustk_json_write_named_uint32(w, "major", 20);
  ustk_json_write_named_uint32(w, "minor", 1);
  ustk_json_write_named_uint32(w, "patch", 0);
  ustk_json_write_named_string(w, "suffix", "-pre");
  ustk_json_write_object_end(w);
  ustk_json_write_object_end(w);
  ustk_jsonrpc_end_result(request, w);
}

}  // namespace

USTK_RPC_REGISTER("rpc_get_methods", rpc_get_methods, USTK_RPC_STARTUP | USTK_RPC_RUNTIME);
USTK_RPC_REGISTER_ALIAS_DEPRECATED(rpc_get_methods, get_rpc_methods);
USTK_RPC_REGISTER("ustk_get_version", ustk_get_version, USTK_RPC_STARTUP | USTK_RPC_RUNTIME);
USTK_RPC_REGISTER_ALIAS_DEPRECATED(ustk_get_version, get_ustk_version);

void ustk_rpc_register_method(const char* method, ustk_rpc_method_handler func, uint32_t state_mask, uint32_t flags) {
  common::MutexLock lock(g_registry_mu);
  RpcRegistry& registry = *g_registry;
  if (FindRpcMethod(registry, method) != nullptr) {
    USTK_LOG(kUstkLogError, "duplicate RPC %s registered...\n", method);
    registry.correct = false;
    return;
  }
  ustk_rpc_method* m = NewRpcMethod(registry, method);
  if (m == nullptr) return;
  m->func = func;
  m->state_mask = state_mask;
  m->flags = flags;
  m->next = registry.methods;
  registry.methods = m;
}

void ustk_rpc_register_alias_deprecated(const char* method, const char* alias) {
  common::MutexLock lock(g_registry_mu);
  RpcRegistry& registry = *g_registry;
  ustk_rpc_method* target = FindRpcMethod(registry, method);
  if (target == nullptr) {
    USTK_LOG(kUstkLogError, "cannot create alias %s - method %s does not exist\n", alias, method);
    registry.correct = false;
    return;
  }
  if (target->is_alias_of != nullptr) {
    USTK_LOG(kUstkLogError, "cannot create alias %s of alias %s\n", alias, method);
    registry.correct = false;
    return;
  }
  ustk_rpc_method* m = NewRpcMethod(registry, alias);
  if (m == nullptr) return;
  m->is_alias_of = target;
  m->is_deprecated = true;
  m->state_mask = target->state_mask;
  m->next = registry.methods;
  registry.methods = m;
}

bool ustk_rpc_verify_methods() {
  common::MutexLock lock(g_registry_mu);
  return g_registry->correct;
}

void ustk_rpc_test_begin_registry() {
  auto* fresh = static_cast<RpcRegistry*>(calloc(1, sizeof(RpcRegistry)));
  if (fresh == nullptr) abort();
  common::MutexLock lock(g_registry_mu);
  const RpcRegistry& from = *g_registry;
  fresh->correct = from.correct;
  fresh->outer = g_registry;
  // Copied in the same order, newest first; aliases then point at the copies.
  ustk_rpc_method** tail = &fresh->methods;
  for (const ustk_rpc_method* m = from.methods; m != nullptr; m = m->next) {
    ustk_rpc_method* copy = NewRpcMethod(*fresh, m->name);
    if (copy == nullptr) abort();
    copy->func = m->func;
    copy->state_mask = m->state_mask;
    copy->flags = m->flags;
    copy->is_deprecated = m->is_deprecated;
    copy->is_alias_of = m->is_alias_of;
    *tail = copy;
    tail = &copy->next;
  }
  for (ustk_rpc_method* m = fresh->methods; m != nullptr; m = m->next) {
    if (m->is_alias_of != nullptr) m->is_alias_of = FindRpcMethod(*fresh, m->is_alias_of->name);
  }
  g_registry = fresh;
}

void ustk_rpc_test_end_registry() {
  common::MutexLock lock(g_registry_mu);
  RpcRegistry* done = g_registry;
  if (done->outer == nullptr) abort();
  g_registry = done->outer;
  for (ustk_rpc_method* m = done->methods; m != nullptr;) {
    ustk_rpc_method* next = m->next;
    free(m->name);
    free(m);
    m = next;
  }
  free(done);
}

void ustk_rpc_set_allow_remote(bool allow) { g_rpc_allow_remote = allow; }

int ustk_rpc_listen(const char* listen_addr) {
  ClearRpcUnixPaths();
  if (listen_addr[0] == '/') return ListenRpcUnix(listen_addr);
  return ListenRpcTcp(listen_addr);
}

void ustk_rpc_server_poll() {
  if (g_rpc_server != nullptr) ustk_jsonrpc_server_poll(g_rpc_server);
}

void ustk_rpc_close() {
  if (g_rpc_server == nullptr) return;
  if (g_rpc_listen_addr_unix.sun_path[0] != '\0') {
    unlink(g_rpc_listen_addr_unix.sun_path);
    g_rpc_listen_addr_unix.sun_path[0] = '\0';
  }
  ustk_jsonrpc_server_shutdown(g_rpc_server);
  g_rpc_server = nullptr;
  if (g_rpc_lock_fd != -1) {
    close(g_rpc_lock_fd);
    g_rpc_lock_fd = -1;
  }
  if (g_rpc_lock_path[0] != '\0') {
    unlink(g_rpc_lock_path);
    g_rpc_lock_path[0] = '\0';
  }
}

void ustk_rpc_set_state(uint32_t state) {
  common::MutexLock lock(g_registry_mu);
  g_registry->state = state;
}

uint32_t ustk_rpc_get_state() {
  common::MutexLock lock(g_registry_mu);
  return g_registry->state;
}

int ustk_rpc_is_method_allowed(const char* method, uint32_t state) {
  common::MutexLock lock(g_registry_mu);
  const ustk_rpc_method* m = FindRpcMethod(*g_registry, method);
  if (m == nullptr) return -2;
  return (m->state_mask & state) == state ? 0 : -1;
}

void ustk_jsonrpc_handler(ustk_jsonrpc_request* request, const ustk_json_val* method, const ustk_json_val* params) {
  const ustk_rpc_method* m = nullptr;
  uint32_t state = 0;
  {
    common::MutexLock lock(g_registry_mu);
    ustk_rpc_method* found = FindRpcMethodByValue(*g_registry, method);
    if (found != nullptr && found->is_alias_of != nullptr) {
      if (found->is_deprecated && !found->deprecation_warning_printed) {
        USTK_LOG(kUstkLogWarning, "RPC method %s is deprecated.  Use %s instead.\n", found->name,
                 found->is_alias_of->name);
        found->deprecation_warning_printed = true;
      }
      found = found->is_alias_of;
    }
    m = found;
    state = g_registry->state;
  }
  if (m == nullptr) {
    ustk_jsonrpc_server_handle_error(request, USTK_JSONRPC_ERROR_METHOD_NOT_FOUND);
    return;
  }
  if ((m->state_mask & state) != state) {
    ustk_jsonrpc_send_error_response_fmt(request, USTK_JSONRPC_ERROR_INVALID_STATE,
                                         "Method is allowed in any state in the mask (%x), but current state is (%x)",
                                         m->state_mask, state);
    return;
  }
  if ((m->flags & USTK_RPC_CHANGES_STATE) != 0) {
    USTK_LOG(kUstkLogWarning, "RPC %s called by %s with params %s\n", m->name, ustk_jsonrpc_get_caller(request),
             RpcParamsForLog(params).c_str());
  }
  m->func(request, params);
}

}  // namespace zelbo::tolm::network::ustk
