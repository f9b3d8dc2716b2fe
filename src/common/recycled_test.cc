#include "common/recycled.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace zelbo::tolm::common {
namespace {

struct Record : Recycled<Record, 4> {
  explicit Record(int v) : value(v) {}
  virtual ~Record() = default;
  int value;
  char pad[40] = {};
};

// Larger than Record: it never takes Record's kept blocks.
struct Bigger : Record {
  Bigger() : Record(-1) {}
  char more[64] = {};
};

// Sanitizer builds keep nothing.
constexpr bool kSanitized = !kRecycledKeeps;

// Each case on a thread of its own: the kept blocks are the thread's.
TEST(Recycled, ReusesFreedStorageAndKeepsLiveRecordsApart) {
  if (kSanitized) GTEST_SKIP() << "sanitizer builds keep nothing";
  std::thread([] {
    EXPECT_EQ(Record::kept(), 0);
    auto* a = new Record(1);
    void* at = a;
    delete a;
    EXPECT_EQ(Record::kept(), 1);
    auto* b = new Record(2);
    EXPECT_EQ(static_cast<void*>(b), at) << "the freed block is taken";
    EXPECT_EQ(b->value, 2) << "and made anew";
    EXPECT_EQ(Record::kept(), 0);
    auto* c = new Record(3);
    EXPECT_NE(static_cast<void*>(c), static_cast<void*>(b)) << "a live record keeps its own";
    EXPECT_EQ(b->value, 2);
    delete c;
    // A derived class of another size goes to the heap both ways.
    Record* big = new Bigger();
    EXPECT_NE(static_cast<void*>(big), static_cast<void*>(c));
    EXPECT_EQ(Record::kept(), 1);
    delete big;
    EXPECT_EQ(Record::kept(), 1);
    delete b;
    EXPECT_EQ(Record::kept(), 2);
  }).join();
}

TEST(Recycled, KeepsAtMostItsLimitPerThread) {
  if (kSanitized) GTEST_SKIP() << "sanitizer builds keep nothing";
  std::vector<std::unique_ptr<Record>> made;
  std::thread([&] {
    for (int i = 0; i < 10; ++i) made.push_back(std::make_unique<Record>(i));
    std::set<void*> distinct;
    for (auto& r : made) distinct.insert(r.get());
    EXPECT_EQ(distinct.size(), made.size());
  }).join();
  // Freed on another thread: they join that thread's kept ones, four at most.
  std::thread([&] {
    EXPECT_EQ(Record::kept(), 0);
    made.clear();
    EXPECT_EQ(Record::kept(), 4);
    std::set<void*> taken;
    std::vector<Record*> again;
    for (int i = 0; i < 6; ++i) {
      again.push_back(new Record(i));
      taken.insert(again.back());
    }
    EXPECT_EQ(taken.size(), 6u) << "no block given twice";
    EXPECT_EQ(Record::kept(), 0);
    for (Record* r : again) delete r;
    EXPECT_EQ(Record::kept(), 4);
  }).join();
}

// Blocks of the kept size come back last in, first out, at most the limit;
// any other size passes to the heap; every block keeps its type's alignment.
TEST(RecycledAllocator, KeepsBlocksOfOneSizeUpToItsLimit) {
  if (kSanitized) GTEST_SKIP() << "sanitizer builds keep nothing";
  struct alignas(64) Wide {
    char bytes[64];
  };
  std::thread([] {
    using Alloc = RecycledAllocator<Wide, 2>;
    Alloc a;
    Wide* x = a.allocate(1);
    Wide* y = a.allocate(1);
    Wide* z = a.allocate(1);
    Wide* big = a.allocate(3);
    for (Wide* p : {x, y, z, big}) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    a.deallocate(x, 1);
    EXPECT_EQ(Alloc::kept(), 1);
    a.deallocate(big, 3);
    EXPECT_EQ(Alloc::kept(), 1) << "not the kept size";
    a.deallocate(y, 1);
    a.deallocate(z, 1);
    EXPECT_EQ(Alloc::kept(), 2) << "the limit";
    Wide* other = a.allocate(3);
    EXPECT_EQ(Alloc::kept(), 2);
    a.deallocate(other, 3);
    EXPECT_EQ(a.allocate(1), y);
    EXPECT_EQ(a.allocate(1), x);
    EXPECT_EQ(Alloc::kept(), 0);
    Wide* fresh = a.allocate(1);
    EXPECT_NE(fresh, x);
    EXPECT_NE(fresh, y);
    for (Wide* p : {x, y, fresh}) a.deallocate(p, 1);
    // Emptied, the list takes the size freed next.
    Wide* one = a.allocate(1);
    Wide* two = a.allocate(1);
    EXPECT_EQ(Alloc::kept(), 0);
    Wide* four = a.allocate(4);
    a.deallocate(four, 4);
    a.deallocate(one, 1);
    a.deallocate(two, 1);
    EXPECT_EQ(Alloc::kept(), 1);
    EXPECT_EQ(a.allocate(4), four);
    a.deallocate(four, 4);
  }).join();
}

}  // namespace
}  // namespace zelbo::tolm::common
