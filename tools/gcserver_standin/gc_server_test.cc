// One GC job driven end to end against a fake storage server (the job's
// stream: it records every task and answers the answered kinds with the
// codes a case gives), a slot database written by the test and the stand-in
// chunk store in the process: what the job sends, in which order, what the
// new chunk holds, when the old one goes, and that a job that cannot go on
// ends with FinishJob carrying the error before any index change.
#include "tools/gcserver_standin/gc_server.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/buffer/checksum.h"
#include "common/buffer/io_meta.h"
#include "common/buffer/ioslice.h"
#include "common/error.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/rpc/stream.h"
#include "gcservicerpc.pb.h"
#include "kv/communal/region_chunk/read_region_data.h"
#include "tools/chunkstore_standin/standin_chunk_store.h"
#include "tools/gcserver_standin/chunk_io.h"
#include "tools/gcserver_standin/gc_plan.h"
#include "tools/gcserver_standin/slot_records.h"

namespace zelbo::tolm::tools::gcserver {
namespace {

namespace rpc = common::rpc;
using Task = gcservicepb::StreamTask;

constexpr int kPool = 2;
constexpr int32_t kSlot = 1;
constexpr int64_t kRegion = 5;
constexpr auto kWait = std::chrono::seconds(60);

// The storage server's end of the job's stream.
struct FakeStorage : rpc::StreamInputHandler {
  int on_received_messages(rpc::StreamId id, rpc::IOBuf* const messages[], size_t size) override {
    std::lock_guard<std::mutex> l(mu);
    for (size_t i = 0; i < size; ++i) {
      Task t;
      t.ParseFromString(messages[i]->to_string());
      tasks.push_back(t);
      const int kind = t.payload_case();
      if (kind == Task::kFinishJob) {
        finished = true;
        rpc::StreamClose(id);
      } else if (kind != Task::kJobStatusReport && kind != Task::kSubmitGcInfo) {
        if (before_answer) before_answer(kind);
        gcservicepb::GcStreamResponse r;
        auto it = codes.find(kind);
        r.mutable_header()->set_error_code(it == codes.end() ? 0 : it->second);
        if (hold) {
          held.push_back(r.SerializeAsString());
          held_on = id;
          continue;
        }
        rpc::IOBuf buf;
        buf.append(r.SerializeAsString());
        rpc::StreamWrite(id, buf);
        if (kind == close_after) rpc::StreamClose(id);
      }
    }
    cv.notify_all();
    return 0;
  }
  void on_idle_timeout(rpc::StreamId) override {}
  void on_closed(rpc::StreamId) override {
    std::lock_guard<std::mutex> l(mu);
    closed = true;
    cv.notify_all();
  }
  // Answers what `hold` kept back, and the rest from now on.
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    hold = false;
    for (const std::string& answer : held) {
      rpc::IOBuf buf;
      buf.append(answer);
      rpc::StreamWrite(held_on, buf);
    }
    held.clear();
  }
  // Waits until the job sent a task of this kind.
  bool WaitTask(int kind) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(60), [&] {
      return std::any_of(tasks.begin(), tasks.end(), [&](const Task& t) { return t.payload_case() == kind; });
    });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<int, int> codes;  // answer per payload case; 0 when missing
  // The storage server goes once it answered a task of this kind.
  int close_after = 0;
  std::function<void(int kind)> before_answer;
  // Answers nothing until Release(): the job stays at its first task.
  bool hold = false;
  std::vector<std::string> held;
  rpc::StreamId held_on = rpc::INVALID_STREAM_ID;
  std::vector<Task> tasks;
  bool finished = false;
  bool closed = false;
  rpc::StreamId id = rpc::INVALID_STREAM_ID;  // set once the job was asked for
};

// The layer may call a handler until on_closed, which can come after a
// case ended: each lives as long as the process.
FakeStorage* NewStorage() {
  static auto* all = new std::vector<std::unique_ptr<FakeStorage>>;
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  all->push_back(std::make_unique<FakeStorage>());
  return all->back().get();
}

std::string BlockData(uint32_t lba) { return std::string(kBlockBytes, static_cast<char>('a' + lba)); }

std::string BlockMeta(uint32_t lba, int64_t version, const std::string& data) {
  std::string meta(kMetaBytes, '\0');
  common::IOMeta m;
  m.op = 1;
  m.lba = lba;
  m.version = version;
  m.lsn = 100 + lba;
  m.crc32 = common::crc32v(data);
  common::WriteIOMeta(m, meta.data(), kMetaBytes);
  return meta;
}

std::vector<int> Kinds(const std::vector<Task>& tasks) {
  std::vector<int> out;
  for (const Task& t : tasks) {
    if (t.payload_case() != Task::kJobStatusReport) out.push_back(t.payload_case());
  }
  return out;
}

const Task* First(const std::vector<Task>& tasks, int kind) {
  for (const Task& t : tasks) {
    if (t.payload_case() == kind) return &t;
  }
  return nullptr;
}

constexpr char kRootPrefix[] = "gcs_job_";

// Removes the case directories ("gcs_job_<pid>_<case>") in `tmp` whose
// process is gone: a run killed at its time-out or crashed in the middle of
// a case never reached its TearDown. Those of live processes stay.
void RemoveLeftoversOfGoneRuns(const std::filesystem::path& tmp) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kRootPrefix, 0) != 0) continue;
    const std::string rest = name.substr(sizeof(kRootPrefix) - 1);
    const size_t digits = rest.find('_');
    if (digits == 0 || digits == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(rest.substr(0, digits).c_str(), nullptr, 10));
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code rm;
    std::filesystem::remove_all(it->path(), rm);
  }
}

class GcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoveLeftoversOfGoneRuns(::testing::TempDir());
    root_ =
        std::filesystem::path(::testing::TempDir()) / (kRootPrefix + std::to_string(::getpid()) + "_" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    chunkstore::StandinOptions so;
    so.listen = "127.0.0.1:0";
    so.log = [](std::string_view) {};
    store_ = std::make_unique<chunkstore::StandinChunkStore>(so);
    ASSERT_EQ(store_->Start(), "");
    master_ = store_->master_address().as_str();
    io_ = std::make_unique<ChunkIo>(master_);
    ASSERT_EQ(io_->Init(), 0);
  }
  void TearDown() override {
    server_.reset();
    io_.reset();
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    EXPECT_FALSE(ec) << root_ << ": " << ec.message();
  }

  // Chunk A holds LBAs 0-7 at version 1; LBAs 0-5 were written again at
  // version 2 into the current chunk C. `bad_meta`: LBA 7's meta names LBA 9.
  void MakeRegion(bool bad_meta = false) {
    ASSERT_EQ(io_->Alloc(kPool, &old_), 0);
    ASSERT_EQ(io_->Alloc(kPool, &current_), 0);
    std::string data, metas;
    for (uint32_t lba = 0; lba < 8; ++lba) {
      data += BlockData(lba);
      metas += BlockMeta(bad_meta && lba == 7 ? 9 : lba, 1, BlockData(lba));
    }
    ASSERT_EQ(io_->Append(old_, data, metas), 0);
    ASSERT_EQ(io_->Seal(old_), 0);
    ASSERT_EQ(io_->Append(current_, data.substr(0, 6 * kBlockBytes), metas.substr(0, 6 * kMetaBytes)), 0);
    std::unique_ptr<rocksdb::DB> db = OpenIndexDb();
    ASSERT_TRUE(db);
    for (uint32_t lba = 0; lba < 8; ++lba) PutBlock(*db, lba, 1, old_, lba);
    for (uint32_t lba = 0; lba < 6; ++lba) PutBlock(*db, lba, 2, current_, lba);
    const rocksdb::WriteOptions w;
    ASSERT_TRUE(db->Put(w, ChunkListKey(kRegion, 0, 1), ListOf(old_)).ok());
    ASSERT_TRUE(db->Put(w, ChunkListKey(kRegion, 0, 2), ListOf(current_)).ok());
  }
  // The slot database the jobs read, made when missing; null if it does not
  // open.
  std::unique_ptr<rocksdb::DB> OpenIndexDb(int32_t slot = kSlot) {
    const std::string dir = (root_ / "pool-1" / "fs" / ("index-" + std::to_string(slot))).string();
    std::filesystem::create_directories(dir);
    rocksdb::Options o;
    o.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    EXPECT_TRUE(rocksdb::DB::Open(o, dir, &raw).ok()) << dir;
    return std::unique_ptr<rocksdb::DB>(raw);
  }
  // The region's index entry of `lba` at `version`: block `chunk_lba` of
  // `chunk`, holding BlockData(lba).
  static void PutBlock(rocksdb::DB& db, uint32_t lba, int64_t version, uint64_t chunk, uint32_t chunk_lba) {
    slotdbpb::RegionBlock b;
    b.mutable_chunk()->set_chunk_id(chunk);
    b.mutable_chunk()->set_chunk_lba(chunk_lba);
    b.mutable_chunk()->set_crc32(common::crc32v(BlockData(lba)));
    ASSERT_TRUE(
        db.Put(rocksdb::WriteOptions(), DataIndexKey(kRegion, lba, version, false), b.SerializeAsString()).ok());
  }
  static std::string ListOf(uint64_t id) {
    slotdbpb::ChunkList l;
    l.add_chunk_id(id);
    return l.SerializeAsString();
  }

  // The region's other chunks, as a region being deleted leaves them: one
  // in a GC chunk list, one in the last job's list, one released; and a
  // chunk of region 6 in the same slot database.
  void AddDeleteRecords() {
    for (uint64_t* c : {&gc_appended_, &gc_last_, &released_, &neighbour_}) {
      ASSERT_EQ(io_->Alloc(kPool, c), 0);
      ASSERT_EQ(io_->Append(*c, BlockData(0), BlockMeta(0, 1, BlockData(0))), 0);
    }
    std::unique_ptr<rocksdb::DB> db = OpenIndexDb();
    ASSERT_TRUE(db);
    const rocksdb::WriteOptions w;
    ASSERT_TRUE(db->Put(w, ChunkIdKey('H', kRegion, gc_appended_), ListOf(gc_appended_)).ok());
    ASSERT_TRUE(db->Put(w, RegionPrefix('J', kRegion), ListOf(gc_last_)).ok());
    ASSERT_TRUE(db->Put(w, ChunkIdKey('I', kRegion, released_), ListOf(released_)).ok());
    ASSERT_TRUE(db->Put(w, ChunkListKey(kRegion + 1, 0, 1), ListOf(neighbour_)).ok());
  }
  // How another region of the slot names one of region 5's chunks.
  enum Sharing { kNotShared, kLiveIndex, kLiveLogList, kLiveNoMeta, kDeletedRegion, kOtherSlot, kOtherSlotUnreadable };
  // Region 7 names a chunk of region 5 (its block index or a list), with
  // stored metadata unless kLiveNoMeta; the chunk it names.
  uint64_t ShareAChunk(Sharing how) {
    if (how == kNotShared) return 0;
    if (how == kOtherSlot || how == kOtherSlotUnreadable) return ShareThroughAnotherSlot(how);
    constexpr int64_t kOther = 7;
    std::unique_ptr<rocksdb::DB> db = OpenIndexDb();
    if (!db) return 0;
    const rocksdb::WriteOptions w;
    slotdbpb::ChunkList list;
    uint64_t shared = 0;
    switch (how) {
      case kLiveIndex: {
        shared = gc_last_;
        slotdbpb::RegionBlock b;
        b.mutable_chunk()->set_chunk_id(shared);
        EXPECT_TRUE(db->Put(w, DataIndexKey(kOther, 3, 1, false), b.SerializeAsString()).ok());
        break;
      }
      case kLiveLogList:
      case kLiveNoMeta:
        shared = old_;
        list.add_chunk_id(shared);
        EXPECT_TRUE(db->Put(w, ChunkListKey(kOther, 0, 1), list.SerializeAsString()).ok());
        break;
      default:
        shared = gc_appended_;
        list.add_chunk_id(shared);
        EXPECT_TRUE(db->Put(w, ChunkIdKey('H', kOther, shared), list.SerializeAsString()).ok());
        break;
    }
    if (how != kLiveNoMeta) {
      slotdbpb::RegionMeta meta;
      meta.set_slot_sn(kSlot);
      meta.set_region_sn(kOther);
      if (how == kDeletedRegion) meta.mutable_deleted()->set_deleted(true);
      EXPECT_TRUE(db->Put(w, RegionPrefix('@', kOther), meta.SerializeAsString()).ok());
    }
    return shared;
  }
  // Region 9 of slot 2's database, beside slot 1's, names one of region 5's
  // chunks in its block index; kOtherSlotUnreadable: slot 2's directory
  // holds no database.
  uint64_t ShareThroughAnotherSlot(Sharing how) {
    const std::filesystem::path dir = root_ / "pool-1" / "fs" / ("index-" + std::to_string(kSlot + 1));
    std::filesystem::create_directories(dir);
    if (how == kOtherSlotUnreadable) return 0;
    constexpr int64_t kOther = 9;
    std::unique_ptr<rocksdb::DB> db = OpenIndexDb(kSlot + 1);
    if (!db) return 0;
    const rocksdb::WriteOptions w;
    slotdbpb::RegionBlock b;
    b.mutable_chunk()->set_chunk_id(old_);
    EXPECT_TRUE(db->Put(w, DataIndexKey(kOther, 3, 1, false), b.SerializeAsString()).ok());
    slotdbpb::RegionMeta meta;
    meta.set_slot_sn(kSlot + 1);
    meta.set_region_sn(kOther);
    EXPECT_TRUE(db->Put(w, RegionPrefix('@', kOther), meta.SerializeAsString()).ok());
    return old_;
  }
  // A store of `servers` chunk servers, each vdisk holding `disk_bytes`.
  void RestartStore(uint32_t servers, uint64_t disk_bytes) {
    io_.reset();
    store_.reset();
    chunkstore::StandinOptions so;
    so.listen = "127.0.0.1:0";
    so.log = [](std::string_view) {};
    so.servers = servers;
    so.disk_bytes = disk_bytes;
    store_ = std::make_unique<chunkstore::StandinChunkStore>(so);
    ASSERT_EQ(store_->Start(), "");
    master_ = store_->master_address().as_str();
    io_ = std::make_unique<ChunkIo>(master_);
    ASSERT_EQ(io_->Init(), 0);
  }
  void SetServersGone(bool gone) {
    for (uint32_t n = 1; n <= 4; ++n) ASSERT_EQ(store_->SetServerGone(n, gone), "");
  }

  void StartServer(GcServerOptions o = {}) {
    o.listen = "127.0.0.1:0";
    if (o.db_roots.empty()) o.db_root = root_.string();
    o.chunkstore = master_;
    o.answer_timeout_ms = 20000;
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(log_mu_);
      log_.push_back(line);
    };
    server_ = std::make_unique<GcServer>(o);
    ASSERT_EQ(server_->Start(), "");
  }

  // Asks for a job of version 2 with C current (a delete-level job as the
  // server asks for it: version 0, no current chunk unless `with_current`);
  // false when the call failed.
  bool RequestJob(FakeStorage* storage, gcservicepb::JobLevel level = gcservicepb::kJobLevelNormal,
                  bool with_current = true) {
    return RequestJobOf(storage, level, with_current, kRegion, "");
  }
  // The same for region `region` of the storage server at `server` ("" :
  // none named, ip and port 0).
  bool RequestJobOf(FakeStorage* storage, gcservicepb::JobLevel level, bool with_current, int64_t region,
                    const std::string& server) {
    rpc::Channel channel;
    rpc::ChannelOptions options;
    options.timeout_ms = 5000;
    if (channel.Init(server_->address(), &options) != 0) return false;
    gcservicepb::GCService_Stub stub(&channel);
    rpc::Controller cntl;
    rpc::StreamOptions so;
    so.handler = storage;
    rpc::StreamId id = rpc::INVALID_STREAM_ID;
    if (rpc::StreamCreate(&id, cntl, &so) != 0) return false;
    {
      std::lock_guard<std::mutex> l(storage->mu);
      storage->id = id;
    }
    gcservicepb::GCJobRequest req;
    if (!server.empty()) {
      uint16_t port = 0;
      req.set_ip(common::StrToInAddr(server, &port));
      req.set_port(port);  // network order, as the storage server sends it
    }
    req.set_pool_id(1);
    req.set_slot_sn(kSlot);
    req.set_region_sn(region);
    const bool deleting = level == gcservicepb::kJobLevelDelete;
    req.set_version(deleting ? 0 : 2);
    req.set_job_level(level);
    if (with_current) req.add_slot_server_current_chunk_id(current_);
    req.set_timer_interval(1);
    req.set_task_id(7);
    gcservicepb::GCJobResponse resp;
    stub.GCJob(&cntl, &req, &resp, nullptr);
    if (cntl.Failed()) {
      rpc::StreamClose(id);
      return false;
    }
    return true;
  }

  // Waits until the job ended on the GC server.
  void WaitEnded(int n = 1) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (server_->jobs_ended() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(server_->jobs_ended(), n);
  }
  // Fills a store of `disk` bytes a vdisk through `filler` after `room`
  // took five blocks, then deletes `room`: about five blocks' room is left.
  void FillLeavingFiveBlocks(uint64_t disk, uint64_t room, uint64_t filler) {
    const uint64_t stored = kBlockBytes + kMetaBytes;
    ASSERT_EQ(io_->Append(room, std::string(5 * kBlockBytes, 'r'), std::string(5 * kMetaBytes, '\0')), 0);
    for (uint32_t filled = 0; filled < disk / stored; ++filled) {
      const int rc = io_->Append(filler, BlockData(filled % 26), BlockMeta(0, 1, BlockData(filled % 26)));
      if (rc != 0) {
        ASSERT_EQ(rc, -error::kErrorChunkDiskFull);
        break;
      }
    }
    ASSERT_EQ(io_->Delete(room), 0);
  }
  // Lists `ids` as the region's chunks, in that order.
  static void ListChunks(rocksdb::DB& db, std::initializer_list<uint64_t> ids) {
    int64_t seq = 0;
    for (uint64_t id : ids) {
      ASSERT_TRUE(db.Put(rocksdb::WriteOptions(), ChunkListKey(kRegion, 0, ++seq), ListOf(id)).ok());
    }
  }
  // Starts the server, runs one normal job to its end and gives back what
  // the storage side was sent, in order.
  void RunOneJob(std::vector<Task>* tasks) {
    StartServer();
    FakeStorage& storage = *NewStorage();
    ASSERT_TRUE(RequestJob(&storage));
    WaitFinish(&storage);
    WaitEnded();
    ASSERT_EQ(server_->jobs_finished(), 1);
    std::lock_guard<std::mutex> l(storage.mu);
    *tasks = storage.tasks;
  }
  // Waits until the storage side took the FinishJob.
  static void WaitFinish(FakeStorage* storage) {
    std::unique_lock<std::mutex> l(storage->mu);
    ASSERT_TRUE(storage->cv.wait_for(l, kWait, [&] { return storage->finished; }));
  }
  bool Exists(uint64_t chunk) {
    uint32_t length = 0;
    bool sealed = false;
    return io_->Query(chunk, &length, &sealed) == 0;
  }

  std::filesystem::path root_;
  std::unique_ptr<chunkstore::StandinChunkStore> store_;
  std::string master_;
  std::unique_ptr<ChunkIo> io_;
  std::unique_ptr<GcServer> server_;
  uint64_t old_ = 0, current_ = 0;
  uint64_t gc_appended_ = 0, gc_last_ = 0, released_ = 0, neighbour_ = 0;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(GcServerTest, CollectsAChunkAndRepointsItsLiveBlocksBeforeDeletingIt) {
  MakeRegion();
  std::vector<Task> tasks;
  RunOneJob(&tasks);
  // Flush first; the new chunk is named before the index points into it;
  // the lists after the index changes; FinishJob last.
  EXPECT_EQ(Kinds(tasks),
            (std::vector<int>{Task::kFlushDb, Task::kSubmitGcInfo, Task::kModifyChunkList, Task::kModifyDataIndex,
                              Task::kDeleteDataIndex, Task::kFlushDataIndex, Task::kFinishJob}));
  EXPECT_NE(First(tasks, Task::kJobStatusReport), nullptr);

  const auto& named = First(tasks, Task::kModifyChunkList)->modify_chunk_list().chunk_list();
  EXPECT_EQ(named.category(), gcservicepb::ChunkList::kCategoryGC);
  EXPECT_EQ(named.operate(), gcservicepb::ChunkList::kOperationAppend);
  ASSERT_EQ(named.chunk_id_size(), 1);
  const uint64_t fresh = named.chunk_id(0);

  const auto& modify = First(tasks, Task::kModifyDataIndex)->modify_data_index();
  EXPECT_EQ(modify.region_sn(), kRegion);
  ASSERT_EQ(modify.data_index_size(), 2);
  for (int i = 0; i < 2; ++i) {
    const gcservicepb::DataIndex& d = modify.data_index(i);
    EXPECT_EQ(d.lba(), 6u + i);
    EXPECT_EQ(d.version(), 1u);
    EXPECT_EQ(d.old_block().chunk().chunk_id(), old_);
    EXPECT_EQ(d.old_block().chunk().chunk_lba(), 6u + i);
    EXPECT_EQ(d.block().chunk().chunk_id(), fresh);
    EXPECT_EQ(d.block().chunk().chunk_lba(), static_cast<uint32_t>(i));
    EXPECT_EQ(d.block().chunk().crc32(), d.old_block().chunk().crc32());
    EXPECT_EQ(d.block().chunk().source(), slotdbpb::RegionBlock::Chunk::GC);
  }
  // LBAs 0-5 at version 1 are superseded by version 2.
  const auto& drops = First(tasks, Task::kDeleteDataIndex)->delete_data_index();
  ASSERT_EQ(drops.data_index_size(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(drops.data_index(i).lba(), static_cast<uint32_t>(i));
    EXPECT_EQ(drops.data_index(i).version(), 1u);
  }
  const auto& flush = First(tasks, Task::kFlushDataIndex)->flush_data_index();
  EXPECT_EQ(std::vector<int64_t>(flush.chunk_list().begin(), flush.chunk_list().end()),
            std::vector<int64_t>{static_cast<int64_t>(fresh)});
  EXPECT_EQ(std::vector<int64_t>(flush.delete_chunk_list().begin(), flush.delete_chunk_list().end()),
            std::vector<int64_t>{static_cast<int64_t>(old_)});
  // Sequence 1 names only the collected chunk.
  EXPECT_EQ(std::vector<int32_t>(flush.chunk_sn().begin(), flush.chunk_sn().end()), std::vector<int32_t>{2});
  EXPECT_GT(flush.moved_data_num2hot(), 0);
  EXPECT_EQ(First(tasks, Task::kFinishJob)->finish_job().header().error_code(), 0);

  // The new chunk reads back as the server's reader checks it; the old one
  // is gone.
  std::string data, metas;
  ASSERT_EQ(io_->Read(fresh, 0, 2 * kBlockBytes, &data, &metas), 0);
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(data.substr(i * kBlockBytes, kBlockBytes), BlockData(6 + i));
    common::IOSlice d, m;
    d = data.substr(i * kBlockBytes, kBlockBytes);
    m = metas.substr(i * kMetaBytes, kMetaBytes);
    EXPECT_EQ(kv::communal::regionchunk::VerifyIO(6 + i, 1, d, m, true), 0);
  }
  EXPECT_FALSE(Exists(old_));
  EXPECT_TRUE(Exists(current_));
}

