// The data door over kernel TCP, its cases in one process:
// flow control holding a worker back while the slot service holds its
// requests (this process is the server, quarload the client), and a peer
// sending malformed messages to a running quarnode while quarload's
// verified I/O goes on (this process is the peer).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/server_address.h"
#include "common/testing/refusing_port.h"
#include "kv/communal/chunk/storechunk.h"
#include "kv/quarnode/cluster/masterstub.h"
#include "kv/quarnode/message/flowcontrol.h"
#include "kv/quarnode/message/io_dispatcher.h"
#include "kv/quarnode/message/io_message.h"
#include "kv/quarnode/message/net_io.h"
#include "kv/quarnode/server_main/testing/child_process.h"
#include "kv/quarnode/server_main/testing/standin_node.h"
#include "kv/quarnode/testing/published_conf.h"
#include "network/interface.h"
#include "network/mempool/block_pool.h"
#include "network/messages/message.h"
#include "network/network.h"
#include "network/protocol/controller.h"
#include "network/protocol/protocol_client.h"
#include "network/transport/buf.h"
#include "network/transport/transport.h"
#include "ssmessage.pb.h"
#include "tools/quarload/ack_log.h"
#include "tools/quarload/data_door.h"
#include "tools/quarload/load_run.h"
#include "tools/quarload/options.h"
#include "tools/quarload/slot_owner.h"

namespace zelbo::tolm::kv::qn {
namespace {

namespace fc = message::flowcontrol;
using test::Process;
using test::ReadFile;
using test::Spawn;
using test::TempDir;
using test::Wait;
using test::WaitFor;

// The slot service of the first case: holds the requests it is given, on
// the worker that received them, until released; then answers each at once
// as written.
class HoldingDispatcher : public IoDispatcher {
 public:
  HoldingDispatcher() : IoDispatcher(nullptr, nullptr) {}

  // On the worker: answers what is held once released.
  void Turn() {
    if (!released.load()) return;
    for (WriteIO* io : held_) Answer(io);
    held_.clear();
    held.store(0);
  }

  std::atomic<bool> released{false};
  std::atomic<int> held{0};
  std::atomic<int> answered{0};
  // While set, every write is pushed back (the write rate limit) instead,
  // and the offsets pushed back are kept.
  std::atomic<bool> push_back{false};
  std::mutex mu;
  std::set<int64_t> pushed_offsets;  // guarded by mu

 protected:
  void SubmitWrite(WriteIO* io) override {
    if (push_back.load()) {
      {
        std::lock_guard<std::mutex> l(mu);
        pushed_offsets.insert(io->slice_.offset());
      }
      return io->Commit(-error::kErrorSSWriteRateLimit);
    }
    if (released.load()) return Answer(io);
    held_.push_back(io);
    held.store(static_cast<int>(held_.size()));
  }
  void SubmitRead(ReadIO* io) override { io->Commit(-error::kErrorKvInvalidParameters); }
  int64_t ViewVersion() const override { return 1; }

 private:
  void Answer(WriteIO* io) {
    io->written_.lba = static_cast<uint32_t>(io->slice_.offset() / 4096);
    io->written_.length = static_cast<uint32_t>(io->length_);
    io->Commit(0);
    answered.fetch_add(1);
  }

  std::vector<WriteIO*> held_;  // the worker's
};

int FreePort() { return test::FreePortPair(); }

// The server worker of the first case. Sub-queue ids are never reused and
// the transport takes only ids below its worker count: a case repeated in
// one process that started a worker thread of its own each time would run
// out of ids. This thread lives as long as the process and keeps the id it
// took at start.
class LongLivedWorker {
 public:
  static LongLivedWorker& Get() {
    static auto* worker = new LongLivedWorker;  // never destroyed: the thread waits for work
    return *worker;
  }
  uint32_t sub_queue() const { return sub_queue_; }
  // Runs `fn` on the thread; Join waits until it returned.
  void Start(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    job_ = std::move(fn);
    done_ = false;
    cv_.notify_all();
  }
  void Join() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return done_; });
  }

 private:
  LongLivedWorker() {
    std::thread([this] { Loop(); }).detach();
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return ready_; });
  }
  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    sub_queue_ = network::GetTlsSubQueueId();
    ready_ = true;
    cv_.notify_all();
    for (;;) {
      cv_.wait(l, [&] { return static_cast<bool>(job_); });
      std::function<void()> fn = std::move(job_);
      job_ = nullptr;
      l.unlock();
      fn();
      l.lock();
      done_ = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;  // guarded by mu_
  bool done_ = true;           // guarded by mu_
  bool ready_ = false;         // guarded by mu_
  uint32_t sub_queue_ = 0;
};
// Its id is taken before any case runs, while this process has handed out
// none or few.
const LongLivedWorker& g_long_lived_worker = LongLivedWorker::Get();

// The address the stand-in master of `node` listens on.
std::string MasterAddress(const test::StandinNode& node) {
  const std::string out = ReadFile(node.master().out);
  const std::string listen = "standin: listen ";
  const size_t at = out.find(listen);
  if (at == std::string::npos) return "";
  return out.substr(at + listen.size(), out.find('\n', at) - at - listen.size());
}

// A channel to a stand-in node's RPC door for a test that drives
// quarload's calls, and the region `parse` names created through it;
// `sub_queue`, when given, takes the slot's data-door sub-queue.
void OpenRegion(const std::string& rpc, const std::function<quarload::Options(std::vector<std::string>)>& parse,
                common::rpc::Channel* channel, uint32_t* sub_queue = nullptr) {
  common::rpc::ChannelOptions co;
  co.max_retry = 0;
  ASSERT_EQ(0, channel->Init(rpc, &co));
  ASSERT_EQ("", quarload::CreateRegion(parse({"--rw=write"}), channel));
  if (sub_queue != nullptr) ASSERT_EQ("", quarload::QuerySlotSubQueue(parse({"--rw=read"}), channel, sub_queue));
}

// The data door of this process over kernel TCP on one worker, with the
// holder first in line: `keys` are the configuration's, on top of one
// request a poll (the limit is checked before each poll, and a poll takes up
// to its budget) and room for five worker ids (the worker's own and those
// the other cases' threads took before it).
class HeldDoor {
 public:
  explicit HeldDoor(const std::map<std::string, std::string>& keys) {
    std::map<std::string, std::string> all = {{"qn_network_completion_num", "1"},
                                              {"qn_data_network_type", "kernel-tcp"},
                                              {"qn_tcp_mem", "67108864"},
                                              {"qn_fc_io_depth", "256"},
                                              {"cc_fc_io_depth", "256"},
                                              {"data_network_addr", "127.0.0.1"},
                                              {"qn_cpu_set", ""},
                                              {"qn_vantrel_client_num", "4"}};
    for (const auto& [k, v] : keys) all[k] = v;
    port_ = FreePort();
    conf_ = test::MakeConf(all);
    conf_->data_addr = "127.0.0.1:" + std::to_string(port_);
    Conf::UpdateConf(std::shared_ptr<Conf>(conf_));
    // The registry is the process's: an earlier run of a case left its
    // released holder (answering at once) and its door's dispatcher first in
    // line, and a case that failed half-way may have left its own.
    network::DispatcherQueue::GetDispatcherQueue()->Clear();
    IoMessageOptions options = MakeIoMessageOptions(*conf_);
    options.install_transports = &network::transport::InstallDataTransports;
    options.install_chunk_client = &communal::chunk::InstallStoreChunkFactory;
    io_ = std::make_unique<IoMessage>(std::move(options));
  }
  ~HeldDoor() {
    // A case that failed half-way still answers what it held: its charges
    // would otherwise hold the next case's worker back.
    if (holder != nullptr && init_rc.load() == 0) {
      holder->released = true;
      WaitFor([&] { return holder->held.load() == 0; }, [] { return true; }, std::chrono::seconds(10));
    }
    stop_ = true;
    if (started_) worker_.Join();
    if (io_) io_->Stop();
    // Nothing polls now: the holder and the door's dispatcher go.
    network::DispatcherQueue::GetDispatcherQueue()->Clear();
  }
  HeldDoor(const HeldDoor&) = delete;
  HeldDoor& operator=(const HeldDoor&) = delete;

  // Starts the worker, which polls as a server's does and counts its turns
  // held back and the most requests charged; then the door listens. An
  // empty text, or what failed.
  std::string Start() {
    if (port_ <= 0) return "no free port";
    if (io_->Initialize(1) != 0) return "Initialize";
    holder = new HoldingDispatcher;
    // Registered first: it takes the region I/O types before the door's own.
    network::DispatcherQueue::GetDispatcherQueue()->AddDispatch(holder);
    started_ = true;
    worker_.Start([this] {
      // The thread's copy of the settings may be an earlier case's, kept
      // for seconds between checks: this case's from the first poll on.
      Conf::LazyGetConf(0);
      const auto sub = static_cast<int>(network::GetTlsSubQueueId());
      const int rc = io_->InitThread(0);
      if (rc == 0) sub_queue = sub;
      init_rc = rc;
      if (rc != 0) return;
      while (!stop_.load()) {
        if (fc::IsControl()) held_back_turns.fetch_add(1);
        io_->Completion();
        max_charged.store(std::max(max_charged.load(), fc::GetThreadInflightIo()));
        holder->Turn();
      }
      network::ThreadLocalClear();
    });
    if (!WaitFor([&] { return init_rc.load() != 1; }, [] { return true; })) return "the worker did not start";
    if (init_rc.load() != 0) return "the worker's sub-queue " + std::to_string(worker_.sub_queue());
    // The door listens once its worker is attached, as in the server.
    if (io_->Start(nullptr) != 0) return "Start";
    return "";
  }
  int port() const { return port_; }

