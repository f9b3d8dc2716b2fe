// A slot the master hands over before the server knows the space
// configuration, which names the meta pool of the slot databases: the
// opening waits for the configuration instead of failing on pool 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/testing/wait_until.h"
#include "kv/quarnode/cluster/cluster.h"
#include "kv/quarnode/cluster/mastercluster.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/testing/cluster_options.h"
#include "kv/quarnode/testing/fake_gc.h"
#include "kv/quarnode/testing/loop_slot_service.h"
#include "kv/quarnode/testing/stream_server.h"
#include "tools/quarhead_standin/standin_master.h"

namespace zelbo::tolm::kv::qn {
namespace {

using namespace std::chrono_literals;
using Outcome = std::tuple<int, int, int>;  // code, state, retry ms

constexpr int kDown = SlotStatus_State_DOWN;
constexpr int kReady = SlotStatus_State_READY;

slotmasterpb::SpaceConfig SpaceConf() {
  slotmasterpb::SpaceConfig c;
  c.set_version(4);
  c.set_space_id(1);
  c.set_space_name("space");
  c.set_meta_pool_id(1);
  c.set_meta_fs("meta");
  c.add_data_pools(2);
  return c;
}

// The slot service over one worker loop; its openings wait for the space
// cache's configuration, whose limit timer the test runs, and read the meta
// pool from it as the server's meta service does.
class SlotBeforeSpaceTest : public test::LoopSlotServiceTest {
 protected:
  void Configure(SlotService::OpenOptions& o) override {
    SpaceCache::Hooks hooks;
    hooks.after = [this](std::chrono::milliseconds wait, std::function<void()> fn) {
      std::lock_guard<std::mutex> l(mu_);
      limits_.emplace_back(wait, std::move(fn));
      return true;
    };
    cache_ = std::make_shared<SpaceCache>(std::move(hooks));
    o.space_cache = cache_.get();
    o.space_config_wait = SlotService::kSpaceConfigWait;
    o.load_index = [this, fixture = o.load_index](int32_t slot, std::shared_ptr<MetaIndexDB>* index,
                                                  int32_t* retry_ms) {
      {
        std::lock_guard<std::mutex> l(mu_);
        ++loads_;
      }
      if (cache_->space_config().meta_pool_id() < 1) return common::Error(error::kErrorISInvalidMetaPool);
      return fixture(slot, index, retry_ms);
    };
  }

  // Opens through the service; the outcomes land in outcomes_[slot].
  void Open(int32_t slot) {
    service_->OpenSlot(slot, true, [this, slot](common::Error err, SlotStatus_State state, int retry_ms) {
      std::lock_guard<std::mutex> l(mu_);
      outcomes_.emplace_back(slot, Outcome{err.Code(), state, retry_ms});
    });
  }
  std::vector<std::pair<int32_t, Outcome>> Outcomes() {
    Settle();
    std::lock_guard<std::mutex> l(mu_);
    return outcomes_;
  }
  size_t Limits() {
    std::lock_guard<std::mutex> l(mu_);
    return limits_.size();
  }
  int Loads() {
    std::lock_guard<std::mutex> l(mu_);
    return loads_;
  }
  SlotStatus_State StateOf(int32_t sn) {
    std::shared_ptr<Slot> slot;
    if (service_->GetSlot(sn, &slot) != 0) return SlotStatus_State_UNDEFINED;
    return slot->state.load();
  }

