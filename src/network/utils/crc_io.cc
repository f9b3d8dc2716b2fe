/*
 * Fills and checks a message's two checksums; both directions share one helper for the header
 * range and CRC32Data for the data, so equal bytes give equal sums. The BufVectorT forms split the
 * vector into entry 0 and a slice over the rest, then call the slice forms. Checking settles the
 * entry's length before a header field is read, and both lengths before a sum is computed. No
 * state is kept between calls.
 */
#include "network/utils/crc_io.h"

#include <ostream>

#include "common/buffer/checksum.h"
#include "common/buffer/ioslice.h"
#include "common/buffer/sample_crc.h"
#include "common/error.h"
#include "network/messages/message.h"
#include "network/transport/transport.h"
#include "network/utils/conversion.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network {

namespace {

Message* HeaderOf(const iovec& header) { return static_cast<Message*>(header.iov_base); }

// The entry must reach at least kHeadCrcOffset, since the subtraction is unsigned. VerifyCrc32Io
// has made sure of the length before it calls this; CalcCrc32Io relies on its caller.
uint32_t HeadCrc(const iovec& header) {
  const char* base = static_cast<const char*>(header.iov_base);
  return common::crc32v(base + kHeadCrcOffset, static_cast<uint32_t>(header.iov_len - kHeadCrcOffset));
}

// The data entries of a message, in place.
common::IOSlice DataOf(const transport::BufVectorT& msg) {
  if (msg.iov == nullptr || msg.iov_num < 2) return common::IOSlice();
  // No header entry is passed, so the slice owns nothing and dropping it returns no buffers. The
  // vector's memory must outlive it.
  return IoVecToIoSlice(msg.iov + 1, msg.iov_num - 1);
}

}  // namespace

uint32_t CRC32Data(const CrcInfo& info, const common::IOSlice& data) {
  switch (info.crc_mode) {
    case 0:
      return common::SampleCrc32v2_1k(data);
    case 1:
      return common::crc32v(data);
    default:
      TLOG_ERROR(network_logger, "not support crc method: {}", info.crc_mode);
      return 0;
  }
}

void CalcCrc32Io(const CrcInfo& info, const common::IOSlice& data, const iovec& header) {
  Message* msg = HeaderOf(header);
  // head_crc is taken before data_crc is written, so both fields must lie before kHeadCrcOffset;
  // otherwise the receiver would sum bytes that changed after the sum was taken.
  if (info.head_crc_on) msg->head_crc = HeadCrc(header);
  if (info.data_crc_on && !data.empty()) msg->data_crc = CRC32Data(info, data);
}

void CalcCrc32Io(const CrcInfo& info, const transport::BufVectorT& msg) { CalcCrc32Io(info, DataOf(msg), msg.iov[0]); }

int VerifyCrc32Io(const CrcInfo& info, const iovec& header, common::IOSlice& data) {
  // A peer's header entry shorter than the fixed header: its fields are not
  // there to read, and the checksum's range would run below zero.
  if (header.iov_base == nullptr || header.iov_len < sizeof(Message)) {
    TLOG_ERROR(network_logger, "invalid header length. actual: {}, expect at least: {}", header.iov_len,
               sizeof(Message));
    return -error::kErrorNetworkHeadLength;
  }
  const Message* msg = HeaderOf(header);
  if (header.iov_len != msg->header_len) {
    TLOG_ERROR(network_logger, "invalid header length. actual: {}, expect: {}", header.iov_len,
               static_cast<unsigned>(msg->header_len));
    return -error::kErrorNetworkHeadLength;
  }
  // Runs before the header checksum, so a bit flipped in data_len itself is reported as a length
  // error and not as a header checksum error.
  if (data.size() != msg->data_len) {
    TLOG_ERROR(network_logger, "invalid data length. actual: {}, expect: {}", data.size(),
               static_cast<uint32_t>(msg->data_len));
    return -error::kErrorNetworkDataLength;
  }
  if (info.head_crc_on) {
    const uint32_t crc = HeadCrc(header);
    if (crc != msg->head_crc) {
      TLOG_ERROR(network_logger, "msg head error.  calculate crc: {}, recorded crc: {}", crc,
                 static_cast<uint32_t>(msg->head_crc));
      return -error::kErrorNetworkHeadCrc;
    }
  }
  // The same empty-data condition as in CalcCrc32Io: the sender left data_crc unfilled, so
  // comparing it would refuse a good message.
  if (!info.data_crc_on || data.empty()) return 0;
  const uint32_t crc = CRC32Data(info, data);
  if (crc != msg->data_crc) {
    TLOG_ERROR(network_logger, "msg data error.  calculate crc: {}, recorded crc: {}", crc,
               static_cast<uint32_t>(msg->data_crc));
    return -error::kErrorNetworkDataCrc;
  }
  return 0;
}

int VerifyCrc32Io(const CrcInfo& info, const transport::BufVectorT& msg) {
  common::IOSlice data = DataOf(msg);
  return VerifyCrc32Io(info, msg.iov[0], data);
}

// The index is signed like iov_num, so a negative count adds nothing and gives 0.
uint64_t GetLength(const transport::BufVectorT& msg) {
  uint64_t n = 0;
  for (int i = 0; i < msg.iov_num; ++i) n += msg.iov[i].iov_len;
  return n;
}

uint32_t CRC32Calc(uint32_t crc, const iovec* iov, uint32_t count) {
  if (iov == nullptr) return crc;
  for (uint32_t i = 0; i < count; ++i) {
    crc = common::crc32c(crc, iov[i].iov_base, static_cast<uint32_t>(iov[i].iov_len));
  }
  return crc;
}

namespace transport {

// Prints only what the iovec array holds and never reads the buffers it points to.
std::ostream& operator<<(std::ostream& os, const BufVectorT& msg) {
  for (int i = 0; i < msg.iov_num; ++i) {
    const iovec* e = &msg.iov[i];
    os << "element: " << i << ", addr: " << static_cast<const void*>(e) << ", [" << e->iov_base << ", "
       << static_cast<uint64_t>(e->iov_len) << "] ";
  }
  return os;
}

}  // namespace transport

}  // namespace zelbo::tolm::network