  // Once the holder holds `n` requests and the worker has been held back
  // for a while: then a while longer, for what would come in beyond them.
  bool WaitHeldBack(const Process& client, int n) {
    const auto alive = [&] { return test::StandinNode::Running(client); };
    if (!WaitFor([&] { return holder->held.load() == n && held_back_turns.load() > 1000; }, alive)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return true;
  }

  HoldingDispatcher* holder = nullptr;
  std::atomic<int> sub_queue{-1};
  std::atomic<int> max_charged{0};
  std::atomic<int64_t> held_back_turns{0};

 private:
  int port_ = 0;
  std::shared_ptr<Conf> conf_;
  std::unique_ptr<IoMessage> io_;
  LongLivedWorker& worker_ = LongLivedWorker::Get();
  bool started_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> init_rc{1};
};

// quarload writing through `door`'s data door: the arguments after the
// door's.
Process HeldDoorClient(const HeldDoor& door, const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all = {QN_QUARLOAD_BIN,
                                  "--door=data",
                                  "--data_server=127.0.0.1:" + std::to_string(door.port()),
                                  "--data_sub_queue=" + std::to_string(door.sub_queue.load()),
                                  "--slot=1",
                                  "--region=1",
                                  "--json",
                                  "--version=1"};
  all.insert(all.end(), args.begin(), args.end());
  if (std::none_of(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--timeout_ms="); })) {
    all.push_back("--timeout_ms=60000");
  }
  return Spawn(all, {}, dir.path(), "quarload");
}

// The client ends well with its `writes` written, each answered once.
void ExpectAllAnswered(Process* client, const HeldDoor& door, int writes) {
  EXPECT_EQ(Wait(*client, std::chrono::seconds(60)), 0) << ReadFile(client->out) << ReadFile(client->err);
  const std::string summary = ReadFile(client->out);
  EXPECT_NE(summary.find("\"writes\":" + std::to_string(writes) + ","), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"errors\":0,"), std::string::npos) << summary;
  EXPECT_EQ(door.holder->answered.load(), writes);
  EXPECT_EQ(fc::GetTotalInflightMem(), 0);
  test::KillIfRunning(client);
}

// 64 write requests sent at once against a worker allowed 4 in flight: the
// worker takes 4 and then polls with a budget of 0 until the slot service
// answers; then the rest come in and every request is answered once.
TEST(DataDoorTcp, AWorkerAtItsLimitTakesNoMoreUntilAnswersGo) {
  HeldDoor door({{"qn_fc_thread_inflight_io", "4"}});
  ASSERT_EQ(door.Start(), "");
  HoldingDispatcher* holder = door.holder;
  TempDir dir;
  Process client =
      HeldDoorClient(door, dir, {"--region_size=1m", "--rw=write", "--bs=4k", "--iodepth=64", "--size=256k"});
  ASSERT_TRUE(door.WaitHeldBack(client, 4)) << ReadFile(client.err);
  // Held back for a while longer: still 4, never more.
  EXPECT_EQ(holder->held.load(), 4);
  EXPECT_EQ(holder->answered.load(), 0);
  holder->released = true;
  ExpectAllAnswered(&client, door, 64);
  EXPECT_EQ(door.max_charged.load(), 4);
  EXPECT_EQ(fc::GetTotalInflight(), 0);
}

// A flood of 1 MiB writes against a worker allowed 4 MiB in flight, its
// store holding what it took: the frames beyond the limit wait in the
// peer's socket, not in the transport's buffers that every request and
// reply of the process shares (the writes in flight here would take half
// of them). Once the store answers, every write is answered.
TEST(DataDoorTcp, FramesBeyondTheLimitsWaitOutsideTheBuffers) {
  constexpr uint64_t kMiB = 1 << 20;
  HeldDoor door({{"qn_fc_thread_inflight_mem", std::to_string(4 * kMiB)}});
  ASSERT_EQ(door.Start(), "");
  HoldingDispatcher* holder = door.holder;
  qx_buf_stats_reset();
  TempDir dir;
  Process client =
      HeldDoorClient(door, dir, {"--region_size=64m", "--rw=write", "--bs=1m", "--iodepth=32", "--size=32m"});
  ASSERT_TRUE(door.WaitHeldBack(client, 4)) << ReadFile(client.err);
  qx_buf_stats_t stats{};
  qx_buf_stats_dump(&stats);
  // The 4 taken and one more, in the transport's chunks of 4 MiB (three
  // frames each).
  EXPECT_LE(stats.max_used, 8 * kMiB) << "the buffers took " << stats.max_used / kMiB << " MiB";
  EXPECT_EQ(holder->held.load(), 4);
  holder->released = true;
  ExpectAllAnswered(&client, door, 32);
}

// Writes the server pushes back wait at the client and go again; they count
// against the queue depth as the writes in flight do: a client pushed back
// for a second has never more than --iodepth blocks outstanding, and once
// the server takes them every write is answered.
TEST(DataDoorTcp, PushedBackWritesKeepTheQueueDepth) {
  HeldDoor door({});
  ASSERT_EQ(door.Start(), "");
  HoldingDispatcher* holder = door.holder;
  holder->released = true;
  holder->push_back = true;
  TempDir dir;
  Process client = HeldDoorClient(door, dir, {"--region_size=1m", "--rw=write", "--bs=4k", "--iodepth=4", "--size=1m"});
  const auto alive = [&] { return test::StandinNode::Running(client); };
  const auto pushed = [&] {
    std::lock_guard<std::mutex> l(holder->mu);
    return holder->pushed_offsets.size();
  };
  ASSERT_TRUE(WaitFor([&] { return pushed() > 0; }, alive)) << ReadFile(client.err);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LE(pushed(), 4u);
  holder->push_back = false;
  ExpectAllAnswered(&client, door, 256);
  EXPECT_EQ(ReadFile(client.out).find("\"pushed_back\":0,"), std::string::npos) << ReadFile(client.out);
}

// A write pushed back past --timeout_ms was never taken: with an ack log it
// ends logged refused, its tries' unknown lines void.
TEST(DataDoorTcp, WritesPushedBackPastTheirTimeOutAreLoggedRefused) {
  HeldDoor door({});
  ASSERT_EQ(door.Start(), "");
  door.holder->push_back = true;
  TempDir dir;
  const std::string log = (dir.path() / "pushed.log").string();
  Process client = HeldDoorClient(door, dir,
                                  {"--region_size=1m", "--rw=write", "--bs=4k", "--iodepth=4", "--size=16k",
                                   "--timeout_ms=300", "--ack_log=" + log});
  EXPECT_EQ(Wait(client, std::chrono::seconds(60)), 1) << ReadFile(client.out) << ReadFile(client.err);
  const std::string summary = ReadFile(client.out);
  EXPECT_NE(summary.find("\"writes\":0,"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"unknown_writes\":0,\"refused_writes\":4,"), std::string::npos) << summary;
}

// The CPU time `pid` has taken so far (its every thread), from /proc.
std::chrono::milliseconds CpuTime(pid_t pid) {
  std::istringstream stat(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  // The command sits in parentheses and may hold blanks: fields count
  // from its end.
  std::getline(stat, field, ')');
  for (int i = 0; i < 11 && stat >> field;) ++i;  // state .. cmajflt
  long utime = 0;
  long stime = 0;
  stat >> utime >> stime;
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Jobs whose requests a stopped server holds have nothing to poll: they
// sleep instead of spinning over their completion queues (16 jobs on 2
// CPUs over RDMA took the CPUs from each other and from the software
// device's threads, IOPS falling to a tenth of one job's). Over a second of
// the server stopped (SIGSTOP) the whole client takes a small part of one
// CPU, on either transport; once it goes on the load ends well.
TEST(DataDoorTcp, JobsWaitingForRepliesGiveTheirCpuUp) {
  for (const std::string transport : {"kernel-tcp", "rdma"}) {
    SCOPED_TRACE(transport);
    TempDir dir;
    const std::string soft = (dir.path() / "softverbs").string();
    test::StandinNode node(dir.path());
    std::vector<std::string> door = {"--door=data", "--transport=" + transport};
    if (transport == "rdma") {
      node.quarnode_keys = {{"qn_data_network_type", "rdma"},
                            {"rdma_transport_mode", "xrc"},
                            {"qn_rdma_device", "software"},
                            {"qn_soft_rdma_dir", soft},
                            {"qn_xrc_mem", "268435456"}};
      door.insert(door.end(), {"--rdma_mode=xrc", "--rdma_dir=" + soft});
    }
    ASSERT_NO_FATAL_FAILURE(node.Start("1", "doorcpu" + std::to_string(::getpid()), 1));
    std::vector<std::string> args = {QN_QUARLOAD_BIN, "--server=127.0.0.1:" + std::to_string(node.port()),
                                     "--master=" + MasterAddress(node),
                                     "--data_server=127.0.0.1:" + std::to_string(node.port() + 1), "--slot=1",
                                     "--region=1", "--create", "--region_size=16m", "--rw=randwrite", "--bs=4k",
                                     "--jobs=4", "--iodepth=8", "--runtime=120", "--timeout_ms=60000",
                                     // The default on a host with fewer CPUs than jobs.
                                     "--idle_sleep_us=50"};
    args.insert(args.end(), door.begin(), door.end());
    Process client = Spawn(args, {}, dir.path(), "quarload");
    const auto alive = [&] { return test::StandinNode::Running(client); };
    // Under way: a second's line counted writes (those before the
    // connection was up count none).
    const auto writing = [&] {
      const std::string out = ReadFile(client.out);
      for (size_t at = out.find("iops="); at != std::string::npos; at = out.find("iops=", at + 1)) {
        if (at + 5 < out.size() && out[at + 5] != '0') return true;
      }
      return false;
    };
    ASSERT_TRUE(WaitFor(writing, alive)) << ReadFile(client.err);
    ASSERT_EQ(::kill(node.server().pid, SIGSTOP), 0);
    // What was on its way lands or waits: then the client has nothing to poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::chrono::milliseconds before = CpuTime(client.pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::chrono::milliseconds stopped = CpuTime(client.pid) - before;
    ASSERT_EQ(::kill(node.server().pid, SIGCONT), 0);
    EXPECT_LT(stopped.count(), 200) << "CPU ms over a second of the server stopped";
    ASSERT_EQ(::kill(client.pid, SIGTERM), 0);
    EXPECT_EQ(Wait(client, std::chrono::seconds(60)), 0) << ReadFile(client.out) << ReadFile(client.err);
    EXPECT_NE(ReadFile(client.out).find("errors=0 mismatches=0"), std::string::npos) << ReadFile(client.out);
    test::KillIfRunning(&client);
    node.Stop();
  }
}

// Under --keep_going a job whose server is gone rests between its tries
// (100 ms, doubling to 1 s): over RDMA it polled through every rest, a
// poll's count there never being 0. Over a second of the server killed the
// client takes a small part of one CPU.
TEST(DataDoorTcp, AJobKeepingGoingRestsWithoutSpinning) {
  TempDir dir;
  const std::string soft = (dir.path() / "softverbs").string();
  test::StandinNode node(dir.path());
  node.quarnode_keys = {{"qn_data_network_type", "rdma"},
                        {"rdma_transport_mode", "xrc"},
                        {"qn_rdma_device", "software"},
                        {"qn_soft_rdma_dir", soft},
                        {"qn_xrc_mem", "268435456"}};
  ASSERT_NO_FATAL_FAILURE(node.Start("1", "doorrest" + std::to_string(::getpid()), 1));
  Process client = Spawn(
      {QN_QUARLOAD_BIN, "--server=127.0.0.1:" + std::to_string(node.port()), "--master=" + MasterAddress(node),
       "--data_server=127.0.0.1:" + std::to_string(node.port() + 1), "--slot=1", "--region=1", "--create",
       "--region_size=16m", "--rw=randwrite", "--bs=4k", "--jobs=4", "--iodepth=8", "--runtime=120", "--keep_going",
       "--timeout_ms=2000", "--door=data", "--transport=rdma", "--rdma_mode=xrc", "--rdma_dir=" + soft},
      {}, dir.path(), "quarload");
  const auto alive = [&] { return test::StandinNode::Running(client); };
  ASSERT_TRUE(WaitFor([&] { return ReadFile(client.out).find("] iops=") != std::string::npos; }, alive))
      << ReadFile(client.err);
  node.Kill();
  // Its calls in flight fail at the time-out (2 s); then the jobs rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  ASSERT_TRUE(alive()) << ReadFile(client.err);
  const std::chrono::milliseconds before = CpuTime(client.pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::chrono::milliseconds resting = CpuTime(client.pid) - before;
  EXPECT_LT(resting.count(), 200) << "CPU ms over a second of the server gone";
  ASSERT_EQ(::kill(client.pid, SIGTERM), 0);
  EXPECT_EQ(Wait(client, std::chrono::seconds(60)), 1) << ReadFile(client.out) << ReadFile(client.err);
  test::KillIfRunning(&client);
}

// A deep queue of small blocks: the transport keeps a 17 KiB slot per
// request it may have in flight, beside the blocks' buffers, and the
// client's memory must hold both or its message library does not start.
TEST(DataDoorTcp, ADeepQueueOfSmallWritesStartsAndIsAnswered) {
  HeldDoor door({});
  ASSERT_EQ(door.Start(), "");
  door.holder->released = true;
  TempDir dir;
  Process client = HeldDoorClient(
      door, dir, {"--region_size=16m", "--rw=write", "--bs=4k", "--jobs=4", "--iodepth=1024", "--size=16m"});
  ExpectAllAnswered(&client, door, 4096);
}

// The client's transport memory holds fewer writes than its queue depth
// and the store holds what it took: a write finding no buffer for its data
// waits for the writes in flight to be answered instead of failing the
// run, and once the store answers every write goes and is answered.
TEST(DataDoorTcp, AWriteFindingNoClientBufferWaitsForTheWritesInFlight) {
  HeldDoor door({});
  ASSERT_EQ(door.Start(), "");
  HoldingDispatcher* holder = door.holder;
  TempDir dir;
  Process client = HeldDoorClient(
      door, dir, {"--region_size=16m", "--rw=write", "--bs=256k", "--iodepth=64", "--size=16m", "--data_door_mem=8m"});
  const auto alive = [&] { return test::StandinNode::Running(client); };
  ASSERT_TRUE(WaitFor([&] { return holder->held.load() > 0; }, alive)) << ReadFile(client.err);
  // What fits the client's memory is held; the rest waits at the client,
  // which goes on.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(alive()) << ReadFile(client.out) << ReadFile(client.err);
  EXPECT_GT(holder->held.load(), 0);
  EXPECT_LT(holder->held.load(), 32);
  holder->released = true;
  ExpectAllAnswered(&client, door, 64);
  EXPECT_EQ(ReadFile(client.out).find("\"buffer_waits\":0"), std::string::npos) << ReadFile(client.out);
}

// Under --keep_going a call the server refuses is counted and its place in
// the depth rests 100 ms, as through the RPC door: a run whose every read
// is refused goes on to its runtime, paced, not in a loop of refusals.
TEST(DataDoorTcp, KeepGoingPacesRefusedCalls) {
  HeldDoor door({});
  ASSERT_EQ(door.Start(), "");
  TempDir dir;
  Process client = HeldDoorClient(
      door, dir, {"--region_size=1m", "--rw=randread", "--bs=4k", "--iodepth=4", "--runtime=2", "--keep_going"});
  EXPECT_EQ(Wait(client, std::chrono::seconds(60)), 1) << ReadFile(client.out) << ReadFile(client.err);
  const std::string summary = ReadFile(client.out);
  const size_t seconds = summary.find("\"seconds\":");
  const size_t errors = summary.find("\"errors\":");
  ASSERT_NE(seconds, std::string::npos) << summary << ReadFile(client.err);
  ASSERT_NE(errors, std::string::npos) << summary;
  EXPECT_GE(std::stod(summary.substr(seconds + 10)), 1.9) << summary;
  // Four places, each a refusal per 100 ms: about 80.
  EXPECT_GT(std::stoll(summary.substr(errors + 9)), 8) << summary;
  EXPECT_LT(std::stoll(summary.substr(errors + 9)), 200) << summary;
  test::KillIfRunning(&client);
}

// ---- a malformed peer ----

// What came back for one probe.
struct Answer {
  int error = 0;       // the library's code for the exchange
  uint8_t ret = 0;     // the reply header's status byte
  uint8_t type = 0;    // the reply's type
  int32_t result = 0;  // the reply record's result_code, when it has one
  std::string data;    // the reply's data
};

// Takes every reply of this process's probes.
class ProbeDispatcher : public network::Dispatcher {
 public:
  bool MsgCanDispatch(int /*type*/) override { return true; }
  void MsgDispatch(network::Controller* cntl, const iovec* reply, void* ctx) override {
    Answer a;
    a.error = cntl->ErrorCode();
    if (reply != nullptr && reply->iov_len >= sizeof(network::Message)) {
      const auto* m = static_cast<const network::Message*>(reply->iov_base);
      a.ret = m->ret;
      a.type = m->type;
      if (reply->iov_len >= 48) std::memcpy(&a.result, static_cast<const uint8_t*>(reply->iov_base) + 44, 4);
    }
    a.data = cntl->ResponseAttachment().to_string();
    *static_cast<std::optional<Answer>*>(ctx) = a;
  }
  using network::Dispatcher::MsgDispatch;
};

// This thread as the probes' client of the data door at `data`: the message
// library started as quarload starts it (room for this thread's sub-queue
// whichever this process gave it), the probes' reply dispatcher, the
// thread joined; *sub is its sub-queue.
void JoinAsProbeClient(const std::string& data, const std::string& rpc, uint16_t* sub) {
  quarload::Options o;
  ASSERT_EQ("", quarload::ParseOptions(
                    {"--rw=read", "--door=data", "--data_server=" + data, "--server=" + rpc, "--jobs=8"}, &o));
  network::DispatcherQueue::GetDispatcherQueue()->AddDispatch(new ProbeDispatcher);
  ASSERT_EQ("", quarload::StartDataDoor(o));
  *sub = static_cast<uint16_t>(network::GetTlsSubQueueId());
  network::ThreadInitNetOption t;
  t.sub_queue = *sub;
  t.service_types = {1};
  ASSERT_TRUE(network::ThreadLocalInit(t).ok());
}

// The data-door sub-queue of slot 1 (its worker is the balancer's pick):
// a request sent to another worker is refused with -13103.
uint32_t SlotOneSubQueue(const std::string& rpc) {
  quarload::Options o;
  EXPECT_EQ("", quarload::ParseOptions({"--rw=read", "--server=" + rpc, "--slot=1"}, &o));
  common::rpc::Channel channel;
  common::rpc::ChannelOptions co;
  co.max_retry = 0;
  EXPECT_EQ(0, channel.Init(rpc, &co));
  uint32_t sub_queue = 0;
  EXPECT_EQ("", quarload::QuerySlotSubQueue(o, &channel, &sub_queue));
  return sub_queue;
}

// Sends one probe, the head buffer's `len` bytes with `data`, to the
// server's sub-queue `remote`, and polls this thread's sub-queue for its
// answer for up to 20 s.
std::optional<Answer> Exchange(network::ProtocolClient* client, uint16_t sub, uint8_t* head, size_t len,
                               const std::string& data, uint32_t remote = 0) {
  common::IOSlice payload;
  payload.append(data);
  std::optional<Answer> got;
  if (!client->Send(0, static_cast<int>(remote), iovec{head, len}, payload, &got).ok()) {
    ADD_FAILURE() << "not sent";
    return got;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!got.has_value() && std::chrono::steady_clock::now() < deadline) {
    network::PollCompletion(sub, 1, 1, 16);
    network::PollCompletion(sub, 1, 0, 16);
  }
  return got;
}

// Connects a plain socket to the door, sends `bytes` and reports whether
// the server closed the connection within `limit`.
bool ClosedAfterRawBytes(int port, const std::string& bytes, std::chrono::seconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return true;  // refused: nothing to keep open
  }
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool closed = false;
  char buf[256];
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      closed = n <= 0;
    }
  }
  ::close(fd);
  return closed;
}

std::atomic<int> g_bad_available{0};
std::atomic<int> g_bad_lost{0};
std::atomic<int> g_bad_send_done{0};

int BadConnStatus(void* /*ctx*/, uint64_t /*conn*/, int status) {
  (status == 0 ? g_bad_available : g_bad_lost).fetch_add(1);
  return 0;
}
void BadSendDone(uint64_t /*conn*/, void* /*ctx*/, uint32_t /*status*/) { g_bad_send_done.fetch_add(1); }

// Polls this thread's sub-queue until `done` or `limit`.
bool PollUntil(uint16_t sub, const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    network::PollCompletion(sub, 1, 1, 16);
    network::PollCompletion(sub, 1, 0, 16);
  }
  return true;
}

