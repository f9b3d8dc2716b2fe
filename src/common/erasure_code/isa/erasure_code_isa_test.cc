#include "common/erasure_code/isa/erasure_code_isa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/erasure_code/testing/ec_testing.h"
#include "common/rpc/iobuf.h"
#include "common/testing/random_bytes.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {
namespace {

using test::AlignedShards;
using test::LinesWith;
using tolm::test::ScopedCapture;

constexpr int kVan = ErasureCodeIsaDefault::kVandermonde;
constexpr int kCau = ErasureCodeIsaDefault::kCauchy;

const char* TechniqueName(int matrix) { return matrix == kVan ? "reed_sol_van" : "cauchy"; }

// Codecs from a plugin of the test's own, so that its table cache starts
// empty. Codecs made in a case are gone before the plugin.
class ErasureCodeIsaTest : public testing::Test {
 protected:
  ErasureCodeInterfaceRef Make(int matrix, uint32_t k, uint32_t m) {
    ErasureCodeInterfaceRef codec;
    EXPECT_EQ(plugin_.factory(TechniqueName(matrix), k, m, &codec), 0) << k << "+" << m;
    return codec;
  }
  static ErasureCodeIsaDefault* Isa(const ErasureCodeInterfaceRef& codec) {
    return static_cast<ErasureCodeIsaDefault*>(codec.get());
  }

  ErasureCodePluginIsa plugin_;
};

// Every loss pattern of 1 to max_lost of n shards when there are few; else
// every single loss and a seeded sample of each larger size.
std::vector<std::vector<int>> LossPatterns(int n, int max_lost, uint32_t seed) {
  std::vector<std::vector<int>> out;
  if (n <= 12) {
    for (uint32_t mask = 1; mask < (1u << n); ++mask) {
      if (std::popcount(mask) > max_lost) continue;
      std::vector<int> lost;
      for (int i = 0; i < n; ++i) {
        if (mask & (1u << i)) lost.push_back(i);
      }
      out.push_back(lost);
    }
    return out;
  }
  for (int i = 0; i < n; ++i) out.push_back({i});
  std::mt19937 gen(seed);
  std::vector<int> all(n);
  std::iota(all.begin(), all.end(), 0);
  for (int size = 2; size <= max_lost; ++size) {
    for (int s = 0; s < 40; ++s) {
      std::shuffle(all.begin(), all.end(), gen);
      std::vector<int> lost(all.begin(), all.begin() + size);
      std::sort(lost.begin(), lost.end());
      out.push_back(lost);
    }
  }
  return out;
}

std::string PatternText(const std::vector<int>& lost) {
  std::string s;
  for (int i : lost) s += " " + std::to_string(i);
  return s;
}

// A stripe of random data shards and their parity, encoded by `codec` into
// buffers of `len` bytes `offset` bytes past a 64-byte boundary, with every
// shard's encoded bytes and the set of all indexes.
struct EncodedStripe {
  EncodedStripe(ErasureCode& codec, uint32_t len, uint32_t offset, uint32_t seed)
      : shards(static_cast<int>(codec.get_chunk_count()), len, offset) {
    const int n = shards.count();
    for (int i = 0; i < static_cast<int>(codec.get_data_chunk_count()); ++i) {
      shards.set(i, test::RandomBytes(len, seed + 11 * i));
    }
    EXPECT_EQ(codec.encode(shards.ptrs(), len), 0);
    for (int i = 0; i < n; ++i) {
      original.push_back(shards.bytes(i));
      all.insert(i);
    }
  }

