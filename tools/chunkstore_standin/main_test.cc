// The program as an operator runs it: kill -9 in the middle of acknowledged
// appends and a restart on the same state directory, a journal cut in the
// middle of a record, the probe, the admin command and refused starts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "chunk_master.pb.h"
#include "chunk_server.pb.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "kv/quarnode/server_main/testing/child_process.h"
#include "tools/chunkstore_standin/testing/standin_fixture.h"

namespace zelbo::tolm::tools::chunkstore::test {
namespace {

namespace rpc = common::rpc;
namespace proc = kv::qn::test;

constexpr uint32_t kBlock = 4096;

// One start of the program and the addresses it printed.
struct Started {
  proc::Process process;
  std::string master;
  std::map<uint32_t, std::string> servers;
  std::string out;
};

class ChunkStoreStandinProgram : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Started* r : runs_) proc::KillIfRunning(&r->process);
  }

  // Starts the program and waits for its server lines.
  bool Start(Started* run, const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv = {CHUNKSTORE_STANDIN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    run->process = proc::Spawn(argv, {}, dir_.path(), name);
    runs_.push_back(run);
    const std::regex server(R"(chunkstore: server (\d+) (127\.0\.0\.\d+:\d+) disks \d+)");
    const bool up = proc::WaitFor(
        [&] {
          run->out = proc::ReadFile(run->process.out);
          return run->out.find("chunkstore: server 4 ") != std::string::npos;
        },
        [&] { return ::kill(run->process.pid, 0) == 0 && ::waitpid(run->process.pid, nullptr, WNOHANG) == 0; });
    if (!up) return false;
    std::smatch m;
    if (std::regex_search(run->out, m, std::regex(R"(chunkstore: listen (127\.0\.0\.\d+:\d+))"))) run->master = m[1];
    for (auto it = std::sregex_iterator(run->out.begin(), run->out.end(), server); it != std::sregex_iterator(); ++it) {
      run->servers[static_cast<uint32_t>(std::stoul((*it)[1]))] = (*it)[2];
    }
    return !run->master.empty() && run->servers.size() == 4;
  }

  std::string State() const { return (dir_.path() / "state").string(); }

  proc::TempDir dir_;
  std::vector<Started*> runs_;
};

// Calls over fresh connections of their own, retried while the program
// comes up.
class Client {
 public:
  explicit Client(const Started& run) : run_(run) {
    static std::atomic<int> group{0};
    group_ = "client" + std::to_string(++group);
  }

  rpc::Channel* To(const std::string& address) {
    auto& c = channels_[address];
    if (!c) {
      c = std::make_unique<rpc::Channel>();
      rpc::ChannelOptions co;
      co.timeout_ms = 2000;
      // A fresh connection per client, and one try: on a loaded machine its
      // handshake can take longer than the default 200 ms.
      co.connect_timeout_ms = 2000;
      co.max_retry = 0;
      co.connection_group = group_;
      c->Init(address, &co);
    }
    return c.get();
  }

