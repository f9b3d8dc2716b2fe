#include "kv/quarnode/conf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/testing/temp_dir.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {
namespace {

using std::chrono::milliseconds;

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  TempDir() { path_ = ::zelbo::tolm::test::MakeTempDir("qn_conf_test"); }
  ~TempDir() { ::zelbo::tolm::test::RemoveTempDir(path_); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string path_;
};

std::shared_ptr<Conf> MakeConf(long slow_ms) {
  auto c = std::make_shared<Conf>("quarnode");
  c->ss_io_action_slow_ms = slow_ms;
  return c;
}

// Runs `fn` on a fresh thread, whose thread-local copy starts empty.
template <typename Fn>
void OnNewThread(Fn&& fn) {
  std::thread t(std::forward<Fn>(fn));
  t.join();
}

// The live snapshot holds the live keys only: a fixed key read through it
// does not compile.
template <class T>
concept ReadsBufferFull = requires(const T& t) {
  t.qn_wal_buffer_full;
};
template <class T>
concept ReadsCntlPort = requires(const T& t) {
  t.qn_cntl_port;
};
template <class T>
concept ReadsConfigFile = requires(const T& t) {
  t.config_file;
};
static_assert(ReadsBufferFull<LiveSettings> && ReadsCntlPort<Conf> && ReadsConfigFile<Conf>);
static_assert(!ReadsCntlPort<LiveSettings> && !ReadsConfigFile<LiveSettings>);

// Publishing follows the whole snapshot, a null one (a test restoring "none
// published") included: the live keys go back to their defaults.
TEST(LiveSettingsSnapshot, FollowsEachPublicationNullGivingTheDefaults) {
  const std::shared_ptr<Conf> saved = Conf::CloneConf();
  auto conf = std::make_shared<Conf>("quarnode");
  conf->qn_wal_buffer_full = 17;
  Conf::UpdateConf(std::move(conf));
  EXPECT_EQ(17, LiveSettings::Get().qn_wal_buffer_full);
  Conf::UpdateConf(nullptr);
  EXPECT_EQ(Conf::Defaults().qn_wal_buffer_full, LiveSettings::Get().qn_wal_buffer_full);
  Conf::UpdateConf(std::shared_ptr<Conf>(saved));
}

TEST(ConfSnapshot, FirstLazyGetTakesPublishedSnapshotWhateverTheInterval) {
  auto a = MakeConf(1);
  Conf::UpdateConf(std::shared_ptr<Conf>(a));
  OnNewThread([&] { EXPECT_EQ(Conf::LazyGetConf(1000000).get(), a.get()); });
}

// The table of refreshes: a second publication reaches a LazyGetConf(400)
// reader only at its first check 400 ms or more after its previous check;
// calls in between neither refresh nor move the check time. GetConf sees it
// at once.
TEST(ConfSnapshot, LazyGetConfRefreshTiming) {
  constexpr unsigned kInterval = 400;
  auto a = MakeConf(1);
  auto b = MakeConf(2);
  Conf::UpdateConf(std::shared_ptr<Conf>(a));
  OnNewThread([&] {
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Conf::LazyGetConf(kInterval).get(), a.get());  // check at t=0
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_EQ(Conf::LazyGetConf(kInterval).get(), a.get());  // within the interval: no check
    Conf::UpdateConf(std::shared_ptr<Conf>(b));
    EXPECT_EQ(Conf::LazyGetConf(kInterval).get(), a.get()) << "refreshed before the interval passed";
    OnNewThread([&] {
      EXPECT_EQ(Conf::GetConf().get(), b.get());
      EXPECT_EQ(Conf::LazyGetConf(kInterval).get(), b.get());
    });
    // 400 ms after the first check, not after the skipped call at 150 ms.
    std::this_thread::sleep_until(start + milliseconds(kInterval + 10));
    EXPECT_EQ(Conf::LazyGetConf(kInterval).get(), b.get());
  });
}

