/*
 * Tests IOSlice from two sides. The first tests pin down its representation: small view against
 * ring, merging of adjacent pieces, reference counts and deleters. The parameterised tests then
 * run each byte operation on the same payload in three piece layouts and compare with a
 * std::string model, so a result that depends on piece boundaries shows up. The last tests cover
 * edge cases of single operations. Several expectations compare block or view counters before and
 * after a step, so the order of the setup lines matters.
 */
#include "common/buffer/ioslice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/block_leak_check.h"
#include "common/testing/death.h"
#include "common/testing/random_bytes.h"

namespace zelbo::tolm::common {
namespace {

using test::RandomBytes;

// User-data buffers whose release is recorded, so a test can tell that every
// reference went and each deleter ran once with its own argument.
class UserBuffers {
 public:
  // The release list is shared by all instances, so it starts empty here; two trackers alive at
  // once would mix their records.
  UserBuffers() { released().clear(); }

  // Appends `bytes` as one user-data piece; each gets a block of its own, so
  // such pieces never merge.
  std::string* Append(IOSlice* s, std::string bytes) {
    // The heap string never moves, so its address serves as the deleter's argument and as the
    // identity to compare later. From here on the slice's block decides when it is deleted.
    auto* h = new std::string(std::move(bytes));
    made_.push_back(h);
    EXPECT_EQ(s->append_user_data(h->data(), h->size(), &Free, h), 0);
    return h;
  }
  const std::string* made(size_t i) const { return made_[i]; }

