// The areas of the allocator: created, told their physical addresses,
// sorted by them and mapped again in that order into the final window, so
// that physically contiguous memory is virtually contiguous too. The result
// goes to the area table and to the area file from which another process
// can map the same memory (attach mode).
#include <fcntl.h>
#include <numaif.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "network/ustk/wybuf/wybuf_internal.h"

namespace zelbo::tolm::network::ustk {

wybuf_hp_conf g_hp_conf;

namespace {

constexpr const char* kDefaultHugepageDir = "/dev/hugepages";
constexpr size_t kAreaFileHeader = 24;
constexpr size_t kAreaFileDescriptor = 64;

std::string g_hugepage_dir = kDefaultHugepageDir;
std::string g_pagemap = "/proc/self/pagemap";
std::vector<int> g_area_fds;  // open while set-up runs

// The area size is the page size of the hugetlbfs mount at `dir`: 2 MiB
// when its "pagesize" begins with "2M", else 1 GiB.
void wybuf_hp_size_detect(const char* dir, const char* mount_table) {
  g_hp_conf.len = kWybufAreaDefault;
  if (dir == nullptr) return;
  FILE* mounts = fopen(mount_table, "re");
  if (mounts == nullptr) return;
  char line[1024];
  while (fgets(line, sizeof(line), mounts) != nullptr) {
    char device[256], point[256], type[64], opts[512];
    if (sscanf(line, "%255s %255s %63s %511s", device, point, type, opts) != 4) continue;
    if (strcmp(type, "hugetlbfs") != 0 || strcmp(point, dir) != 0) continue;
    const char* size = strstr(opts, "pagesize=");
    if (size != nullptr && strncmp(size + strlen("pagesize="), "2M", 2) == 0) g_hp_conf.len = kWybufArea2M;
    break;
  }
  fclose(mounts);
}

uint16_t ReadNode(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0xFFFF;
  char text[4] = {};
  const ssize_t n = read(fd, text, 3);
  close(fd);
  if (n <= 0) return 0xFFFF;
  return static_cast<uint16_t>(atoi(text));
}

uint64_t AreaPhys(const wybuf_options& options, int i, const void* mapped) {
  switch (options.addresses) {
    case WybufAddressSource::kIdentity:
      return reinterpret_cast<uint64_t>(mapped);
    case WybufAddressSource::kTable:
      return static_cast<size_t>(i) < options.phys_table.size() ? options.phys_table[i] : UINT64_MAX;
    case WybufAddressSource::kPagemap:
      break;
  }
  return wybuf_virt2phys(mapped);
}

// Creates (or opens) area i and maps it for the first pass; -1 on failure.
int CreateArea(const wybuf_options& options, int i, wybuf_hp_area* area) {
  const uint64_t len = g_hp_conf.len;
  int fd = -1;
  bool populate = false;
  if (options.areas == WybufAreaSource::kMemfd) {
    const std::string name = "wybuf_" + std::to_string(i);
    fd = memfd_create(name.c_str(), MFD_CLOEXEC);
    area->path[0] = '\0';
  } else {
    const int n = snprintf(area->path, sizeof(area->path), "%s/%s%d", g_hugepage_dir.c_str(), "wybuf_", i);
    if (n < 0 || n >= kWybufPathLen) return -1;  // the area file could not name it
    fd = open(area->path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    populate = options.populate;
  }
  if (fd < 0) return -1;
  g_area_fds.push_back(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || (static_cast<uint64_t>(st.st_size) < len && ftruncate(fd, static_cast<off_t>(len)) != 0)) {
    return -1;
  }
  void* want = reinterpret_cast<void*>(WYBUF_VA_BASE + static_cast<uint64_t>(i) * len);
  void* mapped = mmap(want, len, PROT_READ | PROT_WRITE, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
  if (mapped == MAP_FAILED) return -1;
  area->first = reinterpret_cast<uint64_t>(mapped);
  area->phys = AreaPhys(options, i, mapped);
  return area->phys == UINT64_MAX ? -1 : 0;
}

// Reserves room for `count` areas near `cursor` without displacing any
// mapping; returns where the run may start (cursor unchanged when none).
uint64_t ReserveRun(uint64_t cursor, uint32_t count) {
  const uint64_t len = g_hp_conf.len;
  for (uint32_t n = count + 1; n > 0; --n) {
    void* got =
        mmap(reinterpret_cast<void*>(cursor), n * len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (got == MAP_FAILED) continue;
    munmap(got, n * len);
    return (reinterpret_cast<uint64_t>(got) + len - 1) / len * len;
  }
  return cursor;
}

int MapFinalWindow(const wybuf_options& options, const std::vector<int>& fd_of_area) {
  const uint64_t len = g_hp_conf.len;
  const bool populate = options.areas == WybufAreaSource::kHugetlbfs && options.populate;
  const uint32_t count = g_hp_conf.mem_cnt;
  // run[i]: areas in the physically contiguous run that starts at i (0 inside a run).
  std::vector<uint32_t> run(count, 0);
  for (uint32_t i = 0, start = 0; i < count; ++i) {
    if (i > 0 && g_hp_conf.areas[i - 1].phys + len == g_hp_conf.areas[i].phys) {
      ++run[start];
    } else {
      start = i;
      run[i] = 1;
    }
  }
  uint64_t cursor = WYBUF_VA_BASE + DEFAULT_HP_SIZE_TOTAL;
  for (uint32_t i = 0; i < count; ++i) {
    wybuf_hp_area& area = g_hp_conf.areas[i];
    area.index = static_cast<uint16_t>(i);
    if (run[i] > 0) cursor = ReserveRun(cursor, run[i]);
    void* mapped = mmap(reinterpret_cast<void*>(cursor), len, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_FIXED_NOREPLACE | (populate ? MAP_POPULATE : 0), fd_of_area[i], 0);
    if (mapped == MAP_FAILED) return -1;
    area.virt = reinterpret_cast<uint64_t>(mapped);
    cursor += len;
  }
  // Devices that use virtual addresses see the final window.
  if (options.addresses == WybufAddressSource::kIdentity) {
    for (uint32_t i = 0; i < count; ++i) g_hp_conf.areas[i].phys = g_hp_conf.areas[i].virt;
  }
  return 0;
}

void WriteLe(unsigned char* out, uint64_t value, int bytes) {
  for (int b = 0; b < bytes; ++b) out[b] = static_cast<unsigned char>(value >> (8 * b));
}

uint64_t ReadLe(const unsigned char* in, int bytes) {
  uint64_t v = 0;
  for (int b = bytes - 1; b >= 0; --b) v = (v << 8) | in[b];
  return v;
}

bool WriteAll(int fd, const void* data, size_t n) { return write(fd, data, n) == static_cast<ssize_t>(n); }

int WriteAreaFile(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "failed to create wybuf config, err:%s\n", strerror(errno));
    return -1;
  }
  fchmod(fd, 0600);
  unsigned char hdr[kAreaFileHeader] = {};
  WriteLe(hdr, g_hp_conf.mem_cnt, 2);
  WriteLe(hdr + 2, g_hp_conf.node, 2);
  WriteLe(hdr + 8, g_hp_conf.len, 8);
  WriteLe(hdr + 16, reinterpret_cast<uint64_t>(g_hp_conf.areas), 8);
  if (!WriteAll(fd, hdr, sizeof(hdr))) {
    fprintf(stderr, "failed to write wybuf hdr, err:%s\n", strerror(errno));
    close(fd);
    return -1;
  }
  std::vector<unsigned char> body(kAreaFileDescriptor * g_hp_conf.mem_cnt, 0);
  for (uint32_t i = 0; i < g_hp_conf.mem_cnt; ++i) {
    unsigned char* d = body.data() + i * kAreaFileDescriptor;
    const wybuf_hp_area& area = g_hp_conf.areas[i];
    WriteLe(d, area.index, 2);
    WriteLe(d + 8, area.virt, 8);
    WriteLe(d + 16, area.phys, 8);
    memcpy(d + 32, area.path, kWybufPathLen);
  }
  if (!WriteAll(fd, body.data(), body.size())) {
    fprintf(stderr, "failed to write wybuf data, err:%s\n", strerror(errno));
    close(fd);
    return -1;
  }
  close(fd);
  return 0;
}

// Whether `path` names a file directly inside `dir`, both resolved.
bool InsideDirectory(const char* path, const std::string& dir) {
  char real_dir[PATH_MAX], real_path[PATH_MAX];
  if (realpath(dir.c_str(), real_dir) == nullptr || realpath(path, real_path) == nullptr) return false;
  const size_t n = strlen(real_dir);
  return strncmp(real_path, real_dir, n) == 0 && real_path[n] == '/' && strchr(real_path + n + 1, '/') == nullptr;
}

// Unmaps the first `mapped` attached areas and forgets every recorded
// address, so that nothing unmaps what another mapping holds there.
void ForgetAttached(uint32_t mapped) {
  for (uint32_t i = 0; i < g_hp_conf.mem_cnt; ++i) {
    if (i < mapped) munmap(reinterpret_cast<void*>(g_hp_conf.areas[i].virt), g_hp_conf.len);
    g_hp_conf.areas[i].virt = 0;
  }
}

// The area file names paths and fixed addresses to map: it is trusted only
// when root or we own it, nobody else may write it, it is no symlink, and
// every area it names is a file of the hugepage directory.
int wybuf_phys_attach(const wybuf_options& options) {
  const char* path = options.area_file;
  // Not blocking: a FIFO in its place would hang the open before its type is seen.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    fprintf(stderr, "failed to open zconf:%s, err:%s\n", path, strerror(errno));
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != getuid()) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fprintf(stderr, "failed to open zconf:%s, err:%s\n", path, "not a private file of root or this user");
    close(fd);
    return -1;
  }
  unsigned char hdr[kAreaFileHeader];
  if (read(fd, hdr, sizeof(hdr)) != static_cast<ssize_t>(sizeof(hdr))) {
    fprintf(stderr, "failed to read zconf:%s, err:%s\n", path, strerror(errno));
    close(fd);
    return -1;
  }
  const uint32_t count = static_cast<uint32_t>(ReadLe(hdr, 2));
  errno = 0;
  unsigned char body[kAreaFileDescriptor * kWybufAttachMaxAreas];
  const size_t want = kAreaFileDescriptor * count;
  // Our own table has mem_cnt entries and the buffer 16: a file naming
  // other counts or another area size describes other memory.
  if (count > kWybufAttachMaxAreas || count != g_hp_conf.mem_cnt || ReadLe(hdr + 8, 8) != g_hp_conf.len ||
      read(fd, body, want) != static_cast<ssize_t>(want)) {
    fprintf(stderr, "failed to read zconf:%s data, err:%s\n", path, errno != 0 ? strerror(errno) : "bad count");
    close(fd);
    return -1;
  }
  close(fd);
  // Check every descriptor before mapping any.
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* d = body + i * kAreaFileDescriptor;
    wybuf_hp_area& area = g_hp_conf.areas[i];
    area.index = static_cast<uint16_t>(ReadLe(d, 2));
    area.virt = ReadLe(d + 8, 8);
    area.phys = ReadLe(d + 16, 8);
    area.first = 0;
    memcpy(area.path, d + 32, kWybufPathLen);
    if (memchr(area.path, '\0', kWybufPathLen) == nullptr || area.path[0] == '\0' ||
        !InsideDirectory(area.path, g_hugepage_dir) || area.virt % g_hp_conf.len != 0) {
      fprintf(stderr, "failed to read zconf:%s data, err:%s\n", path, "area outside the hugepage directory");
      ForgetAttached(0);
      return -1;
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    wybuf_hp_area& area = g_hp_conf.areas[i];
    const int afd = open(area.path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (afd < 0) {
      fprintf(stderr, "failed to open wybuf:%s, err:%s\n", area.path, strerror(errno));
      ForgetAttached(i);
      return -1;
    }
    struct stat ast {};
    if (fstat(afd, &ast) != 0 || static_cast<uint64_t>(ast.st_size) < g_hp_conf.len) {
      fprintf(stderr, "failed to get wybuf:%s size, err:%s\n", area.path, strerror(errno));
      close(afd);
      ForgetAttached(i);
      return -1;
    }
    void* want_at = reinterpret_cast<void*>(area.virt);
    void* mapped = mmap(want_at, g_hp_conf.len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, afd, 0);
    close(afd);
    if (mapped != want_at) {
      if (mapped != MAP_FAILED) munmap(mapped, g_hp_conf.len);
      fprintf(stderr, "failed to map wybuf:%s, err:%s\n", area.path, strerror(errno));
      ForgetAttached(i);
      return -1;
    }
  }
  return 0;
}

void CloseAreaFds() {
  for (int fd : g_area_fds) close(fd);
  g_area_fds.clear();
}

}  // namespace

uint64_t wybuf_virt2phys(const void* addr) {
  const long page = sysconf(_SC_PAGESIZE);
  const int fd = open(g_pagemap.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return UINT64_MAX;
  uint64_t entry = 0;
  const uint64_t va = reinterpret_cast<uint64_t>(addr);
  const ssize_t n = pread(fd, &entry, sizeof(entry), static_cast<off_t>(va / page * sizeof(entry)));
  close(fd);
  const uint64_t pfn = entry & ((1ULL << 55) - 1);
  if (n != sizeof(entry) || pfn == 0) return UINT64_MAX;
  return pfn * page + va % page;
}

int wybuf_phys_init(const wybuf_options& options) {
  if (options.hugepage_dir != nullptr) g_hugepage_dir = options.hugepage_dir;
  if (options.pagemap != nullptr) g_pagemap = options.pagemap;
  // Areas in the hugepage directory take its page size even when the
  // directory is the default one: a 1 GiB area made of 2 MiB pages is not
  // physically contiguous, and the addresses handed out for it would be
  // wrong past its first page.
  const bool in_hugepage_dir = options.areas == WybufAreaSource::kHugetlbfs;
  wybuf_hp_size_detect(options.hugepage_dir != nullptr || in_hugepage_dir ? g_hugepage_dir.c_str() : nullptr,
                       options.mount_table);
  // The area count is 16 bits wide (in the table and in the area file).
  const uint64_t areas = DEFAULT_HP_SIZE_TOTAL / g_hp_conf.len;
  if (areas > UINT16_MAX) {
    fprintf(stderr, "wybuf: %lu areas of %lu bytes are more than %u\n", static_cast<unsigned long>(areas),
            static_cast<unsigned long>(g_hp_conf.len), static_cast<unsigned>(UINT16_MAX));
    return -1;
  }
  g_hp_conf.mem_cnt = static_cast<uint16_t>(areas);
  g_hp_conf.node = ReadNode(options.numa_file);
  g_hp_conf.areas = static_cast<wybuf_hp_area*>(wybuf_book_alloc(sizeof(wybuf_hp_area) * g_hp_conf.mem_cnt));
  if (g_hp_conf.areas == nullptr) return -1;
  memset(g_hp_conf.areas, 0, sizeof(wybuf_hp_area) * g_hp_conf.mem_cnt);

  if (options.mode & 1) {
    if (options.areas == WybufAreaSource::kMemfd) {
      fprintf(stderr, "failed to open zconf:%s, err:%s\n", options.area_file, "memory files cannot be attached");
      return -1;
    }
    return wybuf_phys_attach(options);
  }
  int probe = 0;
  if (options.addresses == WybufAddressSource::kPagemap && wybuf_virt2phys(&probe) == UINT64_MAX) {
    fprintf(stderr, "wybuf: physical addresses are not visible to this process\n");
    return -1;
  }

  int saved_mode = 0;
  unsigned long saved_mask[16] = {};
  const bool saved = get_mempolicy(&saved_mode, saved_mask, sizeof(saved_mask) * 8, nullptr, 0) == 0;
  if (g_hp_conf.node != 0xFFFF) {
    unsigned long preferred = 1UL << (g_hp_conf.node % 64);
    set_mempolicy(MPOL_PREFERRED, &preferred, 64);
  }
  int rc = 0;
  for (uint32_t i = 0; i < g_hp_conf.mem_cnt && rc == 0; ++i)
    rc = CreateArea(options, static_cast<int>(i), &g_hp_conf.areas[i]);
  std::vector<int> fd_of_area;
  if (rc == 0) {
    // Sort by physical address, carrying each area's open file along.
    std::vector<std::pair<wybuf_hp_area, int>> sorted;
    for (uint32_t i = 0; i < g_hp_conf.mem_cnt; ++i) sorted.emplace_back(g_hp_conf.areas[i], g_area_fds[i]);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first.phys < b.first.phys; });
    for (uint32_t i = 0; i < g_hp_conf.mem_cnt; ++i) {
      g_hp_conf.areas[i] = sorted[i].first;
      fd_of_area.push_back(sorted[i].second);
    }
    rc = MapFinalWindow(options, fd_of_area);
  }
  for (uint32_t i = 0; i < g_hp_conf.mem_cnt; ++i) {
    wybuf_hp_area& area = g_hp_conf.areas[i];
    if (area.first != 0) munmap(reinterpret_cast<void*>(area.first), g_hp_conf.len);
    area.first = 0;
  }
  CloseAreaFds();
  if (!saved || set_mempolicy(saved_mode, saved_mask, sizeof(saved_mask) * 8) != 0)
    set_mempolicy(MPOL_DEFAULT, nullptr, 0);
  if (rc != 0) return -1;
  return WriteAreaFile(options.area_file);
}