  std::shared_ptr<SpaceCache> cache_;
  std::mutex mu_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> limits_;  // guarded by mu_
  std::vector<std::pair<int32_t, Outcome>> outcomes_;                                // guarded by mu_
  int loads_ = 0;                                                                    // guarded by mu_
};

// The stand-in pushes the view as soon as the slot stream opens; it refuses
// the space configuration until the test saw the push applied, so the slot
// comes before the configuration every time.
TEST_F(SlotBeforeSpaceTest, PushBeforeTheSpaceAnswerOpensTheSlotOnceTheConfigurationCame) {
  test::FakeGc::Get().Reset();
  test::ScopedStreamServer stream_server(service_);
  std::mutex log_mu;
  std::vector<std::string> lines;
  tools::standin::StandinOptions so;
  so.listen = "127.0.0.1:0";
  so.slots = {1};
  so.space_config = SpaceConf();
  so.log = [&](std::string_view line) {
    std::lock_guard<std::mutex> l(log_mu);
    lines.emplace_back(line);
  };
  tools::standin::StandinMaster master(so);
  ASSERT_EQ("", master.Start());
  const std::string kConfig = "slotmasterpb.QHClusterService.GetSpaceConfig";
  master.InjectReply(kConfig, error::kErrorKvInvalidParameters, {}, 1 << 20);

  auto cluster = std::make_unique<Cluster>();
  cluster->set_space_cache(cache_);
  const MasterClusterOptions options = test::LoopbackMasterOptions(master.listen_address().as_str());
  ASSERT_EQ(cluster->Open(options).Code(), 0);

  // The view was answered, and the refused fetch asked again at the next
  // keep-alive: the opening still waits, the slot UP.
  const common::ServerAddress host = options.local_addr;
  ASSERT_TRUE(common::test::WaitUntil(
      [&] { return master.SlotStates(host).count(1) != 0 && master.CallCount(kConfig) >= 2; }, 60s));
  Settle();
  ASSERT_EQ(StateOf(1), SlotStatus_State_UP);
  EXPECT_EQ(Loads(), 0);
  EXPECT_EQ(Limits(), 1u);
  EXPECT_EQ(cache_->space_config_version(), 0);

  master.InjectReply(kConfig, 0, {}, 0);
  EXPECT_TRUE(common::test::WaitUntil(
      [&] {
        Settle();
        auto states = master.SlotStates(host);
        return states.count(1) != 0 && states.at(1) == kReady;
      },
      60s));
  EXPECT_EQ(cache_->space_config_version(), 4);
  EXPECT_EQ(StateOf(1), SlotStatus_State_READY);
  EXPECT_EQ(Loads(), 1);
  cluster->Close();
  cluster.reset();
  master.Stop();
  std::lock_guard<std::mutex> l(log_mu);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("slot=1 state=DOWN"), std::string::npos) << line;
  }
}

// No configuration within the limit: the opening goes on and fails as
// without the wait, and the slot sn is free again.
TEST_F(SlotBeforeSpaceTest, NoConfigurationWithinTheLimitFailsAsBefore) {
  Open(1);
  EXPECT_TRUE(Outcomes().empty());
  EXPECT_EQ(StateOf(1), SlotStatus_State_UP);
  std::function<void()> limit;
  {
    std::lock_guard<std::mutex> l(mu_);
    ASSERT_EQ(limits_.size(), 1u);
    EXPECT_EQ(limits_[0].first, SlotService::kSpaceConfigWait);
    limit = limits_[0].second;
  }
  limit();
  EXPECT_EQ(Outcomes(), (std::vector<std::pair<int32_t, Outcome>>{{1, {-error::kErrorISInvalidMetaPool, kDown, 0}}}));
  EXPECT_EQ(StateOf(1), SlotStatus_State_UNDEFINED);
  // A configuration after the limit reaches no opening twice.
  cache_->set_space_config(SpaceConf());
  EXPECT_EQ(Outcomes().size(), 1u);
  EXPECT_EQ(Loads(), 1);
}

// A close overtakes a waiting opening; a newer opening of the same sn is
// not disturbed by the old one when the configuration comes; an opening
// after it does not wait.
TEST_F(SlotBeforeSpaceTest, CloseOvertakesAWaitingOpening) {
  Open(1);
  std::vector<Outcome> closes;
  SlotService::CloseSlotOptions close;
  close.callback = [&](common::Error err, SlotStatus_State state) { closes.emplace_back(err.Code(), state, 0); };
  service_->CloseSlot(1, close);
  Settle();
  EXPECT_EQ(closes, (std::vector<Outcome>{{0, kDown, 0}}));
  EXPECT_EQ(StateOf(1), SlotStatus_State_UNDEFINED);
  Open(1);
  EXPECT_EQ(StateOf(1), SlotStatus_State_UP);
  EXPECT_TRUE(Outcomes().empty());

  cache_->set_space_config(SpaceConf());
  std::vector<std::pair<int32_t, Outcome>> got = Outcomes();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<int32_t, Outcome>>{{1, {-error::kErrorSSSlotClosing, kDown, 0}},
                                                           {1, {0, kReady, 0}}}));
  EXPECT_EQ(StateOf(1), SlotStatus_State_READY);
  EXPECT_EQ(Loads(), 1);

  Open(2);
  EXPECT_EQ(Outcomes().size(), 3u);
  EXPECT_EQ(StateOf(2), SlotStatus_State_READY);
  EXPECT_EQ(Limits(), 2u);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
