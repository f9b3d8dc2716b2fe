// Sampled checksums: a cheap CRC-32C over a few bytes taken at fixed intervals
// of a slice instead of over all of it.
//
// Sample positions for a slice of `size` bytes, sample length `len` and `step`
// (> 0): none when the slice is empty; the whole slice when len >= size;
// otherwise the len bytes at every k * step with k * step + len < size, then
// the last len bytes (which may overlap the sample before). Example: size 4096,
// len 4, step 1024 samples offsets 0, 1024, 2048, 3072 and 4092.
//
// The CRC is the raw CRC-32C update (common/buffer/checksum.h) chained over the
// samples in order; an empty slice gives 0 whatever the starting value.
#pragma once

#include <cstdint>
#include <string>

namespace zelbo::tolm::common {

class IOSlice;

// Chained updates over the samples, in place.
uint32_t SampleCrc32c(uint32_t crc, const IOSlice& slice, uint64_t len, uint64_t step);
// Copies the samples into one buffer and runs one update; same result.
uint32_t SampleCrc32c2(uint32_t crc, const IOSlice& slice, uint64_t len, uint64_t step);

uint32_t SampleCrc32v1_2k(const IOSlice& slice);   // SampleCrc32c(0, slice, 4, 2048)
uint32_t SampleCrc32v1_1k(const IOSlice& slice);   // SampleCrc32c(0, slice, 4, 1024)
uint32_t SampleCrc32v2_2k(const IOSlice& slice);   // SampleCrc32c2(0, slice, 4, 2048)
uint32_t SampleCrc32v2_1k(const IOSlice& slice);   // SampleCrc32c2(0, slice, 4, 1024)
uint32_t SampleCrc32v2_512(const IOSlice& slice);  // SampleCrc32c2(0, slice, 4, 512)

// The samples as text, for error logs: " len: <size>, data: \"" then the
// samples in upper-case hex separated by one blank, then "\"". Begins with a
// blank: callers append it to their own message.
std::string GetSampleData(const IOSlice& slice, uint64_t len, uint64_t step);
std::string GetSampleData_1k(const IOSlice& slice);
std::string GetSampleData_2k(const IOSlice& slice);

}  // namespace zelbo::tolm::common