// Opens a kernel TCP connection of its own to `addr` (not shared with the
// client's), sends one request whose header has a wrong magic, and
// reports whether the server took the connection down within `limit`
// (the transport reports it lost) instead of leaving it to a time-out.
bool BadHeaderLosesItsConnection(const std::string& addr, uint16_t sub, std::chrono::seconds limit) {
  network::TransportInterface* t = network::TransportInterface::Get();
  uint16_t port = 0;
  const uint32_t ip = common::StrToInAddr(addr, &port);
  network::transport::EntityAddrT peer;
  std::memcpy(peer.addr, &ip, sizeof(ip));
  peer.port = port;
  network::transport::ConnOptions options;
  options.shared = 0;
  options.transport = 8;  // kernel TCP
  g_bad_available = 0;
  g_bad_lost = 0;
  g_bad_send_done = 0;
  const uint64_t conn = t->OpenConnection(&peer, &options, &BadConnStatus, nullptr);
  EXPECT_NE(conn, 0u);
  if (conn == 0) return false;
  EXPECT_EQ(t->RegisterSendCallback(conn, &BadSendDone), 0);
  EXPECT_TRUE(PollUntil(
      sub, [] { return g_bad_available.load() > 0; }, limit))
      << "never available";
  void* block = nullptr;
  int64_t got = 0;
  EXPECT_TRUE(network::mempool::BlockPool::GetHeadPool()->GetMem(128, &block, &got).ok());
  if (block == nullptr) return false;
  auto* head = ::new (block) network::InnerMsg();
  head->SetType(1);
  head->SetLocalSubQueue(sub);
  head->seq = 1;
  head->magic = 0x1234;
  iovec iov{block, sizeof(network::InnerMsg)};
  network::transport::BufVectorT v{&iov, 1};
  network::transport::Mode mode;
  mode.priority = 1;
  mode.reserved = 1;
  int rc = -1;
  EXPECT_TRUE(PollUntil(
      sub,
      [&] {
        int sent = 0;
        rc = t->SendMessage(conn, sub, &v, 1, &mode, nullptr, &sent);
        return rc == 0;
      },
      limit))
      << "not sent: " << rc;
  const bool lost = PollUntil(
      sub, [] { return g_bad_lost.load() > 0; }, limit);
  t->CloseConnection(conn);
  // The head goes back once the transport is done with it.
  if (rc != 0 || PollUntil(
                     sub, [] { return g_bad_send_done.load() > 0; }, limit)) {
    network::mempool::BlockPool::GetHeadPool()->ReturnMem(block);
  }
  return lost;
}

