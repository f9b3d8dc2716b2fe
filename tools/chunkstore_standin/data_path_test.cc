// The stand-in's data path: the two forms of a chunk I/O request and of
// its answer, and the program with --data_path against the protocol client
// of the test process over kernel TCP (the client on 127.0.0.1, the
// stand-in on 127.0.0.2).
#include "tools/chunkstore_standin/data_path.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "chunk_master.pb.h"
#include "chunk_server.pb.h"
#include "common/buffer/ioslice.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "kv/quarnode/server_main/testing/child_process.h"
#include "network/messages/message.h"
#include "network/network.h"
#include "network/protocol/controller.h"
#include "network/protocol/protocol_client.h"
#include "tools/chunkstore_standin/testing/standin_fixture.h"
// After the stand-in's headers, which name the wire package `store` from
// inside zelbo::tolm: the chunk store client's namespace is zelbo::tolm::store.
#include "store/client/chunkclient/cc_io_dispatcher.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/testing/client_test_util.h"

namespace zelbo::tolm::tools::chunkstore::test {
namespace data_path {
namespace {

namespace net = zelbo::tolm::network;
namespace rpc = common::rpc;
namespace proc = kv::qn::test;

// Metas go at one byte for each 64 of data, so a block here comes with 4096 / 64 = 64 bytes of
// them.
constexpr uint32_t kBlock = 4096;

// The suite's idle sleep reaches the stand-in's worker; a value it cannot
// take leaves the 20 us of a stand-in under load.
TEST(ChunkStoreDataPath, TheIdlePauseIsTheSuitesIdleSleepWhenItIsOne) {
  // 1 and 10000 are the ends of the accepted range and both pass, while 0 and 10001 fall back.
  // "200us" falls back because strtol stops at the "u", and a value counts only when the whole
  // string was read.
  const struct {
    const char* env;
    int64_t us;
  } cases[] = {{nullptr, 20}, {"", 20},      {"200", 200}, {"1", 1},      {"10000", 10000},
               {"0", 20},     {"10001", 20}, {"-5", 20},   {"200us", 20}, {"x", 20}};
  for (const auto& c : cases) {
    // The case without a value is named in the message, since a null char pointer cannot be
    // streamed.
    EXPECT_EQ(DataPathIdlePause(c.env).count(), c.us) << (c.env == nullptr ? "(none)" : c.env);
  }
}

// While changes wait for their forces the worker's pause doubles each idle
// turn from the idle sleep up to its bound (the first turn after work, last
// 0, takes the idle sleep), however long the quiet; with nothing under way
// it is the idle sleep until an eighth of the quiet passes it, then that
// eighth up to the bound; an idle sleep past the bound stays as it is.
TEST(ChunkStoreDataPath, TheIdlePauseGrowsWhileChangesWaitAndWithTheQuiet) {
  using us = std::chrono::microseconds;
  // Traced: last 160 under way doubles to 320 and is cut to 250; a quiet of 400 gives 400 / 8 =
  // 50; a quiet of 160 gives 20, just the idle sleep. Under way the quiet has no part: with last 0
  // and a quiet of 9000 the pause is 20, not 250. At 5000 the function returns before its clamp,
  // whose lower bound would otherwise lie above the upper one.
  const struct {
    int64_t pause, last;
    bool under_way;
    int64_t quiet, next;
  } cases[] = {
      {20, 0, true, 0, 20},        {20, 20, true, 20, 40},       {20, 40, true, 60, 80},
      {20, 160, true, 300, 250},   {20, 250, true, 550, 250},    {20, 0, true, 9000, 20},
      {20, 0, false, 0, 20},       {20, 160, false, 160, 20},    {20, 20, false, 400, 50},
      {20, 250, false, 2000, 250}, {20, 20, false, 90000, 250},  {200, 0, true, 0, 200},
      {200, 200, true, 200, 250},  {200, 200, false, 1600, 200}, {200, 200, false, 4000, 250},
      {250, 0, true, 0, 250},      {5000, 5000, true, 0, 5000},  {5000, 5000, false, 90000, 5000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DataPathNextPause(us(c.pause), us(c.last), c.under_way, us(c.quiet)).count(), c.next)
        << c.pause << " " << c.last << " " << c.under_way << " " << c.quiet;
  }
}

TEST(ChunkStoreDataPath, RequestsAndAnswersKeepEveryFieldBetweenTheForms) {
  struct Case {
    const char* name;
    uint32_t op;
    uint32_t has_lc;
    uint32_t has_tx;
    uint32_t decode;
  };
  // The decode flag is 0 for both appends because DataRequestToRpc carries it over for reads only,
  // and the check below compares it in every case.
  const Case cases[] = {
      {"append", net::ChunkIORequest::kOpAppend, 1, 0, 0},
      {"append of a temporary extent", net::ChunkIORequest::kOpAppend, 1, 1, 0},
      {"plain read", net::ChunkIORequest::kOpRead, 0, 0, 0},
      {"decoding read", net::ChunkIORequest::kOpRead, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::ChunkIORequest m;
    m.op_type_ = c.op;
    // A value above the low 56 bits too, so an id cut short on its way through the record would
    // not compare equal.
    m.chunk_id_ = (uint64_t{3} << 56) | 77;
    m.disk_id_ = 2;
    m.offset_ = 8192;
    m.data_length_ = 4096;
    m.meta_length_ = 64;
    m.has_lc_ = c.has_lc;
    // The logical chunk's fields are filled even where has_lc_ is 0, and so are the tx fields
    // below. A translation that went by the values and not by the flags would then show up in
    // has_lc() or has_tx().
    m.chunk_size_ = 12288;
    m.shard_idx_ = 1;
    m.shard_ver_ = 5;
    m.has_tx_ = c.has_tx;
    m.tx_chunk_offset_ = 4096;
    m.tx_length_ = 8192;
    m.is_decode_in_ec_ = c.decode;
    m.io_flag_ = 9;
    uint8_t head[sizeof(net::ChunkIORequest)];
    m.EncodeTo(head);
    ::store::ChunkIORequest r;
    ASSERT_TRUE(DataRequestToRpc(head, sizeof(head), &r));
    EXPECT_EQ(r.type(), c.op == net::ChunkIORequest::kOpRead ? ::store::READ : ::store::WRITE);
    EXPECT_EQ(r.chunk_id(), m.chunk_id_);
    EXPECT_EQ(r.disk_id(), 2u);
    EXPECT_EQ(r.offset(), 8192u);
    EXPECT_EQ(r.data_length(), 4096u);
    EXPECT_EQ(r.meta_length(), 64u);
    EXPECT_EQ(r.shard_ver(), 5u);
    EXPECT_EQ(r.io_flag(), 9u);
    EXPECT_TRUE(r.is_client());
    EXPECT_EQ(r.is_decode_in_ec(), c.decode != 0);
    EXPECT_EQ(r.has_lc(), c.has_lc != 0);
    // Only looked at when present: an absent submessage reads as its defaults, which would not
    // match the values put into the record.
    if (c.has_lc != 0) {
      EXPECT_EQ(r.lc().chunk_size(), 12288u);
      EXPECT_EQ(r.lc().shard_idx(), 1u);
    }
    EXPECT_EQ(r.has_tx(), c.has_tx != 0);
    if (c.has_tx != 0) {
      EXPECT_EQ(r.tx().chunk_offset(), 4096u);
      EXPECT_EQ(r.tx().length(), 8192u);
    }
  }
  // Not a request: the wrong length, or an operation the data path has not.
  uint8_t head[sizeof(net::ChunkIORequest)];
  net::ChunkIORequest seal;
  // The length is right here, so it is the operation, neither append nor read, that gets the
  // record refused.
  seal.op_type_ = 3;
  seal.EncodeTo(head);
  ::store::ChunkIORequest r;
  EXPECT_FALSE(DataRequestToRpc(head, sizeof(head), &r));
  EXPECT_FALSE(DataRequestToRpc(head, sizeof(head) - 1, &r));

  // The answer, with and without the logical chunk.
  ::store::ChunkIOResponse resp;
  // A non-zero result with lengths beside it: RpcReplyToData copies each field by itself and does
  // not blank the lengths when the result is an error.
  resp.set_r(12102);
  resp.set_data_length(4096);
  resp.set_meta_length(64);
  resp.set_cdmap_ver(7);
  resp.set_ex_length(3);
  // RpcReplyToData is given no length and writes a whole reply record, so the buffer must have
  // room for all of it.
  uint8_t body[sizeof(net::ChunkIOReply)];
  RpcReplyToData(resp, body);
  net::ChunkIOReply a;
  ASSERT_TRUE(a.DecodeFrom(body, sizeof(body)));
  EXPECT_EQ(a.type, net::ChunkIOReply::kType);
  EXPECT_EQ(a.r_, 12102);
  EXPECT_EQ(a.data_length_, 4096u);
  EXPECT_EQ(a.meta_length_, 64u);
  EXPECT_EQ(uint64_t{a.cdmap_ver_}, 7u);  // copied: the field is packed
  EXPECT_EQ(a.ex_length_, 3u);
  EXPECT_EQ(a.shard_idx_, 0xFFFFFFFFu) << "no logical chunk";
  // The same response and buffer again, now with a logical chunk: the second encoding has to
  // replace the all-ones index left by the first.
  resp.mutable_lc()->set_chunk_size(8192);
  resp.mutable_lc()->set_shard_idx(2);
  RpcReplyToData(resp, body);
  ASSERT_TRUE(a.DecodeFrom(body, sizeof(body)));
  EXPECT_EQ(a.chunk_size_, 8192u);
  EXPECT_EQ(a.shard_idx_, 2u);
}

// ---- the program against the protocol client

struct Answer {
  // Counted and not just flagged, so a request answered twice shows as 2 where the cases expect 1.
  int calls = 0;
  // The call's own error, from the controller. The store's result is apart from it, in reply.r_,
  // and a refused request has its code there.
  int err = 0;
  net::ChunkIOReply reply;
  std::string data;
};
// The recorder is handed to the library's dispatcher queue and knows no fixture, so it finds the
// running case's answers_ through this pointer. Not owned, and null outside a case. The map has no
// lock: replies must be dispatched on the thread that polls and reads it.
std::map<uintptr_t, Answer>* g_answers = nullptr;

// The chunk I/O replies (type 6) of the case's requests.
class ReplyRecorder : public net::Dispatcher {
 public:
  bool MsgCanDispatch(int type) override { return type == net::ChunkIOReply::kType; }
  void MsgDispatch(net::Controller* cntl, const iovec* reply, void* ctx) override {
    // ctx is the id given to Send(), carried as a pointer and never dereferenced. The entry is
    // made when the reply comes, so the size of the map is the number of requests answered so far,
    // which PollUntilAnswered() waits on.
    Answer& a = (*g_answers)[reinterpret_cast<uintptr_t>(ctx)];
    ++a.calls;
    a.err = cntl->ErrorCode();
    a.data = cntl->ResponseAttachment().to_string();
    // Without a reply head the record keeps its defaults, and only err and calls tell what
    // happened.
    if (reply != nullptr && reply->iov_base != nullptr) a.reply.DecodeFrom(reply->iov_base, reply->iov_len);
  }
};

// The vdisks that hold a chunk, in the order of its placement group's init_set. The group is the
// low 56 bits of the id modulo the pool's group count: id (3 << 56) | 77 in a pool of 16 groups
// falls in group 77 % 16 = 13, whatever the top byte is.
std::vector<uint32_t> Replicas(const ::store::ChunkDistributionMap& map, uint64_t chunk) {
  const auto& pg = map.pgs_set().pgs(static_cast<int>((chunk & ((uint64_t{1} << 56) - 1)) % map.pool().total_pg_cnt()));
  std::vector<uint32_t> v;
  for (const auto& s : pg.init_set()) v.push_back(s.vdisk_id());
  return v;
}

// Each case runs its own child process and starts and clears the message library in the test
// process, so nothing of one case's connections or dispatchers reaches the next.
class ChunkStoreDataPathProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // With port 0 the program picks its ports itself, so the addresses can only be learnt from
    // what it prints.
    process_ = proc::Spawn({CHUNKSTORE_STANDIN_BIN, "--listen=127.0.0.2:0", "--admin_listen=none", "--data_path"}, {},
                           dir_.path(), "standin");
    // The second callback tells whether the child still runs. A signal 0 also succeeds on a child
    // that has exited but is not yet reaped, so it takes waitpid with WNOHANG, which answers 0
    // only while the child lives, to notice an early exit.
    const bool up = proc::WaitFor(
        [&] {
          out_ = proc::ReadFile(process_.out);
          // out_ is not read again after this text is seen, so the listen and server lines matched
          // below must have been printed by then.
          return out_.find("chunkstore: data ") != std::string::npos;
        },
        [&] { return ::kill(process_.pid, 0) == 0 && ::waitpid(process_.pid, nullptr, WNOHANG) == 0; });
    ASSERT_TRUE(up) << out_ << proc::ReadFile(process_.err);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out_, m, std::regex(R"(chunkstore: listen (127\.0\.0\.2:\d+))"))) << out_;
    master_ = m[1];
    ASSERT_TRUE(std::regex_search(out_, m, std::regex(R"(chunkstore: data (127\.0\.0\.2:\d+))"))) << out_;
    data_ = m[1];
    const std::regex server(R"(chunkstore: server (\d+) (127\.0\.0\.2:\d+) disks)");
    for (auto it = std::sregex_iterator(out_.begin(), out_.end(), server); it != std::sregex_iterator(); ++it) {
      // Keyed by the number the program prints. The cases look servers up by vdisk id, so the two
      // must be equal, and at() throws where they are not.
      servers_[static_cast<uint32_t>(std::stoul((*it)[1]))] = (*it)[2];
    }

