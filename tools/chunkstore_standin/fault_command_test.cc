// Fault switches: the text form, and every switch seen on the wire, then
// off again; a hung server fails its caller at the caller's time-out and
// leaves nothing behind at stop; the admin service.
#include "tools/chunkstore_standin/fault_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "common/rpc/controller.h"
#include "common/rpc/errno.h"
#include "common/testing/wait_until.h"
#include "tools/chunkstore_standin/probe.h"
#include "tools/chunkstore_standin/testing/standin_fixture.h"

namespace zelbo::tolm::tools::chunkstore::test {
namespace {

namespace rpc = common::rpc;

// Exercises the parser alone, with no store running. The loop checks kind, op, value and times;
// chunk_id is left to the separate flip case after it.
TEST(ChunkStoreStandinFaultText, ParsesEverySwitch) {
  struct Good {
    const char* text;
    FaultCommand::Kind kind;
    const char* op;
    int64_t value;
    int64_t times;
  };
  // short takes a count but no number of its own, so short:sparse_read:2 leaves value 0 and puts 2
  // in times, while code:seal:12141:3 fills both. An omitted count gives times 1, and an explicit
  // 0 is kept as 0, which is what clears a switch.
  for (const Good& g :
       {Good{"code:write:12107", FaultCommand::kCode, "write", 12107, 1},
        Good{"code:seal:12141:3", FaultCommand::kCode, "seal", 12141, 3},
        Good{"code:alloc:12202:0", FaultCommand::kCode, "alloc", 12202, 0},
        Good{"delay:read:250", FaultCommand::kDelay, "read", 250, 1},
        Good{"short:sparse_read:2", FaultCommand::kShort, "sparse_read", 0, 2},
        Good{"hang:2", FaultCommand::kHang, "", 2, 1}, Good{"release:2", FaultCommand::kRelease, "", 2, 1},
        Good{"gone:4", FaultCommand::kGone, "", 4, 1}, Good{"back:4", FaultCommand::kBack, "", 4, 1},
        Good{"down:3", FaultCommand::kDown, "", 3, 1}, Good{"up:3", FaultCommand::kUp, "", 3, 1},
        Good{"leader:0", FaultCommand::kLeader, "", 0, 1},
        Good{"flip:0x0100000000000007:2", FaultCommand::kFlip, "", 2, 1},
        Good{"shard_ver_check:off", FaultCommand::kShardVerCheck, "", 0, 1},
        Good{"clear", FaultCommand::kClear, "", 0, 1}, Good{"status", FaultCommand::kStatus, "", 0, 1},
        Good{"memory", FaultCommand::kMemory, "", 0, 1}}) {
    // A new command for each row, so that nothing parsed from the row before can make this one
    // pass.
    FaultCommand c;
    std::string why;
    ASSERT_TRUE(ParseFaultCommand(g.text, &c, &why)) << g.text << ": " << why;
    EXPECT_EQ(c.kind, g.kind) << g.text;
    EXPECT_EQ(c.op, g.op) << g.text;
    EXPECT_EQ(c.value, g.value) << g.text;
    EXPECT_EQ(c.times, g.times) << g.text;
  }
  FaultCommand flip;
  std::string why;
  // 72057594037927943 is 2^56 + 7, the same id as 0x0100000000000007 in the table: ids parse in
  // decimal and in hex. The tests below rely on the decimal form, as they build the text with
  // std::to_string.
  ASSERT_TRUE(ParseFaultCommand("flip:72057594037927943:0", &flip, &why));
  EXPECT_EQ(flip.chunk_id, (uint64_t{1} << 56) | 7);
  // Missing fields, an unknown op, code 0, negative numbers and surplus fields are all refused.
  // Server 0 is refused although leader:0 is good, because servers count from 1 and endpoints from
  // 0. The last text shows that one string holds one command.
  for (const char* bad : {"", "code", "code:write", "code:scribble:5", "code:write:0", "code:write:12107:-1",
                          "delay:read", "delay:read:-5", "hang", "hang:0", "hang:x", "down:1:2", "leader:-1", "flip:7",
                          "flip:zz:1", "shard_ver_check:maybe", "clear:now", "rm -rf /", "hang:2;gone:3"}) {
    FaultCommand c;
    std::string reason;
    EXPECT_FALSE(ParseFaultCommand(bad, &c, &reason)) << bad;
    // The reason has to quote the whole input, even when it is empty: the text looked for is then
    // fault ''.
    EXPECT_NE(reason.find(std::string("fault '") + bad + "'"), std::string::npos) << reason;
  }
}

// Starts each test with a store that has two master endpoints and an admin port, and one kRep
// chunk holding the same 8192 bytes on every replica. Tests switch faults through Apply and then
// look at the effect through the fixture's client calls, so a test may read any replica alone and
// compare the reply with data_.
class ChunkStoreStandinFaults : public StandinFixture {
 protected:
  void SetUp() override {
    StandinOptions o = Options();
    // The one follower is endpoint 1, which the leader switch needs as its other target.
    o.followers = 1;
    // Port 0 lets the system pick a free port; the test asks admin_address() for the real one.
    o.admin_listen = "127.0.0.1:0";
    StartStore(o);
    chunk_ = Alloc(kRep, 1).at(0);
    replicas_ = Shards(chunk_);
    // Each replica is written by a call of its own, so the store's write count stands at 3 when a
    // test begins. The last argument is the chunk's length after the write: offset 0 plus 8192
    // bytes.
    for (uint32_t v : replicas_) ASSERT_EQ(Write(chunk_, v, 0, data_, "", 8192).r(), 0);
  }

