// The process-wide list of CPUs reserved for threads that pin themselves to
// one CPU each. Start-up fills it from the configuration text (for example
// "[30:41:1]"), moves the process off those CPUs (and off CPUs 0 and 1), and
// every pinned thread then claims the next CPU of the list for itself. The
// list is handed out in order and never wraps around.
//
// CPU texts (blanks around the whole text are ignored):
//   [start:end]        start..end, end included
//   [start:end:step]   start, start+step, ... while <= end; step must be > 0
//   [:end]             start 0
//   [start:]           end = the number of processors online (one past the
//                      highest CPU number)
//   [a,b,c]            the numbers in the given order
//   n or [n]           the single number n
//   anything else      the empty list (for example 0-3,8 or 1,2 or -1)
#pragma once

#include <string>
#include <vector>

#include "common/shared_spin_lock.h"

namespace zelbo::tolm::common::affinity_list {

struct AffinityList {
  SharedSpinLock lock_;
  std::vector<int> cpus_ GUARDED_BY(lock_);  // in the order of the text; duplicates and negatives kept
  unsigned next_ GUARDED_BY(lock_) = 0;      // next entry of cpus_ to hand out
};

extern AffinityList g_affinity_list;
// The CPU the calling thread claimed with SetSelfAffinity, or -1.
extern thread_local int g_self_affinity;

// Parses `text` and adopts the result as InitCPUs(std::vector) does. A text
// that does not parse is logged ("parse cpu range string: ...") and changes
// nothing.
void InitCPUs(const std::string& text);
// Adopts `cpus` when the process list is empty. When it already holds CPUs,
// the given list is ignored and only the hand-out restarts from the first
// CPU. An empty `cpus` changes nothing.
void InitCPUs(std::vector<int>&& cpus);
void InitCPUs(const std::vector<int>& cpus);
// Empties the list and rewinds the hand-out.
void ResetCPUs();

// Restricts the calling thread (and the threads it creates later) to its
// allowed CPUs less the listed ones and less CPUs 0 and 1; when that leaves
// nothing, less the listed ones only; when that leaves nothing, unchanged.
void SetProcessAffinity();

// The CPUs the process may run on, for sizing its workers: those of the
// calling thread's affinity (as taskset or a cgroup's cpuset leave it), or,
// once SetProcessAffinity ran, those it found before narrowing (the CPUs it
// takes away stay the pinned threads' and the system's). 0 when unknown.
unsigned AllowedCpuCount();

// The next CPU of the list, or -1 when it is empty or used up. Binds nothing.
int SelectOneCPU();
// Claims the next CPU for the calling thread and binds the thread to it.
// Unless `force`, a thread that holds a CPU gets it again without a new
// claim. Returns the CPU, or -1 (nothing left, a -1 in the list, a CPU the
// system lacks, or a failed binding; the claimed entry stays used).
int SetSelfAffinity(bool force);
int GetSelfAffinity();

// CPU ids are below this (the most CPUs Linux can be configured for). A range
// ending at or past it, or naming more CPUs than that, is refused.
constexpr int kCpuIdLimit = 8192;

// Parses a CPU text; throws std::invalid_argument or std::out_of_range for
// numbers that do not convert (their description is "stoi"),
// std::invalid_argument for a range whose step is not positive and
// std::out_of_range for a range past kCpuIdLimit.
std::vector<int> ParseCPURangeString(const std::string& text);
// The [a,b,c] form; replaces the contents of *cpu_list, or leaves it as it
// was when a number does not convert.
void ParseNumberArrayString(const std::string& cpu_range, std::vector<int>* cpu_list);
// The [start:end:step] form; appends to *cpu_list. More than three parts add
// nothing.
void ParseNumberRangeString(const std::string& cpu_range, std::vector<int>* cpu_list);

}  // namespace zelbo::tolm::common::affinity_list