    const net::InitNetOption o = KernelTcpNetOptions("127.0.0.1", 1);
    ASSERT_TRUE(net::GlobalInit(o).ok());
    // The sub-queue of the calling thread. The attachment below, the client and the polling all
    // use this one id, so they belong on the thread that runs SetUp().
    sub_ = static_cast<uint16_t>(net::GetTlsSubQueueId());
    net::ThreadInitNetOption t;
    t.sub_queue = sub_;
    t.service_types = {1};
    ASSERT_TRUE(net::ThreadLocalInit(t).ok());
    // The chunk client's own dispatcher takes the replies when a case
    // runs one; the recorder otherwise.
    net::DispatcherQueue::GetDispatcherQueue()->AddDispatch(
        chunk_client_ ? static_cast<net::Dispatcher*>(new tolm::store::cc::CCIODispatcher) : new ReplyRecorder);
    // Set before a case can send anything, so the recorder does not meet a null pointer.
    g_answers = &answers_;
  }

  // Taken down from the user of the library to the library itself: the client, this thread's
  // buffers and attachment, the global state, then the dispatchers. Only then is g_answers cleared
  // and the child stopped. gtest also comes here after a failed ASSERT in SetUp(), so the steps
  // can meet a start that was only half done.
  void TearDown() override {
    client_.reset();
    common::ioslice::remove_tls_block_chain();
    net::ThreadLocalClear();
    net::GlobalClear();
    net::DispatcherQueue::GetDispatcherQueue()->Clear();
    g_answers = nullptr;
    proc::KillIfRunning(&process_);
  }

