/*
 * Drives memory registration, the translation maps and the vtophys map, and compares what the maps
 * are told and what they answer. A Recorder is a map whose callback stores its arguments, so a
 * case registers or unregisters pages, then takes the calls heard and compares them in order. The
 * vtophys cases instead plug in a lookup that computes physical addresses from a test variable.
 * Registration counts and the vtophys map belong to the process, so the cases count on their pages
 * being unregistered at the start, while some leave pages registered at the end.
 */
#include "network/ustk/device/ustk_vtophys.h"

#include <gtest/gtest.h>
#include <rte_eal.h>
#include <rte_malloc.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/testing/eal.h"

namespace zelbo::tolm::network::ustk {
namespace {

constexpr uint64_t k2M = kUstkMemPage;
constexpr uint64_t k1G = 1ULL << 30;
// Addresses nothing is mapped at: registration and the maps never touch
// the memory they describe.
constexpr uint64_t kBase = 0x500000000000ULL;

void* At(uint64_t a) { return reinterpret_cast<void*>(a); }

struct Call {
  ustk_mem_map_notify_action action;
  uint64_t addr;
  uint64_t len;
  uint64_t page_size;
  bool operator==(const Call&) const = default;
};
void PrintTo(const Call& c, std::ostream* os) {
  *os << (c.action == USTK_MEM_MAP_NOTIFY_REGISTER ? "REGISTER " : "UNREGISTER ") << std::hex << c.addr << " +" << c.len
      << " page " << c.page_size;
}
// The page size defaults to 0 because the scripts register with 0, and a map is expected to hear
// that 0 unchanged, not 2 MiB.
Call Reg(uint64_t addr, uint64_t len, uint64_t page = 0) { return {USTK_MEM_MAP_NOTIFY_REGISTER, addr, len, page}; }
Call Unreg(uint64_t addr, uint64_t len, uint64_t page = 0) { return {USTK_MEM_MAP_NOTIFY_UNREGISTER, addr, len, page}; }

// A map that records every call it receives; `fail` makes the calls fail.
struct Recorder {
  std::vector<Call> calls;
  int fail = 0;
  ustk_mem_map* map = nullptr;

  // Records first and returns the result afterwards, so a call made to fail is still found in
  // calls. Calls can arrive while ustk_mem_map_alloc is still running, when map is not yet set, so
  // nothing here may rely on that member.
  static int Notify(void* ctx, ustk_mem_map*, ustk_mem_map_notify_action action, void* vaddr, size_t len,
                    uint64_t page_size) {
    auto* r = static_cast<Recorder*>(ctx);
    r->calls.push_back({action, reinterpret_cast<uint64_t>(vaddr), len, page_size});
    return r->fail;
  }
  // The map keeps this object's address as its callback context, so a Recorder must stay in place
  // from here until its map is freed.
  void Create() { map = ustk_mem_map_alloc(0, &Recorder::Notify, this); }
  // Freeing the map sends UNREGISTER calls to Notify for runs still registered. The vector can
  // take them, as members are destroyed only after the destructor's body. A map freed earlier has
  // left null here, which is accepted.
  ~Recorder() { ustk_mem_map_free(&map); }
  // Moving the vector out leaves calls empty, so the next Take returns only what was heard since;
  // a bare Take() discards the earlier calls.
  std::vector<Call> Take() { return std::move(calls); }
};

class MemRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::StartEal());
    ASSERT_EQ(wytcp_mem_map_init(), 0);
    recorder_.Create();
    ASSERT_NE(recorder_.map, nullptr);
    // A new map hears one REGISTER call per run already registered, so an empty list proves that
    // the case starts from zero counts.
    EXPECT_TRUE(recorder_.calls.empty()) << "nothing was registered yet";
  }

  Recorder recorder_;
};

// One step of a registration script and the runs the listed maps hear.
struct Step {
  bool reg;
  uint64_t offset;  // from kBase
  uint64_t len;
  int result;
  std::vector<Call> heard;  // offsets from kBase
};
struct Script {
  const char* name;
  std::vector<Step> steps;
};
void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

