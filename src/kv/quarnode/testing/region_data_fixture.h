// A ready region for tests of its data path: a real index over the fake
// index backend, a real data object whose log writes into in-memory chunks,
// a fake region environment (master queries, clock, timer) and the one I/O
// worker of the log tests. Requests record their answer; everything of the
// region runs on the worker and the answers are read after Run or
// WaitUntil.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/region/region_io.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/fake_region_env.h"
#include "kv/quarnode/testing/fake_wal_meta.h"
#include "kv/quarnode/testing/fault_chunk.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/region_peer.h"
#include "kv/quarnode/testing/scripted_mem_chunk.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn::test {

// What a request was answered with.
struct Answered {
  int calls = 0;
  int code = 1;
  int order = 0;         // 1 for the first request answered in the test
  int64_t version = -1;  // the request's version when answered
  object::DataLocation written;
  std::string data;   // a successful read: the requested bytes
  size_t blocks = 0;  // a read: pieces placed in its result
  object::Locations locations;
};

class RecordingWriteIO : public WriteIO {
 public:
  RecordingWriteIO(Answered* answer, int* answered, bool fill_blanks)
      : answer_(answer), answered_(answered), fill_blanks_(fill_blanks) {}
  bool should_fill_blanks() const override { return fill_blanks_; }
  void Commit(int code) override {
    ++answer_->calls;
    answer_->code = code;
    answer_->order = ++*answered_;
    answer_->version = version_;
    answer_->written = written_;
    delete this;
  }

 private:
  Answered* answer_;
  int* answered_;
  bool fill_blanks_;
};

class RecordingReadIO : public ReadIO {
 public:
  RecordingReadIO(Answered* answer, int* answered, bool direct)
      : answer_(answer), answered_(answered), direct_(direct) {}
  bool should_direct_read() const override { return direct_; }
  void Commit(int code) override {
    ++answer_->calls;
    answer_->code = code;
    answer_->order = ++*answered_;
    answer_->version = version_;
    answer_->blocks = read_.blocks_.size();
    answer_->locations.assign(read_.locations_.begin(), read_.locations_.end());
    if (code == 0) answer_->data = read_.MergeFullData().to_string();
    delete this;
  }

 private:
  Answered* answer_;
  int* answered_;
  bool direct_;
};

class RegionDataTest : public ::testing::Test {
 protected:
  static constexpr int64_t kRegion = 21;
  static constexpr int32_t kSlot = 3;
  static constexpr int64_t kRegionSize = 64 << 20;

  void SetUp() override { Start({}); }
  void TearDown() override { Stop(); }

  void Start(const std::map<std::string, std::string>& conf, int64_t version = 1, int64_t size = kRegionSize) {
    Stop();
    PublishConf(conf);
    env_ = std::make_unique<FakeRegionEnv>();
    loop_ = std::make_unique<WalWorkerLoop>();
    loop_->Run([&] {
      scripted_ = ScriptedMemChunk::Install();
      fault_ = FaultChunk::Install(scripted_);
      std::vector<uint64_t> ids;
      ASSERT_EQ(scripted_->AllocChunk(1, 2, &ids), 0);
      region::RegionOptions options;
      options.normal_gc_use_bitmap = false;
      options.env = env_->env();
      region_ = std::make_shared<region::Region>(kRegion, kSlot, options);
      region_->set_worker_key(WalWorkerLoop::kWorkerKey);
      slotdbpb::RegionMeta meta;
      meta.set_slot_sn(kSlot);
      meta.set_region_sn(kRegion);
      meta.set_region_size(size);
      ASSERT_EQ(region_->InitMeta(meta), 0);
      ASSERT_EQ(
          region_->InitIndex(std::make_shared<region::RegionIndex>(
              FakeIndexBackend::Make(kRegion, &backend_), test::WithProcessThreads(region::RegionIndexOptions()))),
          0);
      region_->core()->version = version;
      object_ = std::make_shared<object::Object>(kRegion, nullptr);
      ASSERT_EQ(object_->Init(std::make_shared<FakeWALMeta>(kRegion), ids), 0);
      region_->core()->object = object_;
      region_->core()->state.store(region::Region::kStateReady);
    });
  }

  void Stop() {
    if (loop_) {
      // The slot writers are the process's: a flush left running (a discard
      // of gigabytes puts a million entries in a layer) would hold up the
      // next case's flushes behind it.
      if (region_) {
        loop_->WaitUntil(
            [&] {
              const region::RegionIndex* index = region_->region_index();
              return index == nullptr || !index->flushing();
            },
            std::chrono::seconds(60));
      }
      loop_->Run([&] {
        region_.reset();
        object_.reset();
      });
    }
    loop_.reset();
    env_.reset();
  }

  // A write request with `length` bytes of `fill` (none for a discard),
  // handed to the region on the worker.
  Answered* Write(int32_t type, int64_t offset, int64_t length, int64_t version, char fill = 'w',
                  bool fill_blanks = true) {
    Answered* a = &answers_.emplace_back();
    auto* io = new RecordingWriteIO(a, &answered_, fill_blanks);
    Prepare(io, type, offset, length, version, fill);
    loop_->Run([&] { region_->Write(io); });
    return a;
  }
  static void Prepare(WriteIO* io, int32_t type, int64_t offset, int64_t length, int64_t version, char fill) {
    io->type_ = type;
    io->slot_sn_ = kSlot;
    io->region_sn_ = kRegion;
    io->version_ = version;
    io->offset_ = offset;
    io->length_ = length;
    if (type != kTypeDiscard && length > 0) {
      common::IOSlice data;
      data.append(std::string(static_cast<size_t>(length), fill));
      io->slice_ = common::OffsetSlice(offset, std::move(data));
    }
  }

  Answered* Read(int64_t offset, uint64_t length, int64_t version, bool direct = false) {
    Answered* a = &answers_.emplace_back();
    auto* io = new RecordingReadIO(a, &answered_, direct);
    io->type_ = kTypeRead;
    io->slot_sn_ = kSlot;
    io->region_sn_ = kRegion;
    io->version_ = version;
    io->read_.Init(offset, length);
    loop_->Run([&] { region_->Read(io); });
    return a;
  }

  bool Wait(const Answered* a) {
    return loop_->WaitUntil([a] { return a->calls > 0; });
  }

  // The bytes [offset, offset + length) at `version` (0: the current one).
  std::string ReadBack(int64_t offset, uint64_t length, int64_t version = 0) {
    Answered* a = Read(offset, length, version);
    EXPECT_TRUE(Wait(a));
    EXPECT_EQ(0, a->code);
    return a->data;
  }

  // Writes admitted and not completed.
  int Inflight() {
    int n = 0;
    loop_->Run([&] { n = RegionTestPeer::InflightWrites(region_.get()); });
    return n;
  }

  std::unique_ptr<WalWorkerLoop> loop_;
  std::unique_ptr<FakeRegionEnv> env_;
  std::shared_ptr<ScriptedMemChunk> scripted_;
  std::shared_ptr<FaultChunk> fault_;
  std::shared_ptr<region::Region> region_;
  std::shared_ptr<object::Object> object_;
  FakeIndexBackend* backend_ = nullptr;
  std::deque<Answered> answers_;
  int answered_ = 0;
};

}  // namespace zelbo::tolm::kv::qn::test