  // One channel per address, made on first use and kept in the fixture, so the pointer stays good
  // until the case ends.
  rpc::Channel* To(const std::string& address) {
    auto& c = channels_[address];
    if (!c) {
      c = std::make_unique<rpc::Channel>();
      rpc::ChannelOptions co;
      co.timeout_ms = 5000;
      c->Init(address, &co);
    }
    return c.get();
  }

  ::store::ChunkDistributionMap Map() {
    ::store::ChunkDistributionMapRequest req;
    req.set_pool_id(kRep);
    ::store::ChunkDistributionMapResponse resp;
    rpc::Controller cntl;
    ::store::ChunkMasterService_Stub(To(master_)).DealChunkDistributionMapRequest(&cntl, &req, &resp, nullptr);
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
    // failed call the caller gets an empty map and has to check for that itself.
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    return resp.cdmap();
  }

  uint64_t Alloc() {
    ::store::ChunkAllocRequest req;
    req.set_pool_id(kRep);
    req.set_chunk_cnt(1);
    ::store::ChunkAllocResponse resp;
    rpc::Controller cntl;
    ::store::ChunkMasterService_Stub(To(master_)).DealChunkAllocRequest(&cntl, &req, &resp, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    // 0 stands for no chunk, whether the call failed or the count was wrong; callers assert
    // against it.
    return resp.chunk_id_size() == 1 ? resp.chunk_id(0) : 0;
  }

  // Sends one chunk I/O request over the data path; its answer ends up in
  // answers_[id].
  void Send(uintptr_t id, const net::ChunkIORequest& msg, const std::string& payload) {
    // Opened at the first request, so a case that brings its own chunk client core makes no second
    // connection here.
    if (!client_) {
      client_ = std::make_unique<net::ProtocolClient>(sub_);
      net::IoChannelOption opt{"SHARED", "kernel-tcp", ""};
      ASSERT_TRUE(client_->Open(data_, opt).ok());
    }
    uint8_t head[sizeof(net::ChunkIORequest)];
    msg.EncodeTo(head);
    const iovec iov{head, sizeof(head)};
    common::IOSlice data;
    data.append(payload);
    // A failed ASSERT leaves only this helper, not the test. The request then has no answer, which
    // the caller notices when PollUntilAnswered() comes back short.
    ASSERT_TRUE(client_->Send(0, 0, iov, data, reinterpret_cast<void*>(id)).ok());
  }

  // n is the total answered since the case began, not the number of new answers; with ids counted
  // from 1, the last id sent is that total. After 30 seconds it returns without failing, so
  // callers check what arrived.
  void PollUntilAnswered(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answers_.size() < n && std::chrono::steady_clock::now() < deadline) net::PollCompletion(sub_, 1, 0, 64);
  }