TEST(ConfSnapshot, UnchangedVersionNeverReplacesTheCopy) {
  Conf::UpdateConf(MakeConf(1));
  OnNewThread([&] {
    const std::shared_ptr<Conf>& ref = Conf::LazyGetConf(5);
    Conf* first = ref.get();
    long uses = ref.use_count();
    std::this_thread::sleep_for(milliseconds(10));
    const std::shared_ptr<Conf>& again = Conf::LazyGetConf(5);
    EXPECT_EQ(&again, &ref);  // the same thread-local holder
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(again.use_count(), uses);
    EXPECT_EQ(Conf::GetConf().get(), first);
  });
}

// A clone carries every value and both addresses; threads that hold the old
// snapshot keep reading it until their next due check.
TEST(ConfSnapshot, CloneEditPublish) {
  auto base = MakeConf(7);
  base->cntl_addr = "10.1.2.3:1";
  base->data_addr = "10.1.2.3:2";
  Conf::UpdateConf(std::shared_ptr<Conf>(base));
  std::shared_ptr<Conf> clone = Conf::CloneConf();
  ASSERT_NE(clone.get(), base.get());
  EXPECT_EQ(clone->ss_io_action_slow_ms, 7);
  EXPECT_EQ(clone->cntl_addr, "10.1.2.3:1");  // copied, not recomputed
  EXPECT_EQ(clone->data_addr, "10.1.2.3:2");
  EXPECT_EQ(clone->SectionName(), "quarnode");
  OnNewThread([&] {
    EXPECT_EQ(Conf::LazyGetConf(60000)->ss_io_action_slow_ms, 7);
    clone->ss_io_action_slow_ms = 8;
    Conf::UpdateConf(std::shared_ptr<Conf>(clone));
    EXPECT_EQ(Conf::LazyGetConf(60000)->ss_io_action_slow_ms, 7);
    EXPECT_EQ(Conf::GetConf()->ss_io_action_slow_ms, 8);
  });
  EXPECT_EQ(base->ss_io_action_slow_ms, 7);  // the published one was never touched
}

TEST(ConfSnapshot, DerivedAddressText) {
  // The local address 10.0.0.5 with qn_data_port 9051; ports keep their low
  // 16 bits.
  EXPECT_EQ(Conf::FormatAddress(inet_addr("10.0.0.5"), 9051), "10.0.0.5:9051");
  EXPECT_EQ(Conf::FormatAddress(inet_addr("127.0.0.1"), 65536 + 9050), "127.0.0.1:9050");
}

// The address of a real non-loopback interface, found through its subnet.
TEST(ConfSnapshot, DerivedAddressesFromALocalInterface) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  std::string ip;
  for (ifaddrs* p = list; p != nullptr && ip.empty(); p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, buf, sizeof(buf));
    if (std::string(buf).rfind("127.", 0) != 0) ip = buf;
  }
  ::freeifaddrs(list);
  if (ip.empty()) GTEST_SKIP() << "no non-loopback IPv4 interface";
  Conf c("quarnode");
  c.cluster_network = ip.substr(0, ip.rfind('.')) + ".0/24";
  c.qn_data_port = 9051;
  c.qn_cntl_port = 9050;
  c.UpdateDerivativeOptions();
  EXPECT_EQ(c.data_addr, ip + ":9051");
  EXPECT_EQ(c.cntl_addr, ip + ":9050");
}

// A port outside 1..65535 gives no address rather than a wrapped one
// (99999 would become 34463), and the start's check names the first such key.
TEST(ConfSnapshot, PortOutsideTheRangeLeavesItsAddressEmpty) {
  struct Case {
    long cntl_port;
    long data_port;
    std::string cntl_addr;
    std::string data_addr;
    std::string problem;  // "" when both are ports
  };
  const Case cases[] = {
      {99999, 9051, "", "127.0.0.1:9051", "qn_cntl_port = 99999 is not a port (1..65535)"},
      {9050, 65536, "127.0.0.1:9050", "", "qn_data_port = 65536 is not a port (1..65535)"},
      {0, -1, "", "", "qn_cntl_port = 0 is not a port (1..65535)"},
      {1, 65535, "127.0.0.1:1", "127.0.0.1:65535", ""},
      {65536 + 9050, 9051, "", "127.0.0.1:9051", "qn_cntl_port = 74586 is not a port (1..65535)"},
  };
  for (const Case& c : cases) {
    Conf conf("quarnode");
    conf.cluster_network = "127.0.0.1/32";
    conf.qn_cntl_port = c.cntl_port;
    conf.qn_data_port = c.data_port;
    conf.UpdateDerivativeOptions();
    EXPECT_EQ(conf.cntl_addr, c.cntl_addr) << c.cntl_port;
    EXPECT_EQ(conf.data_addr, c.data_addr) << c.data_port;
    const common::Error problem = conf.DoorPortProblem();
    EXPECT_EQ(problem.Message(), c.problem);
    EXPECT_EQ(problem.ok(), c.problem.empty());
    if (!problem.ok()) EXPECT_TRUE(problem.Is(error::kErrorInvalidArguments)) << problem.Code();
  }
}

