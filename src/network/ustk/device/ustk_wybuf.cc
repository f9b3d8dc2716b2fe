/*
 * Ties the wybuf memory areas to the packet framework. Init chooses how the areas are backed and
 * addressed, clears the pool table and creates them; post-init then registers them as external
 * memory and maps them for DMA on the ports. Creating a packet pool takes one block from the
 * areas, fills it with mbufs and enters it in the pool table. wybuf_get_mbuf and wytcp_wybuf_free
 * use that table to tell packet memory from plain blocks. The wytcp_ext functions do the
 * registration and DMA mapping for regions that the caller supplies.
 */
#include "network/ustk/device/ustk_wybuf.h"

#include <errno.h>
#include <linux/magic.h>
#include <rte_dev.h>
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <rte_memory.h>
#include <rte_mempool.h>
#include <sys/statfs.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/mutex.h"
#include "network/ustk/base/log.h"

namespace zelbo::tolm::network::ustk {

namespace {

constexpr uint32_t kWybufMaxAreas = 64;

// Filled at set-up, then read without the lock (each packet's lookup):
// the lock serialises the appends and guards no member the lookups read.
wybuf_pool_area g_wybuf_mp[kWybufMaxPools];
int g_wybuf_mp_cnt = 0;
// The memory-file notice comes once a process.
std::atomic<bool> g_said_memory_files{false};
common::SpinLock g_wybuf_mp_lock;

// Where the areas are and how large each is; false outside 1..64 areas.
bool ReadAreas(std::vector<wybuf_mem_layout>* areas, uint64_t* area_size) {
  const uint32_t n = wybuf_get_mem_cnt();
  if (n < 1 || n > kWybufMaxAreas) return false;
  areas->resize(n);
  return wybuf_get_mem_layout(areas->data(), n, area_size) == 0;
}

// The spaces around the word make it match a whole field: in "hugetlbfs /dev/hugepages hugetlbfs
// rw 0 0" the third field matches, the first does not. A table that cannot be opened counts as no
// mount.
bool HugetlbfsMounted(const char* mount_table) {
  FILE* mounts = fopen(mount_table, "re");
  if (mounts == nullptr) return false;
  char line[1024];
  bool found = false;
  while (!found && fgets(line, sizeof(line), mounts) != nullptr) found = strstr(line, " hugetlbfs ") != nullptr;
  fclose(mounts);
  return found;
}

constexpr const char* kDefaultHugepageDir = "/dev/hugepages";

// A directory that statfs cannot query, for example one that does not exist, also answers false.
bool DirOnHugetlbfs(const char* dir) {
  struct statfs st {};
  return statfs(dir, &st) == 0 && static_cast<uint64_t>(st.f_type) == HUGETLBFS_MAGIC;
}

// Null allows every port; otherwise the device name must occur somewhere in the text of the list.
bool PortAllowed(const char* allow, const char* name) { return allow == nullptr || strstr(allow, name) != nullptr; }

// Maps one run on every valid port the allow list names.
int MapRun(const char* allow, uint16_t ports, void* va, uint64_t iova, uint64_t len) {
  for (uint16_t port = 0; port < ports; ++port) {
    if (!rte_eth_dev_is_valid_port(port)) continue;
    char name[RTE_ETH_NAME_MAX_LEN] = {};
    rte_eth_dev_info info{};
    if (rte_eth_dev_get_name_by_port(port, name) != 0 || rte_eth_dev_info_get(port, &info) != 0 ||
        info.device == nullptr) {
      USTK_LOG(kUstkLogError, "failed to get ether dev <port:%d>\n", port);
      return -1;
    }
    if (!PortAllowed(allow, name)) {
      USTK_LOG(kUstkLogNotice, "pci device %s isn't in the white list, ignore it.\n", name);
      continue;
    }
    const int ret = rte_dev_dma_map(info.device, va, iova, len);
    // The missing support may show as the return value itself or as another negative result with
    // the reason in rte_errno, so both are tested before the general failure below.
    if (ret == -ENOTSUP || (ret < 0 && rte_errno == ENOTSUP)) {
      // Virtual devices do no DMA: nothing to map.
      USTK_LOG(kUstkLogNotice, "device %s maps no dma memory, skipped.\n", name);
      continue;
    }
    // Ends the whole call; ports mapped in earlier rounds stay mapped.
    if (ret < 0) {
      USTK_LOG(kUstkLogError, "failed to map extmem\n");
      return -1;
    }
  }
  return 0;
}

// Handed to InitPoolObject for each object. `iova` is the I/O address of the first byte of `area`,
// so both must describe the same start.
struct PoolInit {
  char* area;
  uint64_t iova;
};

// Each object's I/O address from its place in the area, then the mbuf.
void InitPoolObject(rte_mempool* mp, void* opaque, void* obj, unsigned index) {
  const auto* init = static_cast<const PoolInit*>(opaque);
  // rte_pktmbuf_init derives the I/O address of the packet's buffer from this header field, so the
  // field has to be set first.
  rte_mempool_get_header(obj)->iova = init->iova + static_cast<uint64_t>(static_cast<char*>(obj) - init->area);
  rte_pktmbuf_init(mp, nullptr, obj, index);
}

// The total covers the framework's header, the element and the trailer; the header size is the
// distance from an object's start to its mbuf. The flags of 0 must match those given to
// rte_mempool_create_empty, or the pool would lay its objects out with another size.
uint32_t PoolObjSize(uint32_t elt_size, uint32_t* hdr_size) {
  rte_mempool_objsz sz{};
  const uint32_t total = rte_mempool_calc_obj_size(elt_size, 0, &sz);
  if (hdr_size != nullptr) *hdr_size = sz.header_size;
  return total;
}

// `what` is a format that takes the address, the I/O address and the size, in this order. The
// constant 0 lets a success path log and return in one statement.
int LogExtBuf(int level, const char* what, void* va, uint64_t phys, uint64_t size) {
  USTK_LOG(level, what, reinterpret_cast<uint64_t>(va), phys, size);
  return 0;
}

// Null stands for an invalid port, a failed query or a port without a device.
void* DeviceOf(uint16_t port) {
  rte_eth_dev_info info{};
  if (!rte_eth_dev_is_valid_port(port) || rte_eth_dev_info_get(port, &info) != 0) return nullptr;
  return info.device;
}

// The address a device uses: the physical one, or the virtual one when the
// framework runs with IOVA as VA (no physical addresses are visible then).
rte_iova_t IoAddress(const void* va) { return rte_mem_virt2iova(va); }

// Maps or unmaps (`op`) a region for the port's device.
int ExtDma(int (*op)(rte_device*, void*, uint64_t, size_t), const char* failure, void* va, uint64_t size, uint64_t iova,
           uint16_t port) {
  if (va == nullptr || size == 0) {
    USTK_LOG(kUstkLogError, "wytcp: parameters is wrong, host_user_addr is %lx, size is %lx.\n",
             reinterpret_cast<uint64_t>(va), size);
    return -1;
  }
  auto* dev = static_cast<rte_device*>(DeviceOf(port));
  if (dev == nullptr) {
    USTK_LOG(kUstkLogError, "failed to get ether dev 0\n");
    return -1;
  }
  // The framework's functions take the I/O address before the size, the reverse of this function's
  // own parameters.
  const int ret = op(dev, va, iova, size);
  if (ret < 0) {
    USTK_LOG(kUstkLogError, failure, reinterpret_cast<uint64_t>(va));
    return -1;
  }
  return ret;
}

}  // namespace

// The table is emptied first, so pools entered earlier are no longer found and pools have to be
// created after this call. The layout is read back only to check it: outside 1 to 64 areas the
// start-up fails.
int wytcp_wybuf_init_with(const wybuf_options& options) {
  memset(g_wybuf_mp, 0, sizeof(g_wybuf_mp));
  g_wybuf_mp_cnt = 0;
  if (wybuf_init_with(options) < 0) return -1;
  std::vector<wybuf_mem_layout> areas;
  uint64_t area_size = 0;
  // The framework learns of the areas through their registration as
  // external memory after start-up.
  return ReadAreas(&areas, &area_size) ? 0 : -1;
}

int wytcp_wybuf_options(uint64_t total, const char* hugepage_dir, const wybuf_options& base, bool iova_va,
                        wybuf_options* out) {
  wybuf_options options = base;
  options.total = total;
  options.hugepage_dir = hugepage_dir;
  options.areas = WybufAreaSource::kHugetlbfs;
  options.addresses = WybufAddressSource::kPagemap;
  // Memory files are chosen only when all three hold: no directory was given, no hugetlbfs is
  // mounted and I/O uses virtual addresses. An identity address would mean nothing to a device
  // that expects physical ones.
  if (hugepage_dir == nullptr && !HugetlbfsMounted(base.mount_table) && iova_va) {
    options.areas = WybufAreaSource::kMemfd;
    options.addresses = WybufAddressSource::kIdentity;
    // exchange returns the old value, so only the first caller logs, even if several get here at
    // once.
    if (!g_said_memory_files.exchange(true)) {
      USTK_LOG(kUstkLogWarning,
               "wybuf: no hugetlbfs, the areas are memory files addressed by their virtual addresses: virtual "
               "devices only.\n");
    }
  }
  // The default directory serves only the check below; `options` keeps the null it was given.
  const char* dir = hugepage_dir != nullptr ? hugepage_dir : kDefaultHugepageDir;
  if (!iova_va && !DirOnHugetlbfs(dir)) {
    // A file elsewhere is made of small pages: the physical address of its
    // first page says nothing of the rest, and a device would write there.
    USTK_LOG(kUstkLogError, "wybuf: %s is not on hugetlbfs, refused with IOVA as physical addresses.\n", dir);
    // `out` is written only on success, so a refused caller must not read it.
    return -1;
  }
  *out = options;
  return 0;
}

// Clears the pool table and lets the memory-file notice appear again; the areas themselves are not
// touched.
void wytcp_wybuf_test_reset() {
  common::MutexLock lock(g_wybuf_mp_lock);
  memset(g_wybuf_mp, 0, sizeof(g_wybuf_mp));
  g_wybuf_mp_cnt = 0;
  g_said_memory_files.store(false);
}

int wytcp_wybuf_init(uint64_t total, const char* hugepage_dir) {
  wybuf_options options;
  if (wytcp_wybuf_options(total, hugepage_dir, wybuf_options{}, rte_eal_iova_mode() == RTE_IOVA_VA, &options) != 0) {
    return -1;
  }
  return wytcp_wybuf_init_with(options);
}

int wytcp_wybuf_post_init(const char* allow) {
  std::vector<wybuf_mem_layout> areas;
  uint64_t s = 0;
  if (!ReadAreas(&areas, &s)) return -1;
  const uint16_t ports = rte_eth_dev_count_avail();
  if (ports == 0) USTK_LOG(kUstkLogNotice, "no network port has bind to dpdk.\n");
  // Joins areas whose physical addresses follow each other. With s = 1 GiB and areas at 4, 5 and 8
  // GiB, the first round takes two areas (c = 2) and the second takes one. A run is then handled
  // as one block from its first virtual address, so its areas must be adjacent there too.
  for (size_t k = 0; k < areas.size();) {
    size_t c = 1;
    while (k + c < areas.size() && areas[k + c].phys == areas[k + c - 1].phys + s) ++c;
    std::vector<rte_iova_t> iovas(c);
    for (size_t j = 0; j < c; ++j) {
      iovas[j] = areas[k].phys + j * s;
      USTK_LOG(kUstkLogNotice, "contig wybuf memory: v:0x%lx p:0x%lx\n", areas[k].virt + j * s, iovas[j]);
    }
    void* va = reinterpret_cast<void*>(areas[k].virt);
    USTK_LOG(kUstkLogNotice, "register wybuf memory: v:0x%lx size:0x%lx\n", areas[k].virt, c * s);
    // Each area counts as one page of size s, which is why there are c addresses. Registration
    // comes before the DMA mapping because the framework asks for external memory to be known to
    // it first.
    if (rte_extmem_register(va, c * s, iovas.data(), static_cast<unsigned>(c), s) != 0) {
      USTK_LOG(kUstkLogError, "failed to register dpdk external memory\n");
      return -1;
    }
    if (MapRun(allow, ports, va, areas[k].phys, c * s) != 0) return -1;
    k += c;
  }
  return 0;
}

// One object more than asked for pays for moving the first object up to a multiple of the object
// size. The sum is done in 64 bits so that a large n does not wrap; n = 3 with objects of 2496
// bytes gives 4 * 2496 = 9984.
uint64_t wytcp_wybuf_mempool_area_size(uint32_t n, uint32_t elt_size) {
  const uint32_t obj_size = PoolObjSize(elt_size, nullptr);
  if (obj_size == 0) return 64;
  return RTE_ALIGN_CEIL((uint64_t{n} + 1) * obj_size, uint64_t{64});
}

rte_mempool* wytcp_wybuf_mempool_create(const char* name, uint32_t n, uint32_t elt_size, uint32_t cache_size) {
  uint32_t hdr_size = 0;
  const uint32_t obj_size = PoolObjSize(elt_size, &hdr_size);
  const uint64_t area_size = wytcp_wybuf_mempool_area_size(n, elt_size);
  // wybuf_malloc takes a 32-bit size, so a larger area is refused here and not cut short by the
  // cast.
  if (obj_size == 0 || area_size > UINT32_MAX) return nullptr;
  auto* area = static_cast<char*>(wybuf_malloc(static_cast<uint32_t>(area_size)));
  if (area == nullptr) return nullptr;
  const uint64_t iova = wybuf_get_phy(area);
  rte_mempool* mp = rte_mempool_create_empty(name, n, elt_size, cache_size, sizeof(rte_pktmbuf_pool_private),
                                             static_cast<int>(rte_socket_id()), 0);
  bool ok = mp != nullptr && rte_mempool_set_ops_byname(mp, "ring_mp_mc", nullptr) == 0;
  if (ok) {
    rte_pktmbuf_pool_init(mp, nullptr);
    // Every object at a multiple of its size, so that any address of a
    // packet finds its mbuf by one division. The area is physically
    // contiguous: objects may cross page bounds, which the framework checks
    // only for pools that need contiguous objects.
    char* start = RTE_PTR_ALIGN_CEIL(area, 64);
    const auto start_addr = reinterpret_cast<uintptr_t>(start);
    // With objects of 2496 bytes and a start at 2496064, the remainder is 64 and the shift 2432,
    // so the first object lies at 2498496 = 1001 * 2496. The outer remainder makes the shift 0
    // when the start already fits.
    char* first = start + (obj_size - start_addr % obj_size) % obj_size;
    const size_t len = static_cast<size_t>(area + area_size - first);
    mp->flags |= RTE_MEMPOOL_F_NO_IOVA_CONTIG;
    const int populated =
        rte_mempool_populate_iova(mp, first, iova + static_cast<uint64_t>(first - area), len, nullptr, nullptr);
    // The flag is needed only while the objects are laid out, so it is taken off before the pool
    // is used.
    mp->flags &= ~RTE_MEMPOOL_F_NO_IOVA_CONTIG;
    // A negative result is an error and a smaller count means that not all objects fitted; either
    // way the pool is given up.
    ok = populated == static_cast<int>(n);
  }
  if (ok) {
    PoolInit init{area, iova};
    rte_mempool_obj_iter(mp, InitPoolObject, &init);
    // Entered last, once every object is initialised, because lookups may return mbufs from the
    // area as soon as it is in the table.
    ok = wybuf_mempool_add(area, static_cast<uint32_t>(area_size), obj_size, hdr_size, 0, "pktmbuf") == 0;
  }
  if (!ok) {
    rte_mempool_free(mp);
    // The area goes back through wybuf_free directly: it is not in the table here, and it is a
    // plain block, not a packet. rte_mempool_free accepts the null left by a failed creation.
    wybuf_free(area);
    return nullptr;
  }
  return mp;
}

int wybuf_mempool_add(void* addr, uint32_t length, uint32_t obj_size, uint32_t hdr_size, uint32_t flags,
                      const char* name) {
  common::MutexLock lock(g_wybuf_mp_lock);
  if (g_wybuf_mp_cnt >= kWybufMaxPools) {
    // Released before logging, here and below, so that no other thread spins while the message is
    // written.
    lock.unlock();
    USTK_LOG(kUstkLogError, "wybuf pool table full, %s refused\n", name);
    return -1;
  }
  wybuf_pool_area& slot = g_wybuf_mp[g_wybuf_mp_cnt];
  slot.length = length;
  slot.obj_size = obj_size;
  slot.hdr_size = hdr_size;
  slot.addr = addr;
  slot.flags = flags;
  snprintf(slot.name, sizeof(slot.name), "%s", name);
  ++g_wybuf_mp_cnt;
  lock.unlock();
  USTK_LOG(kUstkLogNotice, "wybuf add pool %s: addr:%p, length:%u\n", name, addr, length);
  return 0;
}

rte_mbuf* wybuf_get_mbuf(const void* addr) {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  for (int i = 0; i < g_wybuf_mp_cnt; ++i) {
    const wybuf_pool_area& area = g_wybuf_mp[i];
    const auto start = reinterpret_cast<uintptr_t>(area.addr);
    if (a >= start && a < start + area.length) {
      // The division finds the object's start only because objects lie at multiples of obj_size.
      // With obj_size 2496 and hdr_size 64, address 2499200 gives 1001 * 2496 = 2498496, and the
      // mbuf is at 2498560.
      return reinterpret_cast<rte_mbuf*>(a / area.obj_size * area.obj_size + area.hdr_size);
    }
  }
  return nullptr;
}

int wybuf_pool_area_count() { return g_wybuf_mp_cnt; }
const wybuf_pool_area* wybuf_pool_area_at(int i) { return i >= 0 && i < g_wybuf_mp_cnt ? &g_wybuf_mp[i] : nullptr; }

void* wytcp_wybuf_malloc(uint32_t size) { return wybuf_malloc(size); }

// Any address inside a packet will do, since the lookup goes back to its mbuf. An address in no
// pool area, null included, goes to wybuf_free unchanged.
void wytcp_wybuf_free(void* addr) {
  rte_mbuf* m = wybuf_get_mbuf(addr);
  if (m == nullptr) {
    wybuf_free(addr);
    return;
  }
  rte_pktmbuf_free(m);
}

int wytcp_ext_buf_register(void* va, uint64_t size, uint64_t page_size) {
  const rte_iova_t phys = IoAddress(va);
  if (phys == RTE_BAD_IOVA) {
    USTK_LOG(kUstkLogError, "failed to get phy addr for addr %lx\n", reinterpret_cast<uint64_t>(va));
    return -1;
  }
  const uint64_t n = page_size != 0 ? size / page_size : 0;
  // At least one element is requested, because calloc may return null for a count of 0, which
  // would look like a lack of memory.
  auto* iovas = static_cast<rte_iova_t*>(calloc(n != 0 ? n : 1, sizeof(rte_iova_t)));
  if (iovas == nullptr) {
    USTK_LOG(kUstkLogError, "calloc for host_phys_addrs failed\n");
    return -1;
  }
  // Only the first address was looked up, so the region must be contiguous in I/O addresses. From
  // 0x40000000 with 2 MiB pages the list runs 0x40000000, 0x40200000, 0x40400000.
  for (uint64_t i = 0; i < n; ++i) iovas[i] = phys + i * page_size;
  const int ret = rte_extmem_register(va, size, iovas, static_cast<unsigned>(n), page_size);
  free(iovas);
  if (ret == 0) {
    return LogExtBuf(kUstkLogNotice,
                     "ustk external buf region registerd\n\t host_user_addr: %lx\n\t host_phys_addr : %lx\n\t size"
                     "           : %lx\n",
                     va, phys, size);
  }
  // The region is registered already, which counts as success, so repeating the call does no harm.
  if (rte_errno == EEXIST) return 0;
  // Logged before the unregistration below, which can overwrite rte_errno.
  USTK_LOG(kUstkLogError, "failed to register dpdk external memory with ret %d, ret_error:%d\n", ret, rte_errno);
  rte_extmem_unregister(va, size);
  LogExtBuf(kUstkLogError,
            "ustk external buf region \n\t host_user_addr: %lx\n\t host_phys_addr : %lx\n\t size           : %lx\n", va,
            phys, size);
  return -1;
}

int wytcp_ext_buf_unregister(void* va, uint64_t size) {
  const rte_iova_t phys = IoAddress(va);
  if (phys == RTE_BAD_IOVA) {
    USTK_LOG(kUstkLogError, "failed to get phy addr for addr %lx\n", reinterpret_cast<uint64_t>(va));
    return -1;
  }
  if (rte_extmem_unregister(va, size) == 0) {
    return LogExtBuf(kUstkLogNotice,
                     "ustk external buf region unregisterd\n\t host_user_addr: %lx\n\t host_phys_addr : %lx\n\t size"
                     "           : %lx\n",
                     va, phys, size);
  }
  // A region the framework does not know is already in the wanted state, so this also counts as
  // success.
  if (rte_errno == ENOENT) return 0;
  USTK_LOG(kUstkLogError, "failed to unregister addr for addr %lx\n", reinterpret_cast<uint64_t>(va));
  return -1;
}

int wytcp_ext_dma_map(void* va, uint64_t size, uint64_t iova, uint16_t port) {
  return ExtDma(rte_dev_dma_map, "failed to map dma addr for addr %lx\n", va, size, iova, port);
}

int wytcp_ext_dma_unmap(void* va, uint64_t size, uint64_t iova, uint16_t port) {
  return ExtDma(rte_dev_dma_unmap, "failed to unmap dma addr for addr %lx\n", va, size, iova, port);
}

}  // namespace zelbo::tolm::network::ustk
