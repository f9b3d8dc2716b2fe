/*
 * Feeds tables of texts to the three readers of sizes in the environment and checks what each
 * gives, refused texts included. Every row passes its own lookup in place of the process
 * environment, so the result does not depend on the variables set where the test runs. The lookup
 * answers one variable's name and gives null for others, so a reader that asked for another name
 * would take its default and fail the rows that want something else.
 */
#include "kv/quarnode/memstore_budget.h"

#include <gtest/gtest.h>

#include <string>

namespace zelbo::tolm::kv::qn {
namespace {

TEST(MemStoreBudgetTest, ValuesAndRefusedValues) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  struct Case {
    const char* text;  // null: unset
    uint64_t physical;
    uint64_t want;
  };
  // Both bounds are inclusive: 1024T is 1024 << 40, exactly 2^50, and is taken, while 1025T is
  // refused. A refused value is not moved to the nearest bound: 63M gives 8 GiB, half of the row's
  // 16 GiB, and not the 64 MiB minimum.
  const Case cases[] = {
      {nullptr, 16 * kGiB, 8 * kGiB},  // half the machine
      {"", 16 * kGiB, 8 * kGiB},
      {nullptr, 64 << 20, kMinMemStoreBudget},  // never below the least
      {nullptr, 0, kMinMemStoreBudget},         // the system did not say
      {"1073741824", 16 * kGiB, kGiB},
      {"67108864", 16 * kGiB, kMinMemStoreBudget},
      {"1125899906842624", 16 * kGiB, uint64_t{1} << 50},
      // The run script's suffixes, binary, as QN_STORE_BYTES takes them.
      {"1G", 16 * kGiB, kGiB},
      {"64M", 16 * kGiB, kMinMemStoreBudget},
      {"1048576K", 16 * kGiB, kGiB},
      {"1T", 16 * kGiB, kGiB << 10},
      {"1024T", 16 * kGiB, uint64_t{1} << 50},
      // Refused: the default stays.
      {"67108863", 16 * kGiB, 8 * kGiB},
      {"1125899906842625", 16 * kGiB, 8 * kGiB},
      {"-1", 16 * kGiB, 8 * kGiB},
      {"1GiB", 16 * kGiB, 8 * kGiB},
      {"1g", 16 * kGiB, 8 * kGiB},
      {"G", 16 * kGiB, 8 * kGiB},
      {" 1G", 16 * kGiB, 8 * kGiB},
      {"1025T", 16 * kGiB, 8 * kGiB},
      {"17179869184T", 16 * kGiB, 8 * kGiB},  // 2^64 bytes: past the word
      {"63M", 16 * kGiB, 8 * kGiB},
      {"99999999999999999999999", 16 * kGiB, 8 * kGiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
    // The row's physical size replaces the default argument, which would ask the machine and make
    // the wanted halves vary.
    const uint64_t got = ReadMemStoreBudget(
        [&c](const char* name) -> const char* {
          return std::string(name) == "QUARNODE_MEMSTORE_MAX_BYTES" ? c.text : nullptr;
        },
        c.physical);
    EXPECT_EQ(c.want, got);
  }
  // The one check here that asks the real system; 0 would mean that sysconf gave no page count or
  // page size.
  EXPECT_GT(PhysicalMemoryBytes(), 0u);
}

TEST(MemStoreBudgetTest, PrefaultValuesAndRefusedValues) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  struct Case {
    const char* text;  // null: unset
    uint64_t budget;
    uint64_t want;
  };
  // Half the budget caps an accepted value instead of refusing it: 268435456 under a 256 MiB
  // budget gives 128 MiB. The default is capped the same way, so 64 MiB becomes 32 MiB under a 64
  // MiB budget.
  const Case cases[] = {
      {nullptr, 1024 * kMiB, kDefaultMemStorePrefault},
      {"", 1024 * kMiB, kDefaultMemStorePrefault},
      {nullptr, 64 * kMiB, 32 * kMiB},  // never above half the budget
      {"0", 1024 * kMiB, 0},
      {"268435456", 1024 * kMiB, 256 * kMiB},
      {"268435456", 256 * kMiB, 128 * kMiB},
      {"256M", 1024 * kMiB, 256 * kMiB},
      // Refused: the default stays.
      {"-1", 1024 * kMiB, kDefaultMemStorePrefault},
      {"64MiB", 1024 * kMiB, kDefaultMemStorePrefault},
      {"1125899906842625", 1024 * kMiB, kDefaultMemStorePrefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
    const uint64_t got = ReadMemStorePrefault(c.budget, [&c](const char* name) -> const char* {
      return std::string(name) == "QUARNODE_MEMSTORE_PREFAULT_BYTES" ? c.text : nullptr;
    });
    EXPECT_EQ(c.want, got);
  }
}

TEST(MemStoreBudgetTest, BufferPrefaultValuesAndRefusedValues) {
  // Here 0 is a valid size, not a refused one, and must not turn into the default. 1M is 1 << 20,
  // while 1MiB has more than one character after its digits and is refused.
  const struct {
    const char* text;  // null: unset
    uint64_t want;
  } cases[] = {
      {nullptr, kDefaultBufferPrefault}, {"0", 0},        {"1048576", 1048576},
      {"-5", kDefaultBufferPrefault},    {"1M", 1048576}, {"1MiB", kDefaultBufferPrefault},
      {"", kDefaultBufferPrefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
    EXPECT_EQ(c.want, ReadBufferPrefault([&c](const char* name) -> const char* {
                return std::string(name) == "QUARNODE_BUFFER_PREFAULT_BYTES" ? c.text : nullptr;
              }));
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