TEST(ConfSnapshot, UnmatchedOrBadSubnetLeavesAddressesEmpty) {
  for (const char* subnet : {"", "not-a-subnet", "255.255.255.255/32", "10.0.0.0/xx", "10.0.0.0/33"}) {
    Conf c("quarnode");
    c.cntl_addr = "stale";
    c.data_addr = "stale";
    c.cluster_network = subnet;
    c.UpdateDerivativeOptions();
    EXPECT_EQ(c.cntl_addr, "") << subnet;
    EXPECT_EQ(c.data_addr, "") << subnet;
  }
}

class ConfLoadTest : public ::testing::Test {
 protected:
  void TearDown() override { Conf::SetConfigFileOverrideForTest(""); }
  TempDir dir_;
};

// LoadConf on paths with no file or a device: warning with Boost's file
// type number, -1, defaults kept, no addresses.
TEST_F(ConfLoadTest, NotARegularFile) {
  struct Case {
    std::string path;
    int status;
  };
  const Case cases[] = {
      {dir_.path() + "/missing.conf", 1},
      {dir_.path() + "/missing/sub.conf", 1},
      {"/dev/null", 6},
  };
  for (const Case& c : cases) {
    Conf conf("quarnode");
    conf.config_file = c.path;
    test::LogCapture cap;
    EXPECT_EQ(Conf::LoadConf(&conf), -1) << c.path;
    std::string log = cap.Take();
    EXPECT_EQ(log.substr(0, 2), "3 ") << log;
    EXPECT_NE(log.find("] load config failed, path='\"" + c.path +
                       "\"' is not a regular file, file status=" + std::to_string(c.status)),
              std::string::npos)
        << log;
    EXPECT_EQ(conf.cntl_addr, "");
    EXPECT_EQ(conf.data_addr, "");
    EXPECT_EQ(conf.qn_io_threads, 12);
  }
}

// A directory or a FIFO the other readers of the file would throw on (or
// wait at) later, uncaught: refused at once, naming it, the snapshot kept.
TEST_F(ConfLoadTest, ADirectoryOrAFifoIsRefused) {
  const std::string fifo = dir_.path() + "/tolm.fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const struct {
    std::string path;
    std::string problem;
  } cases[] = {
      {dir_.path(), dir_.path() + ": a directory, not a configuration file"},
      {fifo, fifo + ": not a regular file, not a configuration file"},
  };
  for (const auto& c : cases) {
    Conf conf("quarnode");
    conf.config_file = c.path;
    test::LogCapture cap;
    try {
      Conf::LoadConf(&conf);
      ADD_FAILURE() << "no exception: " << c.path;
    } catch (const ConfigRefused& e) {
      EXPECT_EQ(std::string(e.what()), "configuration file refused:\n  " + c.problem);
    }
    EXPECT_TRUE(test::HasRecord(cap.Take(), 5, "configuration refused: " + c.problem)) << c.path;
    EXPECT_EQ(conf.qn_io_threads, 12);
    EXPECT_EQ(conf.cntl_addr, "");
  }
}