  proc::TempDir dir_;
  proc::Process process_;
  std::string out_;
  std::string master_;
  std::string data_;
  std::map<uint32_t, std::string> servers_;
  std::map<std::string, std::unique_ptr<rpc::Channel>> channels_;
  uint16_t sub_ = 0;
  // Read once, in SetUp(), to choose the dispatcher: a derived fixture must set it before calling
  // the base.
  bool chunk_client_ = false;
  std::unique_ptr<net::ProtocolClient> client_;
  std::map<uintptr_t, Answer> answers_;
};

TEST_F(ChunkStoreDataPathProgram, AppendsAndReadsOverTheDataPathMeetTheRpcFront) {
  const ::store::ChunkDistributionMap map = Map();
  ASSERT_GT(map.vdisks_set().vdisks_set_size(), 0);
  for (const auto& v : map.vdisks_set().vdisks_set()) {
    // The form is the data listener, "@0", a comma, then the chunk server's own RPC address. The
    // first part is the same for every vdisk, as one listener serves them all.
    EXPECT_EQ(v.io_address(), data_ + "@0," + servers_.at(v.vdisk_id())) << v.vdisk_id();
  }
  const uint64_t chunk = Alloc();
  ASSERT_NE(chunk, 0u);
  const std::vector<uint32_t> replicas = Replicas(map, chunk);
  ASSERT_FALSE(replicas.empty());
  const std::string block = Pattern(kBlock, 17);
  // Another seed than the data's, so metas returned in the place of data, or shifted, do not
  // compare equal.
  const std::string meta = Pattern(kBlock / 64, 18);

  // One append to every replica, and one with a shard version the map
  // does not give.
  uintptr_t id = 0;
  for (uint32_t v : replicas) {
    net::ChunkIORequest w;
    w.op_type_ = net::ChunkIORequest::kOpAppend;
    w.chunk_id_ = chunk;
    w.disk_id_ = v;
    w.data_length_ = kBlock;
    w.meta_length_ = kBlock / 64;
    w.has_lc_ = 1;
    // The chunk's length once this append is in: 4096 for the first block, and 4096 + 4096 = 8192
    // for the one after it below.
    w.chunk_size_ = kBlock;
    w.shard_ver_ = 1;
    Send(++id, w, block + meta);
  }
  net::ChunkIORequest stale;
  stale.op_type_ = net::ChunkIORequest::kOpAppend;
  stale.chunk_id_ = chunk;
  stale.disk_id_ = replicas[0];
  stale.offset_ = kBlock;
  stale.data_length_ = kBlock;
  stale.meta_length_ = kBlock / 64;
  stale.has_lc_ = 1;
  stale.chunk_size_ = 2 * kBlock;
  // The rest describes a well-formed second append at offset 4096, so the version, 99 where the
  // map gives 1, is what is left to refuse.
  stale.shard_ver_ = 99;
  const uintptr_t stale_id = ++id;
  Send(stale_id, stale, block + meta);
  PollUntilAnswered(id);
  ASSERT_EQ(answers_.size(), id);
  // The stale request was sent last, so the ids below it are just the appends that must succeed.
  // With three replicas these are 1 to 3, and 4 is the stale one.
  for (uintptr_t k = 1; k < stale_id; ++k) {
    EXPECT_EQ(answers_[k].calls, 1);
    EXPECT_EQ(answers_[k].err, 0);
    EXPECT_EQ(answers_[k].reply.r_, 0) << k;
  }
  // A refusal is an ordinary answer with its code in r_, which is why the poll above could count
  // it.
  EXPECT_EQ(answers_[stale_id].reply.r_, 12122);

  // The data path reads what it appended, data then metas.
  net::ChunkIORequest r;
  r.op_type_ = net::ChunkIORequest::kOpRead;
  r.chunk_id_ = chunk;
  // The last replica here and the first in the RPC read below: with more than one replica, two
  // different copies get checked.
  r.disk_id_ = replicas.back();
  r.data_length_ = kBlock;
  r.meta_length_ = kBlock / 64;
  r.has_lc_ = 1;
  r.shard_idx_ = 0xFFFFFFFF;
  r.shard_ver_ = 1;
  const uintptr_t read_id = ++id;
  Send(read_id, r, "");
  PollUntilAnswered(id);
  // Had no answer come, this would make an empty entry with calls 0, which the next line catches.
  const Answer& got = answers_[read_id];
  ASSERT_EQ(got.calls, 1);
  EXPECT_EQ(got.err, 0);
  EXPECT_EQ(got.reply.r_, 0);
  EXPECT_EQ(got.reply.data_length_, kBlock);
  // One attachment of 4096 + 64 = 4160 bytes, the form the append was sent in.
  EXPECT_TRUE(SameBytes(got.data, block + meta));

  // The RPC front serves the same shards.
  ::store::ChunkIORequest req;
  req.set_chunk_id(chunk);
  req.set_type(::store::READ);
  req.set_disk_id(replicas[0]);
  req.set_shard_ver(1);
  req.set_is_client(true);
  req.set_data_length(kBlock);
  req.set_meta_length(kBlock / 64);
  req.mutable_lc()->set_shard_idx(0xFFFFFFFF);
  rpc::Controller cntl;
  ::store::ChunkIOResponse resp;
  ::store::ChunkServerService_Stub(To(servers_.at(replicas[0]))).DealChunkIORequest(&cntl, &req, &resp, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(resp.r(), 0);
  EXPECT_TRUE(SameBytes(cntl.response_attachment().to_string(), block + meta));
}

// The chunk store client's core on the data path (its shard appends and
// reads as chunk I/O messages) against the program.
class ChunkClientOverDataPath : public ChunkStoreDataPathProgram {
 protected:
  void SetUp() override {
    // Must come before the base's SetUp(), which registers the core's dispatcher or the recorder
    // by this flag.
    chunk_client_ = true;
    ChunkStoreDataPathProgram::SetUp();
  }
  void TearDown() override {
    // The core goes first, while the library it works on is still up.
    core_.reset();
    ChunkStoreDataPathProgram::TearDown();
  }
  // Completion callbacks need this thread to drive the core, so waiting means processing. The
  // condition is asked once more at the end, so work finished in the last pass before the deadline
  // still counts.
  bool PollUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) core_->ProcessCompletion(16);
    return done();
  }
  // The core reads its options until it is gone (its close too): they
  // outlive it.
  tolm::store::cc::ChunkClientOptions options_;
  std::unique_ptr<tolm::store::cc::ChunkClientImpl> core_;
};

