// The stand-in's chunk masters through the generated stub: leadership and
// map versions, pools and maps, chunk allocation, capacities and identity;
// and the options it refuses to start with.
#include "tools/chunkstore_standin/standin_chunk_store.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>

#include "common/rpc/controller.h"
#include "common/testing/temp_dir.h"
#include "common/testing/test_ports.h"
#include "tools/chunkstore_standin/testing/standin_fixture.h"
#include "tools/standin_common/ports.h"

namespace zelbo::tolm::tools::chunkstore::test {
namespace {

namespace rpc = common::rpc;

class ChunkStoreStandinMaster : public StandinFixture {
 protected:
  store::AskChunkMasterResponse Ask(size_t endpoint = 0, int* rpc_code = nullptr) {
    store::AskChunkMasterRequest req;
    store::AskChunkMasterResponse resp;
    rpc::Controller cntl;
    Master(endpoint).DealAskRequest(&cntl, &req, &resp, nullptr);
    if (rpc_code != nullptr) *rpc_code = cntl.Failed() ? cntl.ErrorCode() : 0;
    return resp;
  }
};

TEST_F(ChunkStoreStandinMaster, LeaderAndFollowers) {
  StandinOptions o = Options();
  o.followers = 2;
  StartStore(o);
  ASSERT_EQ(store_->master_addresses().size(), 3u);
  const store::AskChunkMasterResponse ask = Ask();
  EXPECT_EQ(ask.ShortDebugString(),
            "success: true cdmap_info { pool_id: 1 cdmap_ver: 1 pool_ver: 1 } "
            "cdmap_info { pool_id: 2 cdmap_ver: 1 pool_ver: 1 }");
  for (size_t e : {1u, 2u}) {
    EXPECT_FALSE(Ask(e).success());
    store::PoolListRequest req;
    store::PoolListResponse resp;
    rpc::Controller cntl;
    Master(e).DealPoolListRequest(&cntl, &req, &resp, nullptr);
    EXPECT_EQ(resp.r(), kNotLeader);
    EXPECT_EQ(resp.pool_infos_size(), 0);
  }
  // The lead moves: the old leader now follows.
  ASSERT_EQ(store_->MoveLeader(2), "");
  EXPECT_FALSE(Ask(0).success());
  EXPECT_TRUE(Ask(2).success());
  int r = 0;
  Alloc(kRep, 1, &r);
  EXPECT_EQ(r, kNotLeader);
  EXPECT_NE(store_->MoveLeader(3), "");
}

TEST_F(ChunkStoreStandinMaster, PoolsMapsAndIdentity) {
  StartStore();
  store::PoolListRequest lreq;
  store::PoolListResponse list;
  rpc::Controller lcntl;
  Master().DealPoolListRequest(&lcntl, &lreq, &list, nullptr);
  ASSERT_EQ(list.r(), 0);
  ASSERT_EQ(list.pool_infos_size(), 2);
  for (const auto& info : list.pool_infos()) {
    const store::ChunkDistributionMap map = Map(info.pool_id());
    EXPECT_EQ(map.pool().SerializeAsString(), info.SerializeAsString()) << info.pool_id();
    EXPECT_EQ(CheckMap(map), "");
    EXPECT_EQ(map.cdmap_ver(), 1u);
    // Every vdisk of the map is a server of the stand-in.
    for (const auto& v : map.vdisks_set().vdisks_set()) {
      EXPECT_EQ(v.io_address(), store_->server_address(v.vdisk_id()).as_str());
      EXPECT_EQ(v.cma_address(), "");
    }
  }
  // Whatever version is named, the whole map comes, the version echoed.
  store::ChunkDistributionMapRequest mreq;
  mreq.set_pool_id(kEc);
  mreq.set_pool_cdmap_ver(1);
  store::ChunkDistributionMapResponse mresp;
  rpc::Controller mcntl;
  Master().DealChunkDistributionMapRequest(&mcntl, &mreq, &mresp, nullptr);
  EXPECT_EQ(mresp.r(), 0);
  EXPECT_EQ(mresp.req_pool_cdmap_ver(), 1u);
  EXPECT_FALSE(mresp.is_incremental());
  EXPECT_EQ(mresp.cdmap().pgs_set().pgs_size(), 16);
  mreq.set_pool_id(9);
  store::ChunkDistributionMapResponse unknown;
  rpc::Controller ucntl;
  Master().DealChunkDistributionMapRequest(&ucntl, &mreq, &unknown, nullptr);
  EXPECT_EQ(unknown.r(), kNoPool);
  EXPECT_FALSE(unknown.has_cdmap());

  // Capacities: cluster totals, one entry per known pool asked, in order.
  store::PoolCapacityRequest creq;
  for (uint32_t id : {2u, 7u, 1u}) creq.add_pool_ids(id);
  store::PoolCapacityResponse cap;
  rpc::Controller ccntl;
  Master().DealPoolCapRequest(&ccntl, &creq, &cap, nullptr);
  EXPECT_EQ(cap.r(), 0);
  EXPECT_EQ(cap.total_cluster_capacity(), 4096u);  // MiB of four 1 GiB vdisks
  EXPECT_EQ(cap.available_cluster_capacity(), 4096u);
  ASSERT_EQ(cap.pool_cap_infos_size(), 2);
  EXPECT_EQ(cap.pool_cap_infos(0).pool_id(), 2u);
  EXPECT_EQ(cap.pool_cap_infos(1).pool_id(), 1u);

  store::ClusterInfoRequest ireq;
  store::ClusterInfoResponse info;
  rpc::Controller icntl;
  Master().DealClusterInfoRequest(&icntl, &ireq, &info, nullptr);
  EXPECT_EQ(info.r(), 0);
  EXPECT_EQ(info.wwn(), "chunkstore-standin");

  // What a client never calls keeps its generated failure.
  store::BatchHeartbeatRequest hreq;
  store::BatchHeartbeatAck hack;
  rpc::Controller hcntl;
  Master().DealBatchHeartbeat(&hcntl, &hreq, &hack, nullptr);
  EXPECT_TRUE(hcntl.Failed());
  EXPECT_EQ(hcntl.ErrorText(), "Method DealBatchHeartbeat() not implemented.");
}

TEST_F(ChunkStoreStandinMaster, Allocation) {
  StandinOptions o = Options();
  o.pools[0].avail_pg_cnt = 12;  // of 16
  o.pools[1].alloc_cap = 5;
  StartStore(o);
  std::set<uint64_t> seen;
  uint64_t last = 0;
  for (int round = 0; round < 4; ++round) {
    const std::vector<uint64_t> ids = Alloc(kRep, 20);
    ASSERT_EQ(ids.size(), 20u);
    for (uint64_t id : ids) {
      EXPECT_EQ(id >> 56, kRep);
      EXPECT_NE(id & ((uint64_t{1} << 56) - 1), 0u);
      EXPECT_LT((id & ((uint64_t{1} << 56) - 1)) % 16, 12u) << "an id of a group that does not exist";
      EXPECT_GT(id, last) << "ids grow";
      last = id;
      EXPECT_TRUE(seen.insert(id).second);
    }
  }
  // The cap: the ids made, then 12208.
  int r = 0;
  EXPECT_EQ(Alloc(kEc, 3, &r).size(), 3u);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(Alloc(kEc, 3, &r).size(), 2u);
  EXPECT_EQ(r, kTooFew);
  EXPECT_TRUE(Alloc(kEc, 1, &r).empty());
  EXPECT_EQ(r, kTooFew);
  // Refusals.
  EXPECT_TRUE(Alloc(9, 1, &r).empty());
  EXPECT_EQ(r, kNoPool);
  EXPECT_TRUE(Alloc(kRep, 0, &r).empty());
  EXPECT_EQ(r, kBad);
  EXPECT_TRUE(Alloc(kRep, kMaxAllocCount + 1, &r).empty());
  EXPECT_EQ(r, kTooMany);
  EXPECT_EQ(Alloc(kRep, kMaxAllocCount, &r).size(), kMaxAllocCount);
}

// With a port range the servers and then the followers take its ports in
// order, and one that is taken fails the start naming it instead of moving
// to a port the range (a firewall's) does not hold.
TEST_F(ChunkStoreStandinMaster, ServerPortsComeFromTheRangeInOrder) {
  std::vector<int> held;
  int first = 0;
  // Below the kernel's ephemeral range, which outgoing connections take from.
  for (int base = 20000 + static_cast<int>(::getpid() % 700) * 16; base < 32000 && first == 0; base += 16) {
    for (int fd : held) ::close(fd);
    held.clear();
    for (int p = base; p < base + 6; ++p) {
      if (!standin_common::ListenPortFree("127.0.0.1", p)) break;
      const int fd = zelbo::tolm::test::ReserveTestPort(p);
      if (fd < 0) break;
      held.push_back(fd);
    }
    if (held.size() == 6) first = base;
  }
  ASSERT_NE(first, 0) << "no six free ports in a row";
  StandinOptions o = Options();
  o.followers = 1;
  o.server_ports_first = static_cast<uint16_t>(first);
  o.server_ports_last = static_cast<uint16_t>(first + 5);
  StartStore(o);
  for (uint32_t n = 1; n <= o.servers; ++n) EXPECT_EQ(store_->server_address(n).port(), first + n - 1) << n;
  ASSERT_EQ(store_->master_addresses().size(), 2u);
  EXPECT_EQ(store_->master_addresses()[1].port(), first + static_cast<int>(o.servers));
  // A second store on the same range finds its first port taken.
  StandinOptions again = o;
  again.listen = "127.0.0.1:0";
  StandinChunkStore other(again);
  const std::string why = other.Start();
  EXPECT_NE(why.find("server 1: cannot listen on 127.0.0.1:" + std::to_string(first) + " (--server_ports)"),
            std::string::npos)
      << why;
  store_.reset();
  for (int fd : held) ::close(fd);
}

TEST(ChunkStoreStandinOptions, RefusedOptions) {
  struct Case {
    const char* name;
    std::function<void(StandinOptions*)> change;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a listen address off loopback", [](auto* o) { o->listen = "10.1.2.3:9210"; }, "--allow_remote"},
      {"the wildcard address", [](auto* o) { o->listen = "0.0.0.0:9210"; }, "no ip:port"},
      {"a host name", [](auto* o) { o->listen = "localhost:9210"; }, "no ip:port"},
      {"no servers", [](auto* o) { o->servers = 0; }, "servers"},
      {"too few servers for 3 replicas", [](auto* o) { o->servers = 2; }, "need as many servers"},
      {"an admin address off loopback",
       [](auto* o) {
         o->admin_listen = "10.1.2.3:1";
         o->allow_remote = true;
       },
       "loopback"},
      {"a pool twice", [](auto* o) { o->pools.push_back(o->pools[0]); }, "listed twice"},
      {"no pools", [](auto* o) { o->pools.clear(); }, "none"},
      {"a wwn that is no UTF-8", [](auto* o) { o->wwn = "\xff\xfe"; }, "wwn"},
      {"a fault that does not parse", [](auto* o) { o->faults = {"code:write"}; }, "fault 'code:write'"},
      {"a tiny disk", [](auto* o) { o->disk_bytes = 1000; }, "disk_bytes"},
      {"pools' own rooms taking every vdisk whole",
       [](auto* o) {
         o->pools[0].room_percent = 60;
         o->pools[1].room_percent = 40;
       },
       "room_percent"},
      {"a reserve as large as the room the pools share",
       [](auto* o) {
         o->pools[0].room_percent = 50;
         o->reserve_bytes = o->disk_bytes / 10 * 6;
       },
       "reserve_bytes"},
      {"a negative unsafe ack delay", [](auto* o) { o->unsafe_ack_ms = -1; }, "unsafe_ack_ms"},
      {"an unsafe ack delay without journals", [](auto* o) { o->unsafe_ack_ms = 10; }, "needs a state_dir"},
      {"a port range too short for the servers and followers",
       [](auto* o) {
         o->followers = 1;
         o->server_ports_first = 40000;
         o->server_ports_last = 40003;
       },
       "at least 5 ports"},
      {"a port range that ends before it starts",
       [](auto* o) {
         o->server_ports_first = 40010;
         o->server_ports_last = 40000;
       },
       "server_ports"},
  };
  for (const Case& c : cases) {
    StandinOptions o;
    o.listen = "127.0.0.1:0";
    c.change(&o);
    const std::string why = CheckOptions(o);
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    StandinChunkStore store(o);
    EXPECT_EQ(store.Start(), why) << c.name;
  }
  StandinOptions remote;
  remote.listen = "10.1.2.3:9210";
  remote.allow_remote = true;
  EXPECT_EQ(CheckOptions(remote), "");
}

}  // namespace
}  // namespace zelbo::tolm::tools::chunkstore::test