  // Release order depends on which slice lets go last, so both lists are sorted before comparing.
  // A missing release makes the list shorter and a double one longer. Only addresses are compared;
  // the strings are already deleted. Call it after every slice holding the data is gone.
  void ExpectAllReleasedOnce() const {
    std::vector<void*> want(made_.begin(), made_.end());
    std::vector<void*> got = released();
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
  size_t released_count() const { return released().size(); }

 private:
  // Free is a plain function that receives only its argument, so the list it writes to has to be
  // static.
  static std::vector<void*>& released() {
    static std::vector<void*> r;
    return r;
  }
  static void Free(void* arg) {
    released().push_back(arg);
    delete static_cast<std::string*>(arg);
  }
  std::vector<std::string*> made_;
};

class IOSliceTest : public test::BlockLeakCheck {};

// ---------------------------------------------------------------------------
// Representation

TEST_F(IOSliceTest, ViewTransitionsGrowAndShrink) {
  UserBuffers ub;
  {
    // The slices live in an inner scope so that their destructors have run before the release
    // check at the end.
    IOSlice s;
    const int64_t views = IOSlice::new_bigview_count();
    ub.Append(&s, "p0");
    ub.Append(&s, "p1");
    EXPECT_FALSE(s.is_bigview());
    EXPECT_EQ(s.piece_count(), 2u);

    // Two pieces fit the small view; the third one forces a ring of 32 slots, which counts as one
    // new big view.
    ub.Append(&s, "p2");
    EXPECT_TRUE(s.is_bigview());
    EXPECT_EQ(s.ring_capacity(), 32u);
    EXPECT_EQ(IOSlice::new_bigview_count(), views + 1);

    // Pieces 3 to 31 fill the ring to exactly 32. The next append finds no free slot and doubles
    // it to 64, counted as a second new view.
    for (int i = 3; i < 32; ++i) ub.Append(&s, "p" + std::to_string(i));
    EXPECT_EQ(s.ring_capacity(), 32u);
    ub.Append(&s, "p32");
    EXPECT_EQ(s.ring_capacity(), 64u);
    EXPECT_EQ(s.piece_count(), 33u);
    EXPECT_EQ(IOSlice::new_bigview_count(), views + 2);
    for (uint32_t i = 0; i < 33; ++i) ASSERT_EQ(s.backing_block(i).data(), ub.made(i)->data()) << i;

    // The copy holds its own reference to each block, so pops from s alone release nothing. A
    // buffer goes only when both slices have dropped it: of 33 buffers, two stay in each slice,
    // which leaves 29 released.
    IOSlice from_back(s);
    // From the front: the last two pieces remain, in a small view.
    while (s.piece_count() > 2) ASSERT_EQ(s.pop_front_piece(), 0);
    EXPECT_FALSE(s.is_bigview());
    EXPECT_EQ(s.to_string(), "p31p32");
    EXPECT_EQ(s.size(), 6u);
    // From the back: the first two.
    while (from_back.piece_count() > 2) ASSERT_EQ(from_back.pop_back_piece(), 0);
    EXPECT_FALSE(from_back.is_bigview());
    EXPECT_EQ(from_back.to_string(), "p0p1");
    // p0, p1 (from_back) and p31, p32 (s) are still held; the rest went.
    EXPECT_EQ(ub.released_count(), 29u);

    EXPECT_EQ(s.pop_front_piece(), 0);
    EXPECT_EQ(s.pop_back_piece(), 0);
    // On an empty slice the piece operations report -1 and leave it empty.
    EXPECT_EQ(s.pop_front_piece(), -1);
    EXPECT_EQ(s.pop_back_piece(), -1);
    EXPECT_EQ(s.moveout_front_piece(), -1);
    EXPECT_TRUE(s.empty());
  }
  ub.ExpectAllReleasedOnce();
}

TEST_F(IOSliceTest, CopyOfWrappedRingKeepsOrder) {
  UserBuffers ub;
  {
    IOSlice s;
    std::string want;
    for (int i = 0; i < 10; ++i) ub.Append(&s, "a" + std::to_string(i));
    // Five of ten pieces stay, enough to remain a big view. Popping down to two would switch to
    // the small view and lose the advanced start index that this test needs.
    for (int i = 0; i < 5; ++i) s.pop_front_piece();
    // The 30 pieces start at slot 5, so the last one falls on 5 + 29 = 34, which is slot 2 of 32.
    // A copy that took the slots in memory order would show up as wrong text.
    for (int i = 0; i < 25; ++i) ub.Append(&s, "b" + std::to_string(i));
    for (int i = 5; i < 10; ++i) want += "a" + std::to_string(i);
    for (int i = 0; i < 25; ++i) want += "b" + std::to_string(i);
    ASSERT_EQ(s.piece_count(), 30u);  // first index 5: the ring has wrapped
    ASSERT_EQ(s.ring_capacity(), 32u);

    const int64_t views = IOSlice::new_bigview_count();
    IOSlice copy(s);
    EXPECT_EQ(IOSlice::new_bigview_count(), views + 1);
    EXPECT_EQ(copy.ring_capacity(), 32u);
    ASSERT_EQ(copy.piece_count(), s.piece_count());
    for (uint32_t i = 0; i < s.piece_count(); ++i) {
      EXPECT_EQ(copy.piece_at(i).block, s.piece_at(i).block);
      // One reference from each slice; UserBuffers holds none.
      EXPECT_EQ(copy.piece_at(i).block->ref_count(), 2);
    }
    EXPECT_EQ(copy.to_string(), want);

    // Assignment between big views of equal capacity reuses the target's ring.
    IOSlice target;
    for (int i = 0; i < 4; ++i) ub.Append(&target, "t");
    ASSERT_EQ(target.ring_capacity(), 32u);
    // Read after the appends, because building the target has already created a ring.
    const int64_t before_assign = IOSlice::new_bigview_count();
    target = s;
    EXPECT_EQ(IOSlice::new_bigview_count(), before_assign);
    EXPECT_EQ(target.to_string(), want);

    // With different capacities the target gets a ring of the source's size.
    IOSlice big;
    // 40 pieces exceed 32 slots, so this target has a ring of 64 and cannot match the source's
    // capacity.
    for (int i = 0; i < 40; ++i) ub.Append(&big, "c");
    ASSERT_EQ(big.ring_capacity(), 64u);
    const int64_t before_big = IOSlice::new_bigview_count();
    big = s;
    EXPECT_EQ(big.ring_capacity(), 32u);
    EXPECT_EQ(IOSlice::new_bigview_count(), before_big + 1);
    EXPECT_EQ(big.to_string(), want);

    const IOSlice& same = big;
    big = same;  // self-assignment changes nothing
    EXPECT_EQ(big.to_string(), want);
  }
  ub.ExpectAllReleasedOnce();
}

TEST_F(IOSliceTest, AdjacentPiecesOfOneBlockMerge) {
  IOSlice::Block* b = ioslice::create_block(100);
  ASSERT_NE(b, nullptr);
  // Marks all 100 bytes as used, so that pieces can be placed on them by hand. Their contents are
  // never read.
  b->size = 100;
  {
    IOSlice s;
    s.push_back_piece({0, 10, b});
    EXPECT_EQ(b->ref_count(), 2);
    s.push_back_piece({10, 20, b});
    EXPECT_EQ(s.piece_count(), 1u);
    EXPECT_EQ(s.size(), 30u);
    EXPECT_EQ(b->ref_count(), 2) << "a merged piece takes no reference";

    // move_back_piece takes over a reference instead of adding one. This is the one it consumes:
    // the count goes from 2 to 3 and, after the merge, back to 2.
    b->inc_ref();
    s.move_back_piece({30, 5, b});
    EXPECT_EQ(s.piece_count(), 1u);
    EXPECT_EQ(b->ref_count(), 2) << "a merged handed-over piece drops its reference";

    s.push_back_piece({50, 5, b});  // a gap: a second piece
    s.push_back_piece({0, 1, b});
    s.push_back_piece({1, 1, b});  // big view: still merges with the last piece
    EXPECT_TRUE(s.is_bigview());
    EXPECT_EQ(s.piece_count(), 3u);
    // The pieces are 35 bytes from offset 0, 5 from offset 50 and 2 from offset 0 again.
    EXPECT_EQ(s.size(), 42u);
    // Three pieces plus the test's own reference.
    EXPECT_EQ(b->ref_count(), 4);
  }
  EXPECT_EQ(b->ref_count(), 1);
  // Gives up the reference from create_block; without this the block would leak.
  b->dec_ref();
}

TEST_F(IOSliceTest, EmptyAndMovedFrom) {
  const int64_t blocks = IOSlice::block_count();
  IOSlice e;
  IOSlice c(e);
  IOSlice m(std::move(c));
  e.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.piece_count(), 0u);
  EXPECT_EQ(m.fetch1(), nullptr);
  // Creating, copying, moving and clearing empty slices allocates no block.
  EXPECT_EQ(IOSlice::block_count(), blocks);