TEST_F(ChunkClientOverDataPath, ShardAppendsReachEveryReplicaAndReadBack) {
  options_ = tolm::store::cc::test::TestOptions({master_}, 5000);
  // Shard I/O then goes out as chunk I/O messages, over the same kind of connection and transport
  // that Send() opens for itself.
  options_.use_brpc = false;
  options_.conn_type = "SHARED";
  options_.channel_transport_type = "kernel-tcp";
  // The sub-queue this thread was attached to in SetUp(), as the core is driven from here.
  core_ = std::make_unique<tolm::store::cc::ChunkClientImpl>(options_.cm_addr_list, sub_, false,
                                                             tolm::store::cc::CoreEnv{});
  ASSERT_EQ(core_->Init(&options_), 0);
  tolm::store::cc::PoolInfo info;
  ASSERT_EQ(core_->OpenPool(kRep, &info), 0);

  // The callbacks capture nothing and reach this flag through the context's priv. Flag and context
  // are both on the stack, so they are needed until ended is set.
  struct Done {
    bool ended = false;
  };
  Done alloc_done;
  tolm::store::cc::AioAllocChunkContext alloc;
  alloc.pool_id = kRep;
  alloc.count = 1;
  alloc.priv = &alloc_done;
  alloc.callback_complete = [](tolm::store::cc::AioAllocChunkContext* c) { static_cast<Done*>(c->priv)->ended = true; };
  // 0 says only that the operation was taken on. Its outcome is in alloc.ret, which means
  // something once the callback has run; the appends and reads below are checked in the same two
  // steps.
  ASSERT_EQ(core_->AioAllocChunk(&alloc), 0);
  ASSERT_TRUE(PollUntil([&] { return alloc_done.ended; }));
  ASSERT_EQ(alloc.ret, 0);
  ASSERT_EQ(alloc.chunk_ids.size(), 1u);
  const uint64_t chunk = alloc.chunk_ids[0];

  // Two appends of one block each, then reads back over the same path.
  std::string want;
  // Kept apart from the data because a read of both blocks returns all the data and then all the
  // metas, not each block followed by its own.
  std::string want_metas;
  for (uint32_t b = 0; b < 2; ++b) {
    const std::string block = Pattern(kBlock, 100 + b);
    const std::string meta = Pattern(kBlock / 64, 200 + b);
    want += block;
    want_metas += meta;
    Done done;
    tolm::store::cc::AioAppendChunkContext a;
    // No offset is set here. Each append is waited for before the next starts, and the
    // chunk_length reported after it, 4096 and then 8192, shows that the second landed behind the
    // first.
    a.chunk_id = chunk;
    a.data.append(block);
    a.meta.append(meta);
    a.priv = &done;
    a.callback_complete = [](tolm::store::cc::AioAppendChunkContext* c) { static_cast<Done*>(c->priv)->ended = true; };
    ASSERT_EQ(core_->AioAppendChunk(&a), 0);
    ASSERT_TRUE(PollUntil([&] { return done.ended; })) << b;
    ASSERT_EQ(a.ret, 0) << b;
    EXPECT_EQ(a.chunk_length, (b + 1) * kBlock);
  }
  // Every replica holds both appends: they went to each over the data path.
  const ::store::ChunkDistributionMap map = Map();
  // Asked of each vdisk by its id at its own server, since a read through the core does not say
  // here which replica answered.
  for (uint32_t v : Replicas(map, chunk)) {
    ::store::ChunkIORequest req;
    req.set_chunk_id(chunk);
    req.set_type(::store::READ);
    req.set_disk_id(v);
    req.set_shard_ver(1);
    req.set_is_client(true);
    req.set_data_length(2 * kBlock);
    // 2 * 4096 / 64 = 128 bytes of metas behind 8192 of data.
    req.set_meta_length(2 * kBlock / 64);
    req.mutable_lc()->set_shard_idx(0xFFFFFFFF);
    rpc::Controller cntl;
    ::store::ChunkIOResponse resp;
    ::store::ChunkServerService_Stub(To(servers_.at(v))).DealChunkIORequest(&cntl, &req, &resp, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(resp.r(), 0) << v;
    EXPECT_TRUE(SameBytes(cntl.response_attachment().to_string(), want + want_metas)) << v;
  }
  // The core reads them back as chunk I/O messages: both blocks with their
  // metas, and the second block alone.
  struct ReadCase {
    uint32_t offset;
    uint32_t length;
  } reads[] = {{0, 2 * kBlock}, {kBlock, kBlock}};
  for (const ReadCase& c : reads) {
    Done done;
    tolm::store::cc::AioReadChunkContext r;
    r.chunk_id = chunk;
    r.offset = c.offset;
    r.length = c.length;
    r.priv = &done;
    r.callback_complete = [](tolm::store::cc::AioReadChunkContext* x) { static_cast<Done*>(x->priv)->ended = true; };
    ASSERT_EQ(core_->AioReadChunk(&r), 0) << c.offset;
    ASSERT_TRUE(PollUntil([&] { return done.ended; })) << c.offset;
    ASSERT_EQ(r.ret, 0) << c.offset;
    EXPECT_TRUE(SameBytes(r.data.to_string(), want.substr(c.offset, c.length))) << c.offset;
    // Metas are found by dividing by 64: the second block alone, at offset 4096, has the 64 bytes
    // from 64 on. This is exact because the offsets and lengths used are multiples of 64.
    EXPECT_TRUE(SameBytes(r.meta.to_string(), want_metas.substr(c.offset / 64, c.length / 64))) << c.offset;
  }
}

}  // namespace
}  // namespace data_path
}  // namespace zelbo::tolm::tools::chunkstore::test