// The copy finds the store full part-way: chunk A's two live blocks moved,
// then B's ten found no room. What moved stays moved: A's blocks are
// repointed and A goes, freeing more than its copies took; B, whose blocks
// did not all move, stays, and so do its index entries.
TEST_F(GcServerTest, AStoreFullPartWayKeepsTheMovesDoneAndCollectsTheChunksTheyEmptied) {
  // Three replicas on three vdisks: every chunk takes the same room on each.
  constexpr uint64_t kDisk = 1 << 20;
  constexpr uint64_t kStored = kBlockBytes + kMetaBytes;
  constexpr int kRep = 1;
  RestartStore(3, kDisk);
  uint64_t a = 0, b = 0, room = 0, filler = 0;
  for (uint64_t* c : {&a, &b, &current_, &room, &filler}) ASSERT_EQ(io_->Alloc(kRep, c), 0);
  auto blocks = [](uint32_t from, uint32_t to, int64_t version, std::string* data, std::string* metas) {
    for (uint32_t lba = from; lba < to; ++lba) {
      *data += BlockData(lba);
      *metas += BlockMeta(lba, version, BlockData(lba));
    }
  };
  std::string data, metas;
  blocks(0, 10, 1, &data, &metas);
  ASSERT_EQ(io_->Append(a, data, metas), 0);
  data.clear();
  metas.clear();
  blocks(10, 30, 1, &data, &metas);
  ASSERT_EQ(io_->Append(b, data, metas), 0);
  data.clear();
  metas.clear();
  blocks(0, 8, 2, &data, &metas);
  blocks(10, 20, 2, &data, &metas);
  ASSERT_EQ(io_->Append(current_, data, metas), 0);
  ASSERT_EQ(io_->Seal(a), 0);
  ASSERT_EQ(io_->Seal(b), 0);
  // Fill the store, then free five blocks' room: A's two fit, B's ten not.
  ASSERT_NO_FATAL_FAILURE(FillLeavingFiveBlocks(kDisk, room, filler));
  for (uint32_t v = 1; v <= 3; ++v) {
    const uint64_t free_bytes = kDisk - store_->core().used_bytes(v);
    ASSERT_GE(free_bytes, 2 * kStored) << "vdisk " << v;
    ASSERT_LT(free_bytes, 10 * kStored) << "vdisk " << v;
  }

  {
    std::unique_ptr<rocksdb::DB> db = OpenIndexDb();
    ASSERT_TRUE(db);
    for (uint32_t lba = 0; lba < 10; ++lba) PutBlock(*db, lba, 1, a, lba);
    for (uint32_t lba = 10; lba < 30; ++lba) PutBlock(*db, lba, 1, b, lba - 10);
    for (uint32_t lba = 0; lba < 8; ++lba) PutBlock(*db, lba, 2, current_, lba);
    for (uint32_t lba = 10; lba < 20; ++lba) PutBlock(*db, lba, 2, current_, lba - 2);
    ASSERT_NO_FATAL_FAILURE(ListChunks(*db, {a, b, current_}));
  }
  std::vector<Task> tasks;
  RunOneJob(&tasks);
  EXPECT_EQ(First(tasks, Task::kFinishJob)->finish_job().header().error_code(), 0);
  const Task* modify = First(tasks, Task::kModifyDataIndex);
  ASSERT_NE(modify, nullptr);
  ASSERT_EQ(modify->modify_data_index().data_index_size(), 2);
  const uint64_t fresh = modify->modify_data_index().data_index(0).block().chunk().chunk_id();
  for (int i = 0; i < 2; ++i) {
    const gcservicepb::DataIndex& d = modify->modify_data_index().data_index(i);
    EXPECT_EQ(d.lba(), 8u + i);
    EXPECT_EQ(d.old_block().chunk().chunk_id(), a);
    EXPECT_EQ(d.block().chunk().chunk_id(), fresh);
  }
  const auto& flush = First(tasks, Task::kFlushDataIndex)->flush_data_index();
  EXPECT_EQ(std::vector<int64_t>(flush.delete_chunk_list().begin(), flush.delete_chunk_list().end()),
            std::vector<int64_t>{static_cast<int64_t>(a)});
  // Only the record naming A is trimmed; B's stays.
  EXPECT_EQ(std::vector<int32_t>(flush.chunk_sn().begin(), flush.chunk_sn().end()), std::vector<int32_t>{2});
  EXPECT_FALSE(Exists(a));
  EXPECT_TRUE(Exists(b));
  // The moved blocks read back from the sealed copy as the server checks them.
  uint32_t length = 0;
  bool sealed = false;
  ASSERT_EQ(io_->Query(fresh, &length, &sealed), 0);
  EXPECT_TRUE(sealed);
  EXPECT_EQ(length, 2 * kBlockBytes);
  std::string got, got_metas;
  ASSERT_EQ(io_->Read(fresh, 0, 2 * kBlockBytes, &got, &got_metas), 0);
  for (uint32_t i = 0; i < 2; ++i) {
    common::IOSlice d, m;
    d = got.substr(i * kBlockBytes, kBlockBytes);
    m = got_metas.substr(i * kMetaBytes, kMetaBytes);
    EXPECT_EQ(kv::communal::regionchunk::VerifyIO(8 + i, 1, d, m, true), 0);
  }
}