  IOSlice a;
  a.append("hello");
  IOSlice b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(b.to_string(), "hello");
  IOSlice d;
  d = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(d.to_string(), "hello");
  d.swap(a);
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(a.to_string(), "hello");
}

TEST_F(IOSliceTest, UserDataDeleters) {
  // Static, so that the lambda needs no capture and still converts to a plain function pointer.
  static void* seen = nullptr;
  auto record = [](void* p) { seen = p; };
  char stack_bytes[16] = "user bytes";
  {
    IOSlice s;
    // Null deleter: only the header goes.
    EXPECT_EQ(s.append_user_data(stack_bytes, 10, nullptr), 0);
    // Deleter with a null argument receives the address.
    EXPECT_EQ(s.append_user_data(stack_bytes + 4, 2, record, nullptr), 0);
    // The second piece covers bytes 4 and 5 of the array, a space and 'b', which follow the first
    // ten.
    EXPECT_EQ(s.to_string(), "user bytes b");
    EXPECT_EQ(s.piece_at(0).block->flags, IOSlice::kBlockUserData);
  }
  EXPECT_EQ(seen, stack_bytes + 4);
}

TEST_F(IOSliceTest, LargestBlockKeepsTheSmallView) {
  // A user-data block of INT32_MAX bytes is the largest accepted; its last
  // piece offset stays below 2^31, so the view marker cannot flip. The bytes
  // are never read.
  static char anchor;
  IOSlice s;
  // Popping all but one byte leaves a piece of length 1 at offset 2147483646, the highest a block
  // can give. The appended byte lies in another block, so the slice then has two pieces and must
  // still be a small view.
  ASSERT_EQ(s.append_user_data(&anchor, INT32_MAX, nullptr), 0);
  EXPECT_EQ(s.pop_front(uint64_t{INT32_MAX} - 1), uint64_t{INT32_MAX} - 1);
  EXPECT_FALSE(s.is_bigview());
  EXPECT_EQ(s.piece_count(), 1u);
  EXPECT_EQ(s.front_piece().offset, uint32_t{INT32_MAX} - 1);
  EXPECT_EQ(s.size(), 1u);
  s.append("x");
  EXPECT_FALSE(s.is_bigview());
  EXPECT_EQ(s.size(), 2u);
}

using IOSliceDeathTest = IOSliceTest;

// googletest runs suites whose names end in DeathTest first. The threadsafe style starts the test
// binary again for each death check instead of only forking. Each size is one past the accepted
// range, and the expected text is the failing condition.
TEST_F(IOSliceDeathTest, BlocksOf2GiBAndMoreAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static char anchor;
  TOLM_EXPECT_ASSERTION_FAILS(
      {
        IOSlice s;
        s.append_user_data(&anchor, uint64_t{INT32_MAX} + 1, nullptr);
      },
      "size <= INT32_MAX");
  TOLM_EXPECT_ASSERTION_FAILS(ioslice::create_block(uint64_t{INT32_MAX} + 1), "_n <= INT32_MAX");
  TOLM_EXPECT_ASSERTION_FAILS(ioslice::create_block(0), "_n > 0");
  TOLM_EXPECT_ASSERTION_FAILS(reset_block_piece(nullptr), "p");
}

// ---------------------------------------------------------------------------
// Byte operations against a std::string model, over multi-block layouts

enum class Layout { kOneAppend, kInterleaved, kUserPieces };

// Becomes part of the test name, where googletest accepts only letters, digits and underscores;
// each layout needs a name of its own.
std::string LayoutName(const ::testing::TestParamInfo<Layout>& info) {
  switch (info.param) {
    case Layout::kOneAppend:
      return "OneAppend";
    case Layout::kInterleaved:
      return "Interleaved";
    case Layout::kUserPieces:
      return "UserPieces";
  }
  return "?";
}

constexpr size_t kPayload = 100000;  // spans four 32 KiB blocks

// Runs each test once per layout. junk_ and users_ are members because the blocks and buffers
// behind a made slice are checked only in TearDown.
class IOSliceOpsTest : public test::BlockLeakCheck, public ::testing::WithParamInterface<Layout> {
 protected:
  // Returns a slice with exactly these bytes, whatever the layout; only the piece boundaries
  // differ. Tests may therefore compare with the input string but must not assume a piece count.
  IOSlice Make(const std::string& bytes) {
    IOSlice s;
    switch (GetParam()) {
      case Layout::kOneAppend:
        EXPECT_EQ(s.append(bytes), 0);
        break;
      case Layout::kInterleaved:
        // Appends to another slice in between keep the pieces apart.
        for (size_t off = 0; off < bytes.size(); off += 777) {
          EXPECT_EQ(s.append(bytes.data() + off, std::min<size_t>(777, bytes.size() - off)), 0);
          // Takes the next byte of the thread's current block, so the following append is not
          // adjacent to the last piece and cannot merge.
          junk_.push_back('j');
        }
        break;
      case Layout::kUserPieces: {
        // The sizes mix pieces of one byte with a piece of a full block. One round is 41878 bytes,
        // so the payload takes two rounds, then four pieces, then a last one cut to 7134 bytes: 15
        // in all.
        const size_t sizes[] = {1, 4096, 5000, 13, 32768};
        size_t off = 0;
        for (int i = 0; off < bytes.size(); ++i) {
          const size_t n = std::min(sizes[i % 5], bytes.size() - off);
          users_.Append(&s, bytes.substr(off, n));
          off += n;
        }
        break;
      }
    }
    EXPECT_EQ(s.size(), bytes.size());
    return s;
  }
  void TearDown() override {
    // Members are destroyed only after TearDown, so junk_ has to let go of its blocks before the
    // base class checks for leaks.
    junk_.clear();
    test::BlockLeakCheck::TearDown();
    users_.ExpectAllReleasedOnce();
  }

