// Test helpers for the JSON-RPC server and client: a private directory, a
// raw Unix stream connection, a bare listening socket that plays a server
// byte by byte, and a fresh method registry for a scope.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "network/ustk/jsonrpc/rpc.h"

namespace zelbo::tolm::network::ustk::test {

// Registrations, verification and deprecation warnings of the scope stay in
// it (ustk_rpc_test_begin_registry).
class ScopedRpcRegistry {
 public:
  ScopedRpcRegistry() { ustk_rpc_test_begin_registry(); }
  ~ScopedRpcRegistry() { ustk_rpc_test_end_registry(); }
  ScopedRpcRegistry(const ScopedRpcRegistry&) = delete;
  ScopedRpcRegistry& operator=(const ScopedRpcRegistry&) = delete;
};

// A fresh 0700 directory below the temp dir, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ustk_rpc_XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline sockaddr_un UnixAddr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  return addr;
}

// A non-blocking connected Unix stream socket (fd -1 when connecting failed).
class RawConn {
 public:
  explicit RawConn(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = UnixAddr(path);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Write(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything readable now; `*eof` tells whether the peer closed.
  std::string ReadAvailable(bool* eof = nullptr) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<size_t>(n));
    if (eof != nullptr) *eof = n == 0;
    return out;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A listening Unix socket whose accepted peer the test drives by hand.
class BareUnixServer {
 public:
  explicit BareUnixServer(const std::string& path) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = UnixAddr(path);
    if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_fd_, 8) != 0) {
      close(listen_fd_);
      listen_fd_ = -1;
    }
  }
  ~BareUnixServer() {
    if (peer_fd_ >= 0) close(peer_fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  BareUnixServer(const BareUnixServer&) = delete;
  BareUnixServer& operator=(const BareUnixServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  // Blocks until a client has connected.
  bool Accept() {
    peer_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer_fd_ >= 0;
  }
  bool Write(const std::string& bytes) {
    return send(peer_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads one newline-terminated line (blocking); shorter when the peer closes.
  std::string ReadLine() {
    std::string out;
    char c;
    while (recv(peer_fd_, &c, 1, 0) == 1) {
      out += c;
      if (c == '\n') break;
    }
    return out;
  }
  void ClosePeer() {
    if (peer_fd_ >= 0) close(peer_fd_);
    peer_fd_ = -1;
  }

 private:
  int listen_fd_ = -1;
  int peer_fd_ = -1;
};

}  // namespace zelbo::tolm::network::ustk::test
