/*
 * Exercises the erasure-code layer from the base class up to the ISA codec. A counting stub shows
 * which shards the base picks and when it calls the codec, views over aligned memory probe the
 * IOBuf helpers, and codecs made by the registry's factory are checked for layout, parity and
 * rebuilding. The registry belongs to the thread and outlives a test, so the fixtures destroy it
 * on both sides of each test that uses one. Failures are compared as bare negative errno numbers,
 * such as -22 for a refused argument.
 */
#include "common/erasure_code/erasure_code.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <thread>

#include "common/erasure_code/isa/erasure_code_isa.h"
#include "common/erasure_code/testing/ec_testing.h"
#include "common/log_limit.h"
#include "common/rpc/iobuf.h"
#include "common/testing/random_bytes.h"

namespace zelbo::tolm::common {
namespace {

using rpc::IOBuf;
using test::AlignedShards;
using test::LinesWith;
using tolm::test::ScopedCapture;

// A codec of k 4, m 2 that counts the calls the base makes into it.
class SpyCode : public ErasureCode {
 public:
  int init() override { return 0; }
  uint32_t get_chunk_count() const override { return 6; }
  uint32_t get_data_chunk_count() const override { return 4; }
  // Rounds up, so 10 bytes over 4 data shards give 3 a shard.
  uint32_t get_chunk_size(uint32_t size) const override { return (size + 3) / 4; }
  int encode_chunks(const std::set<int>&, std::map<int, IOBuf>*) override { return 0; }
  int encode_chunks(std::vector<void*>*, uint32_t) override { return 0; }
  int decode_chunks(const std::set<int>&, const std::map<int, IOBuf>&, std::map<int, IOBuf>*) override { return 0; }
  // The counter goes up in this overload alone. It writes nothing to the buffers, so a test sees
  // whether the base called the codec but never any rebuilt data.
  int decode_chunks(const std::vector<void*>&, std::vector<void*>*, uint32_t) override {
    ++raw_decodes;
    return 0;
  }
  int raw_decodes = 0;
};

TEST(ErasureCodeTest, SanityCheckKM) {
  SpyCode code;
  // One data shard or no parity shard is refused; k 2 with m 1 is accepted.
  EXPECT_EQ(code.sanity_check_k_m(1, 1), -22);
  EXPECT_EQ(code.sanity_check_k_m(2, 0), -22);
  EXPECT_EQ(code.sanity_check_k_m(2, 1), 0);
}

// The k lowest available shards, not the wanted ones; too few leaves the
// result set as it was.
TEST(ErasureCodeTest, MinimumToDecode) {
  // Wanted shards that are all available come back as they are, even with fewer than k shards up,
  // as in the second row. In the third row shard 0 is lost, so the four lowest survivors 1 to 4
  // are named and 5 is left out. The last row has three survivors for k 4 and fails with -5.
  const struct {
    std::set<int> want;
    std::set<int> available;
    int result;
    std::set<int> minimum;
  } cases[] = {
      {{}, {}, 0, {}},
      {{0, 1}, {0, 1, 5}, 0, {0, 1}},
      {{0, 1, 2, 3}, {1, 2, 3, 4, 5}, 0, {1, 2, 3, 4}},
      {{5}, {0, 1, 2, 3, 4}, 0, {0, 1, 2, 3}},
      {{0}, {1, 2, 3}, -5, {9}},
  };
  SpyCode code;
  for (const auto& c : cases) {
    // The failing row starts from {9}, an index this six-shard code does not have, so a result
    // that was cleared or filled before the failure would show.
    std::set<int> minimum = c.result == 0 ? std::set<int>{} : std::set<int>{9};
    EXPECT_EQ(code.minimum_to_decode(c.want, c.available, &minimum), c.result);
    EXPECT_EQ(minimum, c.minimum);
  }
}

// The codec is asked only when a wanted shard is missing.
TEST(ErasureCodeTest, RawDecodeCallsTheCodecOnlyForMissingWantedShards) {
  char bytes[6] = {};
  // A null entry marks shard 2 as missing. The other entries just need to be non-null, since the
  // spy reads no bytes through them.
  std::vector<void*> chunks = {&bytes[0], &bytes[1], nullptr, &bytes[3], &bytes[4], &bytes[5]};
  std::vector<void*> buffers = chunks;
  // A lost shard that nobody wants costs no call, as the {0, 1, 3, 5} row shows. Index 6 lies past
  // the six entries and counts as missing, so it does lead to a call.
  const struct {
    std::set<int> want;
    int calls;
  } cases[] = {{{}, 0}, {{0, 1}, 0}, {{0, 1, 3, 5}, 0}, {{2}, 1}, {{1, 2}, 1}, {{6}, 1}};
  for (const auto& c : cases) {
    SpyCode code;
    EXPECT_EQ(code.decode(c.want, chunks, &buffers, 1), 0);
    EXPECT_EQ(code.raw_decodes, c.calls);
  }
}

// An IOBuf over caller memory (no deleter).
IOBuf ViewOf(const void* data, size_t n) {
  // The buffer points at the caller's bytes, which must therefore outlive it and its copies. Tests
  // rely on this when they compare fetch1() with the original address to tell sharing from
  // copying.
  IOBuf buf;
  buf.append_user_data(const_cast<void*>(data), n, nullptr);
  return buf;
}

TEST(ErasureCodeIOBufTest, AlignmentAndContiguity) {
  AlignedShards mem(1, 256);
  const unsigned char* base = mem.at(0);
  // An empty buffer passes for any alignment. The next line uses 3, which is not a power of two,
  // and 96 is a multiple of it, so the size test has to work by remainder and not by bit mask.
  EXPECT_TRUE(IOBuf_SizeAligned(IOBuf(), 3));
  EXPECT_TRUE(IOBuf_SizeAligned(ViewOf(base, 96), 3));
  EXPECT_FALSE(IOBuf_SizeAligned(ViewOf(base, 97), 32));
  EXPECT_TRUE(IOBuf_MemAligned(IOBuf(), 32));
  // Memory alignment looks at the address and not at the length: 8 bytes at an aligned base pass,
  // while the same 8 bytes 16 further on fail for 32.
  EXPECT_TRUE(IOBuf_MemAligned(ViewOf(base, 8), 32));
  EXPECT_FALSE(IOBuf_MemAligned(ViewOf(base + 16, 8), 32));

  // Contiguity is judged by addresses, not by the number of blocks: these two views stay separate
  // blocks but touch at base + 32. The pair after them leaves a gap from base + 32 to base + 64
  // and fails.
  IOBuf adjacent = ViewOf(base, 32);
  adjacent.append(ViewOf(base + 32, 32));
  EXPECT_EQ(adjacent.backing_block_num(), 2u);
  EXPECT_TRUE(IsContiguous(adjacent));
  IOBuf apart = ViewOf(base, 32);
  apart.append(ViewOf(base + 64, 32));
  EXPECT_FALSE(IsContiguous(apart));
  EXPECT_TRUE(IsContiguous(IOBuf()));
}

TEST(ErasureCodeIOBufTest, RebuildAlignedSizeAndMemory) {
  AlignedShards mem(1, 256);
  mem.set(0, test::RandomBytes(256, 3));
  unsigned char* base = mem.at(0);

  IOBuf empty;
  EXPECT_FALSE(RebuildAlignedSizeAndMemory(empty, 32, 32));
  EXPECT_TRUE(empty.empty());

  // False means that nothing was rebuilt. One aligned block of exactly the requested size must
  // keep its address, or callers would pay for a needless copy.
  IOBuf fit = ViewOf(base, 64);
  EXPECT_FALSE(RebuildAlignedSizeAndMemory(fit, 64, 32));
  EXPECT_EQ(fit.fetch1(), base);

  // Longer than the block: left alone rather than written past its end.
  IOBuf longer = ViewOf(base, 96);
  EXPECT_FALSE(RebuildAlignedSizeAndMemory(longer, 64, 32));
  EXPECT_EQ(longer.fetch1(), base);
  EXPECT_EQ(longer.length(), 96u);

  // Both rows hold 64 bytes, the full block size, so length is not what forces the copy. The first
  // is split by a gap of 96 bytes, the second is one piece that starts a byte off the boundary.
  const struct {
    const char* name;
    IOBuf buf;
  } copied[] = {
      {"two blocks apart",
       [&] {
         IOBuf b = ViewOf(base, 32);
         b.append(ViewOf(base + 128, 32));
         return b;
       }()},
      {"misaligned", ViewOf(base + 1, 64)},
  };
  for (const auto& c : copied) {
    SCOPED_TRACE(c.name);
    // The rebuild replaces the buffer's block in place, so it works on a copy of the const row and
    // the bytes are saved first for comparison.
    IOBuf buf = c.buf;
    const std::string before = buf.to_string();
    EXPECT_TRUE(RebuildAlignedSizeAndMemory(buf, 64, 32));
    EXPECT_EQ(buf.backing_block_num(), 1u);
    EXPECT_TRUE(IOBuf_MemAligned(buf, 32));
    EXPECT_EQ(buf.to_string(), before);
  }
}

// Codecs of the registry on a fresh registry of this thread.
class ErasureCodeRegistryTest : public testing::Test {
 protected:
  void SetUp() override { ErasureCodePluginRegistry::destroy(); }
  void TearDown() override { ErasureCodePluginRegistry::destroy(); }
  // A failed factory call is recorded but does not stop the test, and the reference comes back
  // null; callers that use the codec must assert on it themselves.
  static ErasureCodeInterfaceRef Codec(const char* technique, uint32_t k, uint32_t m) {
    ErasureCodeInterfaceRef codec;
    EXPECT_EQ(ErasureCodePluginRegistry::instance()->factory("isa", technique, k, m, &codec), 0);
    return codec;
  }
};

// A codec of k 4, m 2; fresh heap memory is filled with a non-zero byte, so
// that padding left unset shows (ASan fills it on its own).
class ErasureCodeEncodeTest : public ErasureCodeRegistryTest {
 protected:
  // The base step comes first because it destroys the registry that the codec is then made from.
  // With M_PERTURB at 0x11, glibc fills newly allocated bytes with the complement, 0xEE, so
  // forgotten zero padding cannot pass by luck.
  void SetUp() override {
    ErasureCodeRegistryTest::SetUp();
    mallopt(M_PERTURB, 0x11);
    codec_ = Codec("reed_sol_van", 4, 2);
  }
  // The malloc setting holds for the whole process, so it is put back to 0 for the tests that
  // follow.
  void TearDown() override {
    codec_.reset();
    mallopt(M_PERTURB, 0);
    ErasureCodeRegistryTest::TearDown();
  }
  ErasureCodeInterfaceRef codec_;
};

TEST_F(ErasureCodeEncodeTest, PrepareCutsObjectIntoAlignedShards) {
  AlignedShards mem(1, 128);
  mem.set(0, test::RandomBytes(128, 11));
  const std::string bytes = mem.bytes(0);
  // With k 4, 100 bytes make 25 a shard, padded to 32. Shards 0 to 2 are then full and can point
  // into the object, while shard 3 takes 4 bytes and 28 zeros and needs its own block. Ten bytes
  // fill no shard, so none is shared.
  const struct {
    uint32_t length;
    uint32_t shared;  // full data shards that share the object's block
  } cases[] = {{100, 3}, {128, 4}, {10, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "object " << c.length);
    std::map<int, IOBuf> encoded;
    ASSERT_EQ(codec_->encode_prepare(ViewOf(mem.at(0), c.length), encoded), 0);
    ASSERT_EQ(encoded.size(), 6u);
    std::string padded = bytes.substr(0, c.length) + std::string(128 - c.length, '\0');
    for (int i = 0; i < 6; ++i) {
      const IOBuf& shard = encoded[i];
      EXPECT_EQ(shard.length(), 32u) << i;
      EXPECT_EQ(shard.backing_block_num(), 1u) << i;
      EXPECT_TRUE(IOBuf_MemAligned(shard, 32)) << i;
      // Shards 4 and 5 are checked for size and alignment alone: preparing gives them room, and
      // their content comes with the encoding.
      if (i < 4) {
        EXPECT_EQ(shard.to_string(), padded.substr(i * 32, 32)) << i;
      }
      if (i < static_cast<int>(c.shared)) {
        EXPECT_EQ(shard.fetch1(), mem.at(0) + i * 32) << i;
      }
    }
  }
  std::map<int, IOBuf> untouched;
  // An empty object is refused before the map gets any entry.
  EXPECT_EQ(codec_->encode_prepare(IOBuf(), untouched), -22);
  EXPECT_TRUE(untouched.empty());
}

// The IOBuf forms agree with the raw-buffer ones and rebuild lost shards from
// unaligned, split input.
TEST_F(ErasureCodeEncodeTest, EncodeDecodeRoundTrip) {
  const std::string object = test::RandomBytes(1000, 21);  // 250 a shard, padded to 256
  IOBuf in;
  // The cut at 333 falls inside shard 1, which covers bytes 256 to 511, so that shard has to be
  // gathered from two pieces.
  in.append(object.substr(0, 333));
  in.append(object.substr(333));

  std::map<int, IOBuf> parity;
  ASSERT_EQ(codec_->encode({4, 5}, in, &parity), 0);
  ASSERT_EQ(parity.size(), 2u);
  // Counted before the lookups below, because operator[] would insert a missing shard as an empty
  // buffer.
  EXPECT_EQ(parity.count(4) + parity.count(5), 2u);

  AlignedShards raw(6, 256);
  const std::string padded = object + std::string(24, '\0');
  for (int i = 0; i < 4; ++i) raw.set(i, padded.substr(i * 256, 256));
  // The raw form writes parity in place into shards 4 and 5, which gives the reference bytes for
  // the IOBuf form.
  ASSERT_EQ(codec_->encode(raw.ptrs(), 256), 0);
  EXPECT_EQ(parity[4].to_string(), raw.bytes(4));
  EXPECT_EQ(parity[5].to_string(), raw.bytes(5));

  // Shards 1 and 4 lost; the others arrive unaligned (copied into fresh blocks).
  std::map<int, IOBuf> chunks;
  for (int i : {0, 2, 3, 5}) chunks[i].append(raw.bytes(i));
  std::map<int, IOBuf> decoded;
  ASSERT_EQ(codec_->decode({1}, chunks, &decoded), 0);
  // A rebuild fills in all six shards, including lost shard 4 that was not asked for. When no
  // rebuild is needed, as further down, the result holds the wanted shards alone.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(decoded[i].to_string(), raw.bytes(i)) << i;

  IOBuf joined;
  // The joined data keeps its padding: 1024 bytes come back for an object of 1000, so whoever
  // needs the exact object must know its length.
  ASSERT_EQ(codec_->decode_concat(chunks, &joined), 0);
  EXPECT_EQ(joined.to_string(), padded);

  // Every wanted shard present: shared as it is.
  std::map<int, IOBuf> shared;
  ASSERT_EQ(codec_->decode({0, 2}, chunks, &shared), 0);
  EXPECT_EQ(shared.size(), 2u);
  EXPECT_EQ(shared[2].fetch1(), chunks[2].fetch1());
}

TEST_F(ErasureCodeEncodeTest, DecodeRefusesEmptyOrUnevenChunkMaps) {
  std::map<int, IOBuf> uneven;
  uneven[0].append(std::string(64, 'a'));
  uneven[1].append(std::string(64, 'b'));
  uneven[2].append(std::string(32, 'c'));
  uneven[3].append(std::string(64, 'd'));
  std::map<int, IOBuf> zero_length;
  for (int i = 0; i < 4; ++i) zero_length[i];
  // Zero-length data shards all present are shared as they are; only a
  // rebuild needs a length.
  const struct {
    const char* name;
    std::map<int, IOBuf> chunks;
    int concat;
  } cases[] = {{"empty", {}, -22}, {"uneven", uneven, -22}, {"zero length", zero_length, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<int, IOBuf> decoded;
    // Shard 4 is absent from every row, so each decode needs a rebuild and with it one common,
    // non-zero shard length.
    EXPECT_EQ(codec_->decode({4}, c.chunks, &decoded), -22);
    EXPECT_TRUE(decoded.empty());
    IOBuf out;
    EXPECT_EQ(codec_->decode_concat(c.chunks, &out), c.concat);
    EXPECT_TRUE(out.empty());
  }
}

// One registry per thread: what one thread enters the other does not see.
TEST_F(ErasureCodeRegistryTest, EachThreadHasItsOwnRegistry) {
  ErasureCodePluginRegistry* mine = ErasureCodePluginRegistry::instance();
  EXPECT_EQ(ErasureCodePluginRegistry::instance(), mine);
  ASSERT_TRUE(Codec("reed_sol_van", 4, 2));
  ErasureCodePluginRegistry* theirs = nullptr;
  ErasureCodePlugin* seen_there = nullptr;
  // Joining at once makes it sound to read the two captured pointers below. This thread's registry
  // is still alive while the other is created, so their addresses cannot match through reuse.
  std::thread([&] {
    theirs = ErasureCodePluginRegistry::instance();
    seen_there = theirs->get("isa");
  }).join();
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(seen_there, nullptr);
  EXPECT_NE(mine->get("isa"), nullptr);
}

TEST_F(ErasureCodeRegistryTest, FactoryEntersIsaOnceAndRefusesOthers) {
  ErasureCodePluginRegistry* registry = ErasureCodePluginRegistry::instance();
  EXPECT_EQ(registry->get("isa"), nullptr);
  EXPECT_EQ(registry->get("isa"), nullptr);  // get enters nothing

  ErasureCodeInterfaceRef codec = Codec("reed_sol_van", 4, 2);
  ASSERT_TRUE(codec);
  EXPECT_EQ(codec->get_chunk_count(), 6u);
  EXPECT_EQ(codec->get_data_chunk_count(), 4u);
  ErasureCodePlugin* isa = registry->get("isa");
  ASSERT_NE(isa, nullptr);
  // A different technique and shape goes through the plugin already entered; the entry is per
  // plugin name, not per code.
  ASSERT_TRUE(Codec("cauchy", 3, 2));
  EXPECT_EQ(registry->get("isa"), isa);

  // The first two rows fail while the plugin is being added, the last two inside the ISA plugin
  // once it is found. Each expects the line that names the cause and then the registry's own.
  const struct {
    const char* plugin;
    const char* technique;
    uint32_t k;
    uint32_t m;
    std::vector<const char*> errors;
  } refused[] = {
      {"ksa", "hec", 4, 2, {"ksa only support arm platform", "add plugin fail, r = -22"}},
      {"ISA", "reed_sol_van", 4, 2, {"invalid name ISA", "add plugin fail, r = -22"}},
      {"isa", "cauchy", 1, 1, {"k or m invalid, k=1 m=1", "factory fail, plugin_name=isa"}},
      {"isa", "hec", 4, 2, {"unknown technique hec", "factory fail, plugin_name=isa"}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(testing::Message() << c.plugin << " " << c.technique);
    ErasureCodeInterfaceRef ref;
    ScopedCapture capture;
    EXPECT_EQ(registry->factory(c.plugin, c.technique, c.k, c.m, &ref), -22);
    EXPECT_EQ(ref, nullptr);
    test::ExpectErrorLines(capture, c.errors);
  }
  EXPECT_EQ(registry->get("isa"), isa);
  EXPECT_EQ(registry->get("ksa"), nullptr);
  EXPECT_EQ(registry->get("ISA"), nullptr);
}

// The factory's info line is limited to one per minute at its call site; its
// error lines are not limited.
TEST_F(ErasureCodeRegistryTest, FactoryInfoLineIsRateLimited) {
  // Earlier tests may have used up this minute's line at the same call site, which would leave
  // nothing to count here.
  ResetLogLimiters();
  ErasureCodePluginRegistry* registry = ErasureCodePluginRegistry::instance();
  ScopedCapture capture;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Codec("reed_sol_van", 4, 2));
  for (int i = 0; i < 2; ++i) {
    ErasureCodeInterfaceRef ref;
    EXPECT_EQ(registry->factory("ksa", "hec", 4, 2, &ref), -22);
  }
  // The first count takes in lines for any plugin name, so the ksa calls add none; the second
  // shows that the one line came from the isa calls.
  EXPECT_EQ(LinesWith(capture, "plugin_name is ").size(), 1u);
  EXPECT_EQ(LinesWith(capture, "plugin_name is isa, matrix_type is reed_sol_van").size(), 1u);
  EXPECT_EQ(LinesWith(capture, "ksa only support arm platform").size(), 2u);
  EXPECT_EQ(LinesWith(capture, "add plugin fail, r = -22").size(), 2u);
}

TEST_F(ErasureCodeRegistryTest, AddAndRemove) {
  ErasureCodePluginRegistry* registry = ErasureCodePluginRegistry::instance();
  ErasureCodePlugin* isa = nullptr;
  ASSERT_EQ(registry->add("isa", &isa), 0);
  ASSERT_NE(isa, nullptr);
  // A marker address that is compared but never dereferenced: it shows that a refused add leaves
  // the output pointer alone.
  ErasureCodePlugin* again = reinterpret_cast<ErasureCodePlugin*>(0x1);
  {
    ScopedCapture capture;
    EXPECT_EQ(registry->add("isa", &again), -17);
    EXPECT_TRUE(capture.Records().empty());
  }
  EXPECT_EQ(again, reinterpret_cast<ErasureCodePlugin*>(0x1));
  EXPECT_EQ(registry->get("isa"), isa);
  // Unknown names, "ksa" among them, are neither entered nor handed out.
  for (const char* name : {"ksa", "ISA", ""}) {
    EXPECT_EQ(registry->add(name, &again), -22) << name;
    EXPECT_EQ(again, reinterpret_cast<ErasureCodePlugin*>(0x1)) << name;
    EXPECT_EQ(registry->get(name), nullptr) << name;
  }

  ErasureCodeInterfaceRef codec = Codec("reed_sol_van", 4, 2);
  ASSERT_TRUE(codec);
  EXPECT_EQ(registry->remove("isa"), 0);
  // Removing a name that is no longer entered gives -2 and not success.
  EXPECT_EQ(registry->remove("isa"), -2);
  EXPECT_EQ(registry->get("isa"), nullptr);

  // The removed plugin's codec keeps working: its tables are still there.
  AlignedShards shards(6, 64);
  for (int i = 0; i < 4; ++i) shards.set(i, test::RandomBytes(64, 60 + i));
  ASSERT_EQ(codec->encode(shards.ptrs(), 64), 0);
  const std::string lost = shards.bytes(1);
  // A copy of the pointers, so that nulling entries marks shards as lost while shards.ptrs() still
  // offers a target for each of them.
  std::vector<void*> chunks = *shards.ptrs();
  // Two losses are the most m 2 allows. Shard 1 alone would be rebuilt by region_xor; with shard 5
  // gone too, Rebuild goes on to a decoding table, computed from the codec's coefficients after
  // the plugin's removal.
  chunks[1] = chunks[5] = nullptr;
  // Clears the old bytes, so that a decode that wrote nothing could not pass.
  shards.fill(1, 0);
  ASSERT_EQ(codec->decode({1}, chunks, shards.ptrs(), 64), 0);
  EXPECT_EQ(shards.bytes(1), lost);

  ASSERT_TRUE(Codec("reed_sol_van", 4, 2));
  EXPECT_NE(registry->get("isa"), nullptr);
  // After a removal the factory enters the name again with a new plugin object instead of bringing
  // back the old one.
  EXPECT_NE(registry->get("isa"), isa);
}

}  // namespace
}  // namespace zelbo::tolm::common
