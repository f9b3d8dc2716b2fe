// The packet framework starts once per process and the allocator is set up
// once per process; each case of the stack's test binary starts from
// neither holding anything of the case before: when a case ends, its ports,
// tables, pools and rings go, the allocator's areas leave the framework's
// memory, the address maps and the ports' drop counts start again, the
// settings are as before any load and the allocator is undone.
#include <gtest/gtest.h>
#include <rte_bus_vdev.h>
#include <rte_ethdev.h>
#include <rte_hash.h>
#include <rte_memory.h>
#include <rte_mempool.h>
#include <rte_memzone.h>
#include <rte_ring.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "network/ustk/config.h"
#include "network/ustk/device/dpdk_module.h"
#include "network/ustk/device/driver_guard.h"
#include "network/ustk/device/io_module.h"
#include "network/ustk/device/ustk_vtophys.h"
#include "network/ustk/device/ustk_wybuf.h"
#include "network/ustk/testing/eal.h"
#include "network/ustk/wybuf/wybuf_internal.h"

namespace zelbo::tolm::network::ustk::test {
namespace {

// The walks hold the framework's list locks that the frees take: names and
// pointers first, the frees after.
std::vector<std::string> MemzoneNames() {
  std::vector<std::string> names;
  rte_memzone_walk(
      [](const rte_memzone* mz, void* arg) { static_cast<std::vector<std::string>*>(arg)->push_back(mz->name); },
      &names);
  return names;
}

void RemovePorts() {
  std::vector<uint16_t> ports;
  uint16_t port = 0;
  RTE_ETH_FOREACH_DEV(port) { ports.push_back(port); }
  // Where the drivers' callbacks run: a memif port's may still be coming.
  for (uint16_t p : ports) {
    char name[RTE_ETH_NAME_MAX_LEN] = {};
    rte_eth_dev_get_name_by_port(p, name);
    auto remove = [p, &name] {
      rte_eth_dev_stop(p);
      if (rte_vdev_uninit(name) != 0) rte_eth_dev_close(p);
      return 0;
    };
    RunOnDriverThread(remove);
  }
}

void FreeWithPrefix(const char* prefix, void (*free_named)(const char*)) {
  const size_t len = strlen(prefix);
  for (const std::string& name : MemzoneNames()) {
    if (name.compare(0, len, prefix) == 0) free_named(name.c_str() + len);
  }
}

void FreeTablesPoolsAndRings() {
  // A table's key ring is "HT_<table>", a ring's memory zone "RG_<ring>".
  FreeWithPrefix("RG_HT_", [](const char* table) { rte_hash_free(rte_hash_find_existing(table)); });
  std::vector<rte_mempool*> pools;
  rte_mempool_walk([](rte_mempool* mp, void* arg) { static_cast<std::vector<rte_mempool*>*>(arg)->push_back(mp); },
                   &pools);
  for (rte_mempool* mp : pools) rte_mempool_free(mp);
  FreeWithPrefix("RG_", [](const char* ring) { rte_ring_free(rte_ring_lookup(ring)); });
}

void UnregisterExternalMemory() {
  std::vector<std::pair<void*, size_t>> lists;
  rte_memseg_list_walk(
      [](const rte_memseg_list* msl, void* arg) {
        if (msl->external != 0)
          static_cast<std::vector<std::pair<void*, size_t>>*>(arg)->emplace_back(msl->base_va, msl->len);
        return 0;
      },
      &lists);
  for (const auto& [va, len] : lists) rte_extmem_unregister(va, len);
}

void ForgetModulePools() {
  memset(pktmbuf_rx_pool, 0, sizeof(pktmbuf_rx_pool));
  memset(pktmbuf_tx_hdr_pool, 0, sizeof(pktmbuf_tx_hdr_pool));
  memset(pktmbuf_tx_data_pool, 0, sizeof(pktmbuf_tx_data_pool));
  memset(pktmbuf_tx_payload_pool, 0, sizeof(pktmbuf_tx_payload_pool));
  memset(pktmbuf_tx_snd_seg_pool, 0, sizeof(pktmbuf_tx_snd_seg_pool));
  memset(pktmbuf_rx_rcv_seg_pool, 0, sizeof(pktmbuf_rx_rcv_seg_pool));
}

// A case that reads a setting it never loaded would see the last case's
// (a flow setting one case loaded failed another, two cases later, only in
// some orders).
void ForgetSettings() {
  UnloadConfiguration();
  memset(&CONFIG, 0, sizeof(CONFIG));
}

class ResetBetweenCases : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (EalStarted()) {
      RemovePorts();
      FreeTablesPoolsAndRings();
      UnregisterExternalMemory();
      ForgetModulePools();
      io_module_test_reset();
      wytcp_vtophys_test_reset();
    }
    ForgetSettings();
    wytcp_wybuf_test_reset();
    wybuf_test_reset();
  }
};

[[maybe_unused]] const bool kInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ResetBetweenCases);
  return true;
}();

}  // namespace
}  // namespace zelbo::tolm::network::ustk::test
