// A preloadable allocation counter for probes (LD_PRELOAD): counts calls of
// operator new and of the malloc family per thread, and on ALLOC_COUNT_SIGNAL
// (SIGUSR2 by default) writes them, with each thread's name, to
// $ALLOC_COUNT_OUT.<n> (n = 0, 1, ... per dump; the file appears whole, by
// rename). With ALLOC_COUNT_STACKS=<prefix> it also keeps the call stacks of
// the allocations made on threads whose name starts with <prefix>, counted
// per stack, and writes them and the process's mappings to the same dump.
// Never linked into a program: the counts come from interposing the
// allocator's symbols ahead of whichever allocator the program links.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

namespace {

// Dump prints its columns in this order, so a new kind needs its name at the same position in
// kKindNames, and must stand before kKinds, which sizes both arrays.
enum Kind { kNew, kMalloc, kCalloc, kRealloc, kAligned, kFree, kDelete, kKinds };
constexpr const char* kKindNames[kKinds] = {"new", "malloc", "calloc", "realloc", "aligned", "free", "delete"};

struct ThreadCounts {
  std::atomic<uint64_t> calls[kKinds];
  // Sizes as requested. Frees and deletes add 0, so this is a running total and not the memory in
  // use.
  std::atomic<uint64_t> bytes;
  int tid;
  // Whether the thread's name matched the stack prefix when last checked,
  // and the allocations since (the name is read again every so often: a
  // thread is named after it starts).
  bool stacks;
  uint32_t since_name;
};

constexpr int kMaxThreads = 4096;
// A thread keeps its entry for good: nothing is given back when it ends, so a dump still shows the
// counts of threads that are gone.
ThreadCounts g_threads[kMaxThreads];
std::atomic<int> g_thread_count{0};
// The initial-exec model reaches a variable at a fixed offset from the thread pointer. Other
// models may call __tls_get_addr, which can allocate and so re-enter malloc from within Count.
__thread ThreadCounts* t_counts __attribute__((tls_model("initial-exec")));
// Set while the thread does the counter's own work. Count returns at once while it is set, so an
// allocation made by backtrace is neither counted nor able to recurse.
__thread bool t_inside __attribute__((tls_model("initial-exec")));

constexpr int kDepth = 24;
constexpr int kStacks = 8192;
// An entry of an open-addressed table. hash is 0 when the entry is empty, all ones while a thread
// fills it, and the stack's own hash once the other fields can be read. Entries are not removed,
// so a search may stop at the first empty one.
struct Stack {
  std::atomic<uint64_t> hash;
  std::atomic<uint64_t> count;
  int depth;
  void* frames[kDepth];
};
Stack g_stacks[kStacks];
std::atomic<bool> g_stacks_full{false};
char g_stack_prefix[16];
size_t g_stack_prefix_len;
char g_out[512];
std::atomic<int> g_dumps{0};

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);
using AlignedFn = void* (*)(size_t, size_t);
using PosixMemalignFn = int (*)(void**, size_t, size_t);
using NewFn = void* (*)(size_t);
using NewNothrowFn = void* (*)(size_t, const std::nothrow_t&);
using NewAlignFn = void* (*)(size_t, std::align_val_t);
using NewAlignNothrowFn = void* (*)(size_t, std::align_val_t, const std::nothrow_t&);
using DeleteFn = void (*)(void*);
using DeleteSizedFn = void (*)(void*, size_t);
using DeleteAlignFn = void (*)(void*, std::align_val_t);
using DeleteSizedAlignFn = void (*)(void*, size_t, std::align_val_t);

MallocFn real_malloc;
CallocFn real_calloc;
ReallocFn real_realloc;
FreeFn real_free;
AlignedFn real_aligned_alloc;
AlignedFn real_memalign;
PosixMemalignFn real_posix_memalign;
NewFn real_new, real_new_array;
NewNothrowFn real_new_nothrow, real_new_array_nothrow;
NewAlignFn real_new_align, real_new_array_align;
NewAlignNothrowFn real_new_align_nothrow, real_new_array_align_nothrow;
DeleteFn real_delete, real_delete_array;
DeleteSizedFn real_delete_sized, real_delete_array_sized;
DeleteAlignFn real_delete_align, real_delete_array_align;
DeleteSizedAlignFn real_delete_sized_align, real_delete_array_sized_align;