// As above, but the chunk listed first holds the most live blocks: A ten
// of twenty, B two of ten, room for five. B's copies free the most per
// block copied and go first, so B goes; A's would have taken the room and
// emptied no chunk.
TEST_F(GcServerTest, AFullStoreCopiesTheChunksThatFreeTheMostFirst) {
  constexpr uint64_t kDisk = 1 << 20;
  constexpr uint64_t kStored = kBlockBytes + kMetaBytes;
  constexpr int kRep = 1;
  RestartStore(3, kDisk);
  uint64_t a = 0, b = 0, room = 0, filler = 0;
  for (uint64_t* c : {&a, &b, &current_, &room, &filler}) ASSERT_EQ(io_->Alloc(kRep, c), 0);
  auto append = [&](uint64_t chunk, std::vector<std::pair<uint32_t, int64_t>> blocks) {
    std::string data, metas;
    for (auto [lba, version] : blocks) {
      data += BlockData(lba);
      metas += BlockMeta(lba, version, BlockData(lba));
    }
    ASSERT_EQ(io_->Append(chunk, data, metas), 0);
  };
  auto range = [](uint32_t from, uint32_t to, int64_t version) {
    std::vector<std::pair<uint32_t, int64_t>> out;
    for (uint32_t lba = from; lba < to; ++lba) out.emplace_back(lba, version);
    return out;
  };
  append(a, range(0, 20, 1));
  append(b, range(20, 30, 1));
  std::vector<std::pair<uint32_t, int64_t>> newer = range(0, 10, 2);
  for (auto e : range(20, 28, 2)) newer.push_back(e);
  append(current_, newer);
  ASSERT_EQ(io_->Seal(a), 0);
  ASSERT_EQ(io_->Seal(b), 0);
  ASSERT_NO_FATAL_FAILURE(FillLeavingFiveBlocks(kDisk, room, filler));
  for (uint32_t v = 1; v <= 3; ++v) {
    const uint64_t free_bytes = kDisk - store_->core().used_bytes(v);
    ASSERT_GE(free_bytes, 2 * kStored) << "vdisk " << v;
    ASSERT_LT(free_bytes, 10 * kStored) << "vdisk " << v;
  }
  {
    std::unique_ptr<rocksdb::DB> db = OpenIndexDb();
    ASSERT_TRUE(db);
    for (uint32_t lba = 0; lba < 20; ++lba) PutBlock(*db, lba, 1, a, lba);
    for (uint32_t lba = 20; lba < 30; ++lba) PutBlock(*db, lba, 1, b, lba - 20);
    for (uint32_t lba = 0; lba < 10; ++lba) PutBlock(*db, lba, 2, current_, lba);
    for (uint32_t lba = 20; lba < 28; ++lba) PutBlock(*db, lba, 2, current_, lba - 10);
    ASSERT_NO_FATAL_FAILURE(ListChunks(*db, {a, b, current_}));
  }
  std::vector<Task> tasks;
  RunOneJob(&tasks);
  EXPECT_EQ(First(tasks, Task::kFinishJob)->finish_job().header().error_code(), 0);
  const Task* modify = First(tasks, Task::kModifyDataIndex);
  ASSERT_NE(modify, nullptr);
  ASSERT_GE(modify->modify_data_index().data_index_size(), 2);
  for (int i = 0; i < 2; ++i) {
    const gcservicepb::DataIndex& d = modify->modify_data_index().data_index(i);
    EXPECT_EQ(d.lba(), 28u + i);
    EXPECT_EQ(d.old_block().chunk().chunk_id(), b);
  }
  const auto& flush = First(tasks, Task::kFlushDataIndex)->flush_data_index();
  EXPECT_EQ(std::vector<int64_t>(flush.delete_chunk_list().begin(), flush.delete_chunk_list().end()),
            std::vector<int64_t>{static_cast<int64_t>(b)});
  EXPECT_TRUE(Exists(a));
  EXPECT_FALSE(Exists(b));
}

// The store fills in the middle of a chunk's copies: A's ten live blocks lie
// apart (every other one was overwritten), so they go one append each, and
// only about five find room. A stays, so its copies would hold that room and
// free nothing: they are dropped, the index keeps pointing into A, and the
// new chunk, holding no copy that is kept, goes at once, its room back.
TEST_F(GcServerTest, AStoreFullMidChunkDropsThatChunksCopiesAndGivesTheirRoomBack) {
  constexpr uint64_t kDisk = 1 << 20;
  constexpr uint64_t kStored = kBlockBytes + kMetaBytes;
  constexpr int kRep = 1;
  RestartStore(3, kDisk);
  uint64_t a = 0, room = 0, filler = 0;
  for (uint64_t* c : {&a, &current_, &room, &filler}) ASSERT_EQ(io_->Alloc(kRep, c), 0);
  std::string data, metas;
  for (uint32_t lba = 0; lba < 20; ++lba) {
    data += BlockData(lba);
    metas += BlockMeta(lba, 1, BlockData(lba));
  }
  ASSERT_EQ(io_->Append(a, data, metas), 0);
  data.clear();
  metas.clear();
  for (uint32_t lba = 0; lba < 20; lba += 2) {
    data += BlockData(lba);
    metas += BlockMeta(lba, 2, BlockData(lba));
  }
  ASSERT_EQ(io_->Append(current_, data, metas), 0);
  ASSERT_EQ(io_->Seal(a), 0);
  ASSERT_NO_FATAL_FAILURE(FillLeavingFiveBlocks(kDisk, room, filler));
  std::vector<uint64_t> used_before;
  for (uint32_t v = 1; v <= 3; ++v) {
    used_before.push_back(store_->core().used_bytes(v));
    const uint64_t free_bytes = kDisk - used_before.back();
    ASSERT_GE(free_bytes, 2 * kStored) << "vdisk " << v;
    ASSERT_LT(free_bytes, 10 * kStored) << "vdisk " << v;
  }
  {
    std::unique_ptr<rocksdb::DB> db = OpenIndexDb();
    ASSERT_TRUE(db);
    for (uint32_t lba = 0; lba < 20; ++lba) PutBlock(*db, lba, 1, a, lba);
    for (uint32_t lba = 0; lba < 20; lba += 2) PutBlock(*db, lba, 2, current_, lba / 2);
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), ChunkListKey(kRegion, 0, 1), ListOf(a)).ok());
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), ChunkListKey(kRegion, 0, 2), ListOf(current_)).ok());
  }
  std::vector<Task> tasks;
  RunOneJob(&tasks);
  EXPECT_EQ(First(tasks, Task::kFinishJob)->finish_job().header().error_code(), 0);
  const Task* named = First(tasks, Task::kModifyChunkList);
  ASSERT_NE(named, nullptr);
  const uint64_t fresh = named->modify_chunk_list().chunk_list().chunk_id(0);
  EXPECT_EQ(First(tasks, Task::kModifyDataIndex), nullptr);
  const auto& flush = First(tasks, Task::kFlushDataIndex)->flush_data_index();
  EXPECT_TRUE(flush.delete_chunk_list().empty());
  EXPECT_TRUE(Exists(a));
  EXPECT_FALSE(Exists(fresh));
  for (uint32_t v = 1; v <= 3; ++v) {
    EXPECT_LE(store_->core().used_bytes(v), used_before[v - 1] + kStored) << "vdisk " << v;
  }
}