class RegistrationScriptTest : public MemRegistrationTest, public ::testing::WithParamInterface<Script> {};

TEST_P(RegistrationScriptTest, MapsHearOneCallPerRunOfPagesWhoseRegistrationChanged) {
  int i = 0;
  for (const Step& s : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    const int rc = s.reg ? wytcp_mem_register(At(kBase + s.offset), s.len, 0)
                         : wytcp_mem_unregister(At(kBase + s.offset), s.len, 0);
    EXPECT_EQ(rc, s.result);
    // The recorder is emptied at every step, so a step is compared with its own calls alone, in
    // order: an extra call fails the step just as a missing one does.
    std::vector<Call> expected;
    for (Call c : s.heard) {
      c.addr += kBase;
      expected.push_back(c);
    }
    EXPECT_EQ(recorder_.Take(), expected);
  }
}

// In the first script the page's count goes 1, 2, 1, 0; only the changes from 0 to 1 and from 1 to
// 0 are heard, and the fifth step finds 0 and gets -22. In the second the counts of three pages go
// from 0, 1, 0 to 1, 2, 1, so pages 0 and 2 are heard as two calls with the silent middle between
// them. The last run spans 1022 MiB to 1026 MiB.
INSTANTIATE_TEST_SUITE_P(Scripts, RegistrationScriptTest,
                         ::testing::Values(Script{"APageRegisteredTwiceIsHeardOnceAndUnregisteredOnTheLastRelease",
                                                  {{true, 0, k2M, 0, {Reg(0, k2M)}},
                                                   {true, 0, k2M, 0, {}},
                                                   {false, 0, k2M, 0, {}},
                                                   {false, 0, k2M, 0, {Unreg(0, k2M)}},
                                                   {false, 0, k2M, -22, {}}}},
                                           Script{"SixMiBAroundARegisteredMiddleAreTwoRuns",
                                                  {{true, k2M, k2M, 0, {Reg(k2M, k2M)}},
                                                   {true, 0, 3 * k2M, 0, {Reg(0, k2M), Reg(2 * k2M, k2M)}},
                                                   {false, 0, 3 * k2M, 0, {Unreg(0, k2M), Unreg(2 * k2M, k2M)}},
                                                   {false, k2M, k2M, 0, {Unreg(k2M, k2M)}}}},
                                           Script{"AnUnregistrationWithAnUnregisteredPageChangesNothing",
                                                  {{true, 0, 2 * k2M, 0, {Reg(0, 2 * k2M)}},
                                                   {false, 0, 3 * k2M, -22, {}},
                                                   {false, 0, 2 * k2M, 0, {Unreg(0, 2 * k2M)}}}},
                                           Script{"RunsAcrossAGibibyteBoundaryStayOneRun",
                                                  {{true, k1G - k2M, 2 * k2M, 0, {Reg(k1G - k2M, 2 * k2M)}},
                                                   {false, k1G - k2M, 2 * k2M, 0, {Unreg(k1G - k2M, 2 * k2M)}}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pages 0 to 2 come from two registrations yet form one run of 6 MiB. Page 5 and the page at 3 GiB
// stand apart, so the late map hears three calls in address order, and three again when it is
// freed.
TEST_F(MemRegistrationTest, AMapMadeLateHearsOneRegisterPerRunAndItsTeardownUnregistersThem) {
  ASSERT_EQ(wytcp_mem_register(At(kBase), 2 * k2M, 0), 0);
  ASSERT_EQ(wytcp_mem_register(At(kBase + 2 * k2M), k2M, 0), 0) << "adjacent: the same run";
  ASSERT_EQ(wytcp_mem_register(At(kBase + 5 * k2M), k2M, 0), 0);
  ASSERT_EQ(wytcp_mem_register(At(kBase + 3 * k1G), k2M, 0), 0);
  // The fixture's map heard these registrations as they were made; dropping them lets the check
  // after the teardown see only calls that the late map caused.
  recorder_.Take();

  Recorder late;
  late.Create();
  EXPECT_EQ(late.Take(),
            (std::vector<Call>{Reg(kBase, 3 * k2M), Reg(kBase + 5 * k2M, k2M), Reg(kBase + 3 * k1G, k2M)}));
  ustk_mem_map_free(&late.map);
  EXPECT_EQ(late.map, nullptr);
  EXPECT_EQ(late.Take(),
            (std::vector<Call>{Unreg(kBase, 3 * k2M), Unreg(kBase + 5 * k2M, k2M), Unreg(kBase + 3 * k1G, k2M)}));
  EXPECT_TRUE(recorder_.Take().empty()) << "other maps are not told";
  // Page 8 has not been registered before, so its count goes from 0 to 1 and every listed map is
  // due a call.
  ASSERT_EQ(wytcp_mem_register(At(kBase + 8 * k2M), k2M, 0), 0);
  EXPECT_TRUE(late.Take().empty()) << "a freed map is off the list";
  EXPECT_EQ(recorder_.Take().size(), 1u);
}

// The failed call still leaves the count at 1, so the second registration makes it 2 without a
// callback. Two unregistrations are then needed: 2 to 1 is silent, 1 to 0 is heard.
TEST_F(MemRegistrationTest, AFailingMapEndsTheRegistrationWithItsResultAndTheCountsStay) {
  recorder_.fail = -5;
  EXPECT_EQ(wytcp_mem_register(At(kBase), k2M, 0), -5);
  recorder_.fail = 0;
  recorder_.Take();
  EXPECT_EQ(wytcp_mem_register(At(kBase), k2M, 0), 0);
  EXPECT_TRUE(recorder_.Take().empty()) << "the page counts as registered already";
  EXPECT_EQ(wytcp_mem_unregister(At(kBase), k2M, 0), 0);
  EXPECT_EQ(wytcp_mem_unregister(At(kBase), k2M, 0), 0);
  EXPECT_EQ(recorder_.Take(), (std::vector<Call>{Unreg(kBase, k2M)}));
}

struct BadRange {
  const char* name;
  uint64_t addr;
  uint64_t len;
  const char* message;
};
void PrintTo(const BadRange& c, std::ostream* os) { *os << c.name; }

class BadRangeTest : public MemRegistrationTest, public ::testing::WithParamInterface<BadRange> {};

TEST_P(BadRangeTest, IsRefusedEverywhereWithoutAnyChange) {
  const BadRange& c = GetParam();
  test::LogLines log;
  EXPECT_EQ(wytcp_mem_register(At(c.addr), c.len, 0), -22);
  EXPECT_EQ(wytcp_mem_unregister(At(c.addr), c.len, 0), -22);
  EXPECT_EQ(ustk_mem_map_set_translation(recorder_.map, c.addr, c.len, 7), -22);
  EXPECT_EQ(ustk_mem_map_clear_translation(recorder_.map, c.addr, c.len), -22);
  // Each of the four calls above must refuse the range and log it once.
  EXPECT_EQ(log.Count(c.message), 4u);
  EXPECT_TRUE(recorder_.Take().empty());
  // The mask turns 1ULL << 48 into 0 and leaves the other addresses as they are, so the lookup
  // itself gets an address it accepts. Reading 0, the default given in Create, shows that the 7
  // was not stored.
  EXPECT_EQ(ustk_mem_map_translate(recorder_.map, c.addr & (kUstkMemUserLimit - 1)), 0u);
}

// The third range is aligned to 2 MiB, so only the address limit can refuse it.
INSTANTIATE_TEST_SUITE_P(Ranges, BadRangeTest,
                         ::testing::Values(BadRange{"UnalignedAddress", kBase + 4096, k2M, "parameters, vaddr="},
                                           BadRange{"UnalignedLength", kBase, k2M + 4096, "parameters, vaddr="},
                                           BadRange{"BeyondTheUserSpace", kUstkMemUserLimit, k2M,
                                                    "invalid usermode virtual address"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MemMapTest, TranslationsAdvanceByPageAndClearBackToTheDefault) {
  ASSERT_TRUE(test::StartEal());
  ustk_mem_map* map = ustk_mem_map_alloc(42, nullptr, nullptr);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(ustk_mem_map_translate(map, kBase), 42u) << "no table yet";
  ASSERT_EQ(ustk_mem_map_set_translation(map, kBase, 3 * k2M, 0x1000000), 0);
  // The map returns the page's entry as stored and does not add the offset of 17; adding the
  // offset within the page is left to wytcp_vtophys.
  EXPECT_EQ(ustk_mem_map_translate(map, kBase + 17), 0x1000000u);
  // Page 2 holds 0x1000000 + 0x400000 = 0x1400000, again without the 5.
  EXPECT_EQ(ustk_mem_map_translate(map, kBase + 2 * k2M + 5), 0x1000000u + 2 * k2M);
  EXPECT_EQ(ustk_mem_map_translate(map, kBase + 3 * k2M), 42u) << "a new table starts with the default";
  EXPECT_EQ(ustk_mem_map_set_translation(map, kBase, 0, 1), 0) << "an empty range";
  ASSERT_EQ(ustk_mem_map_clear_translation(map, kBase + k2M, k2M), 0);
  EXPECT_EQ(ustk_mem_map_translate(map, kBase + k2M), 42u);
  EXPECT_EQ(ustk_mem_map_translate(map, kBase + 2 * k2M), 0x1000000u + 2 * k2M);
  test::LogLines log;
  EXPECT_EQ(ustk_mem_map_translate(map, kUstkMemUserLimit), 42u);
  EXPECT_EQ(log.Count("invalid usermode virtual address"), 1u);
  ustk_mem_map_free(&map);
  EXPECT_EQ(map, nullptr);
  // The first free has set map to null, so this call gets a pointer to null and the next one a
  // null pointer itself.
  ustk_mem_map_free(&map);
  ustk_mem_map_free(nullptr);
}

// The vtophys map over a physical lookup of the test's own.
class VtophysTest : public ::testing::Test {
 protected:
  // The lookup is replaced before the vtophys map is made, so registrations that reach its
  // callback read phys_. It places kBase at phys_ and keeps distances: kBase + 2 MiB answers phys_
  // + 2 MiB.
  void SetUp() override {
    ASSERT_TRUE(test::StartEal());
    phys_ = 0;
    wytcp_vtophys_set_virt2phy([](const void* addr) { return phys_ + (reinterpret_cast<uint64_t>(addr) - kBase); });
    ASSERT_EQ(wytcp_mem_map_init(), 0);
    ASSERT_EQ(wytcp_vtophys_init(), 0);
  }
  // The lookup is set for the whole process, so it must not outlive the case.
  void TearDown() override { wytcp_vtophys_set_virt2phy(nullptr); }

  // Static because the lookup is a plain function pointer: a lambda that captured the fixture
  // could not be converted to one.
  static inline uint64_t phys_ = 0;
};

// 1 GiB / 2 MiB gives 512 entries, with the last one 1022 MiB into the page. The address 3 MiB + 5
// falls in entry 1, which holds 5 GiB + 2 MiB; the remaining 1 MiB + 5 is added to that.
TEST_F(VtophysTest, AGibibytePageFillsFiveHundredTwelveEntriesThatAdvanceByTwoMiB) {
  phys_ = 5 * k1G;
  ASSERT_EQ(wytcp_mem_register(At(kBase), k1G, k1G), 0);
  EXPECT_EQ(wytcp_vtophys(At(kBase + 3 * k2M / 2 + 5)), phys_ + 3 * k2M / 2 + 5) << "3 MiB + 5 into the page";
  for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{511}}) {
    EXPECT_EQ(wytcp_vtophys(At(kBase + k * k2M)), phys_ + k * k2M) << "entry " << k;
  }
  EXPECT_EQ(wytcp_vtophys(At(kBase + k1G)), kUstkTranslationUnknown) << "beyond the page";
  ASSERT_EQ(wytcp_mem_unregister(At(kBase), k1G, k1G), 0);
  EXPECT_EQ(wytcp_vtophys(At(kBase + 3 * k2M / 2 + 5)), kUstkTranslationUnknown);
}

struct PhysCase {
  const char* name;
  uint64_t phys;       // physical address of kBase
  uint64_t page_size;  // of the registration
  int result;
  const char* message;
};
void PrintTo(const PhysCase& c, std::ostream* os) { *os << c.name; }

class VtophysRefusalTest : public VtophysTest, public ::testing::WithParamInterface<PhysCase> {};

TEST_P(VtophysRefusalTest, EndsTheRegistrationWithoutATranslation) {
  const PhysCase& c = GetParam();
  phys_ = c.phys;
  test::LogLines log;
  EXPECT_EQ(wytcp_mem_register(At(kBase), 2 * k2M, c.page_size), c.result);
  EXPECT_EQ(log.Count(c.message), 1u);
  EXPECT_EQ(wytcp_vtophys(At(kBase)), kUstkTranslationUnknown);
}

// In the first case all ones plus offset 0 stays all ones, so kBase already reads as unknown. The
// second uses page size 0, meaning 2 MiB, and its physical address is 4096 bytes off such a page.
// The third has pages of 3 MiB; the last asks for 8 MiB pages over a range of 4 MiB.
INSTANTIATE_TEST_SUITE_P(
    Cases, VtophysRefusalTest,
    ::testing::Values(PhysCase{"UnknownPhysicalAddress", kUstkTranslationUnknown, 2 * k2M, -14,
                               "could not get phys addr for"},
                      PhysCase{"UnalignedPhysicalAddress", k1G + 4096, 0, -22, "invalid paddr 0x"},
                      PhysCase{"PageSizeNotAMultipleOfTwoMiB", k1G, 3 * k2M / 2, -22, "page size for vaddr="},
                      PhysCase{"RangeNotAMultipleOfThePage", k1G, 4 * k2M, -22, "parameters, vaddr="}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VtophysTest, AnAddressBeyondTheUserSpaceIsUnknown) {
  test::LogLines log;
  EXPECT_EQ(wytcp_vtophys(At(kUstkMemUserLimit + 5)), kUstkTranslationUnknown);
  EXPECT_EQ(log.Count("invalid usermode virtual address"), 1u);
}

TEST(VtophysLiveTest, SmallPageSegmentsAreLeftOutAndFrameworkMemoryAnswersItsIoAddress) {
  ASSERT_TRUE(test::StartEal());
  ASSERT_EQ(wytcp_mem_map_init(), 0);
  // The capture has to start before the first wytcp_vtophys_init, because a later call returns at
  // once and would not report the segments again.
  test::LogLines log;
  ASSERT_EQ(wytcp_vtophys_init(), 0);
  EXPECT_EQ(log.Count("memory segments with pages below 2 MiB left out"), 1u) << "the environment has no hugepages";
  EXPECT_EQ(wytcp_vtophys_init(), 0) << "once per process";
  void* mem = rte_malloc("vtophys", 4096, 0);
  ASSERT_NE(mem, nullptr);
  // This memory lies in segments that were left out of the map, so the answer comes from the
  // framework's own addressing, which equals the virtual address only in this mode.
  if (rte_eal_iova_mode() == RTE_IOVA_VA) {
    EXPECT_EQ(wytcp_vtophys(static_cast<char*>(mem) + 9), reinterpret_cast<uint64_t>(mem) + 9);
  }
  int local = 0;
  EXPECT_EQ(wytcp_vtophys(&local), kUstkTranslationUnknown) << "memory of no one's registration";
  rte_free(mem);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
