// The region I/O requests of the data door: one object per accepted
// request, built from the received message by the dispatcher, run by the
// slot service and answered by Commit, which fills the reply record, hands
// the data to the reply, runs the request's closure (which sends the
// reply), reports to the dispatcher's callback and deletes the object.
//
// The objects own nothing of the message: the request, the reply and the
// closure stay the network library's, and the data they hold shares the
// received and sent buffers. Used by one thread at a time: built on the
// receiving worker, committed where the region completes the I/O.
//
// A read's answer is made sendable before it goes (network::
// PrepareMessageData): one longer than its reply_limit_ (what one message
// carries) is answered -11841, and a buffer the answer cannot get (its zero
// fill, its copy) -11001; that request fails, never the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/recycled.h"
#include "kv/quarnode/region/region_io.h"

namespace zelbo::tolm::network {
struct Controller;
class Closure;
struct RegionWriteRequest;
struct RegionWriteReply;
struct RegionReadRequest;
struct RegionReadReply;
struct CloneRegionWriteRequest;
struct CloneRegionWriteReply;
struct RegionDirectReadRequest;
struct RegionDirectReadResponse;
struct RegionDiscardRequest;
struct RegionDiscardResponse;
}  // namespace zelbo::tolm::network

namespace zelbo::tolm::kv::qn {

// Called by Commit after the reply was handed to the closure, with the
// region's code as given to Commit and the bytes written, read or
// discarded. Must not touch the message: the library may have freed it.
using NetIoCallback = std::function<void(int code, uint32_t bytes)>;

// The dispatcher's account of one request, kept in its object so that the
// callback it installs holds the object alone (stored in place, no
// allocation).
struct DoorTicket {
  std::shared_ptr<void> peer;  // the charge the callback releases, if any
  uint64_t stamp = 0;          // arrival (ns of the perf clock), 0 when not taken
  uint64_t seq = 0;            // the request's
  int kind = 0;                // the dispatcher's statistics kind
  const char* word = "";       // in the slow-request warning
  bool gated = false;          // the charge's (flowcontrol::AddPeerIO)
};

// Every constructor fills the base from the request (kind, header priority,
// slot, region, version, offset and length), leaves the callback empty, and
// stamps the reply with the request's priority and region_version.

// A write: the request's data part is the data. Its storage is reused by
// the thread's next writes.
class NetWriteIO final : public WriteIO, public common::Recycled<NetWriteIO> {
 public:
  NetWriteIO(network::Controller* cntl, const network::RegionWriteRequest* request, network::RegionWriteReply* response,
             network::Closure* done);
  ~NetWriteIO() override;
  void Commit(int code) override;

  const network::RegionWriteRequest* request_;
  network::RegionWriteReply* response_;
  network::Closure* done_;
  NetIoCallback callback_;
  DoorTicket ticket_;
};

// A write of a clone: the data part is `length` data bytes, then the
// parent's content of the first partial block (`parent_head` bytes, kept
// for LBA floor(offset / 4096)) and of the last one (`parent_tail` bytes,
// for LBA floor((offset + length) / 4096); a tail in the head's block
// leaves the head in place). Blocks the region lacks are not filled with
// zeros: the write fails with -13140 and the reply names them.
class NetCloneWriteIO final : public WriteIO {
 public:
  NetCloneWriteIO(network::Controller* cntl, const network::CloneRegionWriteRequest* request,
                  network::CloneRegionWriteReply* response, network::Closure* done);
  ~NetCloneWriteIO() override;
  void Commit(int code) override;
  bool should_fill_blanks() const override { return false; }
  // The reply's sparse_bitmap: bit 0 the first block, bit 1 the last,
  // for each padding block the region's index lacks.
  void SetReplyPadding();

  network::Controller* controller_;
  const network::CloneRegionWriteRequest* request_;
  network::CloneRegionWriteReply* response_;
  network::Closure* done_;
  NetIoCallback callback_;
  DoorTicket ticket_;
};

class NetDiscardIO final : public WriteIO {
 public:
  NetDiscardIO(network::Controller* cntl, const network::RegionDiscardRequest* request,
               network::RegionDiscardResponse* response, network::Closure* done);
  ~NetDiscardIO() override;
  void Commit(int code) override;

  const network::RegionDiscardRequest* request_;
  network::RegionDiscardResponse* response_;
  network::Closure* done_;
  NetIoCallback callback_;
  DoorTicket ticket_;
};

// A read: the window's bytes, or with the sparse flag the window's blocks
// that hold data and their bitmap. Its storage is reused as a write's.
class NetReadIO final : public ReadIO, public common::Recycled<NetReadIO> {
 public:
  NetReadIO(network::Controller* cntl, const network::RegionReadRequest* request, network::RegionReadReply* response,
            network::Closure* done);
  ~NetReadIO() override;
  void Commit(int code) override;

  network::Controller* controller_;
  const network::RegionReadRequest* request_;
  network::RegionReadReply* response_;
  network::Closure* done_;
  NetIoCallback callback_;
  DoorTicket ticket_;
  // The most data its reply carries (network::MaxMessageData; 0: no limit).
  uint32_t reply_limit_;
};

// A direct read: with the data flag the window's bytes, without it the
// window's block index (the region reads no block then).
class NetDirectReadIO final : public ReadIO {
 public:
  NetDirectReadIO(network::Controller* cntl, const network::RegionDirectReadRequest* request,
                  network::RegionDirectReadResponse* response, network::Closure* done);
  ~NetDirectReadIO() override;
  void Commit(int code) override;
  bool should_direct_read() const override;
  // The answers; the bytes attached (the index: the extents' bytes), or a
  // negative code with nothing attached.
  int respond_data();
  int respond_index();

  network::Controller* controller_;
  const network::RegionDirectReadRequest* request_;
  network::RegionDirectReadResponse* response_;
  network::Closure* done_;
  NetIoCallback callback_;
  DoorTicket ticket_;
  uint32_t reply_limit_;  // as NetReadIO's
};

}  // namespace zelbo::tolm::kv::qn
