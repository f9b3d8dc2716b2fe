// The whole stack started as an application starts it, over ring ports
// whose far ends the test owns: the framework, the allocator, ustk_init
// with a configuration directory of the test's own (its management socket
// there, empty kernel neighbour and route files), and a context on the
// main lcore that the test runs by hand.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "network/ustk/config.h"
#include "network/ustk/core.h"
#include "network/ustk/ip/arp.h"
#include "network/ustk/ip/neighbour.h"
#include "network/ustk/tcp/tcp_engine.h"
#include "network/ustk/testing/eal.h"
#include "network/ustk/testing/kernel_files.h"
#include "network/ustk/testing/port_setup.h"
#include "network/ustk/testing/ring_peer.h"

namespace zelbo::tolm::network::ustk::test {

struct StackPort {
  std::string name;
  std::string ip;
  int prefix = 24;
  uint8_t mac_last_byte = 1;
  unsigned queues = 1;
};

class StackTest : public ::testing::Test {
 public:
  void SetUp() override {
    WYBUF_SKIP_WITHOUT_WINDOW();
    ASSERT_NO_FATAL_FAILURE(StartPacketMemory("ustk-stack", &cpus_, &scratch_, &dir_));
    WriteKernelArp(dir_ + "/kernel_arp", "");
    WriteKernelRoutes(dir_ + "/kernel_route", {});
    neighbour_set_files((dir_ + "/kernel_arp").c_str(), (dir_ + "/kernel_route").c_str());
  }
  void TearDown() override {
    current_tcp_engine = &tcp_engine_func;
    for (ustk_context* ctx : contexts_) ustk_destroy_context(ctx);
    contexts_.clear();
    if (started_) ustk_destroy();
    arp_set_ping_launcher(nullptr);
    neighbour_set_files(nullptr, nullptr);
    if (!dir_.empty()) zelbo::tolm::test::RemoveTempDir(dir_);
  }

  // The ports as ring ports, port.conf naming each by its device name
  // ("net_ring_<name>"), and wytcp.conf with
  // small pools, the socket in the test's directory and `extra` keys.
  void Configure(const std::vector<StackPort>& ports, const std::string& extra = "") {
    std::ofstream conf(dir_ + "/port.conf");
    conf << "portinfo = (";
    for (size_t i = 0; i < ports.size(); ++i) {
      const StackPort& p = ports[i];
      auto peer = std::make_unique<RingPeer>();
      ASSERT_GE(peer->Create(p.name, p.queues, p.mac_last_byte), 0) << p.name;
      peers_.push_back(std::move(peer));
      conf << (i == 0 ? "" : ",") << " { vlan_id = 0; ip = \"" << p.ip << "\"; prefix = " << p.prefix
           << "; ifname = \"net_ring_" << p.name << "\"; }";
    }
    conf << " );\n";
    WriteMainConf(extra);
  }
  void WriteMainConf(const std::string& extra) {
    std::ofstream(dir_ + "/wytcp.conf") << "global = { port_min = 30720; port_max = 32767; sock_snd_seg = 65536; "
                                           "nb_descs = 512; max_concurrency = 64; rpc = \""
                                        << RpcPath() << "\"; " << extra << " };\n";
  }
  void WriteArpConf(const std::string& entries) {
    std::ofstream(dir_ + "/arp.conf") << "arp = ( " << entries << " );\n";
  }
  std::string RpcPath() const { return dir_ + "/wytcp.sock"; }

  // ustk_init over `cores` stack cores (the first is this process's CPU;
  // the others are names that contexts on other threads take). Zero-copy
  // transmission leaves out each core's transmit data pool, which keeps
  // several cores within the test's packet memory.
  int Init(int cores = 1, const char* dev_list = nullptr, bool zero_copy = false) {
    ustk_init_params params{};
    params.conf_dir = dir_.c_str();
    params.dev_list = dev_list;
    params.tx_zero_copy = zero_copy ? 1 : 0;
    CPU_ZERO(&params.cpus);
    for (int i = 0; i < cores; ++i) CPU_SET(Cpu(i), &params.cpus);
    const int rc = ustk_init(&params);
    started_ = rc == 0;
    return rc;
  }
  int Cpu(int i) const { return cpus_[0] + i; }
  // Init and a context on this thread.
  void Start(int cores = 1, bool zero_copy = false) {
    ASSERT_EQ(Init(cores, nullptr, zero_copy), 0);
    ctx_ = ustk_create_context(Cpu(0));
    ASSERT_NE(ctx_, nullptr);
    contexts_.push_back(ctx_);
  }
  // One context fewer to destroy at the end.
  void Forget(ustk_context* ctx) { std::erase(contexts_, ctx); }
  void Run(int iterations = 1) {
    for (int i = 0; i < iterations; ++i) wytcp_run_stack(ctx_);
  }
  ustk_manager* Core() const { return g_ustk[ctx_->cpu]; }
  RingPeer& Peer(size_t i = 0) { return *peers_.at(i); }
  // Sends `frame` from peer `i` and runs the loop once; what the stack sent back.
  std::vector<Bytes> Exchange(const Bytes& frame, size_t i = 0) {
    EXPECT_TRUE(Peer(i).Send(frame));
    Run();
    return Peer(i).Receive();
  }

  std::vector<int> cpus_;
  std::string dir_;
  WybufScratch scratch_;
  std::vector<std::unique_ptr<RingPeer>> peers_;
  std::vector<ustk_context*> contexts_;
  ustk_context* ctx_ = nullptr;
  bool started_ = false;
};

}  // namespace zelbo::tolm::network::ustk::test
