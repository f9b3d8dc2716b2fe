// Cutting console messages into queue-sized pieces and putting them together
// again on the receiving side.
//
// A local queue message holds at most kQueueMsgSize bytes, so a serialized
// cli::Command or cli::Result travels as cli::Segment pieces of at most
// kPieceSize payload bytes, all under the sequence number of the command.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "cli.pb.h"

namespace zelbo::tolm::common::cli {

inline constexpr const char* kLocalCliPrefix = "tolmlocalcli-";
// Fixed parameters of every local console queue.
inline constexpr std::size_t kQueueMaxMsgs = 128;
inline constexpr std::size_t kQueueMsgSize = 256;
// Payload bytes per piece; a piece then serializes to at most 226 bytes.
inline constexpr int kPieceSize = 200;
// Partial messages not updated for longer than this are dropped by the
// receiver.
inline constexpr std::chrono::seconds kPartialMaxAge{10};
// Bounds of one receiver's partial messages: how many at once, their bytes
// together, and the size of one; pieces past them are dropped.
inline constexpr std::size_t kMaxPartials = 256;
inline constexpr std::size_t kMaxPartialBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxMessageBytes = std::size_t{8} << 20;
// The code a command or answer past kMaxMessageBytes is answered with.
inline constexpr int kTooLargeCode = 7;  // E2BIG

// A sender identity unique on this host while the process lives: the
// process id and a number of this process.
uint64_t NewSenderId();

// Queue name of an endpoint: "tolmlocalcli-" followed by the endpoint name.
std::string LocalCliName(const std::string& endpoint);

using SegmentSendFn = std::function<void(const void* data, int size)>;

// Cuts `data` into pieces of `piece_size` bytes (the whole message when
// piece_size <= 0) and hands each serialized cli::Segment to `send`, in order.
// Nothing is sent when sn <= 0 or `send` is empty; a null or empty message
// goes as one empty piece. Exceptions of `send` pass to the caller at once.
// `sender` travels in every piece (0: none).
void SegmentSend(int64_t sn, const void* data, int length, int piece_size, const SegmentSendFn& send,
                 uint64_t sender = 0);

// Reassembly of one receiving loop (not thread-safe; one cache per loop).
// T is ::cli::Command (the receiver) or ::cli::Result (the sender).
template <typename T>
class SegmentReceiveCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Completion = std::function<void(int64_t sn, T&& msg)>;

  struct CacheEntry {
    // The first piece as received; its index is that of the last appended
    // piece and its payload grows with every appended piece.
    ::cli::Segment segment;
    Clock::time_point updated;
  };

  explicit SegmentReceiveCache(Completion done) : done_(std::move(done)) {}
  SegmentReceiveCache(const SegmentReceiveCache&) = delete;
  SegmentReceiveCache& operator=(const SegmentReceiveCache&) = delete;

  // Handles one queue message: a whole message completes at once, a first
  // piece opens an entry (keyed by sender and sn), a continuation piece is
  // appended. Anything malformed, and a first piece past the bounds, is
  // dropped silently. Entries older than kPartialMaxAge go at least once a
  // second, however busy the queue.
  void HandleMessage(const void* data, std::size_t size);

  // Appends a continuation piece to the entry of its sn. The piece is dropped
  // when there is no entry, or when it is not the next piece of that entry
  // (wrong index or total). The last piece parses the message, completes it
  // when it parses, and erases the entry either way.
  void AppendEntry(::cli::Segment& segment);

  // Erases entries last updated more than `max_age` before `now`; returns
  // how many.
  std::size_t EraseExpired(Clock::time_point now, Clock::duration max_age = kPartialMaxAge);

  // Discards all partial messages.
  void Clear() {
    entries_.clear();
    bytes_ = 0;
  }
  std::size_t PartialCount() const { return entries_.size(); }
  std::size_t PartialBytes() const { return bytes_; }

 private:
  using Key = std::pair<uint64_t, int64_t>;  // sender, sn

  Completion done_;
  absl::flat_hash_map<Key, CacheEntry> entries_;
  std::size_t bytes_ = 0;  // payload bytes of all entries
  Clock::time_point last_sweep_ = Clock::now();
};

extern template class SegmentReceiveCache<::cli::Command>;
extern template class SegmentReceiveCache<::cli::Result>;

}  // namespace zelbo::tolm::common::cli