  IOSlice junk_;
  UserBuffers users_;
};

// One case for the model comparison. The run function must apply the same change to both
// arguments; the caller then compares them.
struct Op {
  std::string name;
  // Runs the operation on the slice and on the model; checks its result.
  std::function<void(IOSlice& s, std::string& model)> run;
};

std::vector<Op> MutatingOps() {
  std::vector<Op> ops;
  const uint64_t kSize = kPayload;
  // The counts sit around the edges: nothing, one byte, just before and at the 777-byte step of
  // the interleaved layout, a full block, a place in the middle, and one less than, equal to and
  // one more than the whole payload.
  for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{776}, uint64_t{777}, uint64_t{32768}, uint64_t{50001},
                     kSize - 1, kSize, kSize + 1}) {
    const std::string tag = std::to_string(n);
    // n is captured by value because the operations run after this loop has ended.
    ops.push_back({"pop_front " + tag, [n](IOSlice& s, std::string& m) {
                     const uint64_t want = std::min<uint64_t>(n, m.size());
                     EXPECT_EQ(s.pop_front(n), want);
                     m.erase(0, want);
                   }});
    ops.push_back({"pop_back " + tag, [n](IOSlice& s, std::string& m) {
                     const uint64_t want = std::min<uint64_t>(n, m.size());
                     EXPECT_EQ(s.pop_back(n), want);
                     m.resize(m.size() - want);
                   }});
    ops.push_back({"cutn buffer " + tag, [n](IOSlice& s, std::string& m) {
                     // One byte longer than the request: the '#' behind the last expected byte
                     // must survive, which shows that cutn writes no further than it reports.
                     std::string buf(n + 1, '#');
                     const uint64_t want = std::min<uint64_t>(n, m.size());
                     EXPECT_EQ(s.cutn(buf.data(), n), want);
                     EXPECT_EQ(buf.substr(0, want), m.substr(0, want));
                     EXPECT_EQ(buf[want], '#');
                     m.erase(0, want);
                   }});
    ops.push_back({"cutn string " + tag, [n](IOSlice& s, std::string& m) {
                     std::string out = "pre";
                     const uint64_t want = n == 0 ? 0 : std::min<uint64_t>(n, m.size());
                     EXPECT_EQ(s.cutn(&out, n), want);
                     EXPECT_EQ(out, "pre" + m.substr(0, want));
                     m.erase(0, want);
                   }});
    ops.push_back({"cutn slice " + tag, [n](IOSlice& s, std::string& m) {
                     IOSlice out;
                     // Appended before the counter is read, since this append may itself need a
                     // new block.
                     out.append("pre");
                     const int64_t blocks = IOSlice::block_count();
                     const uint64_t want = std::min<uint64_t>(n, m.size());
                     EXPECT_EQ(s.cutn(&out, n), want);
                     EXPECT_EQ(IOSlice::block_count(), blocks) << "cutting into a slice copies no bytes";
                     EXPECT_EQ(out.to_string(), "pre" + m.substr(0, want));
                     m.erase(0, want);
                   }});
  }
  ops.push_back({"cut1", [](IOSlice& s, std::string& m) {
                   char c = 0;
                   EXPECT_EQ(s.cut1(&c), 1u);
                   EXPECT_EQ(c, m[0]);
                   m.erase(0, 1);
                 }});
  // Covers shrinking, emptying, keeping the size and growing; 150000 adds 50000 fill bytes behind
  // the payload.
  for (uint64_t n : {uint64_t{12345}, uint64_t{0}, kSize, uint64_t{150000}}) {
    ops.push_back({"resize " + std::to_string(n), [n](IOSlice& s, std::string& m) {
                     EXPECT_EQ(s.resize(n, 'z'), 0);
                     m.resize(n, 'z');
                   }});
  }
  // Source and target are the same slice, so the append must not run on into the pieces it is
  // adding. The result is exactly twice the payload.
  ops.push_back({"append self", [](IOSlice& s, std::string& m) {
                   s.append(s);
                   m += m;
                 }});
  ops.push_back({"append self rvalue", [](IOSlice& s, std::string& m) {
                   s.append(std::move(s));  // NOLINT: must behave like a copy
                   m += m;
                 }});
  ops.push_back({"append copy then cut", [](IOSlice& s, std::string& m) {
                   IOSlice other(s);
                   other.pop_front(100);
                   // The first append must leave the other slice intact, as the second one moves
                   // the same 99900 bytes again. The result has 100000 + 2 * 99900 = 299800 bytes.
                   s.append(other);
                   s.append(std::move(other));
                   EXPECT_TRUE(other.empty());  // NOLINT(bugprone-use-after-move)
                   const std::string tail = m.substr(100);
                   m += tail + tail;
                 }});
  ops.push_back({"append bytes", [](IOSlice& s, std::string& m) {
                   const std::string more = RandomBytes(70000, 9);
                   EXPECT_EQ(s.append(more), 0);
                   EXPECT_EQ(s.push_back('!'), 0);
                   EXPECT_EQ(s.append("txt"), 0);
                   m += more + "!txt";
                 }});
  ops.push_back(
      {"appendv", [](IOSlice& s, std::string& m) {
         const std::string a = RandomBytes(40000, 10), b = RandomBytes(3, 11);
         // The empty entry with a null address in the middle must be passed over without an error.
         // The casts are needed because iovec holds non-const pointers.
         iovec v[] = {{const_cast<char*>(a.data()), a.size()}, {nullptr, 0}, {const_cast<char*>(b.data()), b.size()}};
         EXPECT_EQ(s.appendv(v, 3), 0);
         m += a + b;
       }});
  ops.push_back({"assign", [](IOSlice& s, std::string& m) {
                   s = std::string("fresh");
                   m = "fresh";
                 }});
  return ops;
}