// A chunk that a live region of the slot also names is no candidate: its
// blocks stay where they are and it is neither collected nor deleted.
TEST_F(GcServerTest, ANormalJobLeavesAChunkAnotherLiveRegionNames) {
  MakeRegion();
  ASSERT_EQ(ShareAChunk(kLiveLogList), old_);
  StartServer();
  FakeStorage& storage = *NewStorage();
  ASSERT_TRUE(RequestJob(&storage));
  WaitFinish(&storage);
  WaitEnded();
  EXPECT_EQ(server_->jobs_finished(), 1);
  {
    std::lock_guard<std::mutex> l(storage.mu);
    EXPECT_EQ(First(storage.tasks, Task::kModifyChunkList), nullptr);
    EXPECT_EQ(First(storage.tasks, Task::kModifyDataIndex), nullptr);
    const Task* flush = First(storage.tasks, Task::kFlushDataIndex);
    ASSERT_NE(flush, nullptr);
    EXPECT_EQ(flush->flush_data_index().delete_chunk_list_size(), 0);
    EXPECT_EQ(First(storage.tasks, Task::kFinishJob)->finish_job().header().error_code(), 0);
  }
  EXPECT_TRUE(Exists(old_));
}

// Each case fails the job at a step before the index moves: FinishJob
// carries the code, no index task is sent, the old chunk stays and a new
// chunk the server was asked to name is deleted (nothing else is).
TEST_F(GcServerTest, AJobThatCannotGoOnEndsBeforeTheIndexMoves) {
  struct Case {
    const char* name;
    int failing_kind;
    int code;
    bool bad_meta;
    int want;  // FinishJob's code
  };
  const Case cases[] = {
      {"flush refused", Task::kFlushDb, -13151, false, -13151},
      {"chunk list refused", Task::kModifyChunkList, 13003, false, 13003},
      {"block meta names another LBA", 0, 0, true, -error::kErrorSSReadIncorrectLba},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    MakeRegion(c.bad_meta);
    const int64_t purges_before = store_->CallCount("purge");
    StartServer();
    FakeStorage& storage = *NewStorage();
    if (c.failing_kind != 0) storage.codes[c.failing_kind] = c.code;
    ASSERT_TRUE(RequestJob(&storage));
    WaitFinish(&storage);
    WaitEnded();
    EXPECT_EQ(server_->jobs_finished(), 0);
    std::lock_guard<std::mutex> l(storage.mu);
    const Task* finish = First(storage.tasks, Task::kFinishJob);
    ASSERT_NE(finish, nullptr);
    EXPECT_EQ(finish->finish_job().header().error_code(), c.want);
    EXPECT_EQ(First(storage.tasks, Task::kModifyDataIndex), nullptr);
    EXPECT_EQ(First(storage.tasks, Task::kDeleteDataIndex), nullptr);
    EXPECT_EQ(First(storage.tasks, Task::kFlushDataIndex), nullptr);
    EXPECT_TRUE(Exists(old_));
    // The store keeps nothing for an id never written, but a real one keeps
    // the allocation: the job must give it back.
    EXPECT_EQ(store_->CallCount("purge") > purges_before, First(storage.tasks, Task::kModifyChunkList) != nullptr);
    ++n;
  }
  EXPECT_EQ(n, 3);
}

