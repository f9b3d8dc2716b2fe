#include "network/transport/buf.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "network/transport/base/log.h"
#include "network/transport/base/spin_guard.h"
#include "network/transport/log_limit.h"

using zelbo::tolm::network::transport::kQxLogDebug;
using zelbo::tolm::network::transport::kQxLogError;
using zelbo::tolm::network::transport::kQxLogInfo;
using zelbo::tolm::network::transport::kQxLogWarn;
using zelbo::tolm::network::transport::qx_monotonic_us;
using zelbo::tolm::network::transport::qx_mr;
using zelbo::tolm::network::transport::QxSpinFlag;
using zelbo::tolm::network::transport::QxSpinGuard;

// The chunk pool.
struct qx_buf_mr_t {
  const qx_mr* mr = nullptr;
  char* start = nullptr;
  uint64_t len = 0;
  uint32_t chunk_size = 0;
  uint32_t chunk_cnt = 0;
  QxSpinFlag lock;
  uint64_t* bitmap GUARDED_BY(lock) PT_GUARDED_BY(lock) = nullptr;  // bit set: chunk free
  uint32_t next_bit GUARDED_BY(lock) = 0;
  uint64_t cur_used GUARDED_BY(lock) = 0;  // chunks
  uint64_t max_used GUARDED_BY(lock) = 0;
};

namespace {

// A full pool fails every get until buffers come back, and a loaded door
// asks it thousands of times a second: each of its failure lines a few
// times a second at most, naming how many like it were left out (on the
// fresh clock: the pool has no transport context).
constexpr uint64_t kFailLogWindowUs = 1000000;
constexpr uint32_t kFailLogLines = 4;

constexpr int kEnoMem = -ENOMEM;
constexpr int kEinval = -EINVAL;
constexpr int kEbusy = -EBUSY;
constexpr unsigned long kMaxDomainIds = 4096;
constexpr uint32_t kDefaultDomainIds = 64;
constexpr uint32_t kDefaultChunkSize = 4u << 20;
constexpr uint32_t kBufAlign = 64;
// The header sits on its alignment below the chunk's end, whatever the
// chunk size: the layout needs these bytes at least.
constexpr uint64_t kMinChunkSize = sizeof(qx_chunk_t) + alignof(qx_chunk_t) - 1 + sizeof(qx_buf_t) + kBufAlign;

struct qx_buf_domains_t {
  bool ready = false;
  int max_id = 0;
  qx_chunk_t** chunks = nullptr;  // the current chunk of each domain
  // Guards the id bitmap and its cursor (never chunks). _bitmap_get and
  // BitmapPut reach a bitmap through pointers, so their callers hold the
  // flag that guards it (EXCLUSIVE_LOCKS_REQUIRED names it), as for the chunk pool's.
  QxSpinFlag lock;
  uint64_t* bitmap GUARDED_BY(lock) PT_GUARDED_BY(lock) = nullptr;  // bit set: id free
  uint32_t next_id GUARDED_BY(lock) = 0;
};

qx_buf_domains_t domains;
qx_buf_mr_t buf_mr;
// Raised by every set-up and teardown of the pool (qx_buf_pool_generation).
std::atomic<uint64_t> pool_generation{0};

uint32_t BitmapWords(uint32_t n) { return (n + 63) / 64; }

int _bitmap_init(uint64_t** bitmap, int n) {
  *bitmap = nullptr;
  if (n <= 0) {
    return 0;
  }
  uint32_t words = BitmapWords(static_cast<uint32_t>(n));
  auto* b = static_cast<uint64_t*>(std::malloc(words * sizeof(uint64_t)));
  if (b == nullptr) {
    QX_LOG(kQxLogError, "Failed init buf bitmap, bitmap_size %d errno %d.\n", static_cast<int>(words), errno);
    return kEnoMem;
  }
  std::memset(b, 0xff, words * sizeof(uint64_t));
  *bitmap = b;
  return 0;
}

// Next-fit search from the cursor: the position taken, or n when every bit
// is clear. A position freed behind the cursor is found again only after the
// search has wrapped. The caller holds `lock`, the flag of the bitmap's
// record (as for BitmapPut).
uint32_t _bitmap_get(uint64_t* bitmap, uint32_t* cursor, uint32_t n, uint64_t* cur, uint64_t* max,
                     [[maybe_unused]] QxSpinFlag& lock) EXCLUSIVE_LOCKS_REQUIRED(lock) {
  uint32_t i = *cursor;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t p = i < n ? i : 0;
    uint32_t next = p + 1;
    uint64_t bit = uint64_t{1} << (p % 64);
    if ((bitmap[p / 64] & bit) != 0) {
      bitmap[p / 64] &= ~bit;
      *cursor = p + 1;
      if (cur != nullptr) {
        *cur += 1;
        if (*cur > *max) {
          *max = *cur;
        }
      }
      return p;
    }
    *cursor = next;
    i = next;
  }
  return n;
}