TEST_P(IOSliceOpsTest, MutationsMatchTheModel) {
  const std::string payload = RandomBytes(kPayload, 42);
  for (const Op& op : MutatingOps()) {
    SCOPED_TRACE(op.name);
    std::string model = payload;
    {
      // Each operation gets a fresh slice and model, so no operation sees the effects of an
      // earlier one.
      IOSlice s = Make(payload);
      op.run(s, model);
      ASSERT_EQ(s.size(), model.size());
      ASSERT_EQ(s.empty(), model.empty());
      ASSERT_TRUE(s.equals(IOPiece(model)));
      ASSERT_EQ(s.to_string(), model);
    }
  }
}

TEST_P(IOSliceOpsTest, CopyOutRangesMatchTheModel) {
  const std::string m = RandomBytes(kPayload, 43);
  IOSlice s = Make(m);
  struct Range {
    uint64_t n, pos;
  };
  // Includes ranges cut short at the end (10 bytes from 3 before it give 3), starts at and behind
  // the end, and {777, 776}, which takes the last byte of one 777-byte step and 776 bytes of the
  // next.
  const Range ranges[] = {{10, kPayload - 3}, {0, 5}, {100, kPayload}, {100, kPayload + 7}, {50000, 30000}, {777, 776},
                          {kPayload * 2, 0},  {1, 0}, {32768, 32768},  {4096, 4096}};
  for (const Range& r : ranges) {
    SCOPED_TRACE("n " + std::to_string(r.n) + " pos " + std::to_string(r.pos));
    // The position is checked first because the unsigned subtraction would wrap for a start behind
    // the end.
    const uint64_t want = r.pos >= m.size() ? 0 : std::min<uint64_t>(r.n, m.size() - r.pos);
    const std::string expect = want ? m.substr(r.pos, want) : "";

    std::string buf(want + 1, '#');
    EXPECT_EQ(s.copy_to(buf.data(), r.n, r.pos), want);
    EXPECT_EQ(buf.substr(0, want), expect);

    std::string replaced = "old";
    EXPECT_EQ(s.copy_to(&replaced, r.n, r.pos), want);
    // A start at or behind the end leaves the string alone. An empty range inside the data still
    // replaces it, so {0, 5} turns "old" into an empty string.
    EXPECT_EQ(replaced, r.pos >= m.size() ? "old" : expect);
    std::string extended = "old";
    EXPECT_EQ(s.append_to(&extended, r.n, r.pos), want);
    EXPECT_EQ(extended, "old" + expect);

    IOSlice shared;
    const int64_t blocks = IOSlice::block_count();
    EXPECT_EQ(s.append_to(&shared, r.n, r.pos), want);
    EXPECT_EQ(shared.to_string(), expect);
    EXPECT_EQ(IOSlice::block_count(), blocks) << "append_to shares pieces";
    IOSlice copied;
    EXPECT_EQ(s.copy_to(&copied, r.n, r.pos), want);
    EXPECT_EQ(copied.to_string(), expect);
    EXPECT_TRUE(copied.equals(shared));
  }
  EXPECT_EQ(s.to_string(), m) << "copying out leaves the slice alone";
}