TEST(DataDoorTcp, MalformedMessagesAreAnsweredAndTheServerGoesOn) {
  TempDir dir;
  test::StandinNode node(dir.path());
  ASSERT_NO_FATAL_FAILURE(node.Start("1", "doortcp" + std::to_string(::getpid()), 1));
  const std::string rpc = "127.0.0.1:" + std::to_string(node.port());
  const int data_port = node.port() + 1;
  const std::string data = "127.0.0.1:" + std::to_string(data_port);

  // The second client: a verified write and read pass through the data
  // door while the probes go on.
  const std::vector<std::string> common = {
      QN_QUARLOAD_BIN, "--server=" + rpc, "--door=data",      "--data_server=" + data,
      "--slot=1",      "--region=1",      "--region_size=4m", "--bs=4k",
      "--iodepth=8",   "--size=4m",       "--verify",         "--master=" + MasterAddress(node)};
  std::vector<std::string> write_args = common;
  write_args.insert(write_args.end(), {"--create", "--rw=randwrite"});
  Process writer = Spawn(write_args, {}, dir.path(), "writer");

  uint16_t sub = 0;
  ASSERT_NO_FATAL_FAILURE(JoinAsProbeClient(data, rpc, &sub));
  {
    network::ProtocolClient client(sub);
    network::IoChannelOption opt{"SHARED", "kernel-tcp", ""};
    ASSERT_TRUE(client.Open(data, opt).ok());

    struct Probe {
      const char* name;
      std::function<size_t(uint8_t*)> build;  // the head buffer's length
      std::string data;
      int want_result;  // 0: want a status byte instead
      uint8_t want_ret;
    };
    auto write = [](int32_t length, size_t len) {
      return [=](uint8_t* b) {
        auto* r = ::new (b) network::RegionWriteRequest();
        r->slot_sn = 1;
        r->region_sn = 1;
        r->length = length;
        r->region_version = 1;
        return len;
      };
    };
    // A head of 129 bytes cannot be sent: the library's head buffers hold
    // 128 (the dispatcher's refusal of one is a unit test).
    const Probe probes[] = {
        {"a 70-byte write record", write(4096, 70), std::string(4096, 'x'), -11803, 0},
        {"a length one above the data", write(4096, 88), std::string(4095, 'x'), -13000, 0},
        {"type 2, a reply type",
         [](uint8_t* b) {
           (::new (b) network::InnerMsg())->SetType(2);
           return size_t{44};
         },
         "", 0, 4},
        {"a sparse read over 129 blocks",
         [](uint8_t* b) {
           auto* r = ::new (b) network::RegionReadRequest();
           r->slot_sn = 1;
           r->region_sn = 1;
           r->offset = 2048;
           r->length = 128 * 4096;
           r->flags = network::kReadFlagSparse;
           return sizeof(*r);
         },
         "", -13000, 0},
        {"a clone write with a 100-byte parent head",
         [](uint8_t* b) {
           auto* r = ::new (b) network::CloneRegionWriteRequest();
           r->slot_sn = 1;
           r->region_sn = 1;
           r->offset = 1024;
           r->length = 2048;
           r->parent_head = 100;
           return sizeof(*r);
         },
         std::string(2148, 'c'), -13000, 0},
    };
    for (const Probe& p : probes) {
      SCOPED_TRACE(p.name);
      alignas(8) uint8_t head[160] = {};
      const size_t len = p.build(head);
      const std::optional<Answer> got = Exchange(&client, sub, head, len, p.data);
      ASSERT_TRUE(got.has_value()) << "no answer";
      if (p.want_result != 0) {
        EXPECT_EQ(got->error, 0);
        EXPECT_EQ(got->result, p.want_result);
      } else {
        EXPECT_EQ(got->ret, p.want_ret);
      }
    }
    // A bad header cannot be answered (nothing in it is trusted): the
    // server resets the connection it came on, and the peer learns at once.
    EXPECT_TRUE(BadHeaderLosesItsConnection(data, sub, std::chrono::seconds(20)));
  }
  // Raw bytes to the door's port, unframed and framed as a data frame
  // for an endpoint the server never set up: a stream without its framing
  // cannot be read on, so the transport closes each connection, and the
  // door goes on serving (below).
  EXPECT_TRUE(ClosedAfterRawBytes(data_port, std::string(256, '\x33'), std::chrono::seconds(20)));
  std::string framed(16 + 44, '\x33');
  const uint16_t hdr_len = 44;
  const uint32_t data_len = 0;
  const uint32_t magic = 0x5A5AA5A5;  // the kernel TCP transport's frame
  std::memcpy(&framed[6], &hdr_len, sizeof(hdr_len));
  std::memcpy(&framed[8], &data_len, sizeof(data_len));
  std::memcpy(&framed[12], &magic, sizeof(magic));
  EXPECT_TRUE(ClosedAfterRawBytes(data_port, framed, std::chrono::seconds(20)));

  EXPECT_EQ(Wait(writer, std::chrono::seconds(120)), 0) << ReadFile(writer.out) << ReadFile(writer.err);
  std::vector<std::string> read_args = common;
  read_args.push_back("--rw=randread");
  Process reader = Spawn(read_args, {}, dir.path(), "reader");
  EXPECT_EQ(Wait(reader, std::chrono::seconds(120)), 0) << ReadFile(reader.out) << ReadFile(reader.err);
  EXPECT_NE(ReadFile(reader.out).find("errors=0 mismatches=0"), std::string::npos) << ReadFile(reader.out);
  EXPECT_TRUE(test::StandinNode::Running(node.server()));
  common::ioslice::remove_tls_block_chain();
  network::ThreadLocalClear();
  quarload::StopDataDoor();
  node.Stop();
}