void wybuf_phys_release() {
  CloseAreaFds();
  if (g_hp_conf.areas != nullptr) {
    for (uint32_t i = 0; i < g_hp_conf.mem_cnt; ++i) {
      wybuf_hp_area& area = g_hp_conf.areas[i];
      if (area.first != 0) munmap(reinterpret_cast<void*>(area.first), g_hp_conf.len);
      if (area.virt != 0) munmap(reinterpret_cast<void*>(area.virt), g_hp_conf.len);
    }
    free(g_hp_conf.areas);
  }
  g_hp_conf = {};
}

void wybuf_hp_info_dump(FILE* out) {
  if (out == nullptr) out = stderr;
  fprintf(out, "%s\n", __func__);
  fprintf(out, "hugepage size: %lu, cnt: %d, node: %d\n", static_cast<unsigned long>(g_hp_conf.len), g_hp_conf.mem_cnt,
          g_hp_conf.node);
  for (uint32_t i = 0; i < g_hp_conf.mem_cnt; ++i) {
    const wybuf_hp_area& a = g_hp_conf.areas[i];
    fprintf(out, "hugepage[%d]:\n", a.index);
    fprintf(out, "\tvirt addr: 0x%lx\n", static_cast<unsigned long>(a.virt));
    fprintf(out, "\tphys addr: 0x%lx\n", static_cast<unsigned long>(a.phys));
    fprintf(out, "\tfile path: %s\n", a.path);
  }
}

}  // namespace zelbo::tolm::network::ustk
