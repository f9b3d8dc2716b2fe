/*
 * Turns CPU texts into lists of ids, keeps one list for the process and hands its entries out one
 * at a time. Parsing ends before the list's lock is taken, so a text that throws leaves the shared
 * state alone. SetProcessAffinity reads the list to decide what to give up, so InitCPUs has to
 * come first. SelectOneCPU and SetSelfAffinity advance the same cursor through DrawNext, while a
 * thread's own claim sits in a thread-local that needs no lock.
 */
#include "common/affinity_list.h"

#include <pthread.h>
#include <sched.h>
#include <sys/sysinfo.h>

#include <atomic>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "common/mutex.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common::affinity_list {

AffinityList g_affinity_list;
thread_local int g_self_affinity = -1;

namespace {

// Strips leading blanks and '[' and trailing blanks and ']'.
std::string StripBrackets(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '[')) {
    ++b;
  }
  // The e > b bound stops the scan when only blanks and brackets were given: "[ ]" comes out
  // empty.
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == ']')) {
    --e;
  }
  return text.substr(b, e - b);
}

// A CPU set sized for n CPUs, rounded up to whole 64-bit words.
class CpuSet {
 public:
  // hardware_concurrency() may return 0, hence the minimum of one CPU. With n = 12 the set takes 8
  // bytes, so ids 0 to 63 fit and 64 (64 / 8 = 8) does not.
  explicit CpuSet(unsigned n) : size_(CPU_ALLOC_SIZE(n == 0 ? 1 : n)), set_(CPU_ALLOC(n == 0 ? 1 : n)) {
    CPU_ZERO_S(size_, set_);
  }
  ~CpuSet() { CPU_FREE(set_); }
  CpuSet(const CpuSet&) = delete;
  CpuSet& operator=(const CpuSet&) = delete;

  // Numbers that do not fit the set (negative ones included) are skipped.
  bool Fits(int cpu) const { return cpu >= 0 && static_cast<size_t>(cpu) / 8 < size_; }
  void Set(int cpu) {
    if (Fits(cpu)) CPU_SET_S(cpu, size_, set_);
  }
  void Clear(int cpu) {
    if (Fits(cpu)) CPU_CLR_S(cpu, size_, set_);
  }
  int Count() const { return CPU_COUNT_S(size_, set_); }
  size_t size() const { return size_; }
  cpu_set_t* get() { return set_; }

 private:
  size_t size_;
  cpu_set_t* set_;
};

// 0 means not recorded yet; AllowedCpuCount then asks the kernel instead.
std::atomic<unsigned> s_cpus_before_narrowing{0};

// The common draw of SelectOneCPU and SetSelfAffinity: {found, cpu}.
std::pair<bool, int> DrawNext() {
  AffinityList& l = g_affinity_list;
  UpgradeLock hold(l.lock_);
  // The flag separates an exhausted list from a listed -1, since both carry -1 as the CPU.
  if (l.cpus_.empty() || l.next_ >= l.cpus_.size()) {
    return {false, -1};
  }
  hold.upgrade();
  int cpu = l.cpus_[l.next_];
  ++l.next_;
  return {true, cpu};
}

}  // namespace

void ParseNumberArrayString(const std::string& cpu_range, std::vector<int>* cpu_list) {
  TOLM_ASSERT(!cpu_range.empty() && cpu_list);
  std::string body = StripBrackets(cpu_range);
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, body, boost::algorithm::is_any_of(","));
  std::vector<int> out;
  out.reserve(pieces.size());
  for (auto& p : pieces) {
    boost::algorithm::trim(p);
    // split keeps empty pieces, so "[1,,2]" reaches stoi with "" and throws. Collecting into a
    // local vector keeps *cpu_list intact then.
    out.push_back(std::stoi(p));
  }
  *cpu_list = std::move(out);
}

void ParseNumberRangeString(const std::string& cpu_range, std::vector<int>* cpu_list) {
  TOLM_ASSERT(!cpu_range.empty() && cpu_list);
  std::string body = StripBrackets(cpu_range);
  std::vector<std::string> strs;
  boost::algorithm::split(strs, body, boost::algorithm::is_any_of(":"));
  TOLM_ASSERT(strs.size() >= 2);
  // Returns before any conversion, so even "[1:2:3:x]" adds nothing and does not throw.
  if (strs.size() > 3) {
    return;
  }
  for (auto& s : strs) {
    boost::algorithm::trim(s);
  }
  const int start = strs[0].empty() ? 0 : std::stoi(strs[0]);
  const int end = strs[1].empty() ? get_nprocs() : std::stoi(strs[1]);
  const int step = strs.size() == 3 && !strs[2].empty() ? std::stoi(strs[2]) : 1;
  // With such a step the loop below would never move towards end.
  if (step <= 0) {
    throw std::invalid_argument("cpu range step must be positive");
  }
  // A range names CPU ids, so it is bounded by them: "[0:2147483647]" would
  // otherwise build a list of 2^31 entries.
  if (end >= kCpuIdLimit || (end >= start && (int64_t{end} - start) / step >= kCpuIdLimit)) {
    // The quotient is one less than the number of entries. "[-8192:0]" is refused by it although
    // its end is small: (0 + 8192) / 1 = 8192.
    throw std::out_of_range("cpu range past the possible cpu ids");
  }
  // 64-bit, so a range ending near the top of int cannot wrap around.
  for (int64_t v = start; v <= end; v += step) {
    cpu_list->push_back(static_cast<int>(v));
  }
}