void BitmapPut(uint64_t* bitmap, uint32_t p, uint64_t* cur, [[maybe_unused]] QxSpinFlag& lock)
    EXCLUSIVE_LOCKS_REQUIRED(lock) {
  bitmap[p / 64] |= uint64_t{1} << (p % 64);
  if (cur != nullptr) {
    *cur -= 1;
  }
}

// A whole number, decimal or 0x hex, beginning with a digit (no blank, no
// sign); false when there is none or it does not fit `limit`. `end` is the
// first character after it. Leading zeros are decimal: an operator who
// writes 064 means 64, not the 52 octal would make of it.
bool ParseSetting(const char* text, unsigned long limit, unsigned long* value, const char** end) {
  if (std::isdigit(static_cast<unsigned char>(text[0])) == 0) {
    return false;
  }
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  char* stop = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &stop, hex ? 16 : 10);
  *end = stop;
  if (errno == ERANGE || v > limit) {
    return false;
  }
  *value = v;
  return true;
}

int ReadDomainIds(int* max_id) {
  const char* text = std::getenv("QX_NUM_DOMAINS");
  if (text == nullptr) {
    *max_id = kDefaultDomainIds;
    return 0;
  }
  unsigned long v = 0;
  const char* end = nullptr;
  if (!ParseSetting(text, kMaxDomainIds, &v, &end) || *end != '\0') {
    QX_LOG(kQxLogError,
           "QX_NUM_DOMAINS %s is invalid: a whole number (decimal or 0x hex) of 0 to %lu buffer domains.\n", text,
           kMaxDomainIds);
    return kEinval;
  }
  *max_id = static_cast<int>(v);
  return 0;
}

int ReadChunkSize(uint32_t* chunk_size) {
  const char* text = std::getenv("QX_CHUNK_SIZE");
  if (text == nullptr) {
    *chunk_size = kDefaultChunkSize;
    return 0;
  }
  unsigned long v = 0;
  const char* end = nullptr;
  bool ok = ParseSetting(text, UINT32_MAX, &v, &end);
  if (ok && (*end == 'K' || *end == 'k')) {
    v <<= 10;
    ++end;
  } else if (ok && (*end == 'M' || *end == 'm')) {
    v <<= 20;
    ++end;
  }
  // Nothing may follow: "4194304junk" or "1M2" is no chunk size.
  ok = ok && *end == '\0';
  if (!ok || v > UINT32_MAX || v < kMinChunkSize) {
    QX_LOG(kQxLogError, "QX_CHUNK_SIZE %s is invalid: a whole number of bytes, K or M after it, %lu to %u.\n", text,
           static_cast<unsigned long>(kMinChunkSize), UINT32_MAX);
    return kEinval;
  }
  *chunk_size = static_cast<uint32_t>(v);
  return 0;
}

bool DomainValid(int domain) { return domains.ready && domain >= 0 && domain < domains.max_id; }

// A chunk whose last buffer came back, or that stopped being current
// without holding any.
void _chunk_put(int domain, qx_chunk_t* c) {
  if (DomainValid(domain) && domains.chunks[domain] == c) {
    domains.chunks[domain] = nullptr;
  }
  qx_buf_mr_t* pool = c->owner;
  // Once the chunk is back another domain may rewrite its header.
  uint32_t idx = c->idx;
  {
    QxSpinGuard guard(pool->lock);
    if (pool->bitmap != nullptr) {
      BitmapPut(pool->bitmap, idx, &pool->cur_used, pool->lock);
    }
  }
  QX_LOG(kQxLogDebug, "[%d] Put chunk(0x%lx): idx %d.\n", domain, reinterpret_cast<unsigned long>(c),
         static_cast<int>(idx));
}

