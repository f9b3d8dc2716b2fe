// The two checksums of a data-path message: head_crc over the header entry
// from its version field to the entry's end, data_crc over the data,
// sampled (4 bytes per KiB and the last 4) or full, as the process-wide
// CrcInfo says. The sender fills them last; the receiver checks the two
// lengths and then what its own setting asks for, whatever the sender did.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <iosfwd>

#include "network/network.h"

namespace zelbo::tolm::common {
class IOSlice;
}  // namespace zelbo::tolm::common

namespace zelbo::tolm::network {

namespace transport {
struct BufVectorT;
}  // namespace transport

// The data checksum by crc_mode (0 sampled, 1 full); 0 and an error record
// for any other mode.
uint32_t CRC32Data(const CrcInfo& info, const common::IOSlice& data);
// Fills the switched-on checksums into the header the entry points to
// (data_crc only for non-empty data). The entry must hold a valid header.
void CalcCrc32Io(const CrcInfo& info, const common::IOSlice& data, const iovec& header);
// Entry 0 the header, the others the data (viewed in place).
void CalcCrc32Io(const CrcInfo& info, const transport::BufVectorT& msg);
// 0, or the first failure as a negative code, each logged: header length
// (-11827), data length (-11828), then as switched on head_crc (-11815) and,
// for non-empty data, data_crc (-11816).
int VerifyCrc32Io(const CrcInfo& info, const iovec& header, common::IOSlice& data);
int VerifyCrc32Io(const CrcInfo& info, const transport::BufVectorT& msg);
// All entries' bytes, the header's included; 0 for no entries.
uint64_t GetLength(const transport::BufVectorT& msg);
// crc32c chained over the entries from `crc`; `crc` for none.
uint32_t CRC32Calc(uint32_t crc, const iovec* iov, uint32_t count);

namespace transport {
// "element: i, addr: <entry>, [<base>, <len>] " per entry, for error records.
std::ostream& operator<<(std::ostream& os, const BufVectorT& msg);
}  // namespace transport

}  // namespace zelbo::tolm::network