std::vector<int> ParseCPURangeString(const std::string& text) {
  std::string s = boost::algorithm::trim_copy(text);
  std::vector<int> out;
  if (s.empty()) {
    return out;
  }
  if (s.front() == '[' && s.back() == ']') {
    // The comma is looked for before the colon, so a bracketed text with both goes to the array
    // parser.
    if (s.find(',', 1) != std::string::npos) {
      ParseNumberArrayString(s, &out);
      return out;
    }
    if (s.find(':', 1) != std::string::npos) {
      ParseNumberRangeString(s, &out);
      return out;
    }
    // Removes just the two brackets. Blanks inside them stay and fail the digit test, which makes
    // "[ 7 ]" an empty list.
    s = s.substr(1, s.size() - 2);
  }
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return out;
    }
  }
  out.push_back(std::stoi(s));  // "" (from "[]") throws
  return out;
}

void InitCPUs(const std::string& text) {
  std::vector<int> cpus;
  try {
    cpus = ParseCPURangeString(text);
  } catch (const std::exception& e) {
    TLOG_ERROR(common_logger, "parse cpu range string: \"{}\" failed: {}", text, e.what());
    return;
  }
  InitCPUs(std::move(cpus));
}

void InitCPUs(std::vector<int>&& cpus) {
  if (cpus.empty()) {
    return;
  }
  AffinityList& l = g_affinity_list;
  MutexLock hold(l.lock_);
  if (!l.cpus_.empty()) {
    // Only the hand-out restarts.
    l.next_ = 0;
    return;
  }
  l.cpus_ = std::move(cpus);
  l.next_ = 0;
}

// The temporary copy binds to the rvalue overload, so this does not call itself.
void InitCPUs(const std::vector<int>& cpus) { InitCPUs(std::vector<int>(cpus)); }

void ResetCPUs() {
  AffinityList& l = g_affinity_list;
  MutexLock hold(l.lock_);
  // Claims already made are not touched: a thread keeps its g_self_affinity and its binding.
  l.next_ = 0;
  l.cpus_.clear();
}

unsigned AllowedCpuCount() {
  if (const unsigned found = s_cpus_before_narrowing.load(); found != 0) return found;
  CpuSet set(kCpuIdLimit);
  if (sched_getaffinity(0, set.size(), set.get()) != 0) return 0;
  return static_cast<unsigned>(set.Count());
}

void SetProcessAffinity() {
  const unsigned n = std::thread::hardware_concurrency();
  CpuSet set(n);
  sched_getaffinity(0, set.size(), set.get());
  // The first call sees the affinity the process was started with.
  unsigned none = 0;
  // Stores only over 0. A second call would see the mask already narrowed and must not replace the
  // first count.
  s_cpus_before_narrowing.compare_exchange_strong(none, static_cast<unsigned>(set.Count()));
  std::vector<int> listed;
  {
    // Copies the list so that the lock is not held during the system calls.
    ReaderMutexLock hold(g_affinity_list.lock_);
    listed = g_affinity_list.cpus_;
  }
  for (int c : listed) {
    set.Clear(c);
  }
  // The kernel rejects an empty mask. Applying this step first gives the fallback: with CPUs 0-3
  // allowed and 2,3 listed, the thread stays on 0,1 because the second step would leave nothing.
  if (set.Count() > 0) {
    sched_setaffinity(0, set.size(), set.get());
  }
  set.Clear(0);
  set.Clear(1);
  if (set.Count() > 0) {
    sched_setaffinity(0, set.size(), set.get());
  }
}

int SelectOneCPU() { return DrawNext().second; }

int SetSelfAffinity(bool force) {
  // A thread whose last claim failed holds -1, so it draws a new entry even without force.
  if (!force && g_self_affinity >= 0) {
    return g_self_affinity;
  }
  auto [found, cpu] = DrawNext();
  if (!found) {
    g_self_affinity = -1;
    return -1;
  }
  g_self_affinity = cpu;
  // A listed -1 leaves the thread unbound without a log line; other ids outside the system are
  // logged below.
  if (cpu == -1) {
    return -1;
  }
  const unsigned n = std::thread::hardware_concurrency();
  if (cpu < 0 || static_cast<unsigned>(cpu) >= n) {
    TLOG_ERROR(common_logger, "select cpu={} not in system, hardware_concurrency: {}.", cpu, n);
    g_self_affinity = -1;
    return -1;
  }
  CpuSet set(n);
  set.Set(cpu);
  // This call returns the error number itself and does not set errno, so ret is what gets logged.
  int ret = pthread_setaffinity_np(pthread_self(), set.size(), set.get());
  if (ret != 0) {
    TLOG_ERROR(common_logger, "pthread_setaffinity_np {} failed, errno={}.", cpu, ret);
    g_self_affinity = -1;
    return -1;
  }
  return cpu;
}

int GetSelfAffinity() { return g_self_affinity; }

}  // namespace zelbo::tolm::common::affinity_list