qx_chunk_t* _chunk_get(int domain) {
  uint32_t idx = buf_mr.chunk_cnt;
  {
    QxSpinGuard guard(buf_mr.lock);
    if (buf_mr.bitmap != nullptr) {
      idx = _bitmap_get(buf_mr.bitmap, &buf_mr.next_bit, buf_mr.chunk_cnt, &buf_mr.cur_used, &buf_mr.max_used,
                        buf_mr.lock);
    }
  }
  if (idx == buf_mr.chunk_cnt) {
    QX_LOG_COUNTED_AT(qx_monotonic_us(), kFailLogWindowUs, kFailLogLines, kQxLogError,
                      "[%d] Failed to get chunk(%d).\n", domain, static_cast<int>(buf_mr.chunk_cnt));
    domains.chunks[domain] = nullptr;
    return nullptr;
  }
  char* start = buf_mr.start + uint64_t{idx} * buf_mr.chunk_size;
  uintptr_t end = reinterpret_cast<uintptr_t>(start) + buf_mr.chunk_size;
  auto* c = reinterpret_cast<qx_chunk_t*>((end - sizeof(qx_chunk_t)) & ~(uintptr_t{alignof(qx_chunk_t)} - 1));
  c->owner = &buf_mr;
  c->idx = idx;
  c->data = start;
  c->buf = reinterpret_cast<qx_buf_t*>(c) - 1;
  c->refs = 0;
  QX_LOG(kQxLogDebug, "[%d] Got chunk(0x%lx): idx %d, data %lx, buf %lx.\n", domain, reinterpret_cast<unsigned long>(c),
         static_cast<int>(idx), reinterpret_cast<unsigned long>(start), reinterpret_cast<unsigned long>(c->buf));
  domains.chunks[domain] = c;
  return c;
}

bool Fits(const qx_chunk_t* c, uint64_t reserved) {
  return reinterpret_cast<uintptr_t>(c->buf) >= reinterpret_cast<uintptr_t>(c->data) + reserved;
}

void _bitmap_dump() {
  uint32_t words = BitmapWords(buf_mr.chunk_cnt);
  char* text = static_cast<char*>(std::malloc(size_t{words} * 16 + 1));
  if (text == nullptr) {
    return;
  }
  text[0] = '\0';
  {
    QxSpinGuard guard(buf_mr.lock);
    for (uint32_t w = 0; w < words; ++w) {
      std::snprintf(text + size_t{w} * 16, 17, "%016lx", static_cast<unsigned long>(buf_mr.bitmap[words - 1 - w]));
    }
  }
  QX_LOG(kQxLogInfo, "bitmap: %s.\n", text);
  std::free(text);
}

}  // namespace

