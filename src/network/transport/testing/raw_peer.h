// A peer that speaks the endpoint control protocol byte by byte over a
// plain TCP socket on a loopback address, for single-process protocol
// tests: it connects to a transport listener or accepts the transport's own
// connection, writes whatever bytes a case needs and reads whole messages.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelbo::tolm::network::transport::test {

using Bytes = std::vector<uint8_t>;

// A port on `ip` that nothing listens on now, below the ephemeral range,
// reserved against the other tests until this process ends
// (common/testing/test_ports.h).
uint16_t PickFreePort(const char* ip);

class RawPeer {
 public:
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // Connected to ip:port, or null.
  static std::unique_ptr<RawPeer> Connect(const char* ip, uint16_t port);
  // Listening on ip and a free port (see port()), or null.
  static std::unique_ptr<RawPeer> Listen(const char* ip);

  uint16_t port() const { return port_; }
  // The other end's port of the connection (host order), or 0.
  uint16_t PeerPort() const;
  // Waits for the transport's connection (listening peers).
  bool Accept(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool Write(const Bytes& bytes);
  // One whole message (header and declared length), or empty when none
  // came in time or the transport closed the socket.
  Bytes ReadMessage(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True once the transport has closed its end.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void Close();

 private:
  RawPeer() = default;
  bool ReadExact(uint8_t* out, size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
};

// Message builders, little-endian as on the wire.
Bytes CtrlHeader(uint32_t type, uint32_t len, const char* check = "QXCTRL1");
struct LbFields {
  uint16_t mask = 1u << 3;  // kernel TCP
  uint8_t type = 3;
  uint8_t domains = 1;
  uint8_t devices = 1;
  uint8_t workers = 2;
};
// A handshake with one well-formed transport part of `f.type` (8 bytes).
Bytes LbMsg(const LbFields& f);
Bytes KeepaliveMsg();
Bytes SecondaryMsg(uint16_t opcode);
Bytes ChannelMsg(uint32_t type, uint8_t id, uint8_t kind, const Bytes& payload);
uint32_t MsgType(const Bytes& msg);
uint32_t MsgLen(const Bytes& msg);
void PutLe16(Bytes* b, size_t at, uint16_t v);
void PutLe32(Bytes* b, size_t at, uint32_t v);

}  // namespace zelbo::tolm::network::transport::test
