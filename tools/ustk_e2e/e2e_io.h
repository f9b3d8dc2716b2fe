// The traffic of the end-to-end driver, the same over the user-space stack
// and over kernel sockets: a counter stream (byte i is byte i % 4 of the
// little-endian 32-bit word i / 4) checked as it arrives and summed with
// CRC-32C, echo and sink servers, and clients that stream or do 4 KiB
// request/reply round trips.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ustk_e2e {

inline uint8_t CounterByte(uint64_t i) { return static_cast<uint8_t>((i >> 2) >> (8 * (i & 3))); }
void FillCounter(uint64_t offset, uint8_t* out, size_t len);
// The offset of the first byte that differs, or -1.
int64_t CheckCounter(uint64_t offset, const uint8_t* data, size_t len);

// One connection as the driver sees it; -1 with errno EAGAIN when nothing
// can be done now, 0 from Recv at the end of the peer's stream.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual long Send(const uint8_t* data, size_t len) = 0;
  virtual long Recv(uint8_t* data, size_t len) = 0;
  // 0 while connecting, 1 connected, -errno after a failed handshake.
  virtual int Connected() = 0;
  virtual void Close() = 0;
  // Offers again what the stack took only in part (zero-copy sends).
  virtual void Flush() {}
};

// What the driver asks of the stack under it.
class Net {
 public:
  virtual ~Net() = default;
  virtual bool Listen(const std::string& ip, uint16_t port) = 0;
  // Null when nothing waits.
  virtual Conn* Accept() = 0;
  virtual Conn* Connect(const std::string& ip, uint16_t port) = 0;
  // One turn of the stack (and what else has to go on meanwhile).
  virtual void Pump() = 0;
  // After every connection is closed: waits for the stack to let go of
  // them; the streams left and the retransmissions counted.
  virtual void Drain(int* flows, uint64_t* retransmits) = 0;
};

// What a run did, for a caller that reports several runs in one line.
struct Summary {
  uint64_t bytes = 0;
  int flows = 0;
  uint64_t retransmits = 0;
  uint64_t served = 0;
  bool ok = false;
};

struct Traffic {
  bool echo = true;    // server: echo, else sink
  uint64_t bytes = 0;  // client: per connection
  int conns = 1;
  bool verify = false;
  int read_delay_ms = 0;
  bool rr = false;             // client: 4 KiB request/reply round trips
  int seconds = 60;            // hard limit
  int idle_seconds = 10;       // client: no progress for this long fails
  Summary* summary = nullptr;  // set: filled, and no PASS line printed
};

struct ServerConn;

// The echo or sink server, a turn at a time, so that a client can share
// its stack core.
class EchoServer {
 public:
  EchoServer(Net* net, const Traffic& t);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  bool Listen(const std::string& ip, uint16_t port);  // prints "listening"
  void Step();                                        // accepts, echoes, closes ended ones
  void CloseAll();
  int open() const { return open_; }
  uint64_t total() const { return total_; }
  uint64_t served() const { return served_; }
  const std::string& failure() const { return failure_; }

 private:
  Net* net_;
  Traffic t_;
  std::vector<uint8_t> buf_;
  std::vector<std::unique_ptr<ServerConn>> conns_;
  int open_ = 0;
  uint64_t total_ = 0;
  uint64_t served_ = 0;
  std::string failure_;
};

// Each prints its last line ("PASS ..." or "FAIL <reason>"; no PASS line
// with a summary to fill) and returns the exit status.
int RunServer(Net* net, const std::string& ip, uint16_t port, const Traffic& t, const std::atomic<bool>* stop);
int RunClient(Net* net, const std::string& ip, uint16_t port, const Traffic& t, const std::atomic<bool>* stop);
// An echo server and a client of it on one stack: the client connects to
// the server's own address and port.
int RunLoop(Net* net, const std::string& ip, uint16_t port, const Traffic& t, const std::atomic<bool>* stop);

// Kernel sockets.
Net* NewKernelNet();

bool ParseHostPort(const std::string& text, std::string* ip, uint16_t* port);
bool ParseSize(const std::string& text, uint64_t* out);

}  // namespace ustk_e2e
