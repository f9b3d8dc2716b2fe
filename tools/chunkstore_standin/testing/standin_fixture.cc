#include "tools/chunkstore_standin/testing/standin_fixture.h"

#include "common/rpc/controller.h"

namespace zelbo::tolm::tools::chunkstore::test {

namespace rpc = common::rpc;

// A linear congruential generator on wrapping unsigned arithmetic, so a size and seed give the
// same bytes on every run. Seed 0 starts at x = 1, and its first byte is 0xC6.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after very short
    // cycles.
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  // The scan ends with the shorter string, so a missing tail is reported at the shorter size:
  // "abc" against "abcd" differs at offset 3.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were wanted, first difference at offset " << at;
}

StandinOptions StandinFixture::Options() {
  StandinOptions o;
  // Port 0 lets the system choose a free port, so the real addresses must be read from the store
  // once it has started.
  o.listen = "127.0.0.1:0";
  return o;
}

void StandinFixture::StartStore(StandinOptions options) {
  // Replaces any log callback the caller set. A test that reads lines_ while the store runs has to
  // hold lines_mu_.
  options.log = [this](std::string_view line) {
    std::lock_guard<std::mutex> l(lines_mu_);
    lines_.emplace_back(line);
  };
  store_ = std::make_unique<StandinChunkStore>(std::move(options));
  // A failed assertion returns from this function only; the test body that called it goes on.
  ASSERT_EQ(store_->Start(), "");
}

void StandinFixture::TearDown() {
  if (store_) store_->Stop();
  channels_.clear();
}

rpc::Channel* StandinFixture::ChannelTo(const std::string& address) {
  // The first use of an address leaves an empty entry to fill below. The map owns the channel, so
  // pointers and stubs made from it end with TearDown.
  auto& c = channels_[address];
  if (!c) {
    c = std::make_unique<rpc::Channel>();
    rpc::ChannelOptions co;
    co.timeout_ms = 5000;
    // Without retries a test sees the outcome of its one attempt, and a write is not sent a second
    // time.
    co.max_retry = 0;
    EXPECT_EQ(c->Init(address, &co), 0) << address;
  }
  return c.get();
}

store::ChunkMasterService_Stub StandinFixture::Master(size_t endpoint) {
  return store::ChunkMasterService_Stub(ChannelTo(store_->master_addresses().at(endpoint).as_str()));
}

