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

// Queue name of an endpoint: "tolmlocalcli-" followed by the endpoint name.
std::string LocalCliName(const std::string& endpoint);

using SegmentSendFn = std::function<void(const void* data, int size)>;

// Cuts `data` into pieces of `piece_size` bytes (the whole message when
// piece_size <= 0) and hands each serialized cli::Segment to `send`, in order.
// Nothing is sent when sn <= 0 or `send` is empty; a null or empty message
// goes as one empty piece. Exceptions of `send` pass to the caller at once.
void SegmentSend(int64_t sn, const void* data, int length, int piece_size, const SegmentSendFn& send);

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
  // piece opens an entry, a continuation piece is appended. Anything
  // malformed is dropped silently.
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
  void Clear() { entries_.clear(); }
  std::size_t PartialCount() const { return entries_.size(); }

 private:
  Completion done_;
  absl::flat_hash_map<int64_t, CacheEntry> entries_;
};

extern template class SegmentReceiveCache<::cli::Command>;
extern template class SegmentReceiveCache<::cli::Result>;

}  // namespace zelbo::tolm::common::cli