// dlsym may allocate before the real allocator is known: those few calls
// are served from here and never freed.
alignas(64) char g_boot[1 << 16];
std::atomic<size_t> g_boot_used{0};
std::atomic<bool> g_resolving{false};

// Moves an offset through g_boot. Rounding up to 64 keeps the blocks aligned, so a request of 100
// takes 128 bytes. The atomic add gives concurrent callers separate ranges.
void* BootAlloc(size_t n) {
  n = (n + 63) & ~size_t{63};
  size_t at = g_boot_used.fetch_add(n);
  if (at + n > sizeof(g_boot)) return nullptr;
  return g_boot + at;
}
bool IsBoot(void* p) { return p >= g_boot && p < g_boot + sizeof(g_boot); }

// RTLD_NEXT searches the objects after this one in lookup order, so it finds the definition that a
// wrapper here hides and not the wrapper itself. The pointer is null if none of them defines the
// name.
template <typename F>
void Resolve(F* fn, const char* name) {
  *fn = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The lookups run once, as g_resolving is not cleared. A malloc made by dlsym itself comes back
// here, returns at once and is served by BootAlloc.
void ResolveAll() {
  if (real_malloc || g_resolving.exchange(true)) return;
  Resolve(&real_calloc, "calloc");
  Resolve(&real_realloc, "realloc");
  Resolve(&real_free, "free");
  Resolve(&real_aligned_alloc, "aligned_alloc");
  Resolve(&real_memalign, "memalign");
  Resolve(&real_posix_memalign, "posix_memalign");
  // Mangled names of the Itanium C++ ABI. The m in them is unsigned long, so they fit only where
  // size_t is that type, as on 64-bit Linux.
  Resolve(&real_new, "_Znwm");
  Resolve(&real_new_array, "_Znam");
  Resolve(&real_new_nothrow, "_ZnwmRKSt9nothrow_t");
  Resolve(&real_new_array_nothrow, "_ZnamRKSt9nothrow_t");
  Resolve(&real_new_align, "_ZnwmSt11align_val_t");
  Resolve(&real_new_array_align, "_ZnamSt11align_val_t");
  Resolve(&real_new_align_nothrow, "_ZnwmSt11align_val_tRKSt9nothrow_t");
  Resolve(&real_new_array_align_nothrow, "_ZnamSt11align_val_tRKSt9nothrow_t");
  Resolve(&real_delete, "_ZdlPv");
  Resolve(&real_delete_array, "_ZdaPv");
  Resolve(&real_delete_sized, "_ZdlPvm");
  Resolve(&real_delete_array_sized, "_ZdaPvm");
  Resolve(&real_delete_align, "_ZdlPvSt11align_val_t");
  Resolve(&real_delete_array_align, "_ZdaPvSt11align_val_t");
  Resolve(&real_delete_sized_align, "_ZdlPvmSt11align_val_t");
  Resolve(&real_delete_array_sized_align, "_ZdaPvmSt11align_val_t");
  // malloc must be looked up last: a non-null real_malloc marks the whole set as ready, and the
  // test at the top of this function looks at no other pointer.
  MallocFn m;
  Resolve(&m, "malloc");
  real_malloc = m;
}

bool NameMatches() {
  char name[17] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return strncmp(name, g_stack_prefix, g_stack_prefix_len) == 0;
}

// Raises the count of the current call stack, entering it in g_stacks if it is new. Threads do
// this without a lock: the compare-and-swap on hash decides who fills an empty entry. The caller
// must have set t_inside, since backtrace may allocate.
void RecordStack() {
  void* frames[kDepth + 2];
  int n = backtrace(frames, kDepth + 2);
  // The first two frames are this file's.
  int skip = n > 2 ? 2 : 0;
  int depth = n - skip;
  uint64_t h = 1469598103934665603ull;
  // The order of the frames matters to the hash as well as their addresses. The hash alone
  // identifies a stack: the frames are kept for the dump and not compared.
  for (int i = 0; i < depth; ++i) h = (h ^ reinterpret_cast<uintptr_t>(frames[skip + i])) * 1099511628211ull;
  // 0 marks an empty entry, so no stack may use it.
  if (h == 0) h = 1;
  for (int probe = 0; probe < kStacks; ++probe) {
    Stack& s = g_stacks[(h + probe) % kStacks];
    uint64_t cur = s.hash.load(std::memory_order_acquire);
    if (cur == h) {
      s.count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (cur == 0) {
      // Claimed with a marker first, so that no reader sees half its frames.
      uint64_t expected = 0;
      if (s.hash.compare_exchange_strong(expected, ~uint64_t{0})) {
        s.depth = depth;
        memcpy(s.frames, frames + skip, sizeof(void*) * depth);
        s.count.store(1, std::memory_order_relaxed);
        // The release store publishes depth, frames and count together. Stored any earlier, it
        // would let Dump, which loads hash with acquire, print unfinished frames.
        s.hash.store(h, std::memory_order_release);
        return;
      }
      // Another thread claimed the entry first. If it has already published this very stack, only
      // the count needs raising; otherwise the search goes on to the next entry.
      if (expected == h) {
        s.count.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
  }
  // No entry matched or could be claimed, so this stack is left out, and the dump says so with a
  // stacks-full line.
  g_stacks_full.store(true);
}

// Takes the next free entry on a thread's first call and remembers it in t_counts. On null, Count
// records nothing.
ThreadCounts* Mine() {
  if (t_counts) return t_counts;
  int i = g_thread_count.fetch_add(1);
  if (i >= kMaxThreads) return nullptr;
  t_counts = &g_threads[i];
  t_counts->tid = static_cast<int>(syscall(SYS_gettid));
  return t_counts;
}

void Count(Kind k, size_t bytes) {
  if (t_inside) return;
  ThreadCounts* c = Mine();
  if (!c) return;
  // Relaxed order is enough, as no other data is published through the counters. They are atomic
  // because a dump may read them from another thread.
  c->calls[k].fetch_add(1, std::memory_order_relaxed);
  c->bytes.fetch_add(bytes, std::memory_order_relaxed);
  if (g_stack_prefix_len && k != kFree && k != kDelete) {
    t_inside = true;
    // The name is read at the 1st, 1025th, 2049th allocation and so on, so a newly named thread
    // may make up to 1023 allocations before its stacks are kept.
    if (c->since_name++ % 1024 == 0) c->stacks = NameMatches();
    if (c->stacks) RecordStack();
    t_inside = false;
  }
}

// The dump, from the signal handler: system calls only, no allocation.
struct Out {
  int fd;
  char buf[4096];
  size_t used = 0;
  // write may take only part of the buffer, so the loop goes on from off. After an error the rest
  // is discarded; used returns to 0 either way, so Str has room again.
  void Flush() {
    size_t off = 0;
    while (off < used) {
      ssize_t n = write(fd, buf + off, used - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    used = 0;
  }
  void Str(const char* s) {
    while (*s) {
      if (used == sizeof(buf)) Flush();
      buf[used++] = *s++;
    }
  }
  // Digits come lowest first and are then reversed: 305 is collected as 5, 0, 3. The do loop makes
  // 0 print as one digit, and the largest value has 20 digits, which fits.
  void Num(uint64_t v) {
    char d[24];
    int n = 0;
    do {
      d[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    char s[24];
    for (int i = 0; i < n; ++i) s[i] = d[n - 1 - i];
    s[n] = 0;
    Str(s);
  }
  void Hex(uintptr_t v) {
    char s[20];
    int n = 0;
    s[n++] = '0';
    s[n++] = 'x';
    char d[17];
    int k = 0;
    do {
      d[k++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
    while (k) s[n++] = d[--k];
    s[n] = 0;
    Str(s);
  }
};

void ThreadName(int tid, char* name, size_t cap) {
  char path[64] = "/proc/self/task/";
  Out o;  // only for its number formatting
  o.fd = -1;
  o.Num(static_cast<uint64_t>(tid));
  size_t p = strlen(path);
  memcpy(path + p, o.buf, o.used);
  memcpy(path + p + o.used, "/comm", 6);
  name[0] = 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    strncpy(name, "(ended)", cap);
    return;
  }
  ssize_t n = read(fd, name, cap - 1);
  close(fd);
  if (n < 0) n = 0;
  name[n] = 0;
  // Fields in the dump are separated by spaces, so a thread called "io worker" is written as
  // io_worker. The newline that ends the comm file is cut off.
  for (ssize_t i = 0; i < n; ++i)
    if (name[i] == '\n' || name[i] == ' ') name[i] = name[i] == ' ' ? '_' : 0;
}

void Dump(int) {
  // The handler may interrupt the program between a failed call and its look at errno, or Count
  // while t_inside is already set, so both are put back at the end.
  int saved_errno = errno;
  bool was_inside = t_inside;
  t_inside = true;
  int seq = g_dumps.fetch_add(1);
  char tmp[600], final_path[600];
  size_t len = strlen(g_out);
  Out o;
  o.fd = -1;
  o.Num(static_cast<uint64_t>(seq));
  // For /tmp/alloc-count and seq 0 this builds /tmp/alloc-count.0, and below it
  // /tmp/alloc-count.0.tmp. The number was formatted in o's buffer without being written, so used
  // is reset before the real output.
  memcpy(final_path, g_out, len);
  final_path[len] = '.';
  memcpy(final_path + len + 1, o.buf, o.used);
  final_path[len + 1 + o.used] = 0;
  memcpy(tmp, final_path, len + 1 + o.used);
  memcpy(tmp + len + 1 + o.used, ".tmp", 5);
  o.used = 0;
  o.fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (o.fd >= 0) {
    o.Str("# tid name");
    for (const char* k : kKindNames) {
      o.Str(" ");
      o.Str(k);
    }
    o.Str(" bytes\n");
    int n = g_thread_count.load();
    if (n > kMaxThreads) n = kMaxThreads;
    for (int i = 0; i < n; ++i) {
      ThreadCounts& c = g_threads[i];
      char name[32];
      ThreadName(c.tid, name, sizeof(name));
      o.Str("thread ");
      o.Num(static_cast<uint64_t>(c.tid));
      o.Str(" ");
      // The placeholder keeps the number of fields the same when a name is empty.
      o.Str(name[0] ? name : "-");
      for (auto& k : c.calls) {
        o.Str(" ");
        o.Num(k.load(std::memory_order_relaxed));
      }
      o.Str(" ");
      o.Num(c.bytes.load(std::memory_order_relaxed));
      o.Str("\n");
    }
    if (g_stack_prefix_len) {
      if (g_stacks_full.load()) o.Str("stacks-full\n");
      for (Stack& s : g_stacks) {
        uint64_t h = s.hash.load(std::memory_order_acquire);
        if (h == 0 || h == ~uint64_t{0}) continue;
        o.Str("stack ");
        o.Num(s.count.load(std::memory_order_relaxed));
        for (int i = 0; i < s.depth; ++i) {
          o.Str(" ");
          o.Hex(reinterpret_cast<uintptr_t>(s.frames[i]));
        }
        o.Str("\n");
      }
      // The frames are absolute addresses, which can change from run to run. The mappings let a
      // reader turn each into a file and an offset.
      int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
      if (maps >= 0) {
        o.Flush();
        char line[4096];
        ssize_t r;
        while ((r = read(maps, line, sizeof(line))) > 0) {
          for (ssize_t i = 0; i < r;) {
            // Each mapping line as "map <line>".
            if (i == 0 || line[i - 1] == '\n') o.Str("map ");
            ssize_t j = i;
            while (j < r && line[j] != '\n') ++j;
            if (j < r) ++j;
            for (ssize_t q = i; q < j; ++q) {
              if (o.used == sizeof(o.buf)) o.Flush();
              o.buf[o.used++] = line[q];
            }
            i = j;
          }
        }
        close(maps);
      }
    }
    o.Flush();
    close(o.fd);
    rename(tmp, final_path);
  }
  t_inside = was_inside;
  errno = saved_errno;
}

__attribute__((constructor)) void Init() {
  // The operators and the aligned functions call their pointers without a check, so this, or an
  // earlier malloc or calloc, must have filled them.
  ResolveAll();
  const char* out = getenv("ALLOC_COUNT_OUT");
  // g_out starts zeroed and its last 8 bytes are not copied to, so a path cut at 504 characters is
  // still terminated.
  strncpy(g_out, out && *out ? out : "/tmp/alloc-count", sizeof(g_out) - 8);
  const char* prefix = getenv("ALLOC_COUNT_STACKS");
  if (prefix && *prefix) {
    strncpy(g_stack_prefix, prefix, sizeof(g_stack_prefix) - 1);
    // A non-zero length turns on both the recording in Count and the stack section of the dump.
    g_stack_prefix_len = strlen(g_stack_prefix);
    // backtrace loads its unwinder on first use, which allocates.
    t_inside = true;
    void* f[4];
    backtrace(f, 4);
    t_inside = false;
  }
  const char* sig = getenv("ALLOC_COUNT_SIGNAL");
  struct sigaction sa = {};
  sa.sa_handler = Dump;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  // The variable must hold the signal's number, as atoi does not understand names.
  sigaction(sig && *sig ? atoi(sig) : SIGUSR2, &sa, nullptr);
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
  if (!real_malloc) {
    ResolveAll();
    if (!real_malloc) return BootAlloc(n);
  }
  // Counted before the call is passed on, so requests that fail are included.
  Count(kMalloc, n);
  return real_malloc(n);
}
void* calloc(size_t n, size_t m) {
  if (!real_calloc) {
    ResolveAll();
    if (!real_calloc || !real_malloc) return BootAlloc(n * m);  // zeroed: static storage
  }
  Count(kCalloc, n * m);
  return real_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  // The real allocator does not know such a block, so it moves to memory from malloc and is not
  // counted as a realloc.
  if (IsBoot(p)) {
    void* q = malloc(n);
    if (q) memcpy(q, p, n);
    return q;
  }
  Count(kRealloc, n);
  return real_realloc(p, n);
}
void free(void* p) {
  if (!p || IsBoot(p)) return;
  Count(kFree, 0);
  real_free(p);
}
void* aligned_alloc(size_t a, size_t n) {
  Count(kAligned, n);
  return real_aligned_alloc(a, n);
}
void* memalign(size_t a, size_t n) {
  Count(kAligned, n);
  return real_memalign(a, n);
}
int posix_memalign(void** p, size_t a, size_t n) {
  Count(kAligned, n);
  return real_posix_memalign(p, a, n);
}
}

void* operator new(size_t n) {
  Count(kNew, n);
  return real_new(n);
}
void* operator new[](size_t n) {
  Count(kNew, n);
  return real_new_array(n);
}
void* operator new(size_t n, const std::nothrow_t& t) noexcept {
  Count(kNew, n);
  return real_new_nothrow(n, t);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept {
  Count(kNew, n);
  return real_new_array_nothrow(n, t);
}
void* operator new(size_t n, std::align_val_t a) {
  Count(kNew, n);
  return real_new_align(n, a);
}
void* operator new[](size_t n, std::align_val_t a) {
  Count(kNew, n);
  return real_new_array_align(n, a);
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept {
  Count(kNew, n);
  return real_new_align_nothrow(n, a, t);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept {
  Count(kNew, n);
  return real_new_array_align_nothrow(n, a, t);
}
// Each form of delete forwards to the same form of the next definition, so a size or alignment
// reaches it unchanged. Null returns before the count.
void operator delete(void* p) noexcept {
  if (!p) return;
  Count(kDelete, 0);
  real_delete(p);
}
void operator delete[](void* p) noexcept {
  if (!p) return;
  Count(kDelete, 0);
  real_delete_array(p);
}
void operator delete(void* p, size_t n) noexcept {
  if (!p) return;
  Count(kDelete, 0);
  real_delete_sized(p, n);
}
void operator delete[](void* p, size_t n) noexcept {
  if (!p) return;
  Count(kDelete, 0);
  real_delete_array_sized(p, n);
}
void operator delete(void* p, std::align_val_t a) noexcept {
  if (!p) return;
  Count(kDelete, 0);
  real_delete_align(p, a);
}
void operator delete[](void* p, std::align_val_t a) noexcept {
  if (!p) return;
  Count(kDelete, 0);
  real_delete_array_align(p, a);
}
void operator delete(void* p, size_t n, std::align_val_t a) noexcept {
  if (!p) return;
  Count(kDelete, 0);
  real_delete_sized_align(p, n, a);
}
void operator delete[](void* p, size_t n, std::align_val_t a) noexcept {
  if (!p) return;
  Count(kDelete, 0);
  real_delete_array_sized_align(p, n, a);
}