  AlignedShards shards;
  std::vector<std::string> original;
  std::set<int> all;
};

struct RoundTripCase {
  int matrix;
  uint32_t k;
  uint32_t m;
};

// Decode after encode gives back every shard byte for byte, for every pattern
// of at most m losses; one loss more gives -1 and writes nothing (with a
// single parity too, where two losses once stopped the process).
TEST_F(ErasureCodeIsaTest, RoundTripAllErasurePatterns) {
  std::vector<RoundTripCase> cases;
  for (int matrix : {kVan, kCau}) {
    for (auto [k, m] : std::vector<std::pair<uint32_t, uint32_t>>{{2, 1}, {3, 1}, {4, 2}, {6, 3}, {21, 4}, {32, 3}}) {
      cases.push_back({matrix, k, m});
    }
  }
  cases.push_back({kCau, 40, 8});

  for (const auto& c : cases) {
    for (uint32_t len : {64u, 4113u}) {
      SCOPED_TRACE(testing::Message() << TechniqueName(c.matrix) << " k=" << c.k << " m=" << c.m << " len=" << len);
      ErasureCodeInterfaceRef codec = Make(c.matrix, c.k, c.m);
      ASSERT_TRUE(codec);
      const int n = static_cast<int>(c.k + c.m);
      AlignedShards shards(n, len);
      for (int i = 0; i < n; ++i) {
        if (i < static_cast<int>(c.k)) {
          shards.set(i, test::RandomBytes(len, 7 * i + len));
        } else {
          shards.fill(i, 0x55);
        }
      }
      ASSERT_EQ(codec->encode(shards.ptrs(), len), 0);
      std::vector<std::string> original;
      for (int i = 0; i < n; ++i) original.push_back(shards.bytes(i));
      std::set<int> all;
      for (int i = 0; i < n; ++i) all.insert(i);

      for (const auto& lost : LossPatterns(n, static_cast<int>(c.m), c.k * 100 + c.m)) {
        std::vector<void*> chunks = *shards.ptrs();
        for (int i : lost) {
          chunks[i] = nullptr;
          shards.fill(i, 0xA5);
        }
        ASSERT_EQ(codec->decode(all, chunks, shards.ptrs(), len), 0) << "lost" << PatternText(lost);
        for (int i = 0; i < n; ++i) {
          ASSERT_EQ(std::memcmp(shards.at(i), original[i].data(), len), 0)
              << "shard " << i << " after losing" << PatternText(lost);
        }
      }

      // m + 1 losses: refused, the lost buffers as they were, no table stored.
      std::vector<void*> chunks = *shards.ptrs();
      for (int i = 0; i <= static_cast<int>(c.m); ++i) {
        const int lost = (i * 5) % n;
        chunks[lost] = nullptr;
        shards.fill(lost, 0xA5);
      }
      const uint64_t tables = plugin_.tcache.getDecodingTableCacheSize(c.matrix);
      EXPECT_EQ(codec->decode(all, chunks, shards.ptrs(), len), -1);
      EXPECT_EQ(plugin_.tcache.getDecodingTableCacheSize(c.matrix), tables);
      for (int i = 0; i < n; ++i) {
        if (chunks[i] == nullptr) {
          EXPECT_EQ(shards.bytes(i), std::string(len, '\xA5')) << "shard " << i;
        }
      }
    }
  }
}

struct DecodePathCase {
  int matrix;
  std::vector<int> lost;
  const char* signature;  // null: rebuilt by XOR, no table
};

// k 4, m 2: which losses take the XOR shortcut and which a decoding table,
// under which signature; a repeated decode takes the stored table.
TEST_F(ErasureCodeIsaTest, DecodePathAndTableSignature) {
  const DecodePathCase cases[] = {
      {kVan, {2}, nullptr},           {kVan, {4}, nullptr},           {kVan, {0}, nullptr},
      {kVan, {5}, "+0+1+2+3-5"},      {kCau, {2}, "+0+1+3+4-2"},      {kCau, {4}, "+0+1+2+3-4"},
      {kVan, {1, 4}, "+0+2+3+5-1-4"}, {kCau, {1, 4}, "+0+2+3+5-1-4"}, {kVan, {0, 1}, "+2+3+4+5-0-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << TechniqueName(c.matrix) << " lost" << PatternText(c.lost));
    ErasureCodePluginIsa plugin;
    ErasureCodeInterfaceRef codec;
    ASSERT_EQ(plugin.factory(TechniqueName(c.matrix), 4, 2, &codec), 0);
    AlignedShards shards(6, 256);
    for (int i = 0; i < 4; ++i) shards.set(i, test::RandomBytes(256, 40 + i));
    ASSERT_EQ(codec->encode(shards.ptrs(), 256), 0);
    std::vector<std::string> original;
    for (int i = 0; i < 6; ++i) original.push_back(shards.bytes(i));

    for (int round = 0; round < 2; ++round) {
      std::vector<void*> chunks = *shards.ptrs();
      for (int i : c.lost) {
        chunks[i] = nullptr;
        shards.fill(i, 0);
      }
      ScopedCapture capture;
      ASSERT_EQ(codec->decode({0, 1, 2, 3, 4, 5}, chunks, shards.ptrs(), 256), 0);
      for (int i = 0; i < 6; ++i) EXPECT_EQ(shards.bytes(i), original[i]) << "shard " << i << " round " << round;
      if (c.signature == nullptr) {
        EXPECT_EQ(plugin.tcache.getDecodingTableCacheSize(c.matrix), 0u);
        EXPECT_EQ(LinesWith(capture, "reconstruct using region xor [" + std::to_string(c.lost[0]) + "]").size(), 1u);
        continue;
      }
      EXPECT_EQ(plugin.tcache.getDecodingTableCacheSize(c.matrix), 1u);
      EXPECT_EQ(plugin.tcache.getDecodingTableCacheSize(1 - c.matrix), 0u);
      EXPECT_EQ(LinesWith(capture, std::string("[ get table    ] = ") + c.signature).size(), 1u);
      EXPECT_EQ(LinesWith(capture, "[ put table    ]").size(), round == 0 ? 1u : 0u);
      unsigned char* table = nullptr;
      EXPECT_TRUE(plugin.tcache.getDecodingTableFromCache(c.signature, &table, c.matrix, 4, 2));
    }
  }
}

// At info level a decode that repeats the last loss pattern takes the last
// table without a lookup: patterns that change, repeat and come back, through
// the vector and the map form two steps each, each rebuild their own shards,
// never with the table of the one before. Steps alternate between two
// stripes of their own buffers and bytes, so a repeated pattern comes with
// other buffers, as every read's first stripe does. In 60 + 10 shards 0 and
// 64 (1 and 65, 5 and 69) would share a bit of the 64-bit loss mask: {0, 2}
// and {2, 64} are two patterns, in either form.
TEST_F(ErasureCodeIsaTest, RepeatedAndChangingPatternsAtInfoLevel) {
  test::ScopedLogLevel info(logger::level::info);
  const struct {
    int matrix;
    uint32_t k;
    uint32_t m;
    std::vector<std::vector<int>> patterns;
  } cases[] = {
      {kVan, 6, 3, {{0, 1}, {0, 1}, {0, 1}, {1, 4}, {0, 1}, {0, 1, 2}, {0, 1}, {7}, {7}, {3, 8}, {3, 8}}},
      {kCau, 6, 3, {{0, 1}, {0, 1}, {0, 1}, {1, 4}, {0, 1}, {0, 1, 2}, {0, 1}, {7}, {7}, {3, 8}, {3, 8}}},
      {kCau, 60, 10, {{0, 2}, {0, 2}, {2, 64}, {0, 2}, {64}, {0}, {64}, {1, 65, 69}, {1, 65, 69}, {1, 5, 69}}},
  };
  constexpr uint32_t kLen = 4096;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << TechniqueName(c.matrix) << " " << c.k << "+" << c.m);
    ErasureCodeInterfaceRef codec = Make(c.matrix, c.k, c.m);
    ASSERT_TRUE(codec);
    EncodedStripe stripes[] = {{*codec, kLen, 0, 60}, {*codec, kLen, 0, 61}};
    const int n = static_cast<int>(c.k + c.m);
    for (size_t step = 0; step < c.patterns.size(); ++step) {
      const std::vector<int>& lost = c.patterns[step];
      EncodedStripe& stripe = stripes[step % 2];
      SCOPED_TRACE(testing::Message() << "step " << step << " lost" << PatternText(lost));
      if (step / 2 % 2 == 0) {
        std::vector<void*> chunks = *stripe.shards.ptrs();
        for (int i : lost) {
          chunks[i] = nullptr;
          stripe.shards.fill(i, 0x3C);
        }
        ASSERT_EQ(codec->decode(stripe.all, chunks, stripe.shards.ptrs(), kLen), 0);
        for (int i = 0; i < n; ++i) {
          ASSERT_EQ(std::memcmp(stripe.shards.at(i), stripe.original[i].data(), kLen), 0) << "shard " << i;
        }
      } else {
        std::map<int, rpc::IOBuf> available;
        for (int i = 0; i < n; ++i) {
          if (std::find(lost.begin(), lost.end(), i) == lost.end()) available[i].append(stripe.original[i]);
        }
        std::map<int, rpc::IOBuf> decoded;
        ASSERT_EQ(codec->decode(stripe.all, available, &decoded), 0);
        for (int i : lost) ASSERT_TRUE(decoded[i].to_string() == stripe.original[i]) << "shard " << i;
      }
    }
  }
}

