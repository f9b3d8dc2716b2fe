#include "common/buffer/sample_crc.h"

#include <memory>
#include <sstream>

#include "common/buffer/ioslice.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {

namespace {

// A step of 0 would never advance; treat it as one sample at 0 (after the
// failed assertion, if the process goes on).
uint64_t CheckedStep(uint64_t step, uint64_t size) {
  TOLM_ASSERT(step > 0);
  return step > 0 ? step : size;
}

// Number of samples before the last one: k * step + len < size, k >= 0.
// Requires len < size.
uint64_t LeadingSamples(uint64_t size, uint64_t len, uint64_t step) { return (size - len - 1) / step + 1; }

void HexAppend(std::ostream& os, const unsigned char* p, uint64_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (uint64_t i = 0; i < n; ++i) os << kDigits[p[i] >> 4] << kDigits[p[i] & 0xF];
}

}  // namespace

uint32_t SampleCrc32c(uint32_t crc, const IOSlice& slice, uint64_t len, uint64_t step) {
  const uint64_t size = slice.size();
  if (size == 0) return 0;
  if (len >= size) return crc32c(crc, slice, 0, size);
  step = CheckedStep(step, size);
  for (uint64_t off = 0; off + len < size; off += step) crc = crc32c(crc, slice, off, len);
  return crc32c(crc, slice, size - len, len);
}

uint32_t SampleCrc32c2(uint32_t crc, const IOSlice& slice, uint64_t len, uint64_t step) {
  const uint64_t size = slice.size();
  if (size == 0) return 0;
  if (len >= size) return crc32c(crc, slice, 0, size);
  step = CheckedStep(step, size);
  // Exact sample count, in 64 bits.
  const uint64_t count = LeadingSamples(size, len, step) + 1;
  // The samples of a data-path message (4 bytes each 1 KiB of a few KiB)
  // fit the stack: no allocation per message checked.
  char local[256];
  std::unique_ptr<char[]> heap(count * len > sizeof(local) ? new char[count * len] : nullptr);
  char* buf = heap ? heap.get() : local;
  uint64_t filled = 0;
  for (uint64_t off = 0; off + len < size; off += step) filled += slice.copy_to(buf + filled, len, off);
  filled += slice.copy_to(buf + filled, len, size - len);
  return crc32c(crc, buf, filled);
}

uint32_t SampleCrc32v1_2k(const IOSlice& slice) { return SampleCrc32c(0, slice, 4, 2048); }
uint32_t SampleCrc32v1_1k(const IOSlice& slice) { return SampleCrc32c(0, slice, 4, 1024); }
uint32_t SampleCrc32v2_2k(const IOSlice& slice) { return SampleCrc32c2(0, slice, 4, 2048); }
uint32_t SampleCrc32v2_1k(const IOSlice& slice) { return SampleCrc32c2(0, slice, 4, 1024); }
uint32_t SampleCrc32v2_512(const IOSlice& slice) { return SampleCrc32c2(0, slice, 4, 512); }

std::string GetSampleData(const IOSlice& slice, uint64_t len, uint64_t step) {
  std::ostringstream os;
  const uint64_t size = slice.size();
  os << " len: " << size << ", data: \"";
  if (size == 0) {
    os << '"';
    return os.str();
  }
  if (len >= size) {
    const std::string all = slice.to_string();
    HexAppend(os, reinterpret_cast<const unsigned char*>(all.data()), all.size());
    os << '"';
    return os.str();
  }
  step = CheckedStep(step, size);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[len]);
  for (uint64_t off = 0; off + len < size; off += step) {
    HexAppend(os, buf.get(), slice.copy_to(buf.get(), len, off));
    os << ' ';
  }
  HexAppend(os, buf.get(), slice.copy_to(buf.get(), len, size - len));
  os << '"';
  return os.str();
}

std::string GetSampleData_1k(const IOSlice& slice) { return GetSampleData(slice, 4, 1024); }
std::string GetSampleData_2k(const IOSlice& slice) { return GetSampleData(slice, 4, 2048); }

}  // namespace zelbo::tolm::common