  bool Ask(store::AskChunkMasterResponse* resp) {
    for (int i = 0; i < 100 * proc::WaitScale(); ++i) {
      store::AskChunkMasterRequest req;
      rpc::Controller cntl;
      store::ChunkMasterService_Stub(To(run_.master)).DealAskRequest(&cntl, &req, resp, nullptr);
      if (!cntl.Failed()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::vector<uint64_t> Alloc(uint32_t pool, uint32_t n) {
    store::ChunkAllocRequest req;
    req.set_pool_id(pool);
    req.set_chunk_cnt(n);
    store::ChunkAllocResponse resp;
    rpc::Controller cntl;
    store::ChunkMasterService_Stub(To(run_.master)).DealChunkAllocRequest(&cntl, &req, &resp, nullptr);
    if (cntl.Failed() || resp.r() != 0) return {};
    return {resp.chunk_id().begin(), resp.chunk_id().end()};
  }

  store::ChunkDistributionMap Map(uint32_t pool) {
    store::ChunkDistributionMapRequest req;
    req.set_pool_id(pool);
    store::ChunkDistributionMapResponse resp;
    rpc::Controller cntl;
    store::ChunkMasterService_Stub(To(run_.master)).DealChunkDistributionMapRequest(&cntl, &req, &resp, nullptr);
    return resp.cdmap();
  }

  // 0 when the call went through and answered r 0; the controller's or the
  // reply's code otherwise.
  int Io(uint32_t vdisk, const store::ChunkIORequest& req, const std::string& attachment, store::ChunkIOResponse* resp,
         std::string* reply = nullptr) {
    rpc::Controller cntl;
    cntl.request_attachment().append(attachment);
    store::ChunkServerService_Stub(To(run_.servers.at(vdisk))).DealChunkIORequest(&cntl, &req, resp, nullptr);
    if (cntl.Failed()) return cntl.ErrorCode() != 0 ? cntl.ErrorCode() : -1;
    if (reply != nullptr) *reply = cntl.response_attachment().to_string();
    return resp->r();
  }

 private:
  const Started& run_;
  std::string group_;
  std::map<std::string, std::unique_ptr<rpc::Channel>> channels_;
};

store::ChunkIORequest Req(store::ChunkIORequestType type, uint64_t chunk, uint32_t vdisk) {
  store::ChunkIORequest req;
  req.set_chunk_id(chunk);
  req.set_type(type);
  req.set_disk_id(vdisk);
  req.set_shard_ver(1);
  req.set_is_client(true);
  req.mutable_lc();
  return req;
}

std::vector<uint32_t> Replicas(const store::ChunkDistributionMap& map, uint64_t chunk) {
  const auto& pg = map.pgs_set().pgs(static_cast<int>((chunk & ((uint64_t{1} << 56) - 1)) % map.pool().total_pg_cnt()));
  std::vector<uint32_t> v;
  for (const auto& s : pg.init_set()) v.push_back(s.vdisk_id());
  return v;
}

std::string Block(uint64_t chunk, uint32_t index) {
  return Pattern(kBlock, static_cast<uint32_t>(chunk * 977 + index));
}
std::string BlockMeta(uint64_t chunk, uint32_t index) {
  return Pattern(kBlock / 64, static_cast<uint32_t>(chunk * 613 + index + 1));
}

// What one replica holds: whole appends only, each as written.
::testing::AssertionResult HoldsAppends(Client& c, uint64_t chunk, uint32_t vdisk, uint32_t at_least, uint32_t at_most,
                                        uint32_t* blocks) {
  store::ChunkIORequest req = Req(store::READ, chunk, vdisk);
  req.set_data_length((at_most + 1) * kBlock);
  req.set_meta_length((at_most + 1) * kBlock / 64);
  req.mutable_lc()->set_shard_idx(0xFFFFFFFF);
  store::ChunkIOResponse resp;
  std::string reply;
  const int rc = c.Io(vdisk, req, "", &resp, &reply);
  if (rc != 0) return ::testing::AssertionFailure() << "read answers " << rc;
  const uint32_t len = resp.data_length();
  if (len % kBlock != 0) return ::testing::AssertionFailure() << "a torn append: " << len << " bytes";
  *blocks = len / kBlock;
  if (*blocks < at_least || *blocks > at_most) {
    return ::testing::AssertionFailure() << *blocks << " appends, acknowledged " << at_least;
  }
  std::string want;
  std::string want_metas;
  for (uint32_t b = 0; b < *blocks; ++b) {
    want += Block(chunk, b);
    want_metas += BlockMeta(chunk, b);
  }
  return SameBytes(reply, want + want_metas);
}

TEST_F(ChunkStoreStandinProgram, KilledDuringAppendsKeepsWhatItAcknowledged) {
  // A loopback address of its own: the ports a restart takes again are free
  // then, and not the source port of some other test's connection to
  // 127.0.0.1 (they come from the same range; a port taken moves).
  const std::vector<std::string> args = {"--listen=127.0.0.77:0", "--admin_listen=none", "--state_dir=" + State()};
  Started first;
  ASSERT_TRUE(Start(&first, args, "first")) << first.out << proc::ReadFile(first.process.err);
  Client c1(first);
  store::AskChunkMasterResponse before;
  ASSERT_TRUE(c1.Ask(&before));
  const store::ChunkDistributionMap map = c1.Map(kRep);
  // A sealed chunk.
  const uint64_t sealed = c1.Alloc(kRep, 1).at(0);
  for (uint32_t v : Replicas(map, sealed)) {
    store::ChunkIORequest w = Req(store::WRITE, sealed, v);
    w.set_data_length(kBlock);
    w.mutable_lc()->set_chunk_size(kBlock);
    store::ChunkIOResponse resp;
    ASSERT_EQ(c1.Io(v, w, Block(sealed, 0), &resp), 0);
  }
  store::ChunkIOResponse seal;
  ASSERT_EQ(c1.Io(Replicas(map, sealed)[0], Req(store::SEAL, sealed, Replicas(map, sealed)[0]), "", &seal), 0);

  // Writers append block after block to every replica of their chunk.
  const std::vector<uint64_t> chunks = c1.Alloc(kRep, 3);
  ASSERT_EQ(chunks.size(), 3u);
  const uint64_t last_id = chunks.back();
  std::vector<std::array<std::atomic<uint32_t>, 3>> acked(chunks.size());
  for (auto& a : acked) {
    for (auto& r : a) r = 0;
  }
  std::atomic<int> total{0};
  // The answer that ended each writer (its first that was not 0).
  std::vector<std::atomic<int>> ended(chunks.size());
  std::vector<std::thread> writers;
  for (size_t w = 0; w < chunks.size(); ++w) {
    writers.emplace_back([&, w] {
      Client c(first);
      const uint64_t chunk = chunks[w];
      const std::vector<uint32_t> replicas = Replicas(map, chunk);
      for (uint32_t b = 0; b < 2000; ++b) {
        for (size_t r = 0; r < replicas.size(); ++r) {
          store::ChunkIORequest req = Req(store::WRITE, chunk, replicas[r]);
          req.set_offset(b * kBlock);
          req.set_data_length(kBlock);
          req.set_meta_length(kBlock / 64);
          req.mutable_lc()->set_chunk_size((b + 1) * kBlock);
          store::ChunkIOResponse resp;
          const int rc = c.Io(replicas[r], req, Block(chunk, b) + BlockMeta(chunk, b), &resp);
          if (rc != 0) {
            ended[w] = rc;
            return;
          }
          acked[w][r] = b + 1;
        }
        ++total;
      }
    });
  }
  // Killed once the writers are well under way and each has its chunk on
  // every replica: a writer whose first append the kill beat would leave a
  // chunk that no replica ever held (a read answers that it does not
  // exist), and a loaded machine can keep one writer back that long.
  const bool under_way = proc::WaitFor(
      [&] {
        if (total < 60) return false;
        for (const auto& a : acked) {
          for (const auto& r : a) {
            if (r == 0) return false;
          }
        }
        return true;
      },
      [] { return true; });
  ::kill(first.process.pid, SIGKILL);
  EXPECT_EQ(proc::Wait(first.process), 128 + SIGKILL);
  for (auto& t : writers) t.join();
  ASSERT_TRUE(under_way) << total << " appends; writers ended with " << ended[0] << ", " << ended[1] << ", "
                         << ended[2];

  Started second;
  ASSERT_TRUE(Start(&second, args, "second")) << second.out << proc::ReadFile(second.process.err);
  EXPECT_EQ(second.master, first.master);
  EXPECT_EQ(second.servers, first.servers);
  Client c2(second);
  store::AskChunkMasterResponse after;
  ASSERT_TRUE(c2.Ask(&after));
  ASSERT_EQ(after.cdmap_info_size(), before.cdmap_info_size());
  for (int i = 0; i < after.cdmap_info_size(); ++i) {
    EXPECT_GE(after.cdmap_info(i).cdmap_ver(), before.cdmap_info(i).cdmap_ver());
  }
  std::map<std::pair<uint64_t, uint32_t>, uint32_t> held;
  for (size_t w = 0; w < chunks.size(); ++w) {
    const std::vector<uint32_t> replicas = Replicas(map, chunks[w]);
    for (size_t r = 0; r < replicas.size(); ++r) {
      uint32_t blocks = 0;
      // At most the one append in flight beyond the acknowledged ones.
      EXPECT_TRUE(HoldsAppends(c2, chunks[w], replicas[r], acked[w][r], acked[w][r] + 1, &blocks))
          << "chunk " << w << " replica " << r << ", " << acked[w][r] << " appends acknowledged";
      held[{chunks[w], replicas[r]}] = blocks;
    }
  }
  store::ChunkIOResponse q;
  ASSERT_EQ(c2.Io(Replicas(map, sealed)[1], Req(store::QUERY, sealed, Replicas(map, sealed)[1]), "", &q), 0);
  EXPECT_TRUE(q.is_sealed());
  EXPECT_EQ(q.lc().chunk_size(), kBlock);
  const std::vector<uint64_t> fresh = c2.Alloc(kRep, 2);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_GT(fresh[0], last_id);

  // Killed again, and vdisk 1's journal cut in the middle of its last record.
  ::kill(second.process.pid, SIGKILL);
  proc::Wait(second.process);
  const std::filesystem::path journal = std::filesystem::path(State()) / "vdisk-1.journal";
  ASSERT_TRUE(std::filesystem::exists(journal));
  // Its records end where its zone of zeroes begins (the last record, an
  // append of a patterned block, ends in none).
  const std::string bytes = proc::ReadFile(journal.string());
  const size_t end = bytes.find_last_not_of('\0') + 1;
  ASSERT_GT(end, 100u);
  std::filesystem::resize_file(journal, end - 100);
  Started third;
  ASSERT_TRUE(Start(&third, args, "third")) << third.out << proc::ReadFile(third.process.err);
  EXPECT_NE(third.out.find("vdisk-1.journal: torn record"), std::string::npos) << third.out;
  Client c3(third);
  store::AskChunkMasterResponse ask;
  ASSERT_TRUE(c3.Ask(&ask));
  for (const auto& [key, blocks] : held) {
    uint32_t now = 0;
    // Vdisk 1 may have lost its last append; every other replica is whole.
    const uint32_t least = key.second == 1 && blocks > 0 ? blocks - 1 : blocks;
    EXPECT_TRUE(HoldsAppends(c3, key.first, key.second, least, blocks, &now)) << "vdisk " << key.second;
  }
}

// A server's chunk client redials the data path's address it had: a store
// that came back on another port was out of its reach until a map told it.
TEST_F(ChunkStoreStandinProgram, DataPathComesBackOnItsPortAfterKill) {
  const std::vector<std::string> args = {"--listen=127.0.0.78:0", "--admin_listen=none", "--data_path",
                                         "--state_dir=" + State()};
  const std::regex data(R"(chunkstore: data 127\.0\.0\.78:(\d+))");
  auto data_port = [&](Started* run, const std::string& name) {
    EXPECT_TRUE(Start(run, args, name)) << run->out << proc::ReadFile(run->process.err);
    std::smatch m;
    if (!std::regex_search(run->out, m, data)) {
      ADD_FAILURE() << name << " names no data path: " << run->out;
      return 0;
    }
    return std::stoi(m[1]);
  };
  auto kill9 = [](Started* run) {
    ::kill(run->process.pid, SIGKILL);
    proc::Wait(run->process);
  };
  Started first;
  const int port = data_port(&first, "first");
  ASSERT_NE(port, 0);
  kill9(&first);
  Started second;
  EXPECT_EQ(data_port(&second, "second"), port);
  kill9(&second);

  // Taken by somebody else meanwhile: the start moves, it does not fail.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f00004e);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(fd, 1), 0);
  Started third;
  const int moved = data_port(&third, "third");
  ::close(fd);
  EXPECT_NE(moved, 0);
  EXPECT_NE(moved, port);
}

TEST_F(ChunkStoreStandinProgram, ProbeAdminAndRefusedStarts) {
  Started run;
  ASSERT_TRUE(Start(
      &run, {"--listen=127.0.0.1:0", "--pools=" + std::string(CHUNKSTORE_STANDIN_SOURCE_DIR) + "/pools.example.ini"},
      "serve"))
      << run.out << proc::ReadFile(run.process.err);
  EXPECT_EQ(run.out.rfind("chunkstore: listen ", 0), 0u) << "the first line names the master";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.out, m, std::regex(R"(chunkstore: admin (127\.0\.0\.1:\d+))"))) << run.out;
  const std::string admin = m[1];

  auto run_once = [&](const std::vector<std::string>& args, const std::string& name, std::string* out) {
    std::vector<std::string> argv = {CHUNKSTORE_STANDIN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::Process p = proc::Spawn(argv, {}, dir_.path(), name);
    const int rc = proc::Wait(p);
    *out = proc::ReadFile(p.out) + proc::ReadFile(p.err);
    return rc;
  };
  std::string out;
  ASSERT_EQ(run_once({"--probe=" + run.master}, "probe", &out), 0) << out;
  EXPECT_EQ(proc::ReadFile(dir_.path() / "probe.out"),
            "success: true cdmap_info { pool_id: 1 cdmap_ver: 1 pool_ver: 1 } "
            "cdmap_info { pool_id: 2 cdmap_ver: 1 pool_ver: 1 }\n");
  EXPECT_EQ(run_once({"--admin=" + admin, "down:2"}, "admin", &out), 0) << out;
  EXPECT_EQ(run_once({"--admin=" + admin, "status"}, "status", &out), 0) << out;
  EXPECT_NE(out.find("pool 1 cdmap_ver 2"), std::string::npos) << out;
  EXPECT_EQ(run_once({"--admin=" + admin, "melt"}, "melt", &out), 1);
  EXPECT_NE(out.find("unknown switch"), std::string::npos) << out;
  ::kill(run.process.pid, SIGTERM);
  EXPECT_EQ(proc::Wait(run.process), 0);
  EXPECT_NE(proc::ReadFile(run.process.out).find("chunkstore: stop"), std::string::npos);
  // Nobody answers there now.
  EXPECT_EQ(run_once({"--probe=" + run.master, "--timeout_ms=500"}, "probe2", &out), 1);

  const std::string broken = (dir_.path() / "broken.ini").string();
  std::ofstream(broken) << "[pool 1]\npolicy = rep\nreplicas = 3\ntotal_pg_cnt = 12\navail_pg_cnt = 12\n";
  EXPECT_EQ(run_once({"--listen=127.0.0.1:0", "--pools=" + broken}, "broken", &out), 1);
  EXPECT_NE(out.find("invariant 2"), std::string::npos) << out;
  EXPECT_EQ(run_once({"--listen=192.0.2.1:9210"}, "remote", &out), 1);
  EXPECT_NE(out.find("--allow_remote"), std::string::npos) << out;
  for (const char* room : {"--pool_room=9:10", "--pool_room=1:", "--pool_room=1:ten"}) {
    EXPECT_EQ(run_once({"--listen=127.0.0.1:0", room}, "room", &out), 2) << room;
    EXPECT_NE(out.find("no POOL:PERCENT of a pool served"), std::string::npos) << room << ": " << out;
  }
  EXPECT_EQ(run_once({"--listen=127.0.0.1:0", "--pool_room=1:60", "--pool_room=2:40"}, "rooms", &out), 1);
  EXPECT_NE(out.find("room_percent add up to 100"), std::string::npos) << out;
}

}  // namespace
}  // namespace zelbo::tolm::tools::chunkstore::test