// At info level a repeated pattern goes to the kernel with the caller's own
// vector where its sources (the first k survivors) or its lost shards are a
// run of consecutive shards, and with copied pointers where not: every mix
// of the two rebuilds the shards of its own call. Each pattern is decoded
// first in the map form, which keeps the pattern the vector form then takes,
// then in the vector form into one stripe, the other and the first again
// (each with its own buffers and bytes).
TEST_F(ErasureCodeIsaTest, RepeatedPatternRunsAndCopiesRebuildTheCallsShards) {
  test::ScopedLogLevel info(logger::level::info);
  const struct {
    uint32_t k;
    uint32_t m;
    std::vector<std::vector<int>> patterns;
  } codes[] = {
      // Sources and lost shards: runs, runs and copied, copied and runs,
      // copied twice; parity only; one parity; back to the first.
      {4, 2, {{0, 1}, {0, 5}, {2, 3}, {1, 4}, {4, 5}, {5}, {0, 1}}},
      {8, 3, {{0, 1, 2}, {8, 10}, {6, 7}, {3, 9}, {2, 5, 10}, {9}, {0}, {0, 1, 2}}},
  };
  for (int matrix : {kVan, kCau}) {
    for (const auto& code : codes) {
      SCOPED_TRACE(testing::Message() << TechniqueName(matrix) << " " << code.k << "+" << code.m);
      ErasureCodeInterfaceRef codec = Make(matrix, code.k, code.m);
      ASSERT_TRUE(codec);
      const uint32_t len = 4096 / code.k;
      const int n = static_cast<int>(code.k + code.m);
      EncodedStripe stripes[] = {{*codec, len, 0, 70}, {*codec, len, 0, 71}};
      for (const auto& lost : code.patterns) {
        SCOPED_TRACE(testing::Message() << "lost" << PatternText(lost));
        std::map<int, rpc::IOBuf> available;
        for (int i = 0; i < n; ++i) {
          if (std::find(lost.begin(), lost.end(), i) == lost.end()) available[i].append(stripes[0].original[i]);
        }
        std::map<int, rpc::IOBuf> decoded;
        ASSERT_EQ(codec->decode(stripes[0].all, available, &decoded), 0);
        for (int i : lost) ASSERT_TRUE(decoded[i].to_string() == stripes[0].original[i]) << "shard " << i;
        for (int s : {1, 0, 1}) {
          EncodedStripe& stripe = stripes[s];
          std::vector<void*> chunks = *stripe.shards.ptrs();
          for (int i : lost) {
            chunks[i] = nullptr;
            stripe.shards.fill(i, 0x5A);
          }
          ASSERT_EQ(codec->decode(stripe.all, chunks, stripe.shards.ptrs(), len), 0);
          for (int i = 0; i < n; ++i) {
            ASSERT_EQ(std::memcmp(stripe.shards.at(i), stripe.original[i].data(), len), 0) << "shard " << i;
          }
        }
      }
    }
  }
}