namespace zelbo::tolm::tools::chunkstore::test {
namespace {

// Stopped and started again on one state directory.
class ChunkStoreStandinRestart : public StandinFixture {
 protected:
  void SetUp() override { dir_ = zelbo::tolm::test::MakeTempDir("chunkstore_restart"); }
  void TearDown() override {
    StandinFixture::TearDown();
    zelbo::tolm::test::RemoveTempDir(dir_);
  }

  StandinOptions WithState() {
    StandinOptions o = Options();
    o.state_dir = dir_ + "/state";
    return o;
  }

  void Restart(StandinOptions o) {
    store_->Stop();
    store_.reset();
    StartStore(std::move(o));
  }

  std::string dir_;
};

TEST_F(ChunkStoreStandinRestart, ShardsIdsVersionsAndPortsComeBack) {
  StartStore(WithState());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto master = store_->master_address();
  std::vector<common::ServerAddress> servers;
  for (uint32_t n = 1; n <= 4; ++n) servers.push_back(store_->server_address(n));
  const std::vector<uint64_t> ids = Alloc(kRep, 3);
  const std::string data = Pattern(8192, 3);
  const std::string metas = Pattern(128, 4);
  for (uint64_t id : ids) {
    for (uint32_t v : Shards(id)) ASSERT_EQ(Write(id, v, 0, data, metas, 8192).r(), 0);
  }
  ASSERT_EQ(Seal(ids[0], Shards(ids[0])[0], 4096).r(), 0);
  ASSERT_EQ(Purge(ids[1], Shards(ids[1])[2]).r(), 0);
  ASSERT_EQ(store_->SetVdiskDown(4, true), "");
  const uint64_t version = store_->Map(kRep)->cdmap_ver();

  Restart(WithState());
  EXPECT_EQ(store_->master_address(), master) << "the master's port of before";
  // Each server is back on its port, unless another process took that port
  // while the store was down (tests run side by side); then the store says
  // so and the map, which names the new address, gets a new version.
  const std::vector<std::string> notes = store_->start_notes();
  for (uint32_t n = 1; n <= 4; ++n) {
    const std::string taken =
        "server " + std::to_string(n) + ": port " + std::to_string(servers[n - 1].port()) + " taken";
    const bool moved = std::any_of(notes.begin(), notes.end(),
                                   [&](const std::string& note) { return note.find(taken) != std::string::npos; });
    if (moved) {
      EXPECT_NE(store_->server_address(n), servers[n - 1]);
    } else {
      EXPECT_EQ(store_->server_address(n), servers[n - 1]);
    }
  }
  EXPECT_EQ(store_->Map(kRep)->cdmap_ver(), notes.empty() ? version : version + 1) << ::testing::PrintToString(notes);
  store_->SetVdiskDown(4, false);  // calls to vdisk 4 go through again
  for (uint64_t id : ids) {
    const std::vector<uint32_t> shards = Shards(id);
    for (size_t i = 0; i < shards.size(); ++i) {
      Io io = Read(id, shards[i], 0, 8192, 128);
      if (id == ids[1] && i == 2) {
        EXPECT_EQ(io.r(), kDeleted);
        continue;
      }
      ASSERT_EQ(io.r(), 0);
      const size_t len = id == ids[0] ? 4096 : 8192;
      EXPECT_TRUE(SameBytes(io.reply, data.substr(0, len) + metas.substr(0, len / 64))) << id << " shard " << i;
    }
  }
  Io q = Query(ids[0], Shards(ids[0])[1]);
  EXPECT_TRUE(q.resp.is_sealed());
  EXPECT_EQ(q.resp.lc().chunk_size(), 4096u);
  // New ids lie above every id of before.
  for (uint64_t id : Alloc(kRep, 5)) EXPECT_GT(id, ids.back());
}

TEST_F(ChunkStoreStandinRestart, ATakenPortMovesAndTheMapVersionRises) {
  uint16_t port = 0;
  uint64_t rep_version = 0;
  uint64_t ec_version = 0;
  int fd = -1;
  // The store's free ports lie in the kernel's ephemeral range: once it
  // stops, another process's outgoing connection may take server 2's port
  // before this listener does. The store is then started and stopped again
  // (it may move that port itself), and the next try takes its new one.
  for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
    StartStore(WithState());
    port = store_->server_address(2).port();
    rep_version = store_->Map(kRep)->cdmap_ver();
    ec_version = store_->Map(kEc)->cdmap_ver();
    store_->Stop();
    store_.reset();
    // Somebody else has server 2's port now.
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Connections of other processes may linger on the port in TIME_WAIT
    // (the store's own listener took it despite them); a listener still
    // keeps the store off it.
    const int one = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) break;
    ASSERT_EQ(errno, EADDRINUSE) << std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ASSERT_GE(fd, 0) << "server 2's port was taken by another process at each of 5 stops";
  ASSERT_EQ(::listen(fd, 1), 0);
  StartStore(WithState());
  ::close(fd);
  EXPECT_NE(store_->server_address(2).port(), port);
  EXPECT_EQ(store_->Map(kRep)->cdmap_ver(), rep_version + 1);
  EXPECT_EQ(store_->Map(kEc)->cdmap_ver(), ec_version + 1);
  // Server 2's port is noted. On a busy host another process may have taken
  // one more of the store's ports meanwhile (an outgoing connection's local
  // end): that one moves and is noted too, never anything else.
  const auto notes = store_->start_notes();
  int of_server_2 = 0;
  for (const std::string& n : notes) {
    EXPECT_NE(n.find(" taken"), std::string::npos) << n;
    of_server_2 += n.find("server 2: port " + std::to_string(port) + " taken") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(of_server_2, 1) << ::testing::PrintToString(notes);
  // The map names where server 2 is now.
  bool named = false;
  const store::ChunkDistributionMap map = Map(kRep);
  for (const auto& v : map.vdisks_set().vdisks_set()) {
    if (v.vdisk_id() == 2) named = v.io_address() == store_->server_address(2).as_str();
  }
  EXPECT_TRUE(named);
}

TEST_F(ChunkStoreStandinRestart, WithoutStateIdsStartFromTheClock) {
  StartStore();
  const uint64_t first = Alloc(kRep, 1).at(0);
  const uint64_t now_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  EXPECT_LE(first & ((uint64_t{1} << 56) - 1), now_ms + 16);
  EXPECT_GT(first & ((uint64_t{1} << 56) - 1), now_ms - 60000);
  Restart(Options());
  EXPECT_GT(Alloc(kRep, 1).at(0), first);
}

}  // namespace
}  // namespace zelbo::tolm::tools::chunkstore::test
