/*
 * Tests which transports a type list yields, which settings are refused and with what message, and
 * how the software RDMA device treats its directory and device trees. The fixture gives each test
 * a temporary directory of its own, and its helper asks for the software device, so no adapter is
 * needed. That device exists once per process, so it must be stopped before the next start; the
 * fixture's teardown does this even after a failed assertion.
 */
#include "network/transport/select/data_transports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "network/transport/softverbs/soft_rdma.h"
#include "network/transport/transport.h"
#include "network/transport/verbs_shim.h"

namespace zelbo::tolm::network::transport {
namespace {

class DataTransportsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qx-select.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Comes before the directory is removed, because the device keeps its sockets and tree in
    // there. After a test that already uninstalled it does nothing.
    UninstallDataTransports();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Valid options that a test then alters. The mode is in upper case because any case is accepted,
  // the device's directory does not exist yet so the start has to make it, and kovu_eal stays
  // empty so DPDK is not started here.
  DataTransportOptions Options(const std::string& types) const {
    DataTransportOptions o;
    o.types = types;
    o.rdma_mode = "XRC";
    o.addresses = {"127.0.0.1"};
    o.rdma_device = "software";
    o.soft_rdma_dir = dir_ + "/rdma";
    return o;
  }
  std::string dir_;
};

TEST_F(DataTransportsTest, EveryNamedTransportIsInstalledAndNothingElse) {
  struct Case {
    const char* types;
    bool rdma, kovu, posix;
  };
  // The third row has a blank after its comma, which the type list must tolerate.
  const Case cases[] = {
      {"kernel-tcp", false, false, true},
      {"rdma", true, false, false},
      {"rdma, kernel-tcp", true, false, true},
      {"kovu-dpdk,kernel-tcp", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types);
    // Empties the table first, so that rows left by an earlier case cannot satisfy the checks for
    // missing rows below.
    for (int t = 0; t < kQxMaxTransports; ++t) qx_install_transport(t, nullptr);
    DataTransports got;
    ASSERT_TRUE(InstallDataTransports(Options(c.types), &got).ok());
    EXPECT_EQ(got.rdma, c.rdma);
    EXPECT_EQ(got.kovu, c.kovu);
    EXPECT_EQ(got.posix, c.posix);
    // Options asks for the software device, so it must run exactly when the list names rdma.
    EXPECT_EQ(got.soft_rdma, c.rdma);
    EXPECT_EQ(softverbs::SoftRdmaRunning(), c.rdma);
    EXPECT_EQ(got.note.find("software verbs device") != std::string::npos, c.rdma) << got.note;
    // Every row the facilities use, whatever the transports.
    EXPECT_EQ(qx_missing_core_row(), nullptr);
    if (c.rdma) {
      EXPECT_EQ(qx_missing_rndv_row(), nullptr);
    }
    UninstallDataTransports();
    EXPECT_FALSE(softverbs::SoftRdmaRunning());
  }
}

TEST_F(DataTransportsTest, AFormOrDeviceItCannotUseIsRefusedWithALineAndLeavesNothingRunning) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*change)(DataTransportOptions* o);
    const char* refused;
    int code;
  };
  // Each row breaks one setting of otherwise valid options, so the refusal can come only from that
  // setting.
  const Case cases[] = {
      {"the form", [](DataTransportOptions* o) { o->types = "rdma|kernel-tcp"; },
       "qn_data_network_type: ", error::kErrorNetworkBadParameter},
      {"the mode", [](DataTransportOptions* o) { o->rdma_mode = "ud"; }, "neither rc nor xrc",
       error::kErrorNetworkBadParameter},
      {"the device setting", [](DataTransportOptions* o) { o->rdma_device = "soft"; }, "none of auto, hardware",
       error::kErrorNetworkBadParameter},
      // This host has no adapter.
      {"no adapter", [](DataTransportOptions* o) { o->rdma_device = "hardware"; }, "has no RDMA device",
       error::kErrorNetworkInitFailed},
      {"no directory", [](DataTransportOptions* o) { o->soft_rdma_dir.clear(); }, "qn_soft_rdma_dir",
       error::kErrorNetworkBadParameter},
      {"a relative directory", [](DataTransportOptions* o) { o->soft_rdma_dir = "rdma"; },
       "the software verbs device: 'rdma' is not an absolute path", error::kErrorNetworkBadParameter},
      {"no address", [](DataTransportOptions* o) { o->addresses.clear(); }, "no address",
       error::kErrorNetworkBadParameter},
      {"a bad address", [](DataTransportOptions* o) { o->addresses = {"127.0.0.300"}; }, "not an IPv4 address",
       error::kErrorNetworkIpAddr},
  };
  // Counts the real adapters: with one present, "hardware" would be accepted, so that row is
  // skipped then.
  int adapters = 0;
  ibv_device** list = qxv_libibverbs().get_device_list(&adapters);
  if (list != nullptr) qxv_libibverbs().free_device_list(list);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "no adapter" && adapters > 0) continue;
    DataTransportOptions o = Options("rdma,kernel-tcp");
    c.change(&o);
    DataTransports got;
    const common::Error err = InstallDataTransports(o, &got);
    const std::string line = err.Message();
    EXPECT_TRUE(err.Is(c.code)) << err.Code();
    EXPECT_NE(line.find(c.refused), std::string::npos) << line;
    // Holds whether the refusal came before the device was started or during its start.
    EXPECT_FALSE(softverbs::SoftRdmaRunning());
  }
}

