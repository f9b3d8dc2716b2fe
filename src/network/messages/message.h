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

#include <cstddef>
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
#pragma pack(pop)
static_assert(sizeof(InnerMsg) == 44, "an inner message is a bare header");

// The region I/O records of the data door: five requests and their replies,
// each a header and a fixed body. Bulk data travels as the message's data
// part: a write request's `length` bytes; a clone write's `length` bytes,
// then `parent_head`, then `parent_tail` bytes; a read reply's data; a
// direct-read response's data or encoded block index. Reply records are
// built zero-filled (WritableMessage), so reserved bytes go out as zero;
// requests' reserved bytes are ignored. Lengths and offsets in bytes.
#pragma pack(push, 1)
struct RegionWriteRequest : Message {
  static constexpr uint8_t kType = 1;
  RegionWriteRequest() : Message(1, kType) {}
  uint8_t local_sub_queue = 0;  // the sender's; only logged
  int32_t slot_sn = 0;
  int64_t region_sn = 0;
  int64_t offset = 0;
  int32_t length = 0;  // equals the data part's length
  int64_t region_version = 0;
  int64_t view_version = 0;  // the sender's; only logged
  uint8_t reserved_body[3] = {};
};

struct RegionWriteReply : Message {
  static constexpr uint8_t kType = 2;
  RegionWriteReply() : Message(1, kType) {}
  int32_t result_code = 0;  // 0 or a negative error code
  int64_t region_sn = 0;
  int64_t offset = 0;
  int32_t written = 0;  // bytes written; 0 on failure
  int64_t region_version = 0;
  int64_t view_version = 0;  // the server's
};

// Bits of RegionReadRequest::flags.
inline constexpr uint8_t kReadFlagSparse = 0x01;       // answer present blocks with a bitmap
inline constexpr uint8_t kReadFlagBypassCache = 0x02;  // skip the block-index cache
// Bit of RegionDirectReadRequest::flags: set, answer with the data; clear,
// with the block index of the window.
inline constexpr uint8_t kDirectReadFlagData = 0x01;
// Blocks a sparse answer's bitmap can describe.
inline constexpr uint32_t kSparseBitmapBytes = 16;
inline constexpr uint32_t kSparseMaxBlocks = kSparseBitmapBytes * 8;

struct RegionReadRequest : Message {
  static constexpr uint8_t kType = 3;
  RegionReadRequest() : Message(1, kType) {}
  uint8_t local_sub_queue = 0;
  int32_t slot_sn = 0;
  int64_t region_sn = 0;
  int64_t offset = 0;
  int32_t length = 0;
  int64_t region_version = 0;
  int64_t view_version = 0;
  uint8_t flags = 0;  // kReadFlag*; other bits not interpreted
  uint8_t reserved_body[2] = {};
};

// A full answer carries exactly `length` bytes. A sparse one carries the
// whole blocks of the window that hold data, in LBA order; bit i of
// sparse_bitmap (byte i / 8, LSB first) stands for block floor(offset /
// 4096) + i, and read_length may exceed the request's length.
struct RegionReadReply : Message {
  static constexpr uint8_t kType = 4;
  RegionReadReply() : Message(1, kType) {}
  int32_t result_code = 0;
  int64_t region_sn = 0;
  int64_t offset = 0;
  int32_t read_length = 0;  // the data part's length; 0 on failure
  int64_t region_version = 0;
  int64_t view_version = 0;
  uint8_t flags = 0;  // on success bit 0 repeats the request's sparse bit
  uint8_t sparse_bitmap[kSparseBitmapBytes] = {};
  uint8_t reserved_body[3] = {};
};

// parent_head / parent_tail: bytes after the data holding the write's first
// / last partial block as the parent has it; 0 when not sent.
struct CloneRegionWriteRequest : Message {
  static constexpr uint8_t kType = 31;
  CloneRegionWriteRequest() : Message(1, kType) {}
  int32_t slot_sn = 0;
  int64_t region_sn = 0;
  int64_t offset = 0;
  int32_t length = 0;  // data bytes, without the parent's
  int64_t region_version = 0;
  int64_t view_version = 0;
  int16_t parent_head = 0;
  int16_t parent_tail = 0;
};

// Bits of CloneRegionWriteReply::sparse_bitmap, set only with -13140: the
// write's first (bit 0) or last (bit 1) block needs the parent's content.
inline constexpr uint8_t kCloneNeedHead = 0x01;
inline constexpr uint8_t kCloneNeedTail = 0x02;

struct CloneRegionWriteReply : Message {
  static constexpr uint8_t kType = 32;
  CloneRegionWriteReply() : Message(2, kType) {}
  int32_t result_code = 0;
  int64_t region_sn = 0;
  int64_t offset = 0;
  int32_t written = 0;
  int64_t region_version = 0;
  int64_t view_version = 0;
  uint8_t sparse_bitmap = 0;  // kCloneNeed*
  uint8_t reserved_body[3] = {};
};

struct RegionDirectReadRequest : Message {
  static constexpr uint8_t kType = 33;
  RegionDirectReadRequest() : Message(1, kType) {}
  int32_t slot_sn = 0;
  int64_t region_sn = 0;
  int64_t offset = 0;
  int32_t length = 0;
  int64_t region_version = 0;
  int64_t view_version = 0;
  uint8_t flags = 0;  // kDirectReadFlagData; other bits not interpreted
  uint8_t reserved_body[3] = {};
};