// The bench's codes at its stripe sizes (a 4 KiB stripe of 1 KiB or 512-byte
// shards, a 1 MiB one of 256 or 128 KiB shards, where the XOR kernel streams
// its stores), on 64-byte-aligned buffers and on buffers one byte past it:
// every pattern of at most m losses rebuilds every shard byte for byte, and so
// does the same pattern decoded again into the same buffers (the last
// pattern's table, taken at info level).
TEST_F(ErasureCodeIsaTest, EveryPatternAtStripeSizesAlignedAndNot) {
  test::ScopedLogLevel info(logger::level::info);
  const struct {
    uint32_t k;
    uint32_t m;
  } codes[] = {{4, 2}, {8, 3}};
  for (int matrix : {kVan, kCau}) {
    for (const auto& code : codes) {
      for (uint32_t stripe : {4096u, 1u << 20}) {
        for (uint32_t offset : {0u, 1u}) {
          const uint32_t len = stripe / code.k;
          SCOPED_TRACE(testing::Message() << TechniqueName(matrix) << " " << code.k << "+" << code.m
                                          << " stripe=" << stripe << " offset=" << offset);
          ErasureCodeInterfaceRef codec = Make(matrix, code.k, code.m);
          ASSERT_TRUE(codec);
          const int n = static_cast<int>(code.k + code.m);
          EncodedStripe stripe_shards(*codec, len, offset, stripe);
          AlignedShards& shards = stripe_shards.shards;
          const std::vector<std::string>& original = stripe_shards.original;
          const std::set<int>& all = stripe_shards.all;
          for (const auto& lost : LossPatterns(n, static_cast<int>(code.m), 0)) {
            std::vector<void*> chunks = *shards.ptrs();
            for (int i : lost) chunks[i] = nullptr;
            for (int round = 0; round < 2; ++round) {
              for (int i : lost) shards.fill(i, 0xA5 + round);
              ASSERT_EQ(codec->decode(all, chunks, shards.ptrs(), len), 0) << "lost" << PatternText(lost);
              for (int i = 0; i < n; ++i) {
                ASSERT_EQ(std::memcmp(shards.at(i), original[i].data(), len), 0)
                    << "shard " << i << " round " << round << " after losing" << PatternText(lost);
              }
            }
          }
        }
      }
    }
  }
}