// Reads whose answer is larger than one message carries (4194176 bytes
// with the transport's default chunks) are refused with -11841 before any
// work, through both read records; the largest that fit are answered, a
// wide window's index too, and the server goes on. Then quarload keeps
// 3 x 64 writes of 1 MiB in flight: its transport memory is sized for them.
TEST(DataDoorTcp, ReadsBeyondOneMessageAreRefusedAndTheServerGoesOn) {
  TempDir dir;
  test::StandinNode node(dir.path());
  ASSERT_NO_FATAL_FAILURE(node.Start("1", "doorbig" + std::to_string(::getpid()), 1));
  const std::string rpc = "127.0.0.1:" + std::to_string(node.port());
  const std::string data = "127.0.0.1:" + std::to_string(node.port() + 1);
  const std::vector<std::string> common = {
      QN_QUARLOAD_BIN, "--server=" + rpc,   "--door=data", "--data_server=" + data,          "--slot=1",
      "--region=1",    "--region_size=64m", "--size=64m",  "--master=" + MasterAddress(node)};
  std::vector<std::string> write_args = common;
  write_args.insert(write_args.end(), {"--create", "--rw=write", "--bs=1m", "--iodepth=8", "--verify"});
  Process writer = Spawn(write_args, {}, dir.path(), "writer");
  ASSERT_EQ(Wait(writer, std::chrono::seconds(120)), 0) << ReadFile(writer.out) << ReadFile(writer.err);

  uint16_t sub = 0;
  ASSERT_NO_FATAL_FAILURE(JoinAsProbeClient(data, rpc, &sub));
  const uint32_t slot_queue = SlotOneSubQueue(rpc);
  {
    network::ProtocolClient client(sub);
    network::IoChannelOption opt{"SHARED", "kernel-tcp", ""};
    ASSERT_TRUE(client.Open(data, opt).ok());
    constexpr int32_t kMiB = 1 << 20;
    struct Probe {
      const char* name;
      bool direct;
      uint8_t flags;
      int32_t length;
      int want_result;
    };
    const Probe probes[] = {
        {"a read of 1 MiB", false, 0, kMiB, 0},
        {"the largest read in sectors, 4 MiB - 512", false, 0, 4 * kMiB - 512, 0},
        {"a read of 4 MiB", false, 0, 4 * kMiB, -11841},
        {"a read of 64 MiB", false, 0, 64 * kMiB, -11841},
        {"a direct read of 8 MiB of data", true, network::kDirectReadFlagData, 8 * kMiB, -11841},
        {"a direct read of a 64 MiB window's index", true, 0, 64 * kMiB, 0},
        {"a read of 1 MiB after them", false, 0, kMiB, 0},
    };
    for (const Probe& p : probes) {
      SCOPED_TRACE(p.name);
      alignas(8) uint8_t head[128] = {};
      // Region 1 of slot 1, from its start.
      auto lay = [&](auto* r) {
        r->slot_sn = 1;
        r->region_sn = 1;
        r->length = p.length;
        return sizeof(*r);
      };
      size_t len = 0;
      if (p.direct) {
        auto* r = ::new (head) network::RegionDirectReadRequest();
        r->flags = p.flags;
        len = lay(r);
      } else {
        len = lay(::new (head) network::RegionReadRequest());
      }
      const std::optional<Answer> got = Exchange(&client, sub, head, len, "", slot_queue);
      ASSERT_TRUE(got.has_value()) << "no answer";
      EXPECT_EQ(got->error, 0);
      EXPECT_EQ(got->result, p.want_result);
      if (p.want_result != 0) {
        EXPECT_TRUE(got->data.empty());
      } else if (p.flags == 0 && p.direct) {
        ssmessagepb::ReadRegionIndexResponse index;
        ASSERT_TRUE(index.ParseFromString(got->data));
        EXPECT_FALSE(index.index().index_map().empty());
      } else {
        EXPECT_EQ(got->data.size(), static_cast<size_t>(p.length));
      }
      ASSERT_TRUE(test::StandinNode::Running(node.server()));
    }
  }
  common::ioslice::remove_tls_block_chain();
  network::ThreadLocalClear();
  quarload::StopDataDoor();

  // Three jobs of 64 writes of 1 MiB each in flight, then every block read
  // back, then reads as deep as the writes: more replies due at once than a
  // channel's send queue holds (they wait for room, none is dropped to its
  // caller's time-out). A call waits behind up to 191 MiB of others, which
  // a host busy on every core served in more than the default 10 s: the
  // calls get 60 s, and a reply dropped still ends its call with an error.
  const std::vector<std::vector<std::string>> loads = {
      {"--rw=randwrite", "--bs=1m", "--jobs=3", "--iodepth=64", "--runtime=2"},
      {"--rw=read", "--bs=1m", "--iodepth=8", "--verify"},
      {"--rw=randread", "--bs=1m", "--jobs=3", "--iodepth=64", "--runtime=2", "--verify"}};
  for (const auto& load_args : loads) {
    std::vector<std::string> args = common;
    args.push_back("--timeout_ms=60000");
    args.insert(args.end(), load_args.begin(), load_args.end());
    Process load = Spawn(args, {}, dir.path(), load_args[0].substr(5));
    EXPECT_EQ(Wait(load, std::chrono::seconds(120)), 0) << ReadFile(load.out) << ReadFile(load.err);
    EXPECT_NE(ReadFile(load.out).find("errors=0 mismatches=0"), std::string::npos) << ReadFile(load.out);
  }
  EXPECT_TRUE(test::StandinNode::Running(node.server()));
  node.Stop();
}

// Requests outside what the region holds, from a peer that checks nothing:
// offsets and lengths below 0, at and past the region's end, near 2^63 so
// that their sum would wrap (refused as invalid, but a discard's offset), versions at 0, -1 (2^64-1 on the wire) and
// 2^63-1, a region and a slot that do not exist. Each is answered with a
// refusal naming it, none writes or discards a block or moves the region's
// version, and the server goes on: the region reads back whole afterwards.
TEST(DataDoorTcp, RequestsOutsideTheRegionAreRefusedAndTheServerGoesOn) {
  TempDir dir;
  test::StandinNode node(dir.path());
  ASSERT_NO_FATAL_FAILURE(node.Start("1", "doorrange" + std::to_string(::getpid()), 1));
  const std::string rpc = "127.0.0.1:" + std::to_string(node.port());
  const std::string data = "127.0.0.1:" + std::to_string(node.port() + 1);
  const std::vector<std::string> common = {
      QN_QUARLOAD_BIN, "--server=" + rpc, "--door=data", "--data_server=" + data,          "--slot=1", "--region=1",
      "--bs=4k",       "--iodepth=8",     "--verify",    "--master=" + MasterAddress(node)};
  std::vector<std::string> write_args = common;
  write_args.insert(write_args.end(), {"--create", "--region_size=4m", "--size=4m", "--rw=write"});
  Process writer = Spawn(write_args, {}, dir.path(), "writer");
  ASSERT_EQ(Wait(writer, std::chrono::seconds(120)), 0) << ReadFile(writer.out) << ReadFile(writer.err);

  const std::string summary = ReadFile(writer.out);
  const size_t at = summary.find(" version=");
  ASSERT_NE(at, std::string::npos) << summary;
  const int64_t version = std::stoll(summary.substr(at + 9));
  ASSERT_GT(version, 0) << summary;

  uint16_t sub = 0;
  ASSERT_NO_FATAL_FAILURE(JoinAsProbeClient(data, rpc, &sub));
  const uint32_t slot_queue = SlotOneSubQueue(rpc);
  {
    network::ProtocolClient client(sub);
    network::IoChannelOption opt{"SHARED", "kernel-tcp", ""};
    ASSERT_TRUE(client.Open(data, opt).ok());
    constexpr int64_t kSize = 4 << 20;
    constexpr int64_t kTop = INT64_MAX & ~int64_t{4095};  // the last block below 2^63
    constexpr int64_t kAt = INT64_MIN;                    // stands for the region's version
    enum Kind { kWrite, kRead, kSparse, kDirect, kIndex, kDiscard, kClone };
    struct Probe {
      const char* name;
      Kind kind;
      int64_t offset;
      int64_t length;
      int64_t version;
      int want_result;
      int32_t slot = 1;
      int64_t region = 1;
    };
    const Probe probes[] = {
        {"a write below 0", kWrite, -4096, 4096, kAt, -13000},
        {"a write at the region's end", kWrite, kSize, 4096, kAt, -13158},
        {"a write across the region's end", kWrite, kSize - 4096, 8192, kAt, -13159},
        {"a write near 2^63", kWrite, kTop, 4096, kAt, -13000},
        {"a write at version -1", kWrite, 0, 4096, -1, -13000},
        {"a write at version 2^63-1", kWrite, 0, 4096, INT64_MAX, -13169},
        {"a write at version 0", kWrite, 0, 4096, 0, -13168},
        {"a write to a region not there", kWrite, 0, 4096, kAt, -13153, 1, 999},
        {"a write to a slot not held", kWrite, 0, 4096, kAt, -13151, 999, 1},
        {"a read below 0", kRead, -4096, 4096, 0, -13000},
        {"a read at the region's end", kRead, kSize, 4096, 0, -13158},
        {"a read across the region's end", kRead, kSize - 4096, 8192, 0, -13159},
        {"a read near 2^63", kRead, kTop, 4096, 0, -13000},
        {"a read of 2^31-1 bytes", kRead, 0, INT32_MAX, 0, -11841},
        {"a read at version -1", kRead, 0, 4096, -1, -13000},
        {"a sparse read near 2^63", kSparse, kTop, 4096, 0, -13000},
        {"a direct read near 2^63", kDirect, kTop, 4096, 0, -13000},
        {"an index read near 2^63", kIndex, kTop, 4096, 0, -13000},
        {"an index read below 0", kIndex, -4096, 4096, 0, -13000},
        {"an index read at version -1", kIndex, 0, 4096, -1, -13000},
        {"a read of a region not there", kRead, 0, 4096, 0, -13153, 1, 999},
        {"a discard below 0", kDiscard, -4096, 4096, kAt, -13000},
        {"a discard of 4 GiB - 1", kDiscard, 0, UINT32_MAX, kAt, -13159},
        {"a discard near 2^63", kDiscard, kTop, 8192, kAt, -13158},
        {"a discard at version -1", kDiscard, 0, 4096, -1, -13000},
        {"a discard at version 2^63-1", kDiscard, 0, 4096, INT64_MAX, -13169},
        {"a clone write below 0", kClone, -4096, 4096, kAt, -13000},
        {"a clone write near 2^63", kClone, kTop, 4096, kAt, -13000},
        {"a clone write at version -1", kClone, 0, 4096, -1, -13000},
        // Its aligned range is empty: it passes the version check and then
        // does nothing, where a version the probes moved would refuse it.
        {"a discard of no block at the region's version after them", kDiscard, 512, 512, kAt, 0},
    };
    for (const Probe& p : probes) {
      SCOPED_TRACE(p.name);
      alignas(8) uint8_t head[128] = {};
      auto lay = [&](auto* r) {
        r->slot_sn = p.slot;
        r->region_sn = p.region;
        r->offset = p.offset;
        r->length = static_cast<decltype(r->length)>(p.length);
        r->region_version = p.version == kAt ? version : p.version;
        return sizeof(*r);
      };
      size_t len = 0;
      std::string payload;
      switch (p.kind) {
        case kWrite:
          len = lay(::new (head) network::RegionWriteRequest());
          payload.assign(static_cast<size_t>(p.length), 'w');
          break;
        case kRead:
          len = lay(::new (head) network::RegionReadRequest());
          break;
        case kSparse: {
          auto* r = ::new (head) network::RegionReadRequest();
          r->flags = network::kReadFlagSparse;
          len = lay(r);
          break;
        }
        case kDirect:
        case kIndex: {
          auto* r = ::new (head) network::RegionDirectReadRequest();
          r->flags = p.kind == kDirect ? network::kDirectReadFlagData : 0;
          len = lay(r);
          break;
        }
        case kDiscard:
          len = lay(::new (head) network::RegionDiscardRequest());
          break;
        case kClone:
          len = lay(::new (head) network::CloneRegionWriteRequest());
          payload.assign(static_cast<size_t>(p.length), 'c');
          break;
      }
      const std::optional<Answer> got = Exchange(&client, sub, head, len, payload, slot_queue);
      ASSERT_TRUE(got.has_value()) << "no answer";
      EXPECT_EQ(got->error, 0);
      EXPECT_EQ(got->ret, 0);
      EXPECT_EQ(got->result, p.want_result);
      EXPECT_TRUE(got->data.empty()) << got->data.size() << " bytes";
      ASSERT_TRUE(test::StandinNode::Running(node.server()));
    }
  }
  common::ioslice::remove_tls_block_chain();
  network::ThreadLocalClear();
  quarload::StopDataDoor();

  // Every block as the writer left it, at the version it wrote.
  std::vector<std::string> read_args = common;
  read_args.insert(read_args.end(), {"--rw=read", "--size=4m"});
  Process reader = Spawn(read_args, {}, dir.path(), "reader");
  EXPECT_EQ(Wait(reader, std::chrono::seconds(120)), 0) << ReadFile(reader.out) << ReadFile(reader.err);
  EXPECT_NE(ReadFile(reader.out).find("errors=0 mismatches=0"), std::string::npos) << ReadFile(reader.out);
  EXPECT_TRUE(test::StandinNode::Running(node.server()));
  node.Stop();
}

