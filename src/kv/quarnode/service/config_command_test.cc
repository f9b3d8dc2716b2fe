// "config set" on the published snapshot, called as both consoles call it.
#include "kv/quarnode/service/config_command.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kv/quarnode/conf.h"
#include "kv/quarnode/message/io_message.h"

namespace zelbo::tolm::kv::qn::service {
namespace {

class ConfigSetTest : public ::testing::Test {
 protected:
  void SetUp() override { Conf::UpdateConf(std::make_shared<Conf>("quarnode")); }
  void TearDown() override { Conf::UpdateConf(nullptr); }

  static int Set(const CommandOptions& options, std::string* out) { return ConfigSet(false, options, "test", out); }
};

// Values of the right type that no reader acts on as the key says: each is
// refused and the snapshot keeps the value it had.
TEST_F(ConfigSetTest, AValueOutsideItsKeysRangeIsRefused) {
  struct Case {
    const char* key;
    const char* value;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"ss_region_chunk_limit", "0", "every write of every region refused as over the limit"},
      {"ss_region_chunk_warn", "-1", "an alarm on every write"},
      {"qn_region_version_reasonable_increase", "0", "no write may raise a region's version"},
      {"qn_gc_shreshold_idle_timeout", "0", "the idle GC cycle re-armed at once, a busy timer"},
      {"qn_gc_shreshold_idle_timeout", "3000000", "hours that overflow in nanoseconds"},
      {"db_bg_thread_low", "1000000", "a million RocksDB threads at the next slot opened"},
      {"db_bg_thread_low", "0", "no compaction thread"},
      {"db_compaction_thread", "-2", "no background job at all"},
      {"db_blockcache_size", "-1", "a negative size taken as 2^64 bytes"},
      {"qn_fc_inflight_mem", "-5", "a negative size"},
      {"qn_alloc_chunk_list_num", "100000000", "a hundred million chunks per refill"},
      {"qn_slot_write_cache_batch", "0", "an index flush at every write"},
      {"ss_io_action_slow_ms", "9999999999999", "milliseconds that overflow in nanoseconds"},
      {"ss_region_chunk_check_interval_sec", "4294967296", "cut to an int"},
      {"qn_chunk_completion_num", "4294967296", "cut to an int"},
      {"ss_perf_small_threshold", "-1", "an unsigned key wrapped round"},
      {"qn_gc_normal_triger_shift1", "101", "a percentage"},
      {"gc_space_avail_rate_shift1", "-1", "a percentage"},
      {"qn_gc_limited_speed_shift1", "-100", "a negative rate"},
      {"qn_data_max_connections", "-1", "a negative count"},
  };
  for (const Case& c : cases) {
    const std::string before = Conf::GetConf()->GetRawVal(c.key);
    std::string out;
    EXPECT_EQ(1, Set({{c.key, c.value}}, &out)) << c.key << "=" << c.value << ": " << c.why;
    const std::string head = "set '" + std::string(c.key) + "=" + c.value + "' error: out of range";
    EXPECT_EQ(0u, out.rfind(head, 0)) << out;
    EXPECT_EQ(before, Conf::GetConf()->GetRawVal(c.key)) << c.key << "=" << c.value;
  }
}

// A set is taken whole or not at all: one refused key (a fixed one, an
// unknown one, a value that does not convert or is out of range) leaves
// every key of the set as it was, and the answer says so of the good ones.
TEST_F(ConfigSetTest, OneRefusedKeyLeavesTheWholeSetUnapplied) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"qn_cntl_port", "9060"},
      {"no_such_key", "1"},
      {"qn_wal_buffer_full", "abc"},
      {"db_bg_thread_low", "0"},
  };
  for (const auto& [key, value] : bad) {
    const std::shared_ptr<Conf> before = Conf::GetConf();
    std::string out;
    EXPECT_EQ(1, Set({{"qn_wal_io_timeout_ms", "36070"}, {key, value}, {"ss_io_action_slow_ms", "77"}}, &out)) << key;
    EXPECT_EQ(before.get(), Conf::GetConf().get()) << key << ": nothing published";
    EXPECT_EQ(3607, Conf::GetConf()->qn_wal_io_timeout_ms) << key;
    EXPECT_EQ(50, Conf::GetConf()->ss_io_action_slow_ms) << key;
    EXPECT_NE(std::string::npos,
              out.find("set 'qn_wal_io_timeout_ms=36070' not applied: another key of the set was refused\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("set '" + key + "=" + value + "' error: ")) << out;
    EXPECT_NE(std::string::npos,
              out.find("set 'ss_io_action_slow_ms=77' not applied: another key of the set was refused\n"))
        << out;
  }
  std::string out;
  EXPECT_EQ(0, Set({{"qn_wal_io_timeout_ms", "36070"}, {"ss_io_action_slow_ms", "77"}}, &out));
  EXPECT_EQ("qn_wal_io_timeout_ms=36070\nss_io_action_slow_ms=77\n", out);
  EXPECT_EQ(36070, Conf::GetConf()->qn_wal_io_timeout_ms);
  EXPECT_EQ(77, Conf::GetConf()->ss_io_action_slow_ms);
}

// Every limit of the data door's table changes at run time: the workers
// hand the transport the limits of the snapshot they see next.
TEST_F(ConfigSetTest, TheDataDoorsLimitsFollowASet) {
  struct Case {
    const char* key;
    const char* value;
    uint64_t network::ServerConnLimits::*limit;
    uint64_t want;
  };
  const Case cases[] = {
      {"qn_data_full_evict_idle_ms", "2500", &network::ServerConnLimits::evict_idle_ms, 2500},
      {"qn_data_full_evict_idle_ms", "0", &network::ServerConnLimits::evict_idle_ms, 0},
      {"qn_data_handshake_timeout_ms", "700", &network::ServerConnLimits::handshake_timeout_ms, 700},
      {"qn_data_idle_timeout_ms", "9000", &network::ServerConnLimits::idle_timeout_ms, 9000},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(0, Set({{c.key, c.value}}, &out)) << out;
    EXPECT_EQ(c.want, DataDoorLimits(LiveSettings(*Conf::GetConf())).*c.limit) << c.key << "=" << c.value;
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::service