TEST_P(IOSliceOpsTest, EqualityIgnoresPieceBoundaries) {
  const std::string m = RandomBytes(kPayload, 44);
  IOSlice s = Make(m);
  IOSlice one;
  one.append(m);
  IOSlice split;
  // Cutting after one byte shifts every later boundary against the other slices, so equals has to
  // compare pieces of unequal length.
  split.append(m.data(), 1);
  junk_.push_back('x');
  split.append(m.data() + 1, m.size() - 1);
  EXPECT_TRUE(s.equals(one));
  EXPECT_TRUE(one.equals(s));
  EXPECT_TRUE(s.equals(split));
  EXPECT_TRUE(s.equals(s));
  EXPECT_TRUE(s.equals(IOPiece(m)));

  std::string changed = m;
  // The difference is in the last byte, so a comparison that stops early would miss it.
  changed[kPayload - 1] ^= 1;
  IOSlice other;
  other.append(changed);
  EXPECT_FALSE(s.equals(other));
  EXPECT_FALSE(s.equals(IOPiece(changed)));
  // Now the slice is a true prefix of the payload: every byte it has matches and only the length
  // differs.
  other.pop_back(1);
  EXPECT_FALSE(s.equals(other));
  EXPECT_TRUE(IOSlice().equals(IOSlice()));
}