// Writes through the data door follow the region's version: while a run
// goes on the master raises it (the call of the server's GC manager) and a
// client already at the new version writes, so the server refuses the run's
// older writes; each is resent once at the master's new version, none is
// an error, the move is counted, and a verified read finds every block.
TEST(DataDoorTcp, WritesFollowTheRegionVersionAcrossARise) {
  TempDir dir;
  test::StandinNode node(dir.path());
  ASSERT_NO_FATAL_FAILURE(node.Start("1", "doorfollow" + std::to_string(::getpid()), 1));
  const std::string rpc = "127.0.0.1:" + std::to_string(node.port());
  const std::string data = "127.0.0.1:" + std::to_string(node.port() + 1);
  const std::string master = MasterAddress(node);
  ASSERT_FALSE(master.empty()) << ReadFile(node.master().out);
  const std::vector<std::string> common = {QN_QUARLOAD_BIN, "--server=" + rpc,   "--master=" + master,
                                           "--slot=1",      "--region=1",        "--region_size=1m",
                                           "--bs=4k",       "--iodepth=8",       "--json",
                                           "--verify",      "--timeout_ms=30000"};
  std::vector<std::string> write_args = common;
  write_args.insert(write_args.end(),
                    {"--door=data", "--data_server=" + data, "--create", "--rw=randwrite", "--runtime=8"});
  Process writer = Spawn(write_args, {}, dir.path(), "writer");
  const auto alive = [&] { return test::StandinNode::Running(writer); };
  // Writing: the first progress line is out.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(writer.err).find("[   1s]") != std::string::npos; }, alive))
      << ReadFile(writer.out) << ReadFile(writer.err);

  MasterStubOptions mo;
  mo.connect_timeout_ms = 2000;
  mo.request_timeout_ms = 5000;
  const size_t colon = master.rfind(':');
  mo.master_addr =
      common::ServerAddress(master.substr(0, colon), static_cast<uint16_t>(std::stoi(master.substr(colon + 1))));
  mo.local_addr = common::ServerAddress("127.0.0.1", 1);
  mo.server_name = "gc";
  auto gc = std::make_shared<MasterStub>(mo);
  ASSERT_TRUE(gc->Open().ok());
  int64_t version = 0;
  ASSERT_TRUE(gc->UpdateRegionsVersion(1, &version).first.ok());
  EXPECT_EQ(2, version);
  gc->Close();
  std::vector<std::string> ahead_args = common;
  ahead_args.insert(ahead_args.end(), {"--rw=write", "--size=4k", "--version=2"});
  Process ahead = Spawn(ahead_args, {}, dir.path(), "ahead");
  EXPECT_EQ(Wait(ahead, std::chrono::seconds(60)), 0) << ReadFile(ahead.out) << ReadFile(ahead.err);

  EXPECT_EQ(Wait(writer, std::chrono::seconds(120)), 0) << ReadFile(writer.out) << ReadFile(writer.err);
  const std::string summary = ReadFile(writer.out);
  EXPECT_NE(summary.find("\"errors\":0,\"mismatches\":0,\"version\":2,\"version_moves\":1,"), std::string::npos)
      << summary << ReadFile(writer.err);
  EXPECT_EQ(summary.find("\"resent\":0,"), std::string::npos) << summary;

  std::vector<std::string> read_args = common;
  read_args.insert(read_args.end(), {"--door=data", "--data_server=" + data, "--rw=read"});
  Process reader = Spawn(read_args, {}, dir.path(), "reader");
  EXPECT_EQ(Wait(reader, std::chrono::seconds(120)), 0) << ReadFile(reader.out) << ReadFile(reader.err);
  EXPECT_NE(ReadFile(reader.out).find("\"reads\":256,"), std::string::npos) << ReadFile(reader.out);
  EXPECT_NE(ReadFile(reader.out).find("\"errors\":0,\"mismatches\":0,"), std::string::npos) << ReadFile(reader.out);
  node.Stop();
}