// A process killed leaves its device tree behind: the next start removes
// the trees of processes that have ended, and no other.
TEST_F(DataTransportsTest, TheDeviceTreesOfEndedProcessesGoAtTheNextStart) {
  const std::string dir = dir_ + "/rdma";
  // Made ahead of the install so that the trees can be planted in it; the start accepts an
  // existing directory that is ours and 0700.
  ASSERT_TRUE(softverbs::PreparePrivateDir(dir).ok());
  // The child exits at once and is reaped below, so its number belongs to an ended process.
  // Without the wait it would remain as a zombie and still be found.
  pid_t child = ::fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string gone = dir + "/dev-" + std::to_string(child);
  // The parent of the test is a running process other than this one, so its tree has to survive
  // the start.
  const std::string live = dir + "/dev-" + std::to_string(::getppid());
  std::filesystem::create_directories(gone + "/soft0");
  std::filesystem::create_directories(live + "/soft0");
  DataTransports got;
  ASSERT_TRUE(InstallDataTransports(Options("rdma"), &got).ok());
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(dir + "/dev-" + std::to_string(::getpid())));
  UninstallDataTransports();
  EXPECT_FALSE(std::filesystem::exists(dir + "/dev-" + std::to_string(::getpid())));
}

TEST_F(DataTransportsTest, TheSoftwareDevicesDirectoryMustBeOursAndPrivate) {
  struct Case {
    const char* name;
    void (*make)(const std::string& at);
    const char* refused;  // "" when taken
  };
  // The group-open row uses chmod because the umask filters the mode given to mkdir. The link
  // points at a directory that would itself pass, so only the link can cause the refusal.
  const Case cases[] = {
      {"missing: made 0700", [](const std::string&) {}, ""},
      {"ours, 0700", [](const std::string& at) { ::mkdir(at.c_str(), 0700); }, ""},
      {"open to the group",
       [](const std::string& at) {
         ::mkdir(at.c_str(), 0700);
         ::chmod(at.c_str(), 0750);
       },
       "mode 0750"},
      {"a symbolic link",
       [](const std::string& at) {
         ::mkdir((at + ".real").c_str(), 0700);
         ::symlink((at + ".real").c_str(), at.c_str());
       },
       "symbolic link"},
      {"a file", [](const std::string& at) { ::close(::creat(at.c_str(), 0600)); }, "not a directory"},
      {"another user's",
       [](const std::string& at) {
         ::mkdir(at.c_str(), 0700);
         (void)!::chown(at.c_str(), 65534, 65534);
       },
       "belongs to another user"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.refused) == "belongs to another user" && ::geteuid() != 0) {
      continue;  // only root gives a directory away
    }
    // A new path for each case that runs (d0, d1 and so on), so no case meets what another one
    // made.
    const std::string at = dir_ + "/d" + std::to_string(n++);
    c.make(at);
    const common::Error err = softverbs::PreparePrivateDir(at);
    const std::string line = err.Message();
    if (*c.refused == '\0') {
      EXPECT_TRUE(err.ok()) << line;
      struct stat st {};
      ASSERT_EQ(::lstat(at.c_str(), &st), 0);
      // The mask 07777 also covers the set-id and sticky bits: the mode must be 0700 exactly.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      EXPECT_TRUE(err.Is(error::kErrorNetworkBadParameter)) << err.Code();
      EXPECT_NE(line.find(c.refused), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
