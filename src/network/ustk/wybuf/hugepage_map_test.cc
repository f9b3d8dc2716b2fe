/*
 * Runs the allocator's set-up over scratch directories and checks the resulting mappings, the area
 * file byte by byte, and the refusal of bad input. Physical addresses come from a table, from the
 * virtual addresses themselves or from a pagemap that reads as zeros, so no test depends on real
 * frame numbers. For attach mode, a child process first writes a good area file and exits; the
 * parent then spoils copies of it, expects a refusal for each, and finally attaches with the good
 * one. Offsets follow the file's layout: a 24-byte header, then 64 bytes per area.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "network/ustk/wybuf/testing/wybuf_env.h"
#include "network/ustk/wybuf/wybuf_internal.h"

namespace zelbo::tolm::network::ustk {
namespace {

// A file that cannot be opened gives an empty vector, so callers assert the size before indexing.
std::vector<unsigned char> ReadFile(const std::string& path) {
  std::vector<unsigned char> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  unsigned char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  fclose(f);
  return bytes;
}

// The mode is set explicitly because attaching refuses a file that group or others may write,
// whatever the umask left. A failed ASSERT here ends only this helper, not the test.
void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  chmod(path.c_str(), 0600);
}

// Starts at the highest byte, so the bytes 04 00 read as 4 on any host.
uint64_t Le(const std::vector<unsigned char>& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

void PutLe(std::vector<unsigned char>& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Writes `good` to `conf` with area `area` naming `path`.
void WithPath(std::vector<unsigned char> bytes, int area, const std::string& path, const std::string& conf) {
  // The path field is 32 bytes at offset 32 of a descriptor, so area 1's begins at 24 + 64 + 32 =
  // 120. A shorter path keeps a terminating zero within the field; `bytes` is a copy, so the
  // caller's good file stays intact.
  ASSERT_LT(path.size(), 32u);
  memset(&bytes[24 + 64 * area + 32], 0, 32);
  memcpy(&bytes[24 + 64 * area + 32], path.c_str(), path.size());
  WriteFile(conf, bytes);
}

// msync fails with ENOMEM when the range is not mapped; any other result counts as mapped. The
// address has to be page-aligned, or the EINVAL would read as "mapped".
bool Mapped(uint64_t addr) { return msync(reinterpret_cast<void*>(addr), 4096, MS_ASYNC) == 0 || errno != ENOMEM; }

TEST(WybufHugepageMap, PhysicalOrderBecomesVirtualOrder) {
  WYBUF_SKIP_WITHOUT_WINDOW();
  test::WybufScratch scratch;
  wybuf_options o = scratch.FileOptions(4 * kWybufGiB);
  o.addresses = WybufAddressSource::kTable;
  // Entry i is the address of the i-th area created. Sorted, the creation order becomes 1, 2, 0,
  // 3: the first three are contiguous from 1 to 4 GiB, and the one at 8 GiB stands alone.
  o.phys_table = {3 * kWybufGiB, 1 * kWybufGiB, 2 * kWybufGiB, 8 * kWybufGiB};
  ASSERT_EQ(wybuf_init_with(o), 0);

  // The final window starts one total size above the set-up window, here 4 GiB.
  const uint64_t window = WYBUF_VA_BASE + 4 * kWybufGiB;
  const uint64_t phys[] = {1 * kWybufGiB, 2 * kWybufGiB, 3 * kWybufGiB, 8 * kWybufGiB};
  const int created[] = {1, 2, 0, 3};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const wybuf_hp_area& a = g_hp_conf.areas[i];
    EXPECT_EQ(a.index, i);
    EXPECT_EQ(a.phys, phys[i]);
    // Virtual addresses run on without a gap even before area 3, whose physical address does not
    // follow area 2's.
    EXPECT_EQ(a.virt, window + i * kWybufGiB);
    EXPECT_EQ(a.first, 0u) << "the first pass is gone";
    EXPECT_EQ(std::string(a.path), scratch.Path("hp/wybuf_") + std::to_string(created[i]));
  }
  // Page indexes count through the areas in sorted order, so area i starts at page i * per_area.
  // The group number changes where physical contiguity breaks: the last page of area 2 is still in
  // group 0, the next one is in group 1.
  const uint32_t per_area = static_cast<uint32_t>(kWybufGiB >> kWybufPageShift);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(__g_cache_map->pages[i * per_area]->span->group, 0u) << i;
  EXPECT_EQ(__g_cache_map->pages[3 * per_area]->span->group, 1u);
  EXPECT_EQ(__g_cache_map->pages[3 * per_area - 1]->span->group, 0u);
  EXPECT_FALSE(Mapped(WYBUF_VA_BASE)) << "nothing left in the set-up window";

  void* buf = wybuf_malloc(300 << 20);
  ASSERT_NE(buf, nullptr);
  const wybuf_page* page = wybuf_page_get(buf);
  EXPECT_EQ(wybuf_get_phy(static_cast<char*>(buf) + 5), page->phys + 5);

  const std::vector<unsigned char> file = ReadFile(scratch.Path("wybuf_conf"));
  ASSERT_EQ(file.size(), 24u + 4 * 64);
  EXPECT_EQ(Le(file, 0, 2), 4u);
  EXPECT_EQ(Le(file, 2, 2), 0xFFFFu) << "no NUMA file: node unknown";
  // Unused header and descriptor bytes are checked too, so that the file holds nothing but the
  // documented fields.
  EXPECT_EQ(Le(file, 4, 4), 0u);
  EXPECT_EQ(Le(file, 8, 8), kWybufGiB);
  for (int i = 0; i < 4; ++i) {
    const size_t d = 24 + 64 * i;
    EXPECT_EQ(Le(file, d, 2), static_cast<uint64_t>(i));
    EXPECT_EQ(Le(file, d + 2, 6), 0u);
    EXPECT_EQ(Le(file, d + 8, 8), window + i * kWybufGiB);
    EXPECT_EQ(Le(file, d + 16, 8), phys[i]);
    EXPECT_EQ(Le(file, d + 24, 8), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&file[d + 32]), g_hp_conf.areas[i].path);
  }
  struct stat st {};
  ASSERT_EQ(stat(scratch.Path("wybuf_conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WybufHugepageMap, TwoMegabytePagesGive512AreasPerGiB) {
  // Set-up keeps one descriptor open per area until the final window is mapped: 512 here, plus
  // what the process already has.
  if (!test::RaiseFileLimit(700)) GTEST_SKIP() << "needs 700 open files (one memory file per area)";
  test::WybufScratch scratch;
  wybuf_options o = scratch.Options(kWybufGiB);
  o.hugepage_dir = scratch.dir().c_str();
  scratch.Mount2M(scratch.dir());
  scratch.Write("numa", "1\n");
  // The options hold a bare pointer, so the string has to outlive wybuf_init_with.
  const std::string numa = scratch.Path("numa");
  o.numa_file = numa.c_str();
  ASSERT_EQ(wybuf_init_with(o), 0);
  EXPECT_EQ(wybuf_get_mem_cnt(), 512);
  EXPECT_EQ(g_hp_conf.len, 2u << 20);
  EXPECT_EQ(g_hp_conf.node, 1);
  // Allocator pages do not depend on the area size: 1 GiB / 16384 is 64 KiB.
  EXPECT_EQ(__g_cache_map->total_pages, 16384u);
}

TEST(WybufHugepageMap, UnseenPhysicalAddressesFailBeforeAnyFile) {
  test::WybufScratch scratch;
  wybuf_options o = scratch.FileOptions(kWybufGiB);
  o.addresses = WybufAddressSource::kPagemap;
  // A frame number of 0 makes wybuf_virt2phys return UINT64_MAX, so the probe made before the
  // first area is created already fails.
  o.pagemap = "/dev/zero";  // every frame number reads as 0
  EXPECT_EQ(wybuf_init_with(o), -2);
  EXPECT_TRUE(std::filesystem::is_empty(scratch.Path("hp")));
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("wybuf_conf")));
}

// A set-up that fails late gives its mappings back; one that cannot count
// its areas makes none.
TEST(WybufHugepageMap, FailedSetUpLeavesNothingMapped) {
  struct Case {
    const char* what;
    uint64_t total;
    bool two_meg;
    const char* area_file;
    const char* says;
  };
  // The first case fails at the last step, after the final window is mapped, so everything has to
  // be undone. The second stops at the count: 128 GiB / 2 MiB = 65536, one more than 16 bits hold.
  const Case cases[] = {
      {"no directory for the area file", 2 * kWybufGiB, false, "missing/wybuf_conf",
       "failed to create wybuf config, err:No such file or directory\n"},
      {"65536 areas of 2 MiB", 128 * kWybufGiB, true, "wybuf_conf",
       "wybuf: 65536 areas of 2097152 bytes are more than 65535\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::WybufScratch scratch;
    wybuf_options o = scratch.FileOptions(c.total);
    if (c.two_meg) scratch.Mount2M(o.hugepage_dir);
    const std::string area_file = scratch.Path(c.area_file);
    o.area_file = area_file.c_str();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(wybuf_init_with(o), -2);
    // The whole of stderr is compared, so an additional message on either path fails the test.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.says);
    EXPECT_EQ(wybuf_get_mem_cnt(), 0);
    if (test::kWindowAtItsBase) {  // else the windows' addresses are ThreadSanitizer's
      EXPECT_FALSE(Mapped(WYBUF_VA_BASE)) << "set-up window";
      EXPECT_FALSE(Mapped(WYBUF_VA_BASE + c.total)) << "final window";
    }
    EXPECT_FALSE(std::filesystem::exists(area_file));
  }
}

// Areas made in the hugepage directory take its page size also when the
// caller names no directory: the one in effect is asked.
TEST(WybufHugepageMap, PageSizeOfTheDirectoryInEffect) {
  if (!test::RaiseFileLimit(700)) GTEST_SKIP() << "needs 700 open files (one area file per 2 MiB area)";
  test::WybufScratch scratch;
  wybuf_options o = scratch.FileOptions(kWybufGiB);
  const std::string dir = o.hugepage_dir;
  scratch.Mount2M(dir);
  // A set-up that fails after taking the directory leaves it in effect.
  o.addresses = WybufAddressSource::kPagemap;
  o.pagemap = "/dev/zero";
  // The probe fails only after the directory has been stored, and releasing the set-up does not
  // reset it. That is what the second set-up, which passes no directory, relies on.
  ASSERT_EQ(wybuf_init_with(o), -2);
  o.addresses = WybufAddressSource::kIdentity;
  o.hugepage_dir = nullptr;
  ASSERT_EQ(wybuf_init_with(o), 0);
  EXPECT_EQ(g_hp_conf.len, 2u << 20) << "2 MiB pages make 2 MiB areas";
  EXPECT_EQ(wybuf_get_mem_cnt(), 512);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(std::string(g_hp_conf.areas[0].path).rfind(dir + "/wybuf_", 0), 0u) << g_hp_conf.areas[0].path;
}

// Sets the allocator up in a child process over `scratch` (2 GiB of area
// files) and returns the area file it wrote.
std::vector<unsigned char> SetUpInAnotherProcess(test::WybufScratch& scratch) {
  // The child's mappings end with it, leaving the fixed addresses free in the parent, while the
  // area files and the area file remain on disk. _exit skips destructors and exit handlers, so the
  // child does not run the scratch object's destructor. A failed child yields an empty result.
  const pid_t child = fork();
  if (child == 0) _exit(wybuf_init_with(scratch.FileOptions(2 * kWybufGiB)) == 0 ? 0 : 1);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return ReadFile(scratch.Path("wybuf_conf"));
}

// Attaching with the area file as `spoil` left it is refused with a
// message that begins with `says` and the file's path, and nothing is mapped
// at the addresses the good file names.
void ExpectAttachRefused(test::WybufScratch& scratch, const std::vector<unsigned char>& good,
                         const std::function<void(const std::string&)>& spoil, const std::string& says) {
  const std::string conf = scratch.Path("wybuf_conf");
  // An earlier case may have left a FIFO or a symlink here: opening the first for writing would
  // block, and writing through the second would change its target.
  std::filesystem::remove(conf);
  WriteFile(conf, good);
  spoil(conf);
  wybuf_options o = scratch.FileOptions(2 * kWybufGiB);
  o.mode = 1;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(wybuf_init_with(o), -2);
  // Only the start is compared, since the reason after the path differs from case to case.
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(says + conf, 0), 0u);
  // Descriptor i holds its virtual address at 24 + 64 * i + 8, so these are bytes 32 and 96.
  EXPECT_FALSE(Mapped(Le(good, 24 + 8, 8)));
  EXPECT_FALSE(Mapped(Le(good, 24 + 64 + 8, 8)));
}

TEST(WybufHugepageMap, AttachRefusesAFileOfAnotherUser) {
  // As root, the process accepts files of uid 0 only, so uid 65534 is refused by ownership alone;
  // the mode stays 0600.
  if (geteuid() != 0) GTEST_SKIP() << "needs root (CAP_CHOWN) to give the area file to another user";
  test::WybufScratch scratch;
  const std::vector<unsigned char> good = SetUpInAnotherProcess(scratch);
  ASSERT_EQ(good.size(), 24u + 2 * 64) << "the set-up process failed";
  ExpectAttachRefused(
      scratch, good, [](const std::string& conf) { ASSERT_EQ(chown(conf.c_str(), 65534, 65534), 0); },
      "failed to open zconf:");
}

// A second process maps what the first set up, from the area file; an area
// file it cannot trust is refused before anything is mapped.
TEST(WybufHugepageMap, AttachTrustsOnlyAPrivateFileOfTheDirectory) {
  test::WybufScratch scratch;
  const std::vector<unsigned char> good = SetUpInAnotherProcess(scratch);
  ASSERT_EQ(good.size(), 24u + 2 * 64) << "the set-up process failed";
  const std::string conf = scratch.Path("wybuf_conf");
  const uint64_t virt0 = Le(good, 24 + 8, 8);
  const uint64_t virt1 = Le(good, 24 + 64 + 8, 8);
  scratch.Write("outside", "");
  // Sized like a real area, so that its location and not its length is what gets it refused.
  ASSERT_EQ(truncate(scratch.Path("outside").c_str(), static_cast<off_t>(kWybufGiB)), 0);

  const std::string open_failed = "failed to open zconf:";
  const std::string bad_data = "failed to read zconf:";
  struct Hostile {
    const char* what;
    std::function<void()> spoil;
    std::string says;
  };
  const Hostile cases[] = {
      {"group-writable", [&] { chmod(conf.c_str(), 0620); }, open_failed},
      {"others-writable", [&] { chmod(conf.c_str(), 0602); }, open_failed},
      {"a FIFO",
       [&] {
         std::filesystem::remove(conf);
         // Attaching opens without blocking, so it gets as far as the file type check instead of
         // waiting for a writer.
         ASSERT_EQ(mkfifo(conf.c_str(), 0600), 0);
       },
       open_failed},
      {"17 areas",
       [&] {
         // The 15 added descriptors make the file as long as its header claims, so a short read
         // cannot be the cause; 17 is one more than the attach buffer holds.
         std::vector<unsigned char> b = good;
         PutLe(b, 0, 17, 2);
         for (int i = 2; i < 17; ++i) b.insert(b.end(), good.begin() + 24, good.begin() + 24 + 64);
         WriteFile(conf, b);
       },
       bad_data},
      {"more areas than ours",
       [&] {
         // Three areas would fit in the buffer, so here it is the comparison with this process's
         // own count of 2 that refuses the file.
         std::vector<unsigned char> b = good;
         PutLe(b, 0, 3, 2);
         b.insert(b.end(), good.begin() + 24, good.begin() + 24 + 64);
         WriteFile(conf, b);
       },
       bad_data},
      {"a path outside the directory", [&] { WithPath(good, 1, scratch.Path("outside"), conf); }, bad_data},
      {"a path through ..", [&] { WithPath(good, 0, scratch.Path("hp/../outside"), conf); }, bad_data},
      {"a path without its end",
       [&] {
         std::vector<unsigned char> b = good;
         // Fills the whole field, leaving no terminating zero to be found within its 32 bytes.
         memset(&b[24 + 32], 'a', 32);
         WriteFile(conf, b);
       },
       bad_data},
      {"a symlink",
       [&] {
         // The target is itself acceptable, so the refusal can come only from the link.
         const std::string real = scratch.Path("real_conf");
         WriteFile(real, good);
         std::filesystem::remove(conf);
         std::filesystem::create_symlink(real, conf);
       },
       open_failed},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectAttachRefused(
        scratch, good, [&](const std::string&) { c.spoil(); }, c.says);
  }

  wybuf_options memfd = scratch.Options(2 * kWybufGiB);
  memfd.mode = 1;
  // The last case left a symlink. The good file restored here also serves the successful attach
  // below.
  std::filesystem::remove(conf);
  WriteFile(conf, good);
  EXPECT_EQ(wybuf_init_with(memfd), -2) << "memory files cannot be attached";

  wybuf_options o = scratch.FileOptions(2 * kWybufGiB);
  o.mode = 1;
  ASSERT_EQ(wybuf_init_with(o), 0);
  EXPECT_TRUE(Mapped(virt0));
  wybuf_mem_layout layout[2];
  uint64_t area = 0;
  ASSERT_EQ(wybuf_get_mem_layout(layout, 2, &area), 0);
  EXPECT_EQ(layout[0].virt, virt0);
  EXPECT_EQ(layout[1].virt, virt1);
  EXPECT_EQ(layout[1].phys, Le(good, 24 + 64 + 16, 8));

  // The mapping is the area file's memory.
  char* buf = static_cast<char*>(wybuf_malloc(4096));
  ASSERT_NE(buf, nullptr);
  memcpy(buf, "shared bytes", 12);
  const wybuf_page* page = wybuf_page_get(buf);
  // page->index counts allocator pages from the first area on, so dividing by the pages per area
  // gives the area: index 16384 is the first page of area 1.
  const int area_index = static_cast<int>(page->index / (kWybufGiB >> kWybufPageShift));
  const int fd = open(g_hp_conf.areas[area_index].path, O_RDONLY);
  ASSERT_GE(fd, 0);
  char back[12] = {};
  // An area maps its file from offset 0, so the distance from the area's start is also the file
  // offset. The bytes show up through a separate descriptor because the mapping is shared.
  const uint64_t offset = reinterpret_cast<uint64_t>(buf) - g_hp_conf.areas[area_index].virt;
  EXPECT_EQ(pread(fd, back, sizeof(back), static_cast<off_t>(offset)), 12);
  close(fd);
  EXPECT_EQ(std::string(back, 12), "shared bytes");
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
