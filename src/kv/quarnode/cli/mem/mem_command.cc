// The console command "mem" over the allocator (tcmalloc) and its heap
// profiler. Sanitizer builds run on the sanitizer's allocator: there the
// command says so instead.
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "cli.pb.h"
#include "common/text.h"
#include "kv/quarnode/cli/mem_cmd.h"
#include "kv/quarnode/log_limits.h"
#include "tolm_log/tolm_log.h"

#if QN_WITH_TCMALLOC
#include <gperftools/heap-profiler.h>
#include <gperftools/malloc_extension.h>
#endif

namespace zelbo::tolm::kv::qn::cli {

using common::EqualsIgnoringCase;

namespace {

constexpr const char* kUsage = "mem [--help] [--release] [--heap-profiler=start/stop]";
// Returned together with the usage text, and also for a heap-profiler value that is neither start
// nor stop.
constexpr int kUsageCode = 22;
// Bounds the status reply, with the closing zero byte counted in: longer statistics are cut to
// fit.
constexpr size_t kStatsBytes = 4096;

#define MEM_CMD_DEBUG(...) TLOG_LIMIT(slot_logger, debug, kBurstLogLimit.interval_s, kBurstLogLimit.max, __VA_ARGS__)

#if QN_WITH_TCMALLOC
std::string AllocatorStats() {
  char buf[kStatsBytes];
  // Zeroed first, so the bytes after whatever GetStats writes are zeros and the length scan below
  // ends at the text.
  std::memset(buf, 0, sizeof(buf));
  MallocExtension::instance()->GetStats(buf, static_cast<int>(sizeof(buf)));
  // Copies up to the first zero byte. Building the string from the full buffer would put its zero
  // padding into the console reply.
  return std::string(buf, strnlen(buf, sizeof(buf)));
}
void ReleaseToSystem() { MallocExtension::instance()->ReleaseFreeMemory(); }
bool ProfilerRunning() { return IsHeapProfilerRunning() != 0; }
void ProfilerStart(const std::string& prefix) { HeapProfilerStart(prefix.c_str()); }
void ProfilerStop() {
  // The dump has to come before the stop: the profiler writes a dump only while it is running.
  HeapProfilerDump("stop command");
  HeapProfilerStop();
}
#else
std::string AllocatorStats() { return "no allocator statistics: not running on tcmalloc"; }
void ReleaseToSystem() {}
bool ProfilerRunning() { return false; }
void ProfilerStart(const std::string& /*prefix*/) {}
void ProfilerStop() {}
#endif

int Status(std::string* output) {
  *output = AllocatorStats();
  MEM_CMD_DEBUG("mem --status: {}", *output);
  return 0;
}

int ReleaseFreeMemory(std::string* output) {
  ReleaseToSystem();
  output->clear();
  MEM_CMD_DEBUG("mem --release: {}", *output);
  return 0;
}

// The action is matched without regard to case, but the reply echoes it as typed. Starting a
// running profiler or stopping an idle one changes nothing and still returns 0.
int HeapProfiler(const std::string& v, const std::string& log_dir, std::string* output) {
  if (EqualsIgnoringCase(v, "start")) {
    if (ProfilerRunning()) {
      *output = fmt::format("mem --heap-profiler={}: already running.", v);
    } else {
      // The server's log directory only: no console caller picks a path.
      const std::string prefix = HeapProfilePrefix(log_dir, static_cast<long>(getpid()));
      ProfilerStart(prefix);
      *output = fmt::format("mem --heap-profiler={}: prefix={}.", v, prefix);
    }
  } else if (EqualsIgnoringCase(v, "stop")) {
    if (ProfilerRunning()) {
      ProfilerStop();
      *output = fmt::format("mem --heap-profiler={}: ok.", v);
    } else {
      *output = fmt::format("mem --heap-profiler={}: not running.", v);
    }
  } else {
    *output = fmt::format("mem --heap-profiler={}: unknown argument. use =start/stop.", v);
    MEM_CMD_DEBUG("{}", *output);
    return kUsageCode;
  }
  MEM_CMD_DEBUG("{}", *output);
  return 0;
}

}  // namespace

// "/var/log/x" and "/var/log/x/" both give "/var/log/x/quarnode-1234" for pid 1234, and "/" gives
// "/quarnode-1234" without a second slash.
std::string HeapProfilePrefix(std::string_view log_dir, long pid) {
  std::string prefix(log_dir);
  // The empty check must stay in front: back() on an empty string is undefined, and an added slash
  // would move the profile to the root directory.
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  return prefix + fmt::format("quarnode-{}", pid);
}

// The order of the checks decides when several options are given: status wins over release, and
// release over heap-profiler. Only heap-profiler has its value read. "help" has no branch, so it
// ends at the usage text and its code like an empty command.
int MemCmd::Execute(const ::cli::Command& cmd, std::string* output) {
  output->clear();
  const auto& args = cmd.args();
  if (args.contains("status")) return Status(output);
  if (args.contains("release")) return ReleaseFreeMemory(output);
  if (auto it = args.find("heap-profiler"); it != args.end()) return HeapProfiler(it->second, log_dir_, output);
  *output = kUsage;
  return kUsageCode;
}

}  // namespace zelbo::tolm::kv::qn::cli