// The data part's length is the header's data_len; index_length (the
// header's extra_len) is non-zero exactly when the data part is an encoded
// ssmessagepb::ReadRegionIndexResponse.
struct RegionDirectReadResponse : Message {
  static constexpr uint8_t kType = 34;
  RegionDirectReadResponse() : Message(1, kType) {}
  uint32_t index_length() const { return extra_len; }
  void set_index_length(uint32_t len) { extra_len = len; }
  int32_t result_code = 0;
  int64_t region_sn = 0;
  int64_t offset = 0;
  int64_t region_version = 0;
  int64_t view_version = 0;
};

struct RegionDiscardRequest : Message {
  static constexpr uint8_t kType = 35;
  RegionDiscardRequest() : Message(1, kType) {}
  int32_t slot_sn = 0;
  int64_t region_sn = 0;
  int64_t offset = 0;
  uint32_t length = 0;  // unsigned, unlike the other requests' lengths
  int64_t region_version = 0;
  uint8_t reserved_body[4] = {};
};

struct RegionDiscardResponse : Message {
  static constexpr uint8_t kType = 36;
  RegionDiscardResponse() : Message(1, kType) {}
  int32_t result_code = 0;
  int64_t region_sn = 0;
  int64_t offset = 0;
  int32_t discarded_len = 0;  // as the region reports it; 0 on failure
  int64_t region_version = 0;
  uint8_t reserved_body[4] = {};
};
#pragma pack(pop)
static_assert(sizeof(RegionWriteRequest) == 88 && sizeof(RegionWriteReply) == 84 && sizeof(RegionReadRequest) == 88 &&
                  sizeof(RegionReadReply) == 104 && sizeof(CloneRegionWriteRequest) == 88 &&
                  sizeof(CloneRegionWriteReply) == 88 && sizeof(RegionDirectReadRequest) == 88 &&
                  sizeof(RegionDirectReadResponse) == 80 && sizeof(RegionDiscardRequest) == 80 &&
                  sizeof(RegionDiscardResponse) == 80,
              "region I/O record sizes");
// The longest region I/O request message the data door takes.
inline constexpr uint32_t kMaxRegionRequestLen = 128;

// The header, then " META: {" and the body's fields as "name: value"
// joined by ", ", then "}". Ids and lengths only, never data bytes. flags in
// lower-case hex; a clone reply's sparse_bitmap as two upper-case hex
// digits. The direct-read response has no printer of its own.
std::ostream& operator<<(std::ostream& os, const RegionWriteRequest& msg);
std::ostream& operator<<(std::ostream& os, const RegionReadRequest& msg);
std::ostream& operator<<(std::ostream& os, const CloneRegionWriteRequest& msg);
std::ostream& operator<<(std::ostream& os, const RegionDirectReadRequest& msg);
std::ostream& operator<<(std::ostream& os, const RegionDiscardRequest& msg);
std::ostream& operator<<(std::ostream& os, const RegionWriteReply& msg);
std::ostream& operator<<(std::ostream& os, const CloneRegionWriteReply& msg);
std::ostream& operator<<(std::ostream& os, const RegionReadReply& msg);
std::ostream& operator<<(std::ostream& os, const RegionDiscardResponse& msg);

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

// The chunk store client's shard request to a chunk server (type 5, 124
// bytes) and the chunk server's reply (type 6, 80 bytes). The data part of a
// request carries an append's data and then its metas; that of a reply a
// read's data and then its metas. EncodeTo writes each field with explicit
// little-endian stores; DecodeFrom reads them so.
#pragma pack(push, 1)
struct ChunkIORequest : Message {
  static constexpr uint8_t kType = 5;
  static constexpr uint16_t kVersion = 2;
  static constexpr uint32_t kOpAppend = 1;
  static constexpr uint32_t kOpRead = 2;

  ChunkIORequest() : Message(kVersion, kType) {}
  // The 124 bytes of the message, header included.
  void EncodeTo(uint8_t* out) const;
  // False unless `len` is 124.
  bool DecodeFrom(const void* in, size_t len);

  uint32_t op_type_ = 0;  // kOpAppend or kOpRead
  uint64_t chunk_id_ = 0;
  uint32_t disk_id_ = 0;
  uint32_t offset_ = 0;
  uint32_t data_length_ = 0;
  uint32_t meta_length_ = 0;
  uint64_t reserved_ = 0;
  uint32_t has_lc_ = 0;  // chunk_size_ and shard_idx_ count
  uint32_t chunk_size_ = 0;
  uint32_t shard_idx_ = 0;
  uint64_t shard_ver_ = 0;
  uint32_t has_tx_ = 0;  // a temporary-extent request: the tx_ fields count
  uint32_t tx_chunk_offset_ = 0;
  uint32_t tx_length_ = 0;
  uint32_t is_decode_in_ec_ = 0;
  uint64_t io_flag_ = 0;
};

struct ChunkIOReply : Message {
  static constexpr uint8_t kType = 6;

  ChunkIOReply() : Message(1, kType) {}
  void EncodeTo(uint8_t* out) const;
  // False unless `len` is 80; nothing is read then.
  bool DecodeFrom(const void* in, size_t len);

  uint32_t reserved_ = 0;
  int32_t r_ = 0;  // 0, or the chunk store's code (positive from a chunk server)
  uint32_t data_length_ = 0;
  uint32_t meta_length_ = 0;
  uint64_t cdmap_ver_ = 0;
  uint32_t chunk_size_ = 0;
  uint32_t shard_idx_ = 0;
  uint32_t ex_length_ = 0;
};
#pragma pack(pop)
static_assert(sizeof(ChunkIORequest) == 124, "a chunk I/O request has 124 bytes");
static_assert(sizeof(ChunkIOReply) == 80, "a chunk I/O reply has 80 bytes");

}  // namespace zelbo::tolm::network