// A job that fails once the server took some of its index changes says in
// its end line what the index took; one failing before any says nothing
// changed. The old chunk stays either way: the flush never came.
TEST_F(GcServerTest, AJobsEndLineSaysWhatTheIndexTookBeforeItFailed) {
  struct Case {
    const char* name;
    int failing_kind;
    const char* logged;
  };
  const Case cases[] = {
      {"flush refused", Task::kFlushDb, "FlushDb failed (code -13151, result -13151); nothing of it changed the index"},
      {"drops refused", Task::kDeleteDataIndex,
       "DeleteDataIndex failed (code -13151, result -13151); the index took 2 moved blocks and 0 dropped entries, "
       "unflushed"},
      {"index flush refused", Task::kFlushDataIndex,
       "FlushDataIndex failed (code -13151, result -13151); the index took 2 moved blocks and 6 dropped entries, "
       "unflushed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    MakeRegion();
    StartServer();
    FakeStorage& storage = *NewStorage();
    storage.codes[c.failing_kind] = -13151;
    ASSERT_TRUE(RequestJob(&storage));
    WaitFinish(&storage);
    WaitEnded();
    EXPECT_EQ(server_->jobs_finished(), 0);
    // The end line follows the count.
    const std::string want = std::string("ended: ") + c.logged;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    std::vector<std::string> lines;
    bool logged = false;
    while (!logged && std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> g(log_mu_);
        lines = log_;
      }
      for (const std::string& line : lines) logged = logged || line.find(want) != std::string::npos;
      if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(logged) << want << "\nlogged:\n" << ::testing::PrintToString(lines);
    EXPECT_TRUE(Exists(old_));
  }
}

// A job whose index flush failed has its lists written already, the
// chunks it released among them, while its index moves last only as long as
// the server keeps them: a restart or a move of the slot may find the index
// as it was. The next job reads the index the server made durable and
// deletes a released chunk only once that index no longer names it; one it
// still names goes back to the GC chunk list, its live blocks move again,
// and it goes only after that job's own index flush.
TEST_F(GcServerTest, AReleasedChunkGoesOnlyOnceTheDurableIndexNoLongerNamesIt) {
  struct Case {
    const char* name;
    bool moves_lasted;  // the first job's index moves and drops are in the index the second reads
  };
  const Case cases[] = {{"moves lasted", true}, {"moves lost", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    MakeRegion();
    StartServer();
    FakeStorage& first = *NewStorage();
    first.codes[Task::kFlushDataIndex] = -error::kErrorSSSlotUnwritable;
    ASSERT_TRUE(RequestJob(&first));
    WaitFinish(&first);
    WaitEnded();
    ASSERT_TRUE(Exists(old_));
    {
      // What the server holds of the first job: its records, written before
      // the flush that failed, and its index changes when they lasted.
      std::lock_guard<std::mutex> l(first.mu);
      const Task* flush = First(first.tasks, Task::kFlushDataIndex);
      ASSERT_NE(flush, nullptr);
      const gcservicepb::FlushDataIndex& f = flush->flush_data_index();
      ASSERT_EQ(f.delete_chunk_list_size(), 1);
      ASSERT_EQ(f.delete_chunk_list(0), static_cast<int64_t>(old_));
      std::unique_ptr<rocksdb::DB> db = OpenIndexDb();
      ASSERT_TRUE(db);
      const rocksdb::WriteOptions w;
      slotdbpb::ChunkList last;
      for (int64_t id : f.chunk_list()) last.add_chunk_id(static_cast<uint64_t>(id));
      ASSERT_TRUE(db->Put(w, RegionPrefix('J', kRegion), last.SerializeAsString()).ok());
      ASSERT_TRUE(db->Put(w, ChunkIdKey('I', kRegion, old_), ListOf(old_)).ok());
      ASSERT_EQ(f.chunk_sn_size(), 1);
      for (int64_t seq = 0; seq < f.chunk_sn(0); ++seq) ASSERT_TRUE(db->Delete(w, ChunkListKey(kRegion, 0, seq)).ok());
      if (c.moves_lasted) {
        for (const gcservicepb::DataIndex& d :
             First(first.tasks, Task::kModifyDataIndex)->modify_data_index().data_index()) {
          ASSERT_TRUE(db->Put(w, DataIndexKey(kRegion, d.lba(), static_cast<int64_t>(d.version()), false),
                              d.block().SerializeAsString())
                          .ok());
        }
        for (const gcservicepb::DataIndex& d :
             First(first.tasks, Task::kDeleteDataIndex)->delete_data_index().data_index()) {
          ASSERT_TRUE(db->Delete(w, DataIndexKey(kRegion, d.lba(), static_cast<int64_t>(d.version()), false)).ok());
        }
      }
    }

    FakeStorage& second = *NewStorage();
    ASSERT_TRUE(RequestJob(&second));
    WaitFinish(&second);
    WaitEnded(2);
    EXPECT_EQ(server_->jobs_finished(), 1);
    std::lock_guard<std::mutex> l(second.mu);
    const Task* legacy = First(second.tasks, Task::kUpdateDelchunkLegacy);
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(legacy->update_delchunk_legacy().chunk_list_size(), 0);
    const Task* finish = First(second.tasks, Task::kFinishJob);
    ASSERT_NE(finish, nullptr);
    EXPECT_EQ(finish->finish_job().header().error_code(), 0);
    const Task* flush = First(second.tasks, Task::kFlushDataIndex);
    ASSERT_NE(flush, nullptr);
    const auto& released = flush->flush_data_index().delete_chunk_list();
    if (c.moves_lasted) {
      // Deleted at once; the job moves nothing of it.
      EXPECT_FALSE(Exists(old_));
      EXPECT_EQ(First(second.tasks, Task::kModifyDataIndex), nullptr);
      EXPECT_EQ(std::count(released.begin(), released.end(), static_cast<int64_t>(old_)), 0);
      continue;
    }
    // LBAs 6 and 7, live in the old chunk, read back where the index names
    // them once the job is done: moved into a new chunk.
    const Task* modify = First(second.tasks, Task::kModifyDataIndex);
    for (uint32_t lba : {6u, 7u}) {
      slotdbpb::RegionBlock at;
      at.mutable_chunk()->set_chunk_id(old_);
      at.mutable_chunk()->set_chunk_lba(lba);
      if (modify != nullptr) {
        for (const gcservicepb::DataIndex& d : modify->modify_data_index().data_index()) {
          if (d.lba() == lba) at = d.block();
        }
      }
      std::string data, metas;
      ASSERT_EQ(io_->Read(at.chunk().chunk_id(), at.chunk().chunk_lba() * kBlockBytes, kBlockBytes, &data, &metas), 0)
          << "LBA " << lba << " is lost with chunk " << at.chunk().chunk_id();
      EXPECT_EQ(data, BlockData(lba));
      EXPECT_NE(at.chunk().chunk_id(), old_);
    }
    // It was named in the GC chunk list again before it left the released
    // list.
    const Task* named = First(second.tasks, Task::kModifyChunkList);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(std::vector<uint64_t>(named->modify_chunk_list().chunk_list().chunk_id().begin(),
                                    named->modify_chunk_list().chunk_list().chunk_id().end()),
              std::vector<uint64_t>{old_});
    EXPECT_LT(named - second.tasks.data(), legacy - second.tasks.data());
    // Released again with this job's index flush (beside the first job's
    // new chunk, which nothing names).
    EXPECT_EQ(std::count(released.begin(), released.end(), static_cast<int64_t>(old_)), 1);
  }
}

// A run killed in the middle of a case leaves that case's directory: the
// next run's cases remove those of gone processes and keep a live one's.
TEST(GcServerTestDirs, LeftoversOfGoneRunsAreRemoved) {
  const std::filesystem::path tmp =
      std::filesystem::path(::testing::TempDir()) / ("gcs_dirs_" + std::to_string(::getpid()));
  std::filesystem::remove_all(tmp);
  // A pid above the kernel's largest names no process.
  long pid_max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  ASSERT_GT(pid_max, 0);
  const long gone = pid_max + 1;
  const std::filesystem::path left = tmp / (std::string(kRootPrefix) + std::to_string(gone) + "_ACase");
  const std::filesystem::path live = tmp / (std::string(kRootPrefix) + std::to_string(::getppid()) + "_ACase");
  const std::filesystem::path mine = tmp / (std::string(kRootPrefix) + std::to_string(::getpid()) + "_ACase");
  const std::filesystem::path other = tmp / "gcs_jobless";
  for (const auto& d : {left, live, mine, other}) std::filesystem::create_directories(d / "pool-1" / "fs");
  RemoveLeftoversOfGoneRuns(tmp);
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(mine));
  EXPECT_TRUE(std::filesystem::exists(other));
  std::filesystem::remove_all(tmp);
}

TEST_F(GcServerTest, UnreachableChunkStoreEndsTheJobWithItsCode) {
  MakeRegion();
  GcServerOptions o;
  o.store_timeout_ms = 1000;
  StartServer(o);
  server_.reset();
  // A master address nobody listens on.
  master_ = "127.0.0.1:1";
  StartServer(o);
  FakeStorage& storage = *NewStorage();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(RequestJob(&storage));
  WaitFinish(&storage);
  std::lock_guard<std::mutex> l(storage.mu);
  EXPECT_EQ(First(storage.tasks, Task::kFinishJob)->finish_job().header().error_code(),
            -error::kErrorChunkClientConnectFail);
  // Flushed, then nothing: no chunk could be looked at.
  EXPECT_EQ(Kinds(storage.tasks), (std::vector<int>{Task::kFlushDb, Task::kFinishJob}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

// The storage server goes while the job copies, once it took the new
// chunk's name. The job stops at its next block run instead of copying the
// rest and finding out at the index change: the region's next job, from the
// server started again, is taken at once and runs whole.
TEST_F(GcServerTest, AJobWhoseServerWentStopsCopying) {
  // Chunk A holds LBAs 0 to 3N-1 at version 1, two of every three written
  // again into C: A's N live blocks lie apart, a read each.
  constexpr uint32_t kLive = 24;
  ASSERT_EQ(io_->Alloc(kPool, &old_), 0);
  ASSERT_EQ(io_->Alloc(kPool, &current_), 0);
  std::string data, metas, newer, newer_metas;
  std::unique_ptr<rocksdb::DB> db = OpenIndexDb();
  ASSERT_TRUE(db);
  uint32_t in_current = 0;
  for (uint32_t lba = 0; lba < 3 * kLive; ++lba) {
    data += BlockData(lba);
    metas += BlockMeta(lba, 1, BlockData(lba));
    PutBlock(*db, lba, 1, old_, lba);
    if (lba % 3 == 2) continue;
    newer += BlockData(lba);
    newer_metas += BlockMeta(lba, 2, BlockData(lba));
    PutBlock(*db, lba, 2, current_, in_current++);
  }
  ASSERT_EQ(io_->Append(old_, data, metas), 0);
  ASSERT_EQ(io_->Seal(old_), 0);
  ASSERT_EQ(io_->Append(current_, newer, newer_metas), 0);
  ListChunks(*db, {old_, current_});
  db.reset();
  StartServer();

  // Its calls to the store wait while the server goes, so that the job's
  // next step comes after its stream closed.
  FakeStorage& gone = *NewStorage();
  gone.close_after = Task::kModifyChunkList;
  gone.before_answer = [&](int kind) {
    if (kind != Task::kModifyChunkList) return;
    for (uint32_t n = 1; n <= 4; ++n) store_->SetServerHung(n, true);
  };
  const int64_t reads_before = store_->CallCount("read");
  ASSERT_TRUE(RequestJob(&gone));
  {
    std::unique_lock<std::mutex> l(gone.mu);
    ASSERT_TRUE(gone.cv.wait_for(l, kWait, [&] { return gone.closed; }));
  }
  // The GC server's end sees the close a moment after this one.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (uint32_t n = 1; n <= 4; ++n) store_->SetServerHung(n, false);
  WaitEnded();
  EXPECT_EQ(server_->jobs_finished(), 0);
  EXPECT_EQ(store_->CallCount("read") - reads_before, 1);
  EXPECT_TRUE(Exists(old_));
  {
    std::lock_guard<std::mutex> l(log_mu_);
    const std::string why = "ended: the server's stream closed while copying";
    EXPECT_TRUE(std::any_of(log_.begin(), log_.end(), [&](const std::string& s) { return s.find(why) != s.npos; }))
        << log_.back();
  }

  FakeStorage& next = *NewStorage();
  ASSERT_TRUE(RequestJob(&next));
  WaitFinish(&next);
  WaitEnded(2);
  EXPECT_EQ(server_->jobs_finished(), 1);
  EXPECT_FALSE(Exists(old_));
}

TEST_F(GcServerTest, FaultsRefuseAJobAndDropAStream) {
  MakeRegion();
  GcServerOptions o;
  o.fail_jobs = 1;
  o.drop_stream_after = 1;
  StartServer(o);
  FakeStorage& refused = *NewStorage();
  EXPECT_FALSE(RequestJob(&refused));
  // The next job: its stream is closed after the first answered task.
  FakeStorage& dropped = *NewStorage();
  ASSERT_TRUE(RequestJob(&dropped));
  WaitEnded();
  EXPECT_EQ(server_->jobs_finished(), 0);
  {
    std::unique_lock<std::mutex> l(dropped.mu);
    ASSERT_TRUE(dropped.cv.wait_for(l, kWait, [&] { return dropped.closed; }));
    EXPECT_EQ(Kinds(dropped.tasks), (std::vector<int>{Task::kFlushDb, Task::kSubmitGcInfo}));
  }
  EXPECT_TRUE(Exists(old_));
  // A third job runs whole.
  FakeStorage& whole = *NewStorage();
  ASSERT_TRUE(RequestJob(&whole));
  WaitEnded(2);
  EXPECT_EQ(server_->jobs_finished(), 1);
  EXPECT_FALSE(Exists(old_));
}

// With the slot databases on the stream file system a helper process reads
// them: one that is killed (its client lost the lease), exits with a
// reason, answers in part or hangs fails its job with FinishJob carrying
// the error before anything moved, and the GC server goes on; a complete
// answer on the helper's descriptor 3 (here: no records) lets a job finish.
TEST_F(GcServerTest, AStreamFileSystemReaderThatFailsEndsOnlyItsJob) {
  MakeRegion();
  const std::string helper = (root_ / "reader.sh").string();
  GcServerOptions o;
  o.db_fs_type = 0;
  o.stream.program = helper;
  o.stream.timeout_ms = 1500;
  StartServer(o);
  struct Case {
    const char* name;
    const char* script;
    const char* logged;  // in the job's end line; null: the job finishes
  };
  const Case cases[] = {
      {"killed", "kill -9 $$", "reader: killed by signal 9"},
      {"exits with a reason", "echo 'open index-1 read-only: no CURRENT' >&2; exit 1",
       "reader: exit 1: open index-1 read-only: no CURRENT"},
      {"an answer without its end frame", "printf '\\000\\000\\000\\001D' >&3",
       "reader: its answer ends without its end frame"},
      {"hangs", "exec sleep 30", "reader: timed out after 1500 ms"},
      {"an empty answer", "printf '\\377\\377\\377\\377\\0\\0\\0\\0\\0\\0\\0\\0' >&3", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream f(helper, std::ios::trunc);
      f << "#!/bin/sh\n" << c.script << "\n";
    }
    std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
    FakeStorage& storage = *NewStorage();
    ASSERT_TRUE(RequestJob(&storage));
    WaitFinish(&storage);
    WaitEnded(++n);
    std::lock_guard<std::mutex> l(storage.mu);
    const Task* finish = First(storage.tasks, Task::kFinishJob);
    ASSERT_NE(finish, nullptr);
    if (c.logged == nullptr) {
      EXPECT_EQ(finish->finish_job().header().error_code(), 0);
      EXPECT_EQ(server_->jobs_finished(), 1);
      continue;
    }
    EXPECT_EQ(finish->finish_job().header().error_code(), -error::kErrorKvParseMessageFailed);
    EXPECT_EQ(Kinds(storage.tasks), (std::vector<int>{Task::kFlushDb, Task::kFinishJob}));
    EXPECT_EQ(server_->jobs_finished(), 0);
    // The end line follows the count.
    const std::string want = std::string("ended: slot database: ") + c.logged;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    bool logged = false;
    while (!logged && std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> g(log_mu_);
        for (const std::string& line : log_) logged = logged || line.find(want) != std::string::npos;
      }
      if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(logged) << want;
  }
  EXPECT_TRUE(Exists(old_));
}

// A job of a region being deleted deletes every chunk the region's lists
// name and only then finishes with delete_region; a store that cannot
// answer before the first delete leaves everything, and one lost in the
// middle leaves the rest to the next job. A chunk that a live region of the
// slot still names (in its block index or its lists) stays for it, as does
// one a live region of another slot's database beside it names (one such
// database that cannot be read fails the job, deleting nothing); the names
// of a region marked deleted keep nothing.
TEST_F(GcServerTest, ADeleteLevelJobDeletesTheRegionsChunksThenTheRegion) {
  enum Store { kUp, kGoneBefore, kGoneMidway };
  struct Case {
    const char* name;
    Store store;
    bool name_current;  // the request names C as the server's current chunk
    bool one_gone;      // the released chunk was deleted before the job
    int want;           // FinishJob's code; 1: any error
    Sharing sharing = kNotShared;
  };
  const Case cases[] = {
      {"clean delete", kUp, false, false, 0},
      {"the current chunk named stays", kUp, true, false, 0},
      {"a chunk already gone", kUp, false, true, 0},
      {"chunk store unreachable", kGoneBefore, false, false, -error::kErrorChunkClientConnectFail},
      {"chunk store lost after the first delete", kGoneMidway, false, false, 1},
      {"a chunk a live region's index names stays", kUp, false, false, 0, kLiveIndex},
      {"a chunk a live region's log list names stays", kUp, false, false, 0, kLiveLogList},
      {"a region without stored metadata counts as live", kUp, false, false, 0, kLiveNoMeta},
      {"a deleted region's names keep nothing", kUp, false, false, 0, kDeletedRegion},
      {"a chunk a live region of another slot names stays", kUp, false, false, 0, kOtherSlot},
      {"another slot's database unreadable", kUp, false, false, -error::kErrorKvParseMessageFailed,
       kOtherSlotUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    MakeRegion();
    AddDeleteRecords();
    const uint64_t shared = ShareAChunk(c.sharing);
    const bool keeps_shared = c.sharing != kNotShared && c.sharing != kDeletedRegion && shared != 0;
    const bool keeps_all = c.sharing == kOtherSlotUnreadable;
    if (c.one_gone) {
      ASSERT_EQ(io_->Delete(released_), 0);
    }
    GcServerOptions o;
    // A gone store is found by its calls timing out; a store that is up gets
    // time enough for a slow, loaded host (1 s ran out under AddressSanitizer).
    o.store_timeout_ms = c.store == kUp ? 10000 : 1000;
    int deletes = 0;
    o.on_chunk_deleted = [&](uint64_t) {
      if (c.store == kGoneMidway && ++deletes == 1) SetServersGone(true);
    };
    StartServer(o);
    if (c.store == kGoneBefore) SetServersGone(true);
    FakeStorage& storage = *NewStorage();
    ASSERT_TRUE(RequestJob(&storage, gcservicepb::kJobLevelDelete, c.name_current));
    WaitFinish(&storage);
    WaitEnded();
    if (c.store != kUp) SetServersGone(false);
    {
      std::lock_guard<std::mutex> l(storage.mu);
      // Nothing of the index or the lists moves: the server drops them all.
      EXPECT_EQ(Kinds(storage.tasks), (std::vector<int>{Task::kFlushDb, Task::kFinishJob}));
      const gcservicepb::FinishJob& finish = First(storage.tasks, Task::kFinishJob)->finish_job();
      if (c.want == 1) {
        EXPECT_NE(finish.header().error_code(), 0);
      } else {
        EXPECT_EQ(finish.header().error_code(), c.want);
      }
      EXPECT_EQ(finish.delete_region(), c.want == 0);
      EXPECT_EQ(finish.gc_level(), gcservicepb::kJobLevelDelete);
      EXPECT_EQ(finish.region_sn(), kRegion);
    }
    EXPECT_EQ(server_->jobs_finished(), c.want == 0 ? 1 : 0);
    const std::vector<uint64_t> region = {old_, current_, gc_appended_, gc_last_, released_};
    int left = 0;
    for (uint64_t chunk : region) left += Exists(chunk) ? 1 : 0;
    switch (c.store) {
      case kUp:
        if (keeps_all) {
          EXPECT_EQ(left, 5);
          break;
        }
        EXPECT_EQ(left, (c.name_current ? 1 : 0) + (keeps_shared ? 1 : 0));
        EXPECT_EQ(Exists(current_), c.name_current);
        if (shared != 0) {
          EXPECT_EQ(Exists(shared), keeps_shared);
        }
        break;
      case kGoneBefore:
        EXPECT_EQ(left, 5);
        break;
      case kGoneMidway: {
        EXPECT_EQ(left, 4);
        // The next job deletes the rest, the one deleted counting as done.
        FakeStorage& again = *NewStorage();
        ASSERT_TRUE(RequestJob(&again, gcservicepb::kJobLevelDelete, false));
        WaitFinish(&again);
        WaitEnded(2);
        std::lock_guard<std::mutex> l(again.mu);
        const gcservicepb::FinishJob& finish = First(again.tasks, Task::kFinishJob)->finish_job();
        EXPECT_EQ(finish.header().error_code(), 0);
        EXPECT_TRUE(finish.delete_region());
        for (uint64_t chunk : region) EXPECT_FALSE(Exists(chunk)) << chunk;
        break;
      }
    }
    EXPECT_TRUE(Exists(neighbour_));
  }
}

// Several jobs at once, up to max_jobs; those beyond wait in order, told
// kStatusQueueing meanwhile, and run as places free. A second job of a
// region that runs is refused; one of a region that waits takes the waiting
// job's place (its server gave that one up) and the first one's stream is
// closed unrun.
TEST_F(GcServerTest, JobsBeyondTheLimitWaitTheirTurn) {
  MakeRegion();  // the slot's database
  GcServerOptions o;
  o.max_delete_jobs = 2;
  o.task_delay_ms = 1500;  // each job's first task comes that much later
  StartServer(o);
  std::vector<FakeStorage*> storages;
  for (int64_t region : {11, 12, 13, 14}) {
    storages.push_back(NewStorage());
    ASSERT_TRUE(RequestJobOf(storages.back(), gcservicepb::kJobLevelDelete, false, region, "127.0.0.1:9050"));
  }
  // 11 and 12 run (for 1.5 s at least), 13 and 14 wait.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (server_->most_running() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server_->most_running(), 2);
  FakeStorage& running_again = *NewStorage();
  EXPECT_FALSE(RequestJobOf(&running_again, gcservicepb::kJobLevelDelete, false, 11, "127.0.0.1:9050"));
  EXPECT_EQ(server_->jobs_refused(), 1);
  FakeStorage& again = *NewStorage();
  ASSERT_TRUE(RequestJobOf(&again, gcservicepb::kJobLevelDelete, false, 13, "127.0.0.1:9050"));
  EXPECT_EQ(server_->jobs_refused(), 1);
  {
    std::unique_lock<std::mutex> l(storages[2]->mu);
    ASSERT_TRUE(storages[2]->cv.wait_for(l, kWait, [&] { return storages[2]->closed; }));
  }
  for (FakeStorage* st : {storages[0], storages[1], &again, storages[3]}) WaitFinish(st);
  WaitEnded(4);
  EXPECT_EQ(server_->jobs_finished(), 4);
  EXPECT_EQ(server_->most_running(), 2);
  {
    std::lock_guard<std::mutex> l(storages[2]->mu);
    EXPECT_FALSE(storages[2]->finished);
    EXPECT_EQ(Kinds(storages[2]->tasks), std::vector<int>{});
  }
  // The new job of 13 kept the first one's turn: it ran before 14, and its
  // first report said it waited, before its flush.
  std::lock_guard<std::mutex> l(again.mu);
  const Task* first_report = First(again.tasks, Task::kJobStatusReport);
  ASSERT_NE(first_report, nullptr);
  EXPECT_EQ(first_report->job_status_report().status(), gcservicepb::JobStatusReport::kStatusQueueing);
  EXPECT_EQ(Kinds(again.tasks), (std::vector<int>{Task::kFlushDb, Task::kFinishJob}));
  std::lock_guard<std::mutex> ll(log_mu_);
  auto at = [&](const std::string& start) {
    return std::find_if(log_.begin(), log_.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; });
  };
  EXPECT_NE(at("gcserver: replace waiting job region=13 slot=1 server=127.0.0.1:9050"), log_.end());
  EXPECT_NE(at("gcserver: refuse job region=11 slot=1 server=127.0.0.1:9050: a job of this region runs already"),
            log_.end());
  ASSERT_NE(at("gcserver: job region=13 "), log_.end());
  ASSERT_NE(at("gcserver: job region=14 "), log_.end());
  EXPECT_LT(at("gcserver: job region=13 "), at("gcserver: job region=14 "));
}

// A job's stream and its handler are let go once the job ended and the
// stream closed, however it ended: run, refused, replaced while it waited,
// or closed by its server while it waited. Jobs by the thousand (a sweep of
// a cluster) kept every one of them.
TEST_F(GcServerTest, NothingOfAJobsStreamIsKeptOnceItEnded) {
  MakeRegion();  // the slot's database
  const size_t handlers_before = GcServer::handlers_kept();
  GcServerOptions o;
  o.max_delete_jobs = 1;
  o.task_delay_ms = 1000;  // each job runs 1 s at least while the others wait
  StartServer(o);
  std::vector<FakeStorage*> run;
  for (int64_t region = 11; region <= 16; ++region) {
    run.push_back(NewStorage());
    run.back()->hold = region == 11;  // it runs, held at its flush, until the others are set
    ASSERT_TRUE(RequestJobOf(run.back(), gcservicepb::kJobLevelDelete, false, region, ""));
  }
  EXPECT_EQ(server_->streams_kept(), 6u);
  ASSERT_TRUE(run[0]->WaitTask(Task::kFlushDb));
  // 11 runs: a second job of it is refused; 16 waits: a second one takes
  // its place; 15's server closes its stream while it waits.
  FakeStorage& refused = *NewStorage();
  EXPECT_FALSE(RequestJobOf(&refused, gcservicepb::kJobLevelDelete, false, 11, ""));
  FakeStorage& again = *NewStorage();
  ASSERT_TRUE(RequestJobOf(&again, gcservicepb::kJobLevelDelete, false, 16, ""));
  rpc::StreamClose(run[4]->id);
  run[0]->Release();
  for (FakeStorage* st : {run[0], run[1], run[2], run[3], &again}) WaitFinish(st);
  WaitEnded(4);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((server_->streams_kept() != 0 || GcServer::handlers_kept() != handlers_before) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server_->streams_kept(), 0u);
  EXPECT_EQ(GcServer::handlers_kept(), handlers_before);
}

// Jobs of regions being deleted wait mostly for the server's flush (up to
// 11 s a job): they run side by side up to their own bound, beside a job
// that copies, and none waits behind another while a place is free. Each
// job is held at its flush: all four flushing at once ran at once.
TEST_F(GcServerTest, DeleteJobsRunSideBySideBesideACopyingJob) {
  MakeRegion();
  GcServerOptions o;
  o.max_jobs = 1;
  o.max_delete_jobs = 3;
  StartServer(o);
  std::vector<FakeStorage*> all = {NewStorage()};
  all.back()->hold = true;
  ASSERT_TRUE(RequestJob(all.back()));
  for (int64_t region : {11, 12, 13}) {
    all.push_back(NewStorage());
    all.back()->hold = true;
    ASSERT_TRUE(RequestJobOf(all.back(), gcservicepb::kJobLevelDelete, false, region, ""));
  }
  for (FakeStorage* st : all) ASSERT_TRUE(st->WaitTask(Task::kFlushDb));
  EXPECT_EQ(server_->most_running(), 4);
  for (FakeStorage* st : all) st->Release();
  for (FakeStorage* st : all) WaitFinish(st);
  WaitEnded(4);
  EXPECT_EQ(server_->jobs_finished(), 4);
  EXPECT_EQ(server_->most_running(), 4);
  std::lock_guard<std::mutex> l(log_mu_);
  for (const std::string& line : log_) EXPECT_EQ(line.find("gcserver: queue job"), std::string::npos) << line;
}

// "queue job" names a job that waits for a place of its kind, and how many
// of its kind wait up to it: none while a place of its kind is free, though
// jobs of the other kind wait, nor while a free place has not taken the
// jobs queued before it yet. It once counted every queued job of both kinds
// and only once every place of both kinds was taken.
TEST_F(GcServerTest, TheQueueLineNamesOnlyJobsThatWaitForAPlace) {
  MakeRegion();
  GcServerOptions o;
  o.max_jobs = 1;
  o.max_delete_jobs = 1;
  StartServer(o);
  FakeStorage& deleting = *NewStorage();  // takes the one delete place
  deleting.hold = true;
  ASSERT_TRUE(RequestJobOf(&deleting, gcservicepb::kJobLevelDelete, false, 11, ""));
  ASSERT_TRUE(deleting.WaitTask(Task::kFlushDb));
  ASSERT_TRUE(RequestJobOf(NewStorage(), gcservicepb::kJobLevelDelete, false, 12, ""));
  FakeStorage& copying = *NewStorage();  // takes the other place, 12 waiting
  copying.hold = true;
  ASSERT_TRUE(RequestJob(&copying));
  ASSERT_TRUE(copying.WaitTask(Task::kFlushDb));
  ASSERT_TRUE(RequestJobOf(NewStorage(), gcservicepb::kJobLevelNormal, true, kRegion, "127.0.0.2:9050"));
  ASSERT_TRUE(RequestJobOf(NewStorage(), gcservicepb::kJobLevelDelete, false, 13, ""));
  {
    std::lock_guard<std::mutex> l(log_mu_);
    std::vector<std::string> queued;
    for (const std::string& line : log_) {
      if (line.rfind("gcserver: queue job", 0) == 0) queued.push_back(line);
    }
    EXPECT_EQ(queued, (std::vector<std::string>{
                          "gcserver: queue job region=12 slot=1 server=0.0.0.0:0: 1 waiting for a free place of "
                          "delete jobs (--max_delete_jobs)",
                          "gcserver: queue job region=5 slot=1 server=127.0.0.2:9050: 1 waiting for a free place of "
                          "other jobs (--max_jobs)",
                          "gcserver: queue job region=13 slot=1 server=0.0.0.0:0: 2 waiting for a free place of "
                          "delete jobs (--max_delete_jobs)",
                      }));
  }
  deleting.Release();
  copying.Release();
  WaitEnded(5);
  EXPECT_EQ(server_->most_running(), 2);
}

// Several storage servers: each job reads the tree of the server that asked
// for it; the same slot and region of two servers are two jobs.
TEST_F(GcServerTest, EachServerHasItsOwnSlotDatabaseTree) {
  MakeRegion();
  const std::filesystem::path empty = root_ / "other";
  std::filesystem::create_directories(empty);
  GcServerOptions o;
  o.db_root = "";
  o.db_roots = {{"127.0.0.1:9050", root_.string()}, {"127.0.0.2:9050", empty.string()}};
  StartServer(o);
  struct Case {
    const char* name;
    std::string server;
    bool accepted;
    const char* refusal;
  };
  const Case cases[] = {
      {"the server whose tree holds the slot", "127.0.0.1:9050", true, nullptr},
      {"another server's tree without it", "127.0.0.2:9050", false, "slot database: no index-1 below"},
      {"a server without a tree", "127.0.0.3:9050", false, "no slot database tree for server 127.0.0.3:9050"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStorage& storage = *NewStorage();
    EXPECT_EQ(RequestJobOf(&storage, gcservicepb::kJobLevelNormal, true, kRegion, c.server), c.accepted);
    if (c.accepted) {
      WaitFinish(&storage);
      WaitEnded();
      continue;
    }
    std::lock_guard<std::mutex> l(log_mu_);
    ASSERT_FALSE(log_.empty());
    EXPECT_NE(log_.back().find(c.refusal), std::string::npos) << log_.back();
    EXPECT_NE(log_.back().find("server=" + c.server), std::string::npos) << log_.back();
  }
  EXPECT_EQ(server_->jobs_finished(), 1);
  EXPECT_FALSE(Exists(old_)) << "collected from the first server's tree";
}

}  // namespace
}  // namespace zelbo::tolm::tools::gcserver