TEST_P(IOSliceOpsTest, FetchPointsIntoTheDataWhenItCan) {
  const std::string m = RandomBytes(kPayload, 45);
  IOSlice s = Make(m);
  const IOPiece first = s.backing_block(0);
  char buf[2000];
  // A request that fits the first piece returns its address and leaves buf unused, so the piece
  // may be larger than buf.
  const void* p = s.fetch(buf, first.size());
  EXPECT_EQ(p, first.data());
  // One byte more than the first piece has to be gathered into buf, so this runs only when that
  // many bytes fit there.
  if (first.size() < sizeof(buf)) {
    p = s.fetch(buf, first.size() + 1);
    EXPECT_EQ(p, buf);
    EXPECT_EQ(std::memcmp(buf, m.data(), first.size() + 1), 0);
  }
  // Asking for more than the slice holds must fail before anything is copied, as buf is far
  // smaller than the request.
  EXPECT_EQ(s.fetch(buf, kPayload + 1), nullptr);
  EXPECT_EQ(s.fetch1(), first.data());
  EXPECT_EQ(IOSlice().fetch(buf, 0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Layouts, IOSliceOpsTest,
                         ::testing::Values(Layout::kOneAppend, Layout::kInterleaved, Layout::kUserPieces), LayoutName);

// ---------------------------------------------------------------------------
// Edge cases of single operations

TEST_F(IOSliceTest, AppendEdgeCases) {
  IOSlice s;
  EXPECT_EQ(s.append("abc", 0), 0);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.append(nullptr, 5), -1);
  // The cast selects the C string overload.
  EXPECT_EQ(s.append(static_cast<const char*>(nullptr)), -1);
  EXPECT_TRUE(s.empty());

  // Consecutive appends on one thread merge into one piece.
  s.append("hello ");
  s.append("world");
  s.push_back('!');
  EXPECT_EQ(s.piece_count(), 1u);
  EXPECT_EQ(s.to_string(), "hello world!");
  EXPECT_TRUE(s.contiguous());

  // An append larger than the room left spreads over fresh 32 KiB blocks.
  const uint32_t room = ioslice::block_left_space(ioslice::share_tls_block());
  const std::string big = RandomBytes(room + 2 * ioslice::kDefaultBlockSize + 10, 1);
  IOSlice t;
  t.append(big);
  EXPECT_EQ(t.piece_count(), 4u);
  EXPECT_FALSE(t.contiguous());
  EXPECT_EQ(t.backing_block(0).size(), room);
  EXPECT_EQ(t.backing_block(1).size(), ioslice::kDefaultBlockSize);
  EXPECT_EQ(t.backing_block(3).size(), 10u);
  // An index behind the last piece gives a view with a null address.
  EXPECT_EQ(t.backing_block(4).data(), nullptr);
  EXPECT_EQ(t.to_string(), big);
}

TEST_F(IOSliceTest, AppendvMakesOnePiecePerBlock) {
  // Empties the thread's cache so that the append starts in a fresh block. The 50000 bytes then
  // split into 32768 and 17232; a partly used block could change the piece count.
  ioslice::remove_tls_block_chain();
  std::vector<std::string> parts;
  std::vector<iovec> vec;
  for (int i = 0; i < 100; ++i) parts.push_back(RandomBytes(500, i));  // 50000 bytes
  // The entries point into the strings, so parts must be complete before this and stay unchanged
  // until the append. Block ends ignore entry ends: 65 strings make 32500 bytes, and the next one
  // is split after 268.
  for (auto& p : parts) vec.push_back({p.data(), p.size()});
  IOSlice s;
  ASSERT_EQ(s.appendv(vec.data(), vec.size()), 0);
  EXPECT_EQ(s.piece_count(), 2u);
  std::string all;
  for (auto& p : parts) all += p;
  EXPECT_EQ(s.to_string(), all);
  EXPECT_EQ(s.appendv(nullptr, 0), 0);
}

TEST_F(IOSliceTest, CutIntoSliceSharesTheBlock) {
  IOSlice src;
  src.append("0123456789");
  IOSlice::Block* b = src.front_piece().block;
  // Compared relative to this value, because the thread's cache may hold the block as well.
  const int32_t refs = b->ref_count();
  IOSlice out;
  EXPECT_EQ(src.cutn(&out, 4), 4u);
  EXPECT_EQ(out.to_string(), "0123");
  EXPECT_EQ(src.to_string(), "456789");
  EXPECT_EQ(out.front_piece().block, b);
  EXPECT_EQ(src.front_piece().block, b);
  EXPECT_EQ(b->ref_count(), refs + 1);
  // Both pieces lie in the same block, the cut one directly in front of the rest.
  EXPECT_EQ(out.front_piece().offset + 4, src.front_piece().offset);
}

TEST_F(IOSliceTest, ContiguousPieces) {
  IOSlice::Block* b = ioslice::create_block(64);
  b->size = 64;
  IOSlice s;
  s.push_back_piece({0, 8, b});
  IOSlice t;
  t.push_back_piece({8, 8, b});
  s.append(t);  // merges: one piece
  EXPECT_TRUE(s.contiguous());
  IOSlice u;
  u.append("xy");
  s.append(u);
  EXPECT_FALSE(s.contiguous());
  EXPECT_TRUE(IOSlice().contiguous());
  // The slices still hold their own references, so the block lives until they go.
  b->dec_ref();
}

TEST_F(IOSliceTest, PiecesOutliveTheirSliceOnOtherThreads) {
  IOSlice s;
  std::string want;
  std::thread writer([&] {
    IOSlice local;
    for (int i = 0; i < 100; ++i) local.append(RandomBytes(1000, i));
    s = local;  // the writer's cache and slice go when the thread ends
  });
  // The join orders the writer's assignment to s before the reads below.
  writer.join();
  // The same length and seed give the same bytes again, so the expected text needs nothing from
  // the writer thread.
  for (int i = 0; i < 100; ++i) want += RandomBytes(1000, i);
  EXPECT_EQ(s.to_string(), want);
}

}  // namespace
}  // namespace zelbo::tolm::common