// Survivors whose rows do not invert: a Vandermonde matrix beyond its MDS
// range (made here without the range check) loses {0, 2, 5, 7, 8} of 6 + 5.
// The decode is refused, logged, and neither stores a table nor writes a lost
// buffer, so a second try fails the same way.
TEST_F(ErasureCodeIsaTest, SingularDecodeMatrixIsRefused) {
  ErasureCodeIsaDefault codec(plugin_.tcache, kVan, 6, 5);
  codec.prepare();
  AlignedShards shards(11, 64);
  for (int i = 0; i < 6; ++i) shards.set(i, test::RandomBytes(64, 90 + i));
  ASSERT_EQ(codec.encode(shards.ptrs(), 64), 0);
  std::vector<void*> chunks = *shards.ptrs();
  const int lost[] = {0, 2, 5, 7, 8};
  for (int i : lost) {
    chunks[i] = nullptr;
    shards.fill(i, 0xA5);
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ScopedCapture capture;
    EXPECT_EQ(codec.decode({0}, chunks, shards.ptrs(), 64), -1);
    test::ExpectErrorLines(capture, {"isa_decode: bad matrix"});
    EXPECT_EQ(LinesWith(capture, "[ put table    ]").size(), 0u);
    EXPECT_EQ(plugin_.tcache.getDecodingTableCacheSize(kVan), 0u);
    for (int i : lost) EXPECT_EQ(shards.bytes(i), std::string(64, '\xA5')) << "shard " << i;
  }
}