TEST_F(ConfLoadTest, SectionsGlobalThenNameThenFullName) {
  std::string path = dir_.Write("tolm.conf",
                                "[global]\n"
                                "qn_io_threads = 3\n"
                                "qn_cntl_port = 7000\n"
                                "ss_io_action_slow_ms = 11\n"
                                "[quarnode]\n"
                                "qn_io_threads = 4\n"
                                "qn_cntl_port = 7001\n"
                                "[quarnode.7]\n"
                                "qn_io_threads = 5\n");
  struct Case {
    std::string reader;
    long io_threads, cntl_port, slow_ms;
  };
  const Case cases[] = {
      {"quarnode.7", 5, 7001, 11},
      {"quarnode", 4, 7001, 11},
      {"quarnode.8", 4, 7001, 11},
      {"other", 3, 7000, 11},
  };
  for (const Case& c : cases) {
    Conf conf(c.reader);
    conf.config_file = path;
    ASSERT_EQ(Conf::LoadConf(&conf), 0) << c.reader;
    EXPECT_EQ(conf.qn_io_threads, c.io_threads) << c.reader;
    EXPECT_EQ(conf.qn_cntl_port, c.cntl_port) << c.reader;
    EXPECT_EQ(conf.ss_io_action_slow_ms, c.slow_ms) << c.reader;
    EXPECT_EQ(conf.cntl_addr, "127.0.0.1:" + std::to_string(c.cntl_port)) << c.reader;
    EXPECT_EQ(conf.data_addr, "127.0.0.1:9051") << c.reader;
  }
}

// The masters are the master client's, read from [global] then [quarhead]:
// the snapshot (what config get shows) has those, not a [quarnode] line the
// client never reads.
TEST_F(ConfLoadTest, TheMastersAreTheMasterClientsSections) {
  const struct {
    const char* file;
    const char* masters;
  } cases[] = {
      {"[global]\nqh_addr_list = 10.0.0.1:9001\n[quarhead]\nqh_addr_list = 10.0.0.2:9001\n[quarnode]\n"
       "qh_addr_list = 10.0.0.3:9001\n",
       "10.0.0.2:9001"},
      {"[global]\nqh_addr_list = 10.0.0.1:9001\n[quarnode]\nqh_addr_list = 10.0.0.3:9001\n", "10.0.0.1:9001"},
      {"[quarnode]\nqh_addr_list = 10.0.0.3:9001\n", "127.0.0.1:9001"},
  };
  for (const auto& c : cases) {
    Conf conf("quarnode");
    conf.config_file = dir_.Write("tolm.conf", c.file);
    ASSERT_EQ(Conf::LoadConf(&conf), 0) << c.file;
    EXPECT_EQ(conf.qh_addr_list, c.masters) << c.file;
  }
}

// config get and dump show the snapshot: a key a client inside the server
// reads from its own section holds that section's value, and a key the server
// reads itself keeps the server's.
TEST_F(ConfLoadTest, AClientsKeysHoldTheValuesOfTheSectionsItReads) {
  const std::string file = dir_.Write("tolm.conf",
                                      "[global]\n"
                                      "cm_addr_list = 10.0.0.1:9210\n"
                                      "cs_rpc_timeout_ms = 1111\n"
                                      "[quarnode]\n"
                                      "cm_addr_list = 10.0.0.9:9210\n"
                                      "cc_channel_transport_type = rdma\n"
                                      "cc_fc_io_depth = 300\n"
                                      "rdma_transport_mode = RC\n"
                                      "vtl_client_op_max_retry = 7\n"
                                      "[chunkclient]\n"
                                      "cc_channel_transport_type = kernel-tcp\n"
                                      "cc_fc_io_depth = 500\n"
                                      "rdma_transport_mode = XRC\n"
                                      "cm_rpc_timeout_ms = 2222\n"
                                      "[vantrel_client]\n"
                                      "vtl_client_op_max_retry = 9\n");
  Conf conf("quarnode");
  conf.config_file = file;
  ASSERT_EQ(Conf::LoadConf(&conf), 0);
  const struct {
    const char* key;
    const char* shown;
  } cases[] = {
      {"cm_addr_list", "10.0.0.1:9210"},            // the chunk client's [global]
      {"cs_rpc_timeout_ms", "1111"},                // [global], not overridden in [chunkclient]
      {"cm_rpc_timeout_ms", "2222"},                // [chunkclient]
      {"cc_channel_transport_type", "kernel-tcp"},  // [chunkclient], not the server's section
      {"vtl_client_op_max_retry", "9"},             // [vantrel_client]
      {"cc_fc_io_depth", "300"},                    // the server's network reads its own
      {"rdma_transport_mode", "RC"},                // so does the server's data door
  };
  for (const auto& c : cases) EXPECT_EQ(conf.GetRawVal(c.key), c.shown) << c.key;
}

