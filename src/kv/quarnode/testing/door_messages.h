// Pieces for driving the data door's dispatcher and region I/O objects
// directly: a reply buffer as the library reuses it, a closure that keeps
// the reply as it was when sent, and request messages.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"
#include "network/messages/message.h"
#include "network/protocol/controller.h"
#include "network/protocol/protocol_server.h"

namespace zelbo::tolm::kv::qn::test {

// 128 bytes holding an earlier message's bytes: a valid header (magic,
// version 1, type 2) over 0xEE.
struct ReplyBuffer {
  ReplyBuffer() {
    std::memset(bytes, 0xEE, sizeof(bytes));
    network::RegionWriteReply stale;
    std::memcpy(bytes, &stale, sizeof(network::Message));
  }
  alignas(8) uint8_t bytes[128];
  iovec iov{bytes, sizeof(bytes)};
};

// Counts its runs and copies the reply buffer and the reply data at the
// first one (what the library would send). The reply leaves at once (the
// controller's reply_gone runs) unless `reply_leaves` is false: the peer
// does not read, and the case runs it when it lets the reply go.
class RecordingClosure : public network::Closure {
 public:
  RecordingClosure(const iovec* reply, network::Controller* cntl) : reply_(reply), cntl_(cntl) {}
  void Run() override {
    if (runs++ == 0) {
      const auto* b = static_cast<const uint8_t*>(reply_->iov_base);
      sent.assign(b, b + reply_->iov_len);
      if (cntl_ != nullptr) data = cntl_->ResponseAttachment().to_string();
      if (cntl_ != nullptr && reply_leaves) cntl_->ReplyGone();
    }
  }
  bool reply_leaves = true;
  // The sent reply as record R (zeros beyond what was sent).
  template <typename R>
  R As() const {
    R r;
    std::memset(static_cast<void*>(&r), 0, sizeof(R));
    std::memcpy(static_cast<void*>(&r), sent.data(), std::min(sent.size(), sizeof(R)));
    return r;
  }

  int runs = 0;
  std::vector<uint8_t> sent;
  std::string data;

 private:
  const iovec* reply_;
  network::Controller* cntl_;
};

// A received request: its head buffer (`len` bytes of it, the record's size
// by default) and its data part.
template <typename R>
struct Received {
  explicit Received(std::string data = {}) {
    std::memset(bytes, 0, sizeof(bytes));
    rec = ::new (bytes) R();
    rec->SetPriority(5);
    rec->seq = 1234;
    cntl.RequestAttachment().append(data);
  }
  Received(const Received&) = delete;
  Received& operator=(const Received&) = delete;
  iovec* Head(size_t len = sizeof(R)) {
    iov = {bytes, len};
    return &iov;
  }

  alignas(8) uint8_t bytes[160];
  R* rec;
  iovec iov{};
  network::Controller cntl;
};

inline std::string Block(char c, size_t n = 4096) { return std::string(n, c); }

}  // namespace zelbo::tolm::kv::qn::test