extern "C" {

int qx_buf_domain_init(void) {
  qx_buf_domain_uninit();
  int max_id = 0;
  int ret = ReadDomainIds(&max_id);
  if (ret != 0) {
    return ret;
  }
  domains.max_id = max_id;
  QX_LOG(kQxLogInfo, "buf domains.max_id is %d.\n", max_id);
  domains.chunks = static_cast<qx_chunk_t**>(std::calloc(max_id > 0 ? max_id : 1, sizeof(qx_chunk_t*)));
  if (domains.chunks == nullptr) {
    QX_LOG(kQxLogError, "Failed to alloc memory for domain, max id %d, errno %d.\n", max_id, errno);
    return kEnoMem;
  }
  uint64_t* ids = nullptr;
  if (_bitmap_init(&ids, max_id) != 0) {
    std::free(domains.chunks);
    domains.chunks = nullptr;
    return kEnoMem;
  }
  domains.lock.Reset();
  {
    QxSpinGuard guard(domains.lock);
    domains.bitmap = ids;
    domains.next_id = 0;
  }
  domains.ready = true;
  return 0;
}

bool qx_buf_domains_ready(void) { return domains.ready; }

void qx_buf_domain_uninit(void) {
  domains.ready = false;
  uint64_t* ids = nullptr;
  {
    QxSpinGuard guard(domains.lock);
    ids = domains.bitmap;
    domains.bitmap = nullptr;
  }
  std::free(ids);
  std::free(domains.chunks);
  domains.chunks = nullptr;
  domains.max_id = 0;
}

int qx_buf_init(const qx_mr* area) {
  if (buf_mr.mr != nullptr) {
    QX_LOG(kQxLogError, "Buffer memory is already set up on mr %d.\n", static_cast<int>(buf_mr.mr->id));
    return kEbusy;
  }
  uint32_t chunk_size = 0;
  int ret = ReadChunkSize(&chunk_size);
  if (ret != 0) {
    return ret;
  }
  uint64_t count = area->len / chunk_size;
  buf_mr.mr = area;
  buf_mr.start = reinterpret_cast<char*>(area->addr);
  buf_mr.len = area->len;
  buf_mr.chunk_size = chunk_size;
  buf_mr.chunk_cnt = count < INT32_MAX ? static_cast<uint32_t>(count) : INT32_MAX;
  uint64_t* chunks = nullptr;
  if (_bitmap_init(&chunks, static_cast<int>(buf_mr.chunk_cnt)) != 0) {
    buf_mr.mr = nullptr;
    buf_mr.start = nullptr;
    buf_mr.len = 0;
    buf_mr.chunk_size = 0;
    buf_mr.chunk_cnt = 0;
    return kEnoMem;
  }
  buf_mr.lock.Reset();
  uint32_t next_bit = 0;
  {
    QxSpinGuard guard(buf_mr.lock);
    buf_mr.cur_used = 0;
    buf_mr.max_used = 0;
    buf_mr.bitmap = chunks;
    buf_mr.next_bit = 0;
    next_bit = buf_mr.next_bit;
  }
  pool_generation.fetch_add(1, std::memory_order_acq_rel);
  QX_LOG(kQxLogInfo, "Init buf_mr: chunk_size %d, chunk_cnt %d, next_bit %d.\n", static_cast<int>(chunk_size),
         static_cast<int>(buf_mr.chunk_cnt), static_cast<int>(next_bit));
  return 0;
}

void qx_buf_uninit(void) {
  if (buf_mr.mr == nullptr) {
    return;
  }
  qx_buf_stats_dump(nullptr);
  pool_generation.fetch_add(1, std::memory_order_acq_rel);
  uint64_t* chunks = nullptr;
  {
    QxSpinGuard guard(buf_mr.lock);
    chunks = buf_mr.bitmap;
    buf_mr.bitmap = nullptr;
    buf_mr.next_bit = 0;
    buf_mr.cur_used = 0;
    buf_mr.max_used = 0;
  }
  std::free(chunks);
  QX_LOG(kQxLogInfo, "Uninit buf_mr.\n");
  buf_mr.mr = nullptr;
  buf_mr.start = nullptr;
  buf_mr.len = 0;
  buf_mr.chunk_size = 0;
  buf_mr.chunk_cnt = 0;
}

const qx_mr* qx_buf_area(void) { return buf_mr.mr; }

int qx_domain_id_alloc(void) {
  if (!domains.ready) {
    return -1;
  }
  auto n = static_cast<uint32_t>(domains.max_id);
  QxSpinGuard guard(domains.lock);
  if (domains.bitmap == nullptr) {
    return -1;
  }
  uint32_t id = _bitmap_get(domains.bitmap, &domains.next_id, n, nullptr, nullptr, domains.lock);
  return id == n ? -1 : static_cast<int>(id);
}

void qx_domain_id_free(int id) {
  if (!domains.ready) {
    return;
  }
  if (id < 0 || id >= domains.max_id) {
    QX_LOG(kQxLogWarn, "Invalid buffer domain id %d, max id %d.\n", id, domains.max_id);
    return;
  }
  qx_chunk_t* c = domains.chunks[id];
  domains.chunks[id] = nullptr;
  if (c != nullptr && c->refs == 0) {
    _chunk_put(id, c);
  }
  QxSpinGuard guard(domains.lock);
  if (domains.bitmap != nullptr) {
    BitmapPut(domains.bitmap, static_cast<uint32_t>(id), nullptr, domains.lock);
  }
}

uint32_t qx_buf_max_len(void) {
  if (buf_mr.chunk_size < kMinChunkSize) {
    return 0;
  }
  uint64_t room = buf_mr.chunk_size - (sizeof(qx_chunk_t) + alignof(qx_chunk_t) - 1 + sizeof(qx_buf_t));
  return static_cast<uint32_t>(room & ~uint64_t{kBufAlign - 1});
}

uint64_t qx_buf_prefault(uint64_t bytes) {
  if (buf_mr.mr == nullptr || buf_mr.start == nullptr) {
    return 0;
  }
  const long page_size = sysconf(_SC_PAGESIZE);
  const auto page = static_cast<uintptr_t>(page_size > 0 ? page_size : 4096);
  const auto start = reinterpret_cast<uintptr_t>(buf_mr.start);
  const uintptr_t end = start + (bytes < buf_mr.len ? bytes : buf_mr.len);
  // Whole pages inside the area only: the pages around it are not ours.
  const uintptr_t first = (start + page - 1) & ~(page - 1);
  const uintptr_t last = end & ~(page - 1);
  if (last <= first) {
    return 0;
  }
  // Populating writable leaves the bytes as they are, so buffers lent
  // meanwhile keep what they hold.
  if (madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) != 0) {
    QX_LOG(kQxLogWarn, "Cannot fault in %lu bytes of buffer memory, errno %d.\n",
           static_cast<unsigned long>(last - first), errno);
    return 0;
  }
  QX_LOG(kQxLogInfo, "Faulted in %lu bytes of buffer memory.\n", static_cast<unsigned long>(last - first));
  return last - first;
}