// A file with a misspelt key or a value its key refuses is not applied, not
// even in part, and every problem is named at fatal; the published snapshot
// stays.
TEST_F(ConfLoadTest, AFileWithUnknownKeysOrBadValuesIsRefusedWhole) {
  const std::string path = dir_.Write("tolm.conf",
                                      "[global]\n"
                                      "ss_io_action_slow_ms = 11\n"
                                      "[quarnode]\n"
                                      "qn_io_thread = 3\n"
                                      "qn_io_threads = two\n");
  Conf::SetConfigFileOverrideForTest(path);
  Conf::UpdateConf(MakeConf(99));
  const std::shared_ptr<Conf> before = Conf::GetConf();
  test::LogCapture cap;
  try {
    Conf::InitConf("quarnode");
    ADD_FAILURE() << "no exception";
  } catch (const ConfigRefused& e) {
    EXPECT_NE(std::string(e.what()).find(path + ":4: [quarnode] qn_io_thread: no such configuration key (did you "
                                                "mean qn_io_threads?)"),
              std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find(path + ":5: [quarnode] qn_io_threads = two: not a whole number"),
              std::string::npos)
        << e.what();
  }
  const std::string log = cap.Take();
  EXPECT_TRUE(test::HasRecord(log, 5, "configuration refused: " + path + ":4: [quarnode] qn_io_thread")) << log;
  EXPECT_TRUE(test::HasRecord(log, 5, "configuration refused: " + path + ":5: [quarnode] qn_io_threads = two")) << log;
  EXPECT_EQ(Conf::GetConf().get(), before.get());
  EXPECT_EQ(Conf::GetConf()->ss_io_action_slow_ms, 99);
}

