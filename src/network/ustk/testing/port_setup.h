// The fixture of the port set-up and per-core I/O tests.
#pragma once

#include <gtest/gtest.h>
#include <rte_ethdev.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "network/ustk/config.h"
#include "network/ustk/core.h"
#include "network/ustk/device/dpdk_module.h"
#include "network/ustk/device/ustk_wybuf.h"
#include "network/ustk/testing/eal.h"
#include "network/ustk/testing/ring_port.h"
#include "network/ustk/wybuf/testing/wybuf_env.h"

namespace zelbo::tolm::network::ustk::test {

// The framework on the first CPU this process may use and the allocator
// over memory files of `scratch`; a scratch directory named after `name`.
inline void StartPacketMemory(const char* name, std::vector<int>* cpus, WybufScratch* scratch, std::string* dir) {
  *cpus = AllowedCpus();
  ASSERT_FALSE(cpus->empty());
  ASSERT_TRUE(StartEal());
  ASSERT_EQ(wytcp_wybuf_init_with(scratch->Options(kWybufGiB)), 0);
  *dir = zelbo::tolm::test::MakeTempDir(name);
}

// The framework, the allocator and a configuration of `cores` stack cores
// with small pools, over ring ports made by AddPort.
class PortSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WYBUF_SKIP_WITHOUT_WINDOW();
    ASSERT_NO_FATAL_FAILURE(StartPacketMemory("ustk-ports", &cpus_, &scratch_, &dir_));
    WriteMainConf("");
    std::ofstream(dir_ + "/port.conf")
        << "portinfo = ( { vlan_id = 0; ip = \"10.66.0.1\"; prefix = 24; ifname = \"ring\"; } );\n";
  }
  void TearDown() override {
    dpdk_module_set_hooks(nullptr);
    UnloadConfiguration();
    if (!dir_.empty()) zelbo::tolm::test::RemoveTempDir(dir_);
  }
  // wytcp.conf with small pools and `extra` keys of its global section.
  void WriteMainConf(const std::string& extra) {
    std::ofstream(dir_ + "/wytcp.conf") << "global = { port_min = 30720; port_max = 32767; sock_snd_seg = 65536; "
                                           "rxmbuf_pool_size = 512; txmbuf_pool_size = 512; nb_descs = 512; "
                                        << extra << " };\n";
  }
  // Cores are only names here: pools and layout entries, no threads.
  void Configure(int cores, int hwq = 0) {
    ustk_init_params params{};
    params.conf_dir = dir_.c_str();
    CPU_ZERO(&params.cpus);
    for (int i = 0; i < cores; ++i) CPU_SET(cpus_[0] + i, &params.cpus);
    ASSERT_EQ(LoadConfiguration(&params), 0);
    CONFIG.sock_rcv_seg = 512;
    if (hwq > 0) CONFIG.hwq_num = hwq;
    ASSERT_EQ(ustk_hwq_and_tcp_port_assign(), 0);
  }
  // Records a ring port as the start-up does; its id.
  int AddPort(const std::string& name, unsigned queues, uint8_t mac = 1, unsigned ring_size = 1024) {
    const int port = AddRingPort(name, queues, mac, ring_size);
    EXPECT_GE(port, 0);
    rte_eth_dev_info info{};
    EXPECT_EQ(rte_eth_dev_info_get(static_cast<uint16_t>(port), &info), 0);
    EXPECT_EQ(setup_dpdk_device(static_cast<uint16_t>(port), true, &info), 0);
    return port;
  }
  static std::string CoreName(const char* format, int core) {
    char name[32];
    snprintf(name, sizeof(name), format, core);
    return name;
  }
  static std::vector<uint16_t> Queues(const nic_q_tcp_layout& l) { return {l.queues, l.queues + l.queue_cnt}; }

  std::vector<int> cpus_;
  std::string dir_;
  WybufScratch scratch_;
};

}  // namespace zelbo::tolm::network::ustk::test
