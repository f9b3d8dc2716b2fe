// The 44-byte header that begins every data-path message, requests and
// replies alike, followed in the same head buffer by the body of its type.
// Packed, little-endian as the hosts on both ends, never converted: the
// magic travels as the bytes 9E B5.
//
// Who writes what: the record's constructor fixes magic, version and (for
// the reply records) type; the builder sets type, priority and the body; at
// send time the sending side completes seq, subqueue, header_len, data_len,
// process_time (replies) and last the two checksums. head_crc covers the
// head buffer from `version` to its end.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <iosfwd>
#include <new>
#include <utility>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network {

inline constexpr uint16_t kMessageMagic = 0xB59E;
inline constexpr uint32_t kMessageHeaderLen = 44;
inline constexpr int kMinMessageType = 1;
inline constexpr int kMaxMessageType = 36;
// Bytes of the head buffer that head_crc does not cover: magic and the two
// checksums.
inline constexpr uint32_t kHeadCrcOffset = 10;

#pragma pack(push, 1)
struct Message {
  // Zero-filled, with the magic and the given version and type.
  explicit Message(uint16_t ver = 1, uint8_t msg_type = 0) : version(ver), type(msg_type) {}

  // Each stores one byte; a value outside 0..255 is a programming error that
  // ends the process (fatal form, whatever the abort switch says).
  void SetHeaderError(int err);
  void SetType(int type);
  void SetPriority(int pri);
  void SetLocalSubQueue(int sub);
  void SetHeaderLength(uint32_t len);

  uint16_t magic = kMessageMagic;
  uint32_t head_crc = 0;
  uint32_t data_crc = 0;
  uint16_t version = 1;  // never 0 in a valid message
  uint8_t ret = 0;       // status byte of a reply (net_errcode.h); 0 in requests
  uint8_t type = 0;      // 1..36; a reply's type is its request's + 1
  uint8_t priority = 0;  // the application's; carried, never interpreted
  uint8_t role = 0;      // always 0; only printed
  uint8_t subqueue = 0;  // the sender's sub-queue, where the answer goes
  uint8_t header_len = 0;
  uint32_t data_len = 0;
  uint32_t extra_len = 0;  // a length for the type's own use; 0 unless it has one
  uint64_t seq = 0;        // a reply carries its request's
  // Replies: the server's time from handing the request on to starting the
  // reply, in 10 us units, saturating at 65535; 0 when not measured.
  uint16_t process_time = 0;
  uint8_t reserved[8] = {};
};
#pragma pack(pop)
static_assert(sizeof(Message) == kMessageHeaderLen, "the message header has 44 bytes");

// A header without a body; the protocol server's own answers are these.
// header_len is 44, type left for the caller.
#pragma pack(push, 1)
struct InnerMsg : Message {
  InnerMsg() { SetHeaderLength(sizeof(InnerMsg)); }
};

// The reply of a region write (type 2).
struct RegionWriteReply : Message {
  RegionWriteReply() : Message(1, 2) {}
  int32_t result_code = 0;  // 0 or a negative error code
  int64_t region_sn = 0;
  int64_t offset = 0;
  int32_t written = 0;  // bytes written; 0 on failure
  int64_t region_version = 0;
  int64_t view_version = 0;
};
#pragma pack(pop)
static_assert(sizeof(InnerMsg) == 44, "an inner message is a bare header");
static_assert(sizeof(RegionWriteReply) == 84, "a region write reply has 84 bytes");

// 0 when `head` holds a usable header; else the first failing check's code:
// -11801 no buffer, -11803 shorter than 44 bytes, -11830 magic, -11831
// version 0, -11833 type outside 1..36. Senders check what they send too.
int CheckHeader(const iovec* head);

// " HEAD: {magic: ..., data_crc: ...}": every field but process_time and the
// reserved bytes, as unsigned decimals; a leading blank, no line break.
std::ostream& operator<<(std::ostream& os, const Message& msg);

// Builds a MessageT in place at the start of a head buffer and sets the
// buffer's length to the record's. Owns nothing: the buffer and its iovec
// stay the caller's.
template <typename MessageT>
class WritableMessage {
 public:
  template <typename... Args>
  explicit WritableMessage(iovec* iov, Args&&... args) {
    msg_ = nullptr;
    TOLM_ASSERT(iov->iov_len >= sizeof(MessageT));
    TOLM_ASSERT(iov->iov_base != nullptr);
    msg_ = ::new (iov->iov_base) MessageT(std::forward<Args>(args)...);
    iov->iov_len = sizeof(MessageT);
  }

  MessageT* Get() const { return msg_; }
  MessageT* operator->() const { return msg_; }
  MessageT& operator*() const { return *msg_; }

 private:
  MessageT* msg_;
};

}  // namespace zelbo::tolm::network