// A live key's value in the file is held to the bounds config set gives it:
// one its readers cannot use stops the start, naming the file, line, key,
// value and bounds; the value the server reads is the one checked, from the
// last of its sections naming the key.
TEST_F(ConfLoadTest, ALiveKeyOutsideItsBoundsIsRefused) {
  const struct {
    const char* file;
    const char* problem;  // after "path:"
  } cases[] = {
      {"[quarnode]\ndb_bg_thread_low = 0\n", "2: [quarnode] db_bg_thread_low = 0: out of range: 1..1024"},
      {"[quarnode]\nqn_gc_shreshold_idle_timeout = 3000000\n",
       "2: [quarnode] qn_gc_shreshold_idle_timeout = 3000000: out of range: 1..8784"},
      {"[global]\nss_region_chunk_limit = 0\n", "2: [global] ss_region_chunk_limit = 0: out of range: 1..2147483647"},
      {"[quarnode]\nss_perf_small_threshold = -1\n",
       "2: [quarnode] ss_perf_small_threshold = -1: out of range: 0..9223372036854775807"},
      {"[quarnode]\nqn_gc_normal_triger_shift1 = 101\n",
       "2: [quarnode] qn_gc_normal_triger_shift1 = 101: out of range: 0..100"},
      // Below 0 a running server keeps the size it had: no "off".
      {"[quarnode]\nqn_slot_lru_size = -5\n",
       "2: [quarnode] qn_slot_lru_size = -5: out of range: 0..9223372036854775807"},
      {"[quarnode]\nqn_gc_bitmap_cluster = 0\n",
       "2: [quarnode] qn_gc_bitmap_cluster = 0: out of range: 4096..1073741824"},
      {"[quarnode]\nqn_gc_bitmap_cluster = 6000\n",
       "2: [quarnode] qn_gc_bitmap_cluster = 6000: not a multiple of 4096"},
      {"[global]\nqn_slot_write_cache_batch = 10\n[quarnode]\nqn_slot_write_cache_batch = 0\n",
       "4: [quarnode] qn_slot_write_cache_batch = 0: out of range: 1..4294967295"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.Write("tolm.conf", c.file);
    Conf conf("quarnode");
    conf.config_file = path;
    test::LogCapture cap;
    try {
      Conf::LoadConf(&conf);
      ADD_FAILURE() << "no refusal: " << c.file;
    } catch (const ConfigRefused& e) {
      EXPECT_EQ(std::string(e.what()), "configuration file refused:\n  " + path + ":" + c.problem);
    }
    EXPECT_TRUE(test::HasRecord(cap.Take(), 5, "configuration refused: " + path + ":" + c.problem)) << c.file;
  }
  // Every one is named, in the file's order.
  const std::string path = dir_.Write("tolm.conf", "[quarnode]\nss_region_chunk_warn = 0\ndb_bg_thread_low = 0\n");
  Conf conf("quarnode");
  conf.config_file = path;
  try {
    Conf::LoadConf(&conf);
    ADD_FAILURE() << "no refusal";
  } catch (const ConfigRefused& e) {
    EXPECT_EQ(std::string(e.what()), "configuration file refused:\n  " + path +
                                         ":2: [quarnode] ss_region_chunk_warn = 0: out of range: 1..2147483647\n  " +
                                         path + ":3: [quarnode] db_bg_thread_low = 0: out of range: 1..1024");
  }
}

// A key read once at start whose value its readers cannot act on (a wrap in
// the 32 bits they take, a time-out of none, a lease that kills the server at
// its first check, a CPU set naming no CPU) stops the start as a live key's
// does; the file gives the value the server reads.
TEST_F(ConfLoadTest, AStartKeyItsReadersCannotUseIsRefused) {
  const struct {
    const char* file;
    const char* problem;  // after "path:"; from '=' on: no line to name
  } cases[] = {
      {"[quarnode]\nqn_fc_io_depth = 0\n", "2: [quarnode] qn_fc_io_depth = 0: out of range: 1..2147483647"},
      {"[quarnode]\ncc_fc_io_depth = 4294967296\n",
       "2: [quarnode] cc_fc_io_depth = 4294967296: out of range: 1..2147483647"},
      {"[quarnode]\nqn_fc_io_depth = 1\n",
       "=qn_fc_io_depth = 1: at least 2 with enable_high_priority_channel (its high-priority copy gets half)"},
      {"[global]\nss_request_timeout_ms = -5\n", "2: [global] ss_request_timeout_ms = -5: out of range: 1..2147483647"},
      {"[quarnode]\nss_connect_timeout_ms = 0\n",
       "2: [quarnode] ss_connect_timeout_ms = 0: out of range: 1..2147483647"},
      {"[global]\nqh_keepalive_ttl_ms = 0\n", "2: [global] qh_keepalive_ttl_ms = 0: out of range: 77..12884901887"},
      {"[quarnode]\nqh_keepalive_ttl_ms = 76\n",
       "2: [quarnode] qh_keepalive_ttl_ms = 76: out of range: 77..12884901887"},
      // 2^32 + 3 workers were 3.
      {"[quarnode]\nqn_io_threads = 4294967299\n",
       "2: [quarnode] qn_io_threads = 4294967299: out of range: -2147483648..2147483647"},
      // Pools of 2^32 + 1 threads were 1; a negative watchdog time, 136 years.
      {"[quarnode]\nqn_slot_flush_worker = 4294967297\n",
       "2: [quarnode] qn_slot_flush_worker = 4294967297: out of range: 1..2147483647"},
      {"[quarnode]\nqn_slot_io_executor = 4294967297\n",
       "2: [quarnode] qn_slot_io_executor = 4294967297: out of range: 1..2147483647"},
      {"[quarnode]\nqn_slot_write_worker = 0\n", "2: [quarnode] qn_slot_write_worker = 0: out of range: 1..2147483647"},
      // A worker's queue of 2^32 + 1 was 1; 0 became 8192 with an error line.
      {"[quarnode]\nqn_io_queue_depth = 4294967297\n",
       "2: [quarnode] qn_io_queue_depth = 4294967297: out of range: 1..2147483647"},
      {"[quarnode]\nqn_io_queue_depth = 0\n", "2: [quarnode] qn_io_queue_depth = 0: out of range: 1..2147483647"},
      {"[quarnode]\nqn_slot_write_timeout = -1\n",
       "2: [quarnode] qn_slot_write_timeout = -1: out of range: 0..2147483647"},
      {"[global]\nqn_slot_write_timeout = 2147483648\n",
       "2: [global] qn_slot_write_timeout = 2147483648: out of range: 0..2147483647"},
      {"[quarnode]\nqn_cpu_set = garbage\n",
       "2: [quarnode] qn_cpu_set = garbage: names no CPU: n, [a,b,c], [start:end] or [start:end:step]; empty for "
       "none"},
      {"[quarnode]\nqn_cpu_set = [5:2]\n",
       "2: [quarnode] qn_cpu_set = [5:2]: names no CPU: n, [a,b,c], [start:end] or [start:end:step]; empty for none"},
      {"[quarnode]\nqn_cpu_set = [1:x]\n",
       "2: [quarnode] qn_cpu_set = [1:x]: not a CPU list (stoi): n, [a,b,c], [start:end] or [start:end:step]; "
       "empty for none"},
      {"[quarnode]\nqn_cpu_set = 2\n[quarnode.n1]\nqn_cpu_set = 0-3\n",
       "4: [quarnode.n1] qn_cpu_set = 0-3: names no CPU: n, [a,b,c], [start:end] or [start:end:step]; empty for "
       "none"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.Write("tolm.conf", c.file);
    const std::string problem = c.problem[0] == '=' ? std::string(c.problem + 1) : path + ":" + c.problem;
    Conf conf("quarnode.n1");
    conf.config_file = path;
    test::LogCapture cap;
    try {
      Conf::LoadConf(&conf);
      ADD_FAILURE() << "no refusal: " << c.file;
    } catch (const ConfigRefused& e) {
      EXPECT_EQ(std::string(e.what()), "configuration file refused:\n  " + problem);
    }
    EXPECT_TRUE(test::HasRecord(cap.Take(), 5, "configuration refused: " + problem)) << c.file;
  }
}

// What the server does not read is not held to its bounds, and a limit below
// its lower bound that every reader takes as off is started with a warning.
TEST_F(ConfLoadTest, ValuesTheServerCanUseAreTaken) {
  const struct {
    const char* file;
    const char* key;
    const char* value;
    const char* warning;  // after "path:", or empty
  } cases[] = {
      {"[global]\ndb_bg_thread_low = 0\n[quarnode]\ndb_bg_thread_low = 2\n", "db_bg_thread_low", "2", ""},
      {"[chunkclient]\ndb_bg_thread_low = 0\n", "db_bg_thread_low", "24", ""},
      {"[quarnode]\nqn_gc_bitmap_cluster = 65536\n", "qn_gc_bitmap_cluster", "65536", ""},
      {"[quarnode]\nqn_fc_inflight_mem = -5\n", "qn_fc_inflight_mem", "-5",
       "2: [quarnode] qn_fc_inflight_mem = -5: out of range: 0..9223372036854775807, taken as its lower bound"},
      {"[global]\nss_region_number_limit = -1\n", "ss_region_number_limit", "-1",
       "2: [global] ss_region_number_limit = -1: out of range: 0..2147483647, taken as its lower bound"},
      // Read at start: no CPUs, the automatic worker count or half the
      // hardware threads, a depth no copy halves.
      {"[quarnode]\nqn_cpu_set =\n", "qn_cpu_set", "", ""},
      {"[quarnode]\nqn_cpu_set = []\n", "qn_cpu_set", "[]", ""},
      {"[quarnode]\nqn_cpu_set = 0\n", "qn_cpu_set", "0", ""},
      {"[quarnode]\nqn_cpu_set = [30:41:1]\n", "qn_cpu_set", "[30:41:1]", ""},
      {"[quarnode]\nqn_io_threads = 0\n", "qn_io_threads", "0", ""},
      {"[quarnode]\nqn_io_threads = -1\n", "qn_io_threads", "-1", ""},
      {"[quarnode]\nqn_io_threads = 100000\n", "qn_io_threads", "100000", ""},
      {"[quarnode]\nenable_high_priority_channel = false\nqn_fc_io_depth = 1\n", "qn_fc_io_depth", "1", ""},
      {"[global]\nqh_keepalive_ttl_ms = 77\n", "qh_keepalive_ttl_ms", "77", ""},
      // 0: the pools' watchdogs take the global thread_timeout_secs.
      {"[quarnode]\nqn_slot_write_timeout = 0\n", "qn_slot_write_timeout", "0", ""},
      {"[quarnode]\nqn_slot_io_executor = 1\n", "qn_slot_io_executor", "1", ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.Write("tolm.conf", c.file);
    Conf conf("quarnode");
    conf.config_file = path;
    test::LogCapture cap;
    EXPECT_EQ(Conf::LoadConf(&conf), 0) << c.file;
    EXPECT_EQ(conf.GetRawVal(c.key), c.value) << c.file;
    const std::string log = cap.Take();
    if (c.warning[0] != '\0') {
      EXPECT_TRUE(test::HasRecord(log, 3, "configuration: " + path + ":" + c.warning)) << log;
    } else {
      EXPECT_EQ(log.find("out of range"), std::string::npos) << log;
    }
  }
}

TEST_F(ConfLoadTest, InitConfWithEmptyNameReadsQuarnodeAndPublishes) {
  Conf::SetConfigFileOverrideForTest(dir_.Write("tolm.conf", "[quarnode]\nqn_io_threads = 6\n"));
  EXPECT_EQ(Conf::InitConf(""), 0);
  std::shared_ptr<Conf> c = Conf::GetConf();
  EXPECT_EQ(c->SectionName(), "quarnode");
  EXPECT_EQ(c->qn_io_threads, 6);
  EXPECT_EQ(c->cntl_addr, "127.0.0.1:9050");
  EXPECT_EQ(c->data_addr, "127.0.0.1:9051");
}

TEST_F(ConfLoadTest, InitConfPublishesDefaultsWhenTheFileIsMissing) {
  Conf::SetConfigFileOverrideForTest(dir_.path() + "/none.conf");
  Conf::UpdateConf(MakeConf(99));
  EXPECT_EQ(Conf::InitConf("quarnode"), -1);
  std::shared_ptr<Conf> c = Conf::GetConf();
  EXPECT_EQ(c->ss_io_action_slow_ms, 50);
  EXPECT_EQ(c->cntl_addr, "");
}

TEST_F(ConfLoadTest, EnvironmentVariableNamesTheFile) {
  std::string path = dir_.Write("env.conf", "[quarnode]\nqn_io_threads = 9\n");
  ::setenv("QUARNODE_CONFIG_FILE", path.c_str(), 1);
  int rc = Conf::InitConf("quarnode");
  ::unsetenv("QUARNODE_CONFIG_FILE");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Conf::GetConf()->qn_io_threads, 9);
  EXPECT_EQ(Conf::GetConf()->config_file, path);
}

TEST(EnvFlags, ChunkInitFlagTable) {
  struct Case {
    uint8_t memstore, nop;
    int flag;
  };
  const Case cases[] = {{0, 0, 0}, {1, 0, 2}, {1, 1, 3}, {0, 1, 0}};
  Env saved = *Env::get_env();
  for (const Case& c : cases) {
    Env::get_env()->memstore = c.memstore;
    Env::get_env()->nop = c.nop;
    EXPECT_EQ(Env::ChunkInitFlag(), c.flag) << int(c.memstore) << int(c.nop);
  }
  *Env::get_env() = saved;
}

TEST(EnvFlagsDeathTest, FailedAssertionAfterInitIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the report may go to either stream
        Env::get_env()->Init();
        int one = 1;
        TOLM_ASSERT(one == 2);
      },
      ::testing::KilledBySignal(SIGKILL), "tolm fatal");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