// Coding matrices and tables are built once per technique, k and m: a second
// codec, or init() run again (as the pool does), takes the stored ones and
// builds nothing.
TEST_F(ErasureCodeIsaTest, CodecsOfOneTripleShareTheirTables) {
  ScopedCapture capture;
  ErasureCodeInterfaceRef a = Make(kVan, 4, 2);
  ASSERT_TRUE(a);
  EXPECT_EQ(LinesWith(capture, "[ cache tables ] creating coeff for k=4 m=2").size(), 1u);
  EXPECT_EQ(LinesWith(capture, "[ cache tables ] creating tables for k=4 m=2").size(), 1u);

  ErasureCodeInterfaceRef b = Make(kVan, 4, 2);
  ASSERT_TRUE(b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(Isa(a)->coding_matrix(), Isa(b)->coding_matrix());
  EXPECT_EQ(Isa(a)->encoding_tables(), Isa(b)->encoding_tables());
  EXPECT_EQ(a->init(), 0);
  EXPECT_EQ(Isa(a)->coding_matrix(), Isa(b)->coding_matrix());
  EXPECT_EQ(Isa(a)->encoding_tables(), Isa(b)->encoding_tables());
  EXPECT_EQ(LinesWith(capture, "[ cache tables ]").size(), 2u);

  ErasureCodeInterfaceRef c = Make(kCau, 4, 2);
  ASSERT_TRUE(c);
  EXPECT_NE(Isa(c)->coding_matrix(), Isa(a)->coding_matrix());
  EXPECT_EQ(a->get_chunk_count(), 6u);
  EXPECT_EQ(a->get_data_chunk_count(), 4u);
}

struct ParseCase {
  const char* technique;
  uint32_t k;
  uint32_t m;
  int result;
  std::vector<const char*> messages;  // in order
};

// The limits of each technique; a refusal leaves the caller's codec and
// builds no table.
TEST_F(ErasureCodeIsaTest, ParseRefusesParametersOutOfRange) {
  const ParseCase cases[] = {
      {"reed_sol_van", 21, 4, 0, {}},
      {"reed_sol_van", 32, 3, 0, {}},
      {"reed_sol_van",
       32,
       4,
       -22,
       {"Vandermonde: k=32 should be less than 22 to guarantee an MDS codec with m=4: revert to k=21"}},
      {"reed_sol_van",
       40,
       6,
       -22,
       {"Vandermonde: k=40 should be less/equal than 32 : revert to k=32",
        "Vandermonde: m=6 should be less than 5 to guarantee an MDS codec: revert to m=4",
        "Vandermonde: k=32 should be less than 22 to guarantee an MDS codec with m=4: revert to k=21"}},
      {"cauchy", 40, 8, 0, {}},
      {"cauchy", 255, 1, 0, {}},
      {"cauchy", 255, 2, -22, {"k or m invalid, k=255 m=2"}},
      {"cauchy", 200, 100, -22, {"k or m invalid, k=200 m=100"}},
      {"reed_sol_van", 255, 2, -22, {"k or m invalid, k=255 m=2"}},
      {"reed_sol_van", 1, 1, -22, {"k or m invalid, k=1 m=1"}},
      {"cauchy", 1, 1, -22, {"k or m invalid, k=1 m=1"}},
      {"reed_sol_van", 2, 0, -22, {"k or m invalid, k=2 m=0"}},
      {"cauchy", 2, 0, -22, {"k or m invalid, k=2 m=0"}},
      {"cauchy", 0x80000000u, 2, -22, {"k or m invalid, k=2147483648 m=2"}},
      {"liberation", 4, 2, -22, {"unknown technique liberation"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.technique << " k=" << c.k << " m=" << c.m);
    ErasureCodePluginIsa plugin;
    ErasureCodeInterfaceRef before = std::make_shared<ErasureCodeIsaDefault>(plugin.tcache, kVan, 2, 1);
    ErasureCodeInterfaceRef codec = before;
    ScopedCapture capture;
    EXPECT_EQ(plugin.factory(c.technique, c.k, c.m, &codec), c.result);
    test::ExpectErrorLines(capture, c.messages);
    if (c.result == 0) {
      EXPECT_NE(codec, before);
      EXPECT_EQ(codec->get_chunk_count(), c.k + c.m);
      continue;
    }
    EXPECT_EQ(codec, before);
    EXPECT_EQ(LinesWith(capture, "[ cache tables ]").size(), 0u);
  }
}

// ceil(size / k) rounded up to 32 bytes, without wrapping near 4 GiB.
TEST_F(ErasureCodeIsaTest, ChunkSize) {
  const struct {
    uint32_t k;
    uint32_t object;
    uint32_t chunk;
  } cases[] = {
      {4, 4096, 1024}, {3, 4096, 1376}, {3, 0, 0}, {4, 1, 32}, {4, 100, 32}, {4, 0xFFFFFFFFu, 0x40000000u},
  };
  for (const auto& c : cases) {
    ErasureCodeInterfaceRef codec = Make(kCau, c.k, 2);
    ASSERT_TRUE(codec);
    EXPECT_EQ(codec->get_chunk_size(c.object), c.chunk) << "k=" << c.k << " size=" << c.object;
  }
}

}  // namespace
}  // namespace zelbo::tolm::common
