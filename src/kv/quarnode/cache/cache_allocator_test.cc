/*
 * Exercises the process-wide allocator pair and the core-dump exclusion it can switch on. One test
 * walks through the setters and compares the pair after each call. The other allocates through the
 * pair it fetched and looks the block up in the smaps of the running process, so it needs Linux.
 * Both change global state, which the fixture's destructor puts back even when an assertion ends a
 * test early.
 */
#include "kv/quarnode/cache/cache_allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/buffer/aligned.h"
#include "common/sysutils.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {
namespace {

// The VmFlags of the mapping that holds `p`, from /proc/self/smaps; empty
// when no mapping holds it.
std::string VmFlagsOf(const void* p) {
  const auto addr = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    // A mapping header such as "1000-3000 rw-p" parses as hex, dash, hex and selects addresses
    // from 0x1000 up to but not including 0x3000. Attribute lines fail the parse and leave
    // `inside` as the last header set it.
    if (head >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= addr && addr < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      // Cutting the 8 characters of the label keeps the blank before the first flag, and the added
      // blank closes the last one, so a search for " dd " matches a whole flag anywhere in the
      // list.
      return line.substr(8) + " ";
    }
  }
  return "";
}

void* NeverAlloc(size_t) { return nullptr; }
void NeverFree(void*) {}

class CacheAllocatorTest : public testing::Test {
 protected:
  ~CacheAllocatorTest() override { ResetCacheAllocator(); }
};

TEST_F(CacheAllocatorTest, DefaultIsMallocAndResetRestoresIt) {
  EXPECT_EQ(GetCacheAllocator(), CacheAllocator(&std::malloc, &std::free));
  SetCacheAllocator(&NeverAlloc, &NeverFree);
  EXPECT_EQ(GetCacheAllocator(), CacheAllocator(&NeverAlloc, &NeverFree));
  ResetCacheAllocator();
  EXPECT_EQ(GetCacheAllocator(), CacheAllocator(&std::malloc, &std::free));
  SetDontDumpAllocator();
  EXPECT_EQ(GetCacheAllocator(), CacheAllocator(&AllocDontDumpMemory, &common::AlignedFree));
  ResetCacheAllocator();
  EXPECT_EQ(GetCacheAllocator(), CacheAllocator(&std::malloc, &std::free));
}

TEST_F(CacheAllocatorTest, DontDumpMemoryIsWholePagesLeftOutOfDumps) {
  SetDontDumpAllocator();
  const CacheAllocator pair = GetCacheAllocator();
  const auto page = static_cast<uintptr_t>(common::PAGE_SIZE);
  // With 4096-byte pages these sizes need 1, 256 and 257 pages.
  for (size_t size : {size_t{10}, size_t{1} << 20, (size_t{1} << 20) + 1}) {
    SCOPED_TRACE(size);
    void* p = pair.first(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u);
    // Its last page is its own: no later allocation is left out of dumps.
    EXPECT_GE(::malloc_usable_size(p), (size + page - 1) / page * page);
    EXPECT_NE(VmFlagsOf(p).find(" dd "), std::string::npos) << VmFlagsOf(p);
    EXPECT_NE(VmFlagsOf(static_cast<char*>(p) + size - 1).find(" dd "), std::string::npos);
    pair.second(p);
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::lbapage_cache
