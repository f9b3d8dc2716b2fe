// Round trips through the client's blocking bridge: Seek on an open file
// through the facade (caller -> job queue -> loop -> waiter), with 1 and 8
// callers, against a plain hand-off of each call to one worker thread over
// a mutex and condition variables, measured in the same run. Prints calls
// per second and the ratio facade / plain.
//
// Then the file data path against the stand-in chunk store (4 MiB chunks)
// and metadata server: 1 MiB appends and 1 MiB reads through the facade's
// File, beside the same chunk appends and reads made directly through a
// ChunkClientWrapper of its own; MiB/s and the ratio File / direct.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/mutex.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tolm_log/tolm_log.h"
#include "tools/chunkstore_standin/standin_chunk_store.h"
#include "tools/vantrel_standin/client/testing/namespace_rig.h"
#include "vantrel/client/cc_wrapper/chunk_client_proxy.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/libvantrelclient.h"
#include "vantrel/client/testing/scripted_file_layer.h"

namespace {

namespace common = zelbo::tolm::common;
using Clock = std::chrono::steady_clock;

// Calls of `call` per second over `threads` callers for about `seconds`.
double Rate(int threads, double seconds, const std::function<void(int)>& call) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls{0};
  std::vector<std::thread> callers;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        call(t);
        ++n;
      }
      calls += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& c : callers) c.join();
  return calls.load() / std::chrono::duration<double>(Clock::now() - start).count();
}

// The baseline: one worker takes calls from a locked queue and wakes each
// caller on its own condition variable.
class PlainHandOff {
 public:
  PlainHandOff() : worker_([this] { Run(); }) {}
  ~PlainHandOff() {
    {
      common::MutexLock l(mu_);
      done_ = true;
    }
    cv_.notify_one();
    worker_.join();
  }
  void Call(uint32_t* offset, uint32_t value) {
    Waiter w;
    {
      common::MutexLock l(mu_);
      queue_.push_back({&w, offset, value});
    }
    cv_.notify_one();
    common::MutexLock l(w.mu);
    w.cv.wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(w.mu) { return w.done; });
  }

 private:
  struct Waiter {
    common::Mutex mu;
    common::CondVar cv;
    bool done GUARDED_BY(mu) = false;
  };
  struct Job {
    Waiter* w;
    uint32_t* offset;
    uint32_t value;
  };
  void Run() {
    common::MutexLock l(mu_);
    for (;;) {
      cv_.wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Job j = queue_.front();
      queue_.pop_front();
      l.unlock();
      *j.offset = j.value;
      {
        common::MutexLock g(j.w->mu);
        j.w->done = true;
        j.w->cv.notify_all();
      }
      l.lock();
    }
  }

  common::Mutex mu_;
  common::CondVar cv_;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;
  std::thread worker_;
};

namespace fc = zelbo::tolm::store::fc;
namespace vt = zelbo::tolm::vantrel::client;
constexpr uint32_t kBenchMiB = 1u << 20;

double MiBps(uint64_t bytes, Clock::time_point start) {
  return static_cast<double>(bytes) / kBenchMiB / std::chrono::duration<double>(Clock::now() - start).count();
}

// `mib` 1 MiB appends into a new file and as many 1 MiB reads of it
// through the facade: MiB/s of each, or false.
bool FileFigures(uint32_t mib, double* append, double* read) {
  fc::VantrelClient facade;
  bool ok = facade.Init() == 0 && facade.MountFS(1, "fs1") == 1;
  const std::string block(kBenchMiB, 'f');
  int fd = ok ? facade.OpenFile(1, "bench", fc::kFileAuthReadWrite) : -1;
  ok = ok && fd > 0;
  auto start = Clock::now();
  for (uint32_t i = 0; ok && i < mib; ++i) ok = facade.Append(fd, block.data(), kBenchMiB) == kBenchMiB;
  *append = MiBps(uint64_t{mib} * kBenchMiB, start);
  ok = ok && facade.CloseFile(fd) == 0;
  fd = ok ? facade.OpenFile(1, "bench", fc::kFileAuthReadOnly) : -1;
  ok = ok && fd > 0;
  std::string buf(kBenchMiB, '\0');
  start = Clock::now();
  for (uint32_t i = 0; ok && i < mib; ++i) ok = facade.Read(fd, kBenchMiB, buf.data()) == kBenchMiB;
  *read = MiBps(uint64_t{mib} * kBenchMiB, start);
  if (fd > 0) facade.CloseFile(fd);
  facade.UnInit();
  return ok;
}