std::vector<uint64_t> StandinFixture::Alloc(uint32_t pool, uint32_t count, int* r) {
  store::ChunkAllocRequest req;
  req.set_pool_id(pool);
  req.set_chunk_cnt(count);
  store::ChunkAllocResponse resp;
  rpc::Controller cntl;
  Master().DealChunkAllocRequest(&cntl, &req, &resp, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  // A caller that passes r wants to judge the code itself, such as an expected refusal; otherwise
  // a nonzero code fails the test.
  if (r != nullptr) {
    *r = resp.r();
  } else {
    EXPECT_EQ(resp.r(), 0);
  }
  return {resp.chunk_id().begin(), resp.chunk_id().end()};
}

store::ChunkDistributionMap StandinFixture::Map(uint32_t pool) {
  store::ChunkDistributionMapRequest req;
  req.set_pool_id(pool);
  store::ChunkDistributionMapResponse resp;
  rpc::Controller cntl;
  Master().DealChunkDistributionMapRequest(&cntl, &req, &resp, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(resp.r(), 0);
  return resp.cdmap();
}

std::vector<uint32_t> StandinFixture::Shards(uint64_t chunk_id) {
  ShardPlace place;
  EXPECT_TRUE(FindShard(*store_->maps(), chunk_id, 0, &place));
  std::vector<uint32_t> v(place.group->init_set_size());
  // The set need not be in shard order: entries (shard 2, vdisk 7), (0, 4), (1, 9) give {4, 9, 7}.
  for (const auto& s : place.group->init_set()) v.at(s.shard_idx()) = s.vdisk_id();
  return v;
}

uint64_t StandinFixture::AllocWhere(uint32_t pool,
                                    const std::function<bool(const std::vector<uint32_t>& shards)>& fits) {
  // Groups take the chunks in turn: one of every group comes within their count.
  for (int i = 0; i < 1024; ++i) {
    const uint64_t c = Alloc(pool, 1).at(0);
    // Chunks that do not fit stay allocated, so each miss uses one up.
    if (fits(Shards(c))) return c;
  }
  ADD_FAILURE() << "no chunk of pool " << pool << " fits";
  return 0;
}

store::ChunkIORequest StandinFixture::Request(store::ChunkIORequestType type, uint64_t chunk_id, uint32_t vdisk) {
  store::ChunkIORequest req;
  req.set_chunk_id(chunk_id);
  req.set_type(type);
  req.set_disk_id(vdisk);
  req.set_is_client(true);
  ShardPlace place;
  // For a vdisk outside the chunk's group the version and shard index stay unset, and the request
  // can still be sent to see how a server answers.
  if (FindShard(*store_->maps(), chunk_id, vdisk, &place)) {
    req.set_shard_ver(place.shard_gen);
    req.mutable_lc()->set_shard_idx(place.position);
  }
  return req;
}

Io StandinFixture::Send(const store::ChunkIORequest& req, const std::string& attachment, int64_t timeout_ms) {
  // Vdisk N is on server N.
  const uint32_t n = req.disk_id();
  return SendTo(store_->server_address(n).ip() != 0 ? n : 1, req, attachment, timeout_ms);
}

Io StandinFixture::SendTo(uint32_t server, const store::ChunkIORequest& req, const std::string& attachment,
                          int64_t timeout_ms) {
  Io io;
  rpc::Controller cntl;
  cntl.set_timeout_ms(timeout_ms);
  cntl.request_attachment().append(attachment);
  store::ChunkServerService_Stub(ChannelTo(store_->server_address(server).as_str()))
      .DealChunkIORequest(&cntl, &req, &io.resp, nullptr);
  // When the call itself failed, resp holds no server's answer, so check rpc_code before r().
  io.rpc_code = cntl.Failed() ? cntl.ErrorCode() : 0;
  io.reply = cntl.response_attachment().to_string();
  return io;
}

Io StandinFixture::Write(uint64_t chunk_id, uint32_t vdisk, uint32_t offset, const std::string& data,
                         const std::string& metas, uint32_t lc_chunk_size) {
  store::ChunkIORequest req = Request(store::WRITE, chunk_id, vdisk);
  req.set_offset(offset);
  req.set_data_length(static_cast<uint32_t>(data.size()));
  req.set_meta_length(static_cast<uint32_t>(metas.size()));
  req.mutable_lc()->set_chunk_size(lc_chunk_size);
  // Data and metas travel as one attachment, split by the two lengths: 128 data bytes and 2 meta
  // bytes make 130, with data_length 128.
  return Send(req, data + metas);
}

Io StandinFixture::SendShardWrite(uint64_t chunk_id, const std::vector<uint32_t>& shards, const ShardWrite& sw) {
  store::ChunkIORequest req = Request(store::WRITE, chunk_id, shards.at(sw.shard));
  req.set_offset(sw.offset);
  req.set_data_length(static_cast<uint32_t>(sw.data.size()));
  req.set_meta_length(static_cast<uint32_t>(sw.metas.size()));
  req.mutable_lc()->set_chunk_size(sw.lc_chunk_size);
  // Touching tx at all makes it present in the message, so data shard writes must leave it alone.
  if (sw.extent) {
    req.mutable_tx()->set_chunk_offset(sw.tx_offset);
    req.mutable_tx()->set_length(sw.tx_length);
  }
  return Send(req, sw.data + sw.metas);
}

Io StandinFixture::Read(uint64_t chunk_id, uint32_t vdisk, uint32_t offset, uint32_t length, uint32_t meta_length,
                        uint64_t io_flag) {
  store::ChunkIORequest req = Request(store::READ, chunk_id, vdisk);
  req.set_offset(offset);
  req.set_data_length(length);
  req.set_meta_length(meta_length);
  req.set_io_flag(io_flag);
  // Replicated reads name no shard.
  ShardPlace place;
  // Looks the chunk up again with vdisk 0, as only its kind matters here. Erasure-coded reads keep
  // the position that Request filled in.
  if (FindShard(*store_->maps(), chunk_id, 0, &place) && !place.erasure_coded()) {
    req.mutable_lc()->set_shard_idx(0xFFFFFFFF);
  }
  return Send(req);
}

Io StandinFixture::Seal(uint64_t chunk_id, uint32_t vdisk, uint32_t length) {
  store::ChunkIORequest req = Request(store::SEAL, chunk_id, vdisk);
  req.set_data_length(length);
  // Overrides the position from Request: seal, query and purge carry index 0 whichever vdisk they
  // address, and disk_id tells the copies apart.
  req.mutable_lc()->set_shard_idx(0);
  return Send(req);
}

Io StandinFixture::Query(uint64_t chunk_id, uint32_t vdisk) {
  store::ChunkIORequest req = Request(store::QUERY, chunk_id, vdisk);
  req.mutable_lc()->set_shard_idx(0);
  return Send(req);
}

Io StandinFixture::Purge(uint64_t chunk_id, uint32_t vdisk) {
  store::ChunkIORequest req = Request(store::PURGE, chunk_id, vdisk);
  req.mutable_lc()->set_shard_idx(0);
  return Send(req);
}

}  // namespace zelbo::tolm::tools::chunkstore::test
