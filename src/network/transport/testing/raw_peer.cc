/*
 * Opens or accepts one plain TCP connection and exchanges hand-built control messages over it,
 * with time limits on accepting and reading. Connect yields a peer that is ready to use, while one
 * from Listen needs Accept before it can read or write. The builders all start from CtrlHeader, a
 * 16-byte header with the type at byte 8 and the total length at byte 12, and ReadMessage relies
 * on that length to find the end of a message. Failures show as null, false or empty bytes, not as
 * exceptions.
 */
#include "network/transport/testing/raw_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/testing/test_ports.h"

namespace zelbo::tolm::network::transport::test {
namespace {

sockaddr_in Sin(const char* ip, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sin.sin_addr);
  return sin;
}

// Stops at 0, because a negative timeout would make poll wait without limit.
int Remaining(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

uint16_t PickFreePort(const char* ip) {
  // Reserved as the whole-stack tests reserve theirs: unreserved, a port
  // picked here was one a stack test of the same suite had just reserved.
  return static_cast<uint16_t>(::zelbo::tolm::test::PickReservedPort(ip));
}

RawPeer::~RawPeer() {
  Close();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
  }
}

std::unique_ptr<RawPeer> RawPeer::Connect(const char* ip, uint16_t port) {
  std::unique_ptr<RawPeer> p(new RawPeer);
  p->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin = Sin(ip, port);
  // On failure `p` goes out of scope and its destructor closes the socket.
  if (::connect(p->fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
    return nullptr;
  }
  p->port_ = port;
  return p;
}

std::unique_ptr<RawPeer> RawPeer::Listen(const char* ip) {
  std::unique_ptr<RawPeer> p(new RawPeer);
  // A picked port can be taken by another process before bind, so up to 20 ports are tried, each
  // with a fresh socket.
  for (int tries = 0; tries < 20 && p->listen_fd_ < 0; ++tries) {
    uint16_t port = PickFreePort(ip);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = Sin(ip, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0 && ::listen(fd, 4) == 0) {
      p->listen_fd_ = fd;
      p->port_ = port;
    } else {
      ::close(fd);
    }
  }
  return p->listen_fd_ >= 0 ? std::move(p) : nullptr;
}

bool RawPeer::Accept(std::chrono::milliseconds limit) {
  pollfd pfd{listen_fd_, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(limit.count())) != 1) {
    return false;
  }
  fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return fd_ >= 0;
}

uint16_t RawPeer::PeerPort() const {
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    return 0;
  }
  return ntohs(peer.sin_port);
}

// send may take only part of the bytes, so it loops until all are written. MSG_NOSIGNAL makes a
// closed peer return false instead of raising SIGPIPE.
bool RawPeer::Write(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool RawPeer::ReadExact(uint8_t* out, size_t n, std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    pollfd pfd{fd_, POLLIN, 0};
    // The timeout is worked out again on each pass from one deadline, so bytes that trickle in
    // cannot stretch the total wait.
    if (::poll(&pfd, 1, Remaining(deadline)) != 1) {
      return false;
    }
    ssize_t r = ::recv(fd_, out + got, n - got, 0);
    if (r <= 0) {
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

Bytes RawPeer::ReadMessage(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  Bytes msg(16);
  if (!ReadExact(msg.data(), 16, deadline)) {
    return {};
  }
  uint32_t len = MsgLen(msg);
  // The declared length includes the header, so less than 16 is impossible and more than 8192 is
  // not read. The caller then gets the bare header, and any body stays unread in the socket.
  if (len < 16 || len > 8192) {
    return msg;
  }
  msg.resize(len);
  if (!ReadExact(msg.data() + 16, len - 16, deadline)) {
    return {};
  }
  return msg;
}

bool RawPeer::WaitClosed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, Remaining(deadline)) != 1) {
      return false;
    }
    uint8_t b[512];
    ssize_t r = ::recv(fd_, b, sizeof(b), 0);
    // Data that arrives before the close is read and dropped. A result of 0 is an orderly close,
    // and an error such as a reset counts as closed too.
    if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
      return true;
    }
  }
}

void RawPeer::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void PutLe16(Bytes* b, size_t at, uint16_t v) {
  (*b)[at] = static_cast<uint8_t>(v);
  (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(Bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

uint32_t MsgType(const Bytes& m) {
  // Type 0 is a real type, used by LbMsg, so a message too short for a header gives all ones
  // instead.
  return m.size() < 16 ? 0xffffffffu
                       : uint32_t{m[8]} | (uint32_t{m[9]} << 8) | (uint32_t{m[10]} << 16) | (uint32_t{m[11]} << 24);
}

uint32_t MsgLen(const Bytes& m) {
  return m.size() < 16 ? 0
                       : uint32_t{m[12]} | (uint32_t{m[13]} << 8) | (uint32_t{m[14]} << 16) | (uint32_t{m[15]} << 24);
}

Bytes CtrlHeader(uint32_t type, uint32_t len, const char* check) {
  Bytes b(16, 0);
  // At most 8 bytes are copied, without a terminator. A shorter text, like the 7-character
  // default, leaves the rest zero.
  std::memcpy(b.data(), check, std::min<size_t>(std::strlen(check), 8));
  PutLe32(&b, 8, type);
  PutLe32(&b, 12, len);
  return b;
}

// The declared 32 bytes are 16 of header, 8 of fixed fields and 8 of the transport part, which
// starts at byte 24.
Bytes LbMsg(const LbFields& f) {
  Bytes b = CtrlHeader(0, 32);
  b.resize(32, 0);
  PutLe16(&b, 16, 8);
  PutLe16(&b, 18, f.mask);
  b[20] = f.type;
  b[21] = f.domains;
  b[22] = f.devices;
  b[23] = f.workers;
  const uint8_t part[8] = {f.type, 0, 8, 0, 'P', 'E', 'E', 'R'};
  std::memcpy(b.data() + 24, part, sizeof(part));
  return b;
}

Bytes KeepaliveMsg() { return CtrlHeader(7, 16); }

Bytes SecondaryMsg(uint16_t opcode) {
  Bytes b = CtrlHeader(1, 20);
  b.resize(20, 0);
  PutLe16(&b, 16, 4);
  PutLe16(&b, 18, opcode);
  return b;
}

Bytes ChannelMsg(uint32_t type, uint8_t id, uint8_t kind, const Bytes& payload) {
  // The declared length covers the payload: 10 bytes of it give 34. The resize to 24 comes before
  // the insert so that the payload follows the fixed fields.
  Bytes b = CtrlHeader(type, static_cast<uint32_t>(24 + payload.size()));
  b.resize(24, 0);
  PutLe16(&b, 16, 8);
  b[19] = id;
  b[20] = kind;
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

}  // namespace zelbo::tolm::network::transport::test