// The same chunk appends (4 a chunk, then a seal) and reads made directly
// through a chunk store interface of its own.
bool DirectFigures(uint32_t mib, double* append, double* read) {
  std::unique_ptr<vt::ChunkClientWrapper> cc(vt::ChunkClientWrapper::CreateInstance(false));
  zelbo::tolm::store::cc::PoolInfo pool;
  if (cc->Init() != 0 || cc->OpenPool(1, &pool) != 0) return false;
  const uint32_t per_chunk = pool.chunk_size / kBenchMiB;
  if (per_chunk == 0) return false;
  std::vector<uint64_t> ids;
  if (cc->AllocChunk(1, (mib + per_chunk - 1) / per_chunk, &ids) != 0) return false;
  const std::string block(kBenchMiB, 'd');
  auto start = Clock::now();
  for (uint32_t i = 0; i < mib; ++i) {
    zelbo::tolm::common::IOSlice data, meta;
    data.append(block.data(), block.size());
    uint32_t len = 0;
    if (cc->AppendChunk(ids[i / per_chunk], data, meta, &len) != 0) return false;
    if ((i + 1) % per_chunk == 0 && cc->SealChunk(ids[i / per_chunk], 0) != 0) return false;
  }
  *append = MiBps(uint64_t{mib} * kBenchMiB, start);
  start = Clock::now();
  for (uint32_t i = 0; i < mib; ++i) {
    zelbo::tolm::common::IOSlice data, meta;
    if (cc->ReadChunk(ids[i / per_chunk], (i % per_chunk) * kBenchMiB, kBenchMiB, false, &data, &meta) != 0 ||
        data.size() != kBenchMiB) {
      return false;
    }
  }
  *read = MiBps(uint64_t{mib} * kBenchMiB, start);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  zelbo::tolm::Logger::SetCoreSeverityLvl(zelbo::tolm::logger::level::info);
  std::printf("log level: info\n");
  // The chunk store the mounts open their data pool at.
  zelbo::tolm::tools::chunkstore::StandinOptions cms_options;
  cms_options.listen = "127.0.0.1:0";
  cms_options.servers = 3;
  cms_options.log = [](std::string_view) {};
  for (auto& pool : cms_options.pools) pool.chunk_size = 4 * kBenchMiB;
  zelbo::tolm::tools::chunkstore::StandinChunkStore cms(std::move(cms_options));
  if (!cms.Start().empty()) return 1;
  auto* cc_options = zelbo::tolm::store::cc::ChunkClientOptions::GetInstance();
  cc_options->cm_addr_list = {cms.master_address().as_str()};
  cc_options->use_brpc = true;
  cc_options->vantrelclient_use_rdma = false;
  auto layer = std::make_unique<vt::test::ScriptedLayer>();
  vt::test::StandinMaster master;
  vt::test::UseFastSettings();
  vt::ClientConfigs::GetInstance()->options->fm_addr_list = {master.addr()};
  fc::VantrelClient facade;
  facade.Init();
  if (facade.MountFS(0, "fs1") != 1 || facade.CreateFile(1, "fs1/f") != 0) return 1;
  constexpr int kMaxCallers = 8;
  int fds[kMaxCallers];
  for (int& fd : fds) {
    fd = facade.OpenFile(1, "fs1/f", fc::kFileAuthReadOnly);
    if (fd < 1) return 1;
  }
  std::printf(
      "client round trips: Seek through the facade against a mutex/condition-variable hand-off to one "
      "worker (%.1f s each)\n",
      seconds);
  for (int callers : {1, kMaxCallers}) {
    PlainHandOff plain;
    std::vector<uint32_t> offsets(callers);
    const double plain1 = Rate(callers, seconds / 2, [&](int t) { plain.Call(&offsets[t], 7); });
    const double ours = Rate(callers, seconds, [&](int t) {
      if (facade.Seek(fds[t], 7) != 0) std::abort();
    });
    const double plain2 = Rate(callers, seconds / 2, [&](int t) { plain.Call(&offsets[t], 7); });
    const double base = plain1 > plain2 ? plain1 : plain2;
    std::printf("callers %d  facade %10.0f/s  plain %10.0f/s  ratio %.2f\n", callers, ours, base, ours / base);
  }
  facade.UnInit();
  layer.reset();

  const uint32_t mib = static_cast<uint32_t>(seconds * 64) < 16 ? 16 : static_cast<uint32_t>(seconds * 64);
  double file_append = 0, file_read = 0, direct_append = 0, direct_read = 0;
  const bool direct_ok = DirectFigures(mib, &direct_append, &direct_read);
  const bool file_ok = FileFigures(mib, &file_append, &file_read);
  std::printf("file data path: %u x 1 MiB through File against the same chunk I/O through ChunkClientWrapper\n", mib);
  if (!direct_ok || !file_ok) {
    std::printf("file data path: failed (direct %s, File %s)\n", direct_ok ? "ok" : "failed",
                file_ok ? "ok" : "failed");
    return 1;
  }
  std::printf("append  File %8.1f MiB/s  direct %8.1f MiB/s  ratio %.2f\n", file_append, direct_append,
              file_append / direct_append);
  std::printf("read    File %8.1f MiB/s  direct %8.1f MiB/s  ratio %.2f\n", file_read, direct_read,
              file_read / direct_read);
  return 0;
}