// SIGINT or SIGTERM ends a load before its --runtime as the deadline would,
// through either door: the calls in flight finish, the summary covers what
// the run did, and the status is the run's own.
TEST(DataDoorTcp, ASignalEndsALoadWithItsSummary) {
  TempDir dir;
  test::StandinNode node(dir.path());
  ASSERT_NO_FATAL_FAILURE(node.Start("1", "doorstop" + std::to_string(::getpid()), 1));
  const std::string rpc = "127.0.0.1:" + std::to_string(node.port());
  const std::string data = "127.0.0.1:" + std::to_string(node.port() + 1);
  struct Row {
    int sig;
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {SIGINT, {"--create"}},
      {SIGTERM, {"--door=data", "--data_server=" + data}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sig);
    std::vector<std::string> args = {QN_QUARLOAD_BIN,    "--server=" + rpc, "--slot=1",      "--region=1",
                                     "--region_size=1m", "--bs=4k",         "--iodepth=4",   "--verify",
                                     "--version=1",      "--rw=randwrite",  "--runtime=600", "--json"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Process load = Spawn(args, {}, dir.path(), "load" + std::to_string(row.sig));
    ASSERT_TRUE(WaitFor([&] { return ReadFile(load.err).find("[   1s]") != std::string::npos; },
                        [&] { return test::StandinNode::Running(load); }))
        << ReadFile(load.out) << ReadFile(load.err);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(0, ::kill(load.pid, row.sig));
    EXPECT_EQ(Wait(load, std::chrono::seconds(60)), 0) << ReadFile(load.out) << ReadFile(load.err);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(20));
    const std::string summary = ReadFile(load.out);
    EXPECT_NE(summary.find("\"errors\":0,\"mismatches\":0,"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("\"writes\":0,"), std::string::npos) << summary;
    EXPECT_NE(ReadFile(load.err).find("quarload: stopped by signal " + std::to_string(row.sig) + " after "),
              std::string::npos)
        << ReadFile(load.err);
  }
  node.Stop();
}

// The ack log and its check through the data door against a running
// quarnode. In this process: a write counts only once its record is synced
// (the third sync fails: two count). Then quarload itself: the check finds
// all three logged blocks through both doors; a followed random write run
// logged whole checks out through both doors; once a run that logs nothing
// wrote some blocks again, both checks report them changed and exit 1.
TEST(DataDoorTcp, AckLogAndItsCheckThroughTheDataDoor) {
  TempDir dir;
  test::StandinNode node(dir.path());
  ASSERT_NO_FATAL_FAILURE(node.Start("1", "doorack" + std::to_string(::getpid()), 1));
  const std::string rpc = "127.0.0.1:" + std::to_string(node.port());
  const std::string data = "127.0.0.1:" + std::to_string(node.port() + 1);
  const std::string master = MasterAddress(node);
  ASSERT_FALSE(master.empty());
  const std::vector<std::string> common = {"--server=" + rpc, "--door=data",       "--data_server=" + data,
                                           "--slot=1",        "--region=1",        "--region_size=1m",
                                           "--bs=4k",         "--timeout_ms=30000"};
  const auto parse = [&](std::vector<std::string> more) {
    more.insert(more.end(), common.begin(), common.end());
    quarload::Options o;
    EXPECT_EQ("", quarload::ParseOptions(more, &o));
    return o;
  };
  common::rpc::Channel channel;
  uint32_t sub_queue = 0;
  ASSERT_NO_FATAL_FAILURE(OpenRegion(rpc, parse, &channel, &sub_queue));
  ASSERT_EQ("", quarload::StartDataDoor(parse({"--rw=read", "--jobs=8"})));

  const std::string first = (dir.path() / "first.log").string();
  {
    quarload::AckLog log;
    ASSERT_EQ("", log.Open(first));
    int syncs = 0;
    log.set_sync([&](int) { return ++syncs == 3 ? EIO : 0; });
    std::ostringstream progress;
    const quarload::Summary s = quarload::RunDataLoad(
        parse({"--rw=write", "--size=64k", "--version=1", "--ack_log=" + first}), sub_queue, &progress, nullptr, &log);
    EXPECT_EQ(s.writes, 2u) << progress.str();
    EXPECT_EQ(s.errors, 1u);
  }
  common::ioslice::remove_tls_block_chain();
  quarload::StopDataDoor();

  // quarload itself from here: a followed random write run logged whole,
  // its check through both doors, the blocks written again unlogged, and
  // the check again.
  const std::string whole = (dir.path() / "whole.log").string();
  const auto run = [&](std::vector<std::string> args, int want, const std::string& expect) {
    args.insert(args.begin(), QN_QUARLOAD_BIN);
    args.insert(args.end(), {"--server=" + rpc, "--master=" + master});
    if (args[1] == "--door=data") args.push_back("--data_server=" + data);
    Process p = Spawn(args, {}, dir.path(), "quarload");
    EXPECT_EQ(Wait(p, std::chrono::seconds(60)), want) << ReadFile(p.out) << ReadFile(p.err);
    EXPECT_NE(ReadFile(p.out).find(expect), std::string::npos) << ReadFile(p.out) << ReadFile(p.err);
  };
  const std::vector<std::string> region = {"--slot=1", "--region=1", "--region_size=1m"};
  // The first log: the unsynced third write landed all the same.
  for (const char* door : {"--door=data", "--door=rpc"}) {
    SCOPED_TRACE(door);
    run({door, "--check_log=" + first}, 0, "blocks=3 ok=3 unknown=0 missing=0 changed=0 read_errors=0");
  }
  std::vector<std::string> write = {"--door=data", "--rw=randwrite", "--iodepth=8", "--ack_log=" + whole};
  write.insert(write.end(), region.begin(), region.end());
  run(write, 0, "ack log: acknowledged=256 unknown=0");
  for (const char* door : {"--door=data", "--door=rpc"}) {
    SCOPED_TRACE(door);
    run({door, "--check_log=" + whole, "--iodepth=4"}, 0,
        "blocks=256 ok=256 unknown=0 missing=0 changed=0 read_errors=0");
  }
  // More requests in flight than blocks, over and over: one write of a
  // block at a time, the last logged is what it holds.
  const std::string busy = (dir.path() / "busy.log").string();
  std::vector<std::string> tiny = {"--door=data",  "--rw=randwrite", "--size=16k",
                                   "--iodepth=16", "--runtime=1",    "--ack_log=" + busy};
  tiny.insert(tiny.end(), region.begin(), region.end());
  run(tiny, 0, "errors=0");
  run({"--door=data", "--check_log=" + busy}, 0, "blocks=4 ok=4 unknown=0 missing=0 changed=0 read_errors=0");
  std::vector<std::string> again = {"--door=data", "--rw=write", "--size=64k"};
  again.insert(again.end(), region.begin(), region.end());
  run(again, 0, "writes=16");
  for (const char* door : {"--door=data", "--door=rpc"}) {
    SCOPED_TRACE(door);
    run({door, "--check_log=" + whole}, 1, "blocks=256 ok=240 unknown=0 missing=0 changed=16 read_errors=0");
  }
  // Writes the region refused as older than its version stored nothing:
  // logged as refused, they leave the check nothing to read.
  std::vector<std::string> ahead = {"--door=data", "--rw=write", "--size=4k", "--version=2"};
  ahead.insert(ahead.end(), region.begin(), region.end());
  run(ahead, 0, "writes=1");
  const std::string refused = (dir.path() / "refused.log").string();
  std::vector<std::string> older = {"--door=data", "--rw=write", "--size=64k", "--version=1", "--ack_log=" + refused};
  older.insert(older.end(), region.begin(), region.end());
  run(older, 1, "ack log: acknowledged=0 unknown=0 refused=16");
  // Each write's try logged unknown as it went, then refused: 32 records.
  run({"--door=data", "--check_log=" + refused}, 0, "records=32 torn=0 damaged=0");
  node.Stop();
}

// Once the run stopped, a write refused as older goes no more and is no
// failure of its own. Two writes refused at 1 go again at 2, where the
// region (at 3) refuses both again and the master names no newer version:
// the first to fail is logged, its record's sync fails and the run stops;
// the other, answered after the stop, is neither asked about nor counted
// (it was counted as failed under -13168, "not sent again: the run
// stopped", or asked the master once more and failed).
TEST(DataDoorTcp, AWriteRefusedAsOlderAfterTheRunStoppedIsNoFailureOfItsOwn) {
  TempDir dir;
  test::StandinNode node(dir.path());
  ASSERT_NO_FATAL_FAILURE(node.Start("1", "doorstopped" + std::to_string(::getpid()), 1));
  const std::string rpc = "127.0.0.1:" + std::to_string(node.port());
  const std::string data = "127.0.0.1:" + std::to_string(node.port() + 1);
  const auto parse = [&](std::vector<std::string> more) {
    if (more[0] == "--door=data") more.push_back("--data_server=" + data);
    more.insert(more.end(),
                {"--server=" + rpc, "--slot=1", "--region=1", "--region_size=1m", "--bs=4k", "--timeout_ms=30000"});
    quarload::Options o;
    EXPECT_EQ("", quarload::ParseOptions(more, &o));
    return o;
  };
  common::rpc::Channel channel;
  uint32_t sub_queue = 0;
  ASSERT_NO_FATAL_FAILURE(OpenRegion(rpc, parse, &channel, &sub_queue));
  std::ostringstream progress;
  // The region at 3.
  EXPECT_EQ(1u, quarload::RunLoad(parse({"--rw=write", "--size=4k", "--version=3"}), &channel, &progress).writes)
      << progress.str();
  ASSERT_EQ("", quarload::StartDataDoor(parse({"--door=data", "--rw=read", "--jobs=8"})));
  struct Master : quarload::VersionSource {
    std::string Current(int64_t /*region*/, int64_t* v) override {
      *v = asked++ == 0 ? 1 : 2;
      return "";
    }
    std::atomic<int> asked{0};
  } master;
  quarload::Summary s;
  {
    quarload::AckLog log;
    ASSERT_EQ("", log.Open((dir.path() / "stopped.log").string()));
    log.set_sync([](int) { return EIO; });
    s = quarload::RunDataLoad(parse({"--door=data", "--rw=write", "--size=8k", "--iodepth=2"}), sub_queue, &progress,
                              &master, &log);
  }
  common::ioslice::remove_tls_block_chain();
  quarload::StopDataDoor();
  EXPECT_EQ(1u, s.errors) << progress.str();
  EXPECT_EQ(0u, s.writes);
  EXPECT_EQ(2u, s.resent);
  EXPECT_EQ(2u, s.refused);
  ASSERT_EQ(1u, s.error_kinds.size()) << progress.str();
  EXPECT_EQ(-error::kErrorSSWriteVersionEarlier, s.error_kinds.begin()->first.first);
  // The start, each write's first refusal and the first write's second.
  EXPECT_EQ(4, master.asked.load());
  node.Stop();
}

// A relay in front of a server's data door that can drop every connection
// and refuse new ones for a while, then take them again on the same port: to
// its client a server that went away and came back with its blocks kept.
// It carries each client's control connection (the channels go to the
// server's workers directly): dropping that loses the client's connection
// and what was in flight on it. Its sockets are its thread's alone.
class CuttableRelay {
 public:
  explicit CuttableRelay(int target) : target_(target), port_(FreePort()) {}
  ~CuttableRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  CuttableRelay(const CuttableRelay&) = delete;
  CuttableRelay& operator=(const CuttableRelay&) = delete;

  bool Start() {
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { Loop(); });
    return WaitFor([&] { return listening_.load(); }, [] { return true; });
  }
  // Every connection is closed and new ones are refused until Resume.
  bool Cut() {
    want_cut_ = true;
    return WaitFor([&] { return !listening_.load(); }, [] { return true; });
  }
  bool Resume() {
    want_cut_ = false;
    return WaitFor([&] { return listening_.load(); }, [] { return true; });
  }
  int port() const { return port_; }

 private:
  struct Pair {
    int client;
    int server;
  };

  int Listen() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // The transport names a client's connection by its control connection's
  // source port, the client's own local port and the server's peer port:
  // the relay's side speaks from the client's port, on an address of its
  // own.
  int ConnectTarget(uint16_t client_port) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(client_port);
    inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
      ::close(fd);
      return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Passes what `from` has on to `to`; false once either end is done.
  static bool Pass(int from, int to) {
    char buf[65536];
    const ssize_t n = ::recv(from, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t m = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
      if (m <= 0) return false;
      sent += m;
    }
    return true;
  }
  void Loop() {
    int listener = -1;
    std::vector<Pair> pairs;
    const auto close_pair = [](const Pair& p) {
      ::close(p.client);
      ::close(p.server);
    };
    while (!stop_.load()) {
      if (want_cut_.load() && listener >= 0) {
        for (const Pair& p : pairs) close_pair(p);
        pairs.clear();
        ::close(listener);
        listener = -1;
        listening_ = false;
      }
      if (!want_cut_.load() && listener < 0) {
        listener = Listen();
        if (listener < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        listening_ = true;
      }
      std::vector<pollfd> fds;
      if (listener >= 0) fds.push_back({listener, POLLIN, 0});
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      const size_t first = listener >= 0 ? 1 : 0;
      std::vector<Pair> kept;
      for (size_t i = 0; i < pairs.size(); ++i) {
        const pollfd& c = fds[first + 2 * i];
        const pollfd& s = fds[first + 2 * i + 1];
        const bool ok = (c.revents == 0 || Pass(pairs[i].client, pairs[i].server)) &&
                        (s.revents == 0 || Pass(pairs[i].server, pairs[i].client));
        if (ok) {
          kept.push_back(pairs[i]);
        } else {
          close_pair(pairs[i]);
        }
      }
      pairs.swap(kept);
      if (listener >= 0 && fds[0].revents != 0) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const int client = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        const int server = client >= 0 ? ConnectTarget(ntohs(from.sin_port)) : -1;
        if (server >= 0) {
          pairs.push_back({client, server});
        } else if (client >= 0) {
          ::close(client);
        }
      }
    }
    for (const Pair& p : pairs) close_pair(p);
    if (listener >= 0) ::close(listener);
  }

  const int target_;
  const int port_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> want_cut_{false};
  std::atomic<bool> listening_{false};
};