qx_buf_t* qx_buf_get(int domain, uint32_t size, uint64_t user_tag) {
  if (!DomainValid(domain)) {
    QX_LOG(kQxLogError, "[%d] Invalid buffer domain, max id %d.\n", domain, domains.max_id);
    return nullptr;
  }
  uint64_t reserved = (uint64_t{size} + kBufAlign - 1) & ~uint64_t{kBufAlign - 1};
  qx_chunk_t* c = domains.chunks[domain];
  if (c == nullptr || !Fits(c, reserved)) {
    // A chunk that stops being current without holding a buffer would
    // never come back.
    if (c != nullptr && c->refs == 0) {
      _chunk_put(domain, c);
    }
    c = _chunk_get(domain);
    if (c == nullptr || !Fits(c, reserved)) {
      QX_LOG_COUNTED_AT(qx_monotonic_us(), kFailLogWindowUs, kFailLogLines, kQxLogError,
                        "[%d] Failed to get buffer (%uB).\n", domain, size);
      return nullptr;
    }
  }
  qx_buf_t* b = c->buf;
  b->chunk = c;
  b->domain = static_cast<uint32_t>(domain);
  b->len = size;
  b->addr = c->data;
  clock_gettime(CLOCK_MONOTONIC, &b->alloc_time);
  b->user_tag = user_tag;
  c->buf = b - 1;
  c->data += reserved;
  c->refs += 1;
  QX_LOG(kQxLogDebug, "[%d] Got buf(0x%lx): addr %lx, len %u.\n", domain, reinterpret_cast<unsigned long>(b),
         reinterpret_cast<unsigned long>(b->addr), b->len);
  return b;
}

void qx_buf_put(qx_buf_t* buf) {
  if (buf == nullptr) {
    return;
  }
  qx_chunk_t* c = buf->chunk;
  auto domain = static_cast<int>(buf->domain);
  c->refs -= 1;
  if (c->refs == 0) {
    _chunk_put(domain, c);
  }
  QX_LOG(kQxLogDebug, "[%d] Put buf(0x%lx).\n", domain, reinterpret_cast<unsigned long>(buf));
}

uint64_t qx_buf_pool_generation(void) { return pool_generation.load(std::memory_order_acquire); }

int qx_buf_stats_dump(qx_buf_stats_t* stats) {
  _bitmap_dump();
  uint64_t cur = 0;
  uint64_t max = 0;
  {
    QxSpinGuard guard(buf_mr.lock);
    cur = buf_mr.cur_used * buf_mr.chunk_size;
    max = buf_mr.max_used * buf_mr.chunk_size;
  }
  if (stats != nullptr) {
    stats->cur_used = cur;
    stats->max_used = max;
  }
  QX_LOG(kQxLogInfo, "stats: cur_used %lu Bytes max_used %lu Bytes.\n", static_cast<unsigned long>(cur),
         static_cast<unsigned long>(max));
  return 0;
}

void qx_buf_stats_reset(void) {
  QxSpinGuard guard(buf_mr.lock);
  buf_mr.max_used = buf_mr.cur_used;
}

}  // extern "C"