  // ApplyFault returns an empty string on success and the reason otherwise, so a test that expects
  // a refusal calls it directly.
  void Apply(const std::string& text) { ASSERT_EQ(store_->ApplyFault(text), "") << text; }

  uint64_t Version(uint32_t pool) { return store_->Map(pool)->cdmap_ver(); }

  uint64_t chunk_ = 0;
  std::vector<uint32_t> replicas_;
  // Two blocks of 4096 bytes, so that a flip of block 0 or of block 1 falls inside the data.
  const std::string data_ = Pattern(8192, 11);
};

TEST_F(ChunkStoreStandinFaults, ReplyCodes) {
  const uint32_t v = replicas_[0];
  Apply("code:write:12107:2");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Write(chunk_, v, 8192, Pattern(4096, 1), "", 12288).r(), kDiskFull);
  // The refused appends left the chunk at 8192 bytes, which is why the same append at offset 8192
  // can succeed next.
  EXPECT_EQ(Query(chunk_, v).resp.lc().chunk_size(), 8192u) << "nothing stored";
  EXPECT_EQ(Write(chunk_, v, 8192, Pattern(4096, 1), "", 12288).r(), 0);
  // Calls answered by the switch count too: 3 from SetUp, then 2 refused and 1 stored here.
  EXPECT_EQ(store_->CallCount("write"), 3 + 3);
  // Once on seal, as the client's seal retry meets it.
  Apply("code:seal:12141");
  EXPECT_EQ(Seal(chunk_, v, 0).r(), 12141);
  EXPECT_FALSE(Query(chunk_, v).resp.is_sealed());
  EXPECT_EQ(Seal(chunk_, v, 0).r(), 0);
  // A master method answers it in r; Ask, which has none, fails the call.
  Apply("code:alloc:12202");
  int r = 0;
  EXPECT_TRUE(Alloc(kRep, 1, &r).empty());
  EXPECT_EQ(r, 12202);
  EXPECT_EQ(Alloc(kRep, 1, &r).size(), 1u);
  Apply("code:ask:12204:1");
  store::AskChunkMasterResponse ask;
  // RunProbe returns an error text, empty when the call went through. The count of 1 is used up by
  // the first probe, so the second one succeeds.
  EXPECT_NE(RunProbe(store_->master_address().as_str(), std::chrono::seconds(5), &ask), "");
  EXPECT_EQ(RunProbe(store_->master_address().as_str(), std::chrono::seconds(5), &ask), "");
  EXPECT_TRUE(ask.success());
  // Cleared before it fired.
  Apply("code:read:12104:5");
  // A count of 0 drops the five answers still waiting, so the very next read is normal.
  Apply("code:read:12104:0");
  EXPECT_EQ(Read(chunk_, v, 0, 4096, 0).r(), 0);
}

TEST_F(ChunkStoreStandinFaults, DelaysAndShortReplies) {
  const uint32_t v = replicas_[1];
  // Ten times the caller's 300 ms time-out below, so the caller gives up long before the reply is
  // due.
  Apply("delay:read:3000");
  const auto start = std::chrono::steady_clock::now();
  store::ChunkIORequest req = Request(store::READ, chunk_, v);
  req.set_data_length(4096);
  EXPECT_EQ(Send(req, "", 300).rpc_code, rpc::ERPCTIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // Takes the place of the 3000 ms delay. Only a lower bound on the time is checked, since a busy
  // machine can add to it.
  Apply("delay:read:200");
  const auto delayed = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(chunk_, v, 0, 4096, 0).r(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - delayed, std::chrono::milliseconds(200));
  Apply("delay:read:0");
  EXPECT_EQ(Send(req, "", 2000).rpc_code, 0);
  // A short attachment under a reply that says it is whole.
  Apply("short:read");
  Io cut = Read(chunk_, v, 0, 8192, 0);
  EXPECT_EQ(cut.r(), 0);
  // r and data_length both claim a whole reply of 8192 bytes; only the attachment's real size,
  // 8191, shows the cut.
  EXPECT_EQ(cut.resp.data_length(), 8192u);
  EXPECT_EQ(cut.reply.size(), 8191u);
  // The switch was good for one reply, so the next read is whole again.
  EXPECT_EQ(Read(chunk_, v, 0, 8192, 0).reply.size(), 8192u);
}

TEST_F(ChunkStoreStandinFaults, HungServerFailsTheCallerAtItsTimeout) {
  const uint32_t v = replicas_[0];
  Apply("hang:" + std::to_string(v));
  store::ChunkIORequest req = Request(store::READ, chunk_, v);
  req.set_data_length(4096);
  EXPECT_EQ(Send(req, "", 300).rpc_code, rpc::ERPCTIMEDOUT);
  // The caller's time-out does not end the call on the server: it stays held, and counted, until
  // the release.
  EXPECT_EQ(store_->HeldCalls(), 1u);
  // Other servers answer meanwhile.
  EXPECT_EQ(Read(chunk_, replicas_[1], 0, 4096, 0).r(), 0);
  Apply("release:" + std::to_string(v));
  // Polled, because the held call may finish only after Apply has returned.
  EXPECT_TRUE(common::test::WaitUntil([&] { return store_->HeldCalls() == 0; }));
  EXPECT_TRUE(SameBytes(Read(chunk_, v, 0, 8192, 0).reply, data_));
}

// The data path (the run script's chunk route) meets the same delays, hangs
// and servers gone; a held append keeps its bytes although the transport's
// buffer is reused as the call returns.
TEST_F(ChunkStoreStandinFaults, DataPathCallsAreDelayedAndHeldToo) {
  // Holds everything one call writes to. ServeDataRequest gets pointers into it and may answer
  // later, so it must outlive the call; its promise can be set once, so each request needs a new
  // one.
  struct DataCall {
    store::ChunkIOResponse resp;
    std::string reply;
    std::promise<void> answered;
  };
  auto serve = [&](DataCall* c, const store::ChunkIORequest& req, std::string bytes) {
    auto answered = c->answered.get_future();
    store_->ServeDataRequest(req, bytes, &c->resp, &c->reply, [c] { c->answered.set_value(); });
    // Overwrites the bytes as soon as the call returns. Had the held append kept only a view of
    // them, the read after the release would find 4096 letters x instead of block.
    bytes.assign(bytes.size(), 'x');
    return answered;
  };
  const uint32_t v = replicas_[0];
  const std::string block = Pattern(4096, 12);
  store::ChunkIORequest append = Request(store::WRITE, chunk_, v);
  append.set_offset(8192);
  append.set_data_length(4096);
  // The chunk's length once the append is in: offset 8192 plus 4096 bytes.
  append.mutable_lc()->set_chunk_size(12288);
  Apply("hang:" + std::to_string(v));
  DataCall held;
  std::future<void> held_answer = serve(&held, append, block);
  // A wait of zero only polls; a time-out means that the callback has not run yet.
  EXPECT_EQ(held_answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered while hung";
  EXPECT_EQ(store_->HeldCalls(), 1u);
  Apply("release:" + std::to_string(v));
  // The 30 seconds are a limit for a stuck call, not a time the test expects to spend.
  ASSERT_EQ(held_answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(held.resp.r(), 0);
  EXPECT_TRUE(SameBytes(Read(chunk_, v, 8192, 4096, 0).reply, block));

  Apply("delay:read:300");
  store::ChunkIORequest read = Request(store::READ, chunk_, v);
  read.set_data_length(8192);
  DataCall delayed;
  // Taken before serve, so the 300 ms count whether the delay is spent inside the call or after
  // it.
  const auto start = std::chrono::steady_clock::now();
  std::future<void> delayed_answer = serve(&delayed, read, "");
  ASSERT_EQ(delayed_answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(delayed.resp.r(), 0);
  EXPECT_TRUE(SameBytes(delayed.reply, data_));
  Apply("delay:read:0");

  // A server gone serves its data path no more than its RPC service.
  Apply("gone:" + std::to_string(v));
  DataCall gone;
  ASSERT_EQ(serve(&gone, read, "").wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The data path has no RPC status to carry the failure, so it arrives in r, and the callback
  // still runs.
  EXPECT_EQ(gone.resp.r(), kConnectFail);
  EXPECT_TRUE(gone.reply.empty());
  Apply("back:" + std::to_string(v));
  DataCall back;
  ASSERT_EQ(serve(&back, read, "").wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(back.resp.r(), 0);
  EXPECT_TRUE(SameBytes(back.reply, data_));
}

TEST_F(ChunkStoreStandinFaults, StopAnswersHeldCalls) {
  const uint32_t v = replicas_[2];
  Apply("hang:" + std::to_string(v));
  // The delay and the channels' time-outs are all 60 seconds, twice the 30 seconds waited below. A
  // call that ends in time was therefore ended by Stop, not by its delay or its time-out.
  Apply("delay:query:60000");
  common::rpc::Channel channel;
  common::rpc::ChannelOptions co;
  co.timeout_ms = 60000;
  ASSERT_EQ(channel.Init(store_->server_address(v).as_str(), &co), 0);
  // Serves as its own completion callback. Run does not delete it: calls owns it and keeps the
  // request, response and controller alive while the RPC uses them.
  struct Call : google::protobuf::Closure {
    void Run() override { done.set_value(); }
    store::ChunkIORequest req;
    store::ChunkIOResponse resp;
    rpc::Controller cntl;
    std::promise<void> done;
  };
  std::vector<std::unique_ptr<Call>> calls;
  for (auto type : {store::READ, store::QUERY}) {
    auto c = std::make_unique<Call>();
    // The read goes to the hung server and the query to another one, where only the delay holds
    // it, so both ways of holding a call are covered.
    c->req = Request(type, chunk_, type == store::READ ? v : replicas_[0]);
    c->req.set_data_length(type == store::READ ? 4096 : 0);
    calls.push_back(std::move(c));
  }
  common::rpc::Channel other;
  ASSERT_EQ(other.Init(store_->server_address(replicas_[0]).as_str(), &co), 0);
  for (auto& c : calls) {
    Call* raw = c.get();
    // Passing a closure makes the call asynchronous. A blocking first call would keep the second
    // from being sent.
    store::ChunkServerService_Stub(c->req.type() == store::READ ? &channel : &other)
        .DealChunkIORequest(&raw->cntl, &raw->req, &raw->resp, raw);
  }
  // Delayed calls count as held as well as hung ones. Both must have arrived before Stop, or the
  // test would say nothing about held calls.
  ASSERT_TRUE(common::test::WaitUntil([&] { return store_->HeldCalls() == 2; }));
  store_->Stop();
  for (auto& c : calls) {
    // Only that the call completes is checked, not which result it carries.
    ASSERT_EQ(c->done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  EXPECT_EQ(store_->HeldCalls(), 0u);
}

TEST_F(ChunkStoreStandinFaults, ServerGoneAndBackWithItsData) {
  const uint32_t v = replicas_[1];
  const auto address = store_->server_address(v);
  Apply("gone:" + std::to_string(v));
  EXPECT_NE(Read(chunk_, v, 0, 4096, 0).rpc_code, 0);
  EXPECT_EQ(Read(chunk_, replicas_[0], 0, 4096, 0).r(), 0);
  Apply("back:" + std::to_string(v));
  EXPECT_EQ(store_->server_address(v), address);
  Io back;
  // Repeats the read until the call itself gets through; only that last reply is compared with the
  // data.
  ASSERT_TRUE(common::test::WaitUntil([&] {
    back = Read(chunk_, v, 0, 8192, 0);
    return back.rpc_code == 0;
  }));
  EXPECT_TRUE(SameBytes(back.reply, data_));
  EXPECT_EQ(Version(kRep), 1u) << "the same port: the same map";
}

TEST_F(ChunkStoreStandinFaults, VdiskDownDegradesItsGroups) {
  const uint32_t v = replicas_[2];
  Apply("down:" + std::to_string(v));
  // One vdisk going down moves the map of both pools from version 1 to 2.
  EXPECT_EQ(Version(kRep), 2u);
  EXPECT_EQ(Version(kEc), 2u);
  // Ask shows the new versions, and the map they name is served.
  store::AskChunkMasterResponse ask;
  ASSERT_EQ(RunProbe(store_->master_address().as_str(), std::chrono::seconds(5), &ask), "");
  for (const auto& info : ask.cdmap_info()) EXPECT_EQ(info.cdmap_ver(), 2u);
  const store::ChunkDistributionMap map = Map(kRep);
  EXPECT_EQ(map.cdmap_ver(), 2u);
  EXPECT_EQ(CheckMap(map), "");
  int degraded = 0;
  for (const auto& pg : map.pgs_set().pgs()) {
    bool holds = false;
    // init_set still lists the vdisk that is down, while auth_set must not. Membership in init_set
    // therefore tells which groups should be degraded.
    for (const auto& s : pg.init_set()) holds |= s.vdisk_id() == v;
    for (const auto& s : pg.auth_set()) EXPECT_NE(s.vdisk_id(), v);
    EXPECT_EQ(pg.pg_status(), holds ? store::PG_STATUS_DEGRADE : store::PG_STATUS_ACTIVE);
    degraded += holds ? 1 : 0;
  }
  // With 3 replicas over 4 vdisks each vdisk is in three quarters of the groups: 12 of 16.
  EXPECT_EQ(degraded, 12);  // 3 of every 4 groups over 4 vdisks
  EXPECT_EQ(Read(chunk_, v, 0, 4096, 0).rpc_code, kConnectFail);
  Apply("down:" + std::to_string(v));
  EXPECT_EQ(Version(kRep), 2u) << "no change, no new version";
  Apply("up:" + std::to_string(v));
  // Coming back up is a change of its own: the version goes on to 3 and does not return to 1.
  EXPECT_EQ(Version(kRep), 3u);
  const store::ChunkDistributionMap after = Map(kRep);
  for (const auto& pg : after.pgs_set().pgs()) EXPECT_EQ(pg.pg_status(), store::PG_STATUS_ACTIVE);
  EXPECT_TRUE(SameBytes(Read(chunk_, v, 0, 8192, 0).reply, data_));
}

TEST_F(ChunkStoreStandinFaults, LeaderFlipsAndShardVersions) {
  Apply("leader:1");
  store::AskChunkMasterResponse ask;
  ASSERT_EQ(RunProbe(store_->master_addresses()[0].as_str(), std::chrono::seconds(5), &ask), "");
  // An endpoint that does not lead still answers the probe, hence the empty error; success is what
  // tells the leader.
  EXPECT_FALSE(ask.success());
  ASSERT_EQ(RunProbe(store_->master_addresses()[1].as_str(), std::chrono::seconds(5), &ask), "");
  EXPECT_TRUE(ask.success());
  // One follower makes endpoints 0 and 1 only, so 2 is refused.
  EXPECT_NE(store_->ApplyFault("leader:2"), "");
  Apply("leader:0");
  ASSERT_EQ(RunProbe(store_->master_addresses()[0].as_str(), std::chrono::seconds(5), &ask), "");
  EXPECT_TRUE(ask.success());

  // Block 1 of the chunk, flipped in replies only.
  const uint32_t v = replicas_[0];
  Apply("flip:" + std::to_string(chunk_) + ":1");
  const std::string flipped = Read(chunk_, v, 0, 8192, 0).reply;
  std::string want = data_;
  // Block 1 starts at byte 4096; the lowest bit of that one byte differs and the rest of the reply
  // must match.
  want[4096] ^= 0x01;
  EXPECT_TRUE(SameBytes(flipped, want));
  Apply("unflip:" + std::to_string(chunk_) + ":1");
  // The original bytes are back without a new write, so the stored data never changed.
  EXPECT_TRUE(SameBytes(Read(chunk_, v, 0, 8192, 0).reply, data_));

  store::ChunkIORequest stale = Request(store::QUERY, chunk_, v);
  // Any version other than the shard's own would do. The same request is sent three times, so the
  // switch alone decides between kCdmap and 0.
  stale.set_shard_ver(stale.shard_ver() + 5);
  EXPECT_EQ(Send(stale).r(), kCdmap);
  Apply("shard_ver_check:off");
  EXPECT_EQ(Send(stale).r(), 0);
  Apply("shard_ver_check:on");
  EXPECT_EQ(Send(stale).r(), kCdmap);
}

TEST_F(ChunkStoreStandinFaults, ClearTurnsEverythingOff) {
  const uint32_t v = replicas_[0];
  // Kept from before gone:3, to tell below whether the server came back on the same port.
  const common::ServerAddress third = store_->server_address(3);
  for (const std::string& f :
       std::vector<std::string>{"code:read:12104:100", "delay:write:60000", "hang:2", "gone:3", "down:4", "leader:1",
                                "flip:" + std::to_string(chunk_) + ":0", "shard_ver_check:off"}) {
    Apply(f);
  }
  Apply("clear");
  store::AskChunkMasterResponse ask;
  ASSERT_EQ(RunProbe(store_->master_address().as_str(), std::chrono::seconds(5), &ask), "");
  EXPECT_TRUE(ask.success());
  // Down, then up again; one more when server 3's port was taken while it
  // was gone (another process on the machine) and the maps name its new one.
  EXPECT_EQ(Version(kRep), store_->server_address(3) == third ? 3u : 4u);
  for (uint32_t s = 1; s <= 4; ++s) {
    EXPECT_TRUE(common::test::WaitUntil([&] {
      // Only rpc_code is looked at, so a server without a shard of this chunk passes too. A server
      // still hung would use up the 1000 ms on each try.
      store::ChunkIORequest q = Request(store::ATTR, chunk_, s);
      return Send(q, "", 1000).rpc_code == 0;
    })) << "server "
        << s;
  }
  EXPECT_TRUE(SameBytes(Read(chunk_, v, 0, 8192, 0).reply, data_));
  EXPECT_EQ(store_->HeldCalls(), 0u);
}

TEST_F(ChunkStoreStandinFaults, AdminService) {
  const std::string admin = store_->admin_address().as_str();
  std::string message;
  ASSERT_EQ(RunAdmin(admin, "down:1", std::chrono::seconds(5), &message), "");
  EXPECT_EQ(message, "down:1");
  ASSERT_EQ(RunAdmin(admin, "status", std::chrono::seconds(5), &message), "");
  // Compares the status exactly up to the free space, whose figures are not fixed. The single
  // down:1 shows as version 2 in both pools and as the vdisk listed after down.
  EXPECT_EQ(message.substr(0, message.find(" free_mib ")),
            "leader 0 pool 1 cdmap_ver 2 pool 2 cdmap_ver 2 down 1 held 0");
  EXPECT_NE(message.find(" free_mib 1:"), std::string::npos) << message;
  // Then each pool's room on each vdisk, a client's and a GC copy's.
  EXPECT_NE(message.find(" room 1:1 "), std::string::npos) << message;
  EXPECT_NE(message.find(" room 2:4 "), std::string::npos) << message;
  EXPECT_NE(RunAdmin(admin, "explode", std::chrono::seconds(5), &message).find("unknown switch"), std::string::npos);
  // This one parses, unlike explode, and is refused because the store has no such server. Both
  // reasons come back as RunAdmin's result.
  EXPECT_NE(RunAdmin(admin, "gone:9", std::chrono::seconds(5), &message).find("no server 9"), std::string::npos);
  // The port is the right one, so the host outside loopback is the only ground for refusal.
  EXPECT_NE(RunAdmin("10.1.2.3:" + std::to_string(store_->admin_address().port()), "status", std::chrono::seconds(1),
                     &message)
                .find("no loopback"),
            std::string::npos);
}

}  // namespace
}  // namespace zelbo::tolm::tools::chunkstore::test