// Under --keep_going a verified data-door load rides out its server going
// away: its connection drops and new ones are refused for longer than a
// call's time-out, then taken again. The run lasts its whole runtime,
// counts the calls that were in flight or timed out as failed (their writes
// logged as unknown, none acknowledged), connects again and goes on, and
// its ack log reads back whole.
TEST(DataDoorTcp, KeepGoingRidesOutALostDataDoor) {
  TempDir dir;
  test::StandinNode node(dir.path());
  ASSERT_NO_FATAL_FAILURE(node.Start("1", "doorkeep" + std::to_string(::getpid()), 1));
  const std::string rpc = "127.0.0.1:" + std::to_string(node.port());
  const std::string data = "127.0.0.1:" + std::to_string(node.port() + 1);
  const std::string master = MasterAddress(node);
  ASSERT_FALSE(master.empty());
  CuttableRelay relay(node.port() + 1);
  ASSERT_TRUE(relay.Start());
  const std::string log = (dir.path() / "keep.log").string();
  constexpr int kRuntime = 7;
  Process load =
      Spawn({QN_QUARLOAD_BIN, "--server=" + rpc, "--master=" + master, "--door=data",
             "--data_server=127.0.0.1:" + std::to_string(relay.port()), "--slot=1", "--region=1", "--region_size=1m",
             "--create", "--rw=randrw", "--verify", "--bs=4k", "--iodepth=8", "--runtime=" + std::to_string(kRuntime),
             "--keep_going", "--ack_log=" + log, "--timeout_ms=2000", "--json"},
            {}, dir.path(), "keep");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(load.err).find("[   1s]") != std::string::npos; },
                      [&] { return test::StandinNode::Running(load); }))
      << ReadFile(load.out) << ReadFile(load.err);
  ASSERT_TRUE(relay.Cut());
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  ASSERT_TRUE(relay.Resume());
  // Calls failed: status 1, but only once the runtime is up.
  EXPECT_EQ(Wait(load, std::chrono::seconds(60)), 1) << ReadFile(load.out) << ReadFile(load.err);
  const std::string summary = ReadFile(load.out);
  const size_t at = summary.find("\"seconds\":");
  ASSERT_NE(at, std::string::npos) << summary << ReadFile(load.err);
  EXPECT_GE(std::stod(summary.substr(at + 10)), kRuntime - 0.1) << summary;
  EXPECT_EQ(summary.find("\"errors\":0,"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"mismatches\":0,"), std::string::npos) << summary;
  // The transport's failures are named as such, not as the server's.
  EXPECT_EQ(summary.find("server error"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("\"code\":0,"), std::string::npos) << summary;
  // Going again after the outage: the last second's line shows calls done.
  const std::string shown = ReadFile(load.err);
  EXPECT_NE(shown.find(" errors/s="), std::string::npos) << shown;
  const size_t last = shown.rfind("] iops=");
  ASSERT_NE(last, std::string::npos) << shown;
  EXPECT_GT(std::stoll(shown.substr(last + 7)), 0) << shown;
  Process check = Spawn(
      {QN_QUARLOAD_BIN, "--server=" + rpc, "--door=data", "--data_server=" + data, "--check_log=" + log, "--json"}, {},
      dir.path(), "check");
  EXPECT_EQ(Wait(check, std::chrono::seconds(60)), 0) << ReadFile(check.out) << ReadFile(check.err);
  EXPECT_NE(ReadFile(check.out).find("\"missing\":0,\"changed\":0,"), std::string::npos) << ReadFile(check.out);
  node.Stop();
}

// The master names `first` as the slot's owner until `until`, then `next`.
class OwnerAfter : public quarload::OwnerSource {
 public:
  OwnerAfter(std::string first, std::string next, std::chrono::steady_clock::time_point until)
      : first_(std::move(first)), next_(std::move(next)), until_(until) {}
  std::string Owner(int32_t, std::string* addr) override {
    *addr = std::chrono::steady_clock::now() < until_ ? first_ : next_;
    return "";
  }

 private:
  const std::string first_;
  const std::string next_;
  const std::chrono::steady_clock::time_point until_;
};

// Under --keep_going following the slot's owner, an owner whose sub-queue is
// not found within --timeout_ms (its RPC door out for longer: a master
// outage, a slot move) is a failed call, not the run's end: the master is
// asked again after a pause, and the run goes on at the owner it names next
// until its runtime is up.
TEST(DataDoorTcp, KeepGoingAsksAgainWhenTheOwnersSubQueueIsNotFound) {
  TempDir dir;
  test::StandinNode node(dir.path());
  ASSERT_NO_FATAL_FAILURE(node.Start("1", "doorowner" + std::to_string(::getpid()), 1));
  const std::string rpc = "127.0.0.1:" + std::to_string(node.port());
  const auto parse = [&](std::vector<std::string> more) {
    more.insert(more.end(), {"--server=" + rpc, "--door=data", "--slot=1", "--region=1", "--region_size=1m", "--bs=4k",
                             "--version=1"});
    quarload::Options o;
    EXPECT_EQ("", quarload::ParseOptions(more, &o));
    return o;
  };
  common::rpc::Channel channel;
  ASSERT_NO_FATAL_FAILURE(OpenRegion(rpc, parse, &channel));
  ASSERT_EQ("", quarload::StartDataDoor(parse({"--rw=write", "--jobs=8"})));
  const tolm::test::RefusingPort gone;
  ASSERT_NE(0, gone.port());
  OwnerAfter source(gone.address(), rpc, std::chrono::steady_clock::now() + std::chrono::milliseconds(1500));
  quarload::OwnerFollow owners(&source, 500);
  std::ostringstream progress;
  const quarload::Summary s =
      quarload::RunDataLoad(parse({"--rw=randwrite", "--iodepth=4", "--runtime=3", "--keep_going", "--timeout_ms=500"}),
                            0, &progress, nullptr, nullptr, &owners);
  common::ioslice::remove_tls_block_chain();
  quarload::StopDataDoor();
  EXPECT_GE(s.seconds, 2.9) << progress.str();
  EXPECT_GE(s.errors, 1u) << progress.str();
  EXPECT_GT(s.writes, 0u) << progress.str();
  EXPECT_NE(progress.str().find("asking the owner " + gone.address()), std::string::npos) << progress.str();
  // Counted under the code of the ask that failed, never 0.
  for (const auto& [kind, calls] : s.error_kinds) EXPECT_NE(0, kind.first) << kind.second;
  node.Stop();
}

// New writes go out in batches whose blocks are encoded together: whatever
// the depth, block size or jobs, each write carries its own block, as its
// ack log record and a verified read of the range find.
TEST(DataDoorTcp, WritesSentTogetherCarryTheirOwnBlocks) {
  TempDir dir;
  test::StandinNode node(dir.path());
  ASSERT_NO_FATAL_FAILURE(node.Start("1", "doorbatch" + std::to_string(::getpid()), 1));
  const std::string rpc = "127.0.0.1:" + std::to_string(node.port());
  const std::string data = "127.0.0.1:" + std::to_string(node.port() + 1);
  const std::string master = MasterAddress(node);
  ASSERT_FALSE(master.empty());
  const auto run = [&](std::vector<std::string> args, const std::string& expect) {
    args.insert(args.begin(), QN_QUARLOAD_BIN);
    args.insert(args.end(), {"--server=" + rpc, "--master=" + master, "--door=data", "--data_server=" + data,
                             "--slot=1", "--region=1", "--region_size=1m"});
    Process p = Spawn(args, {}, dir.path(), "quarload");
    EXPECT_EQ(Wait(p, std::chrono::seconds(60)), 0) << ReadFile(p.out) << ReadFile(p.err);
    EXPECT_NE(ReadFile(p.out).find(expect), std::string::npos) << ReadFile(p.out) << ReadFile(p.err);
  };
  struct Shape {
    std::vector<std::string> args;
    const char* blocks;  // the check's line for the ack log's records
  };
  const Shape shapes[] = {
      {{"--bs=4k", "--iodepth=1", "--create"}, "blocks=256 ok=256 "},
      {{"--bs=4k", "--iodepth=3"}, "blocks=256 ok=256 "},
      {{"--bs=4k", "--iodepth=16", "--jobs=2"}, "blocks=256 ok=256 "},
      {{"--bs=12k", "--iodepth=5", "--size=960k"}, "blocks=240 ok=240 "},
  };
  for (size_t i = 0; i < std::size(shapes); ++i) {
    const Shape& shape = shapes[i];
    SCOPED_TRACE(testing::Message() << "shape " << i);
    const std::string log = (dir.path() / ("batch" + std::to_string(i) + ".log")).string();
    std::vector<std::string> write = shape.args;
    write.insert(write.end(), {"--rw=randwrite", "--ack_log=" + log});
    run(write, "errors=0 mismatches=0");
    run({"--check_log=" + log}, std::string(shape.blocks) + "unknown=0 missing=0 changed=0 read_errors=0");
    std::vector<std::string> read = {shape.args[0], "--rw=read", "--verify", "--iodepth=8"};
    if (shape.args.back().rfind("--size", 0) == 0) read.push_back(shape.args.back());
    run(read, "errors=0 mismatches=0");
  }
  node.Stop();
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
