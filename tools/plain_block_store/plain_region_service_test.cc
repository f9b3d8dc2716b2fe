// quarload's own calls against the plain service on loopback: the wire the
// benchmark relies on.
#include "tools/plain_block_store/plain_region_service.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "slotserverrpc.pb.h"
#include "tools/quarload/load_run.h"

namespace zelbo::tolm::plainstore {
namespace {

// Starts a separate server on a free loopback port for each test, so no region made by one test is
// seen by another.
class PlainRegionServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int port = server_.Start("127.0.0.1:0");
    ASSERT_GT(port, 0);
    common::rpc::ChannelOptions co;
    // Without retries a failed call surfaces as it is instead of being sent again.
    co.max_retry = 0;
    ASSERT_EQ(0, channel_.Init("127.0.0.1:" + std::to_string(port), &co));
  }

  // Appends the same slot 3, region 5 and 1 MiB size to every command line, so creation, runs and
  // the raw calls below address one region.
  static quarload::Options Parse(std::vector<std::string> args) {
    args.insert(args.end(), {"--slot=3", "--region=5", "--region_size=1m"});
    quarload::Options o;
    EXPECT_EQ("", quarload::ParseOptions(args, &o));
    return o;
  }

  PlainRegionServer server_;
  common::rpc::Channel channel_;
};

TEST_F(PlainRegionServerTest, QuarloadWritesAndVerifiesItsBlocks) {
  ASSERT_EQ("", quarload::CreateRegion(Parse({"--rw=write"}), &channel_));
  // Creating the same region twice shows a code from the reply's header reaching the caller as
  // text.
  EXPECT_EQ("region already exist (-13225)", quarload::CreateRegion(Parse({"--rw=write"}), &channel_));
  // A run without --create asks the region's size of the server.
  int64_t bytes = 0;
  int refused = 0;
  EXPECT_EQ("", quarload::RegionSize(Parse({"--rw=read"}), &channel_, nullptr, &bytes, &refused));
  EXPECT_EQ(1 << 20, bytes);
  struct Step {
    std::vector<std::string> args;
    uint64_t reads, writes, mismatches;
  };
  // The counts are region size over block size, summed over all jobs: 1 MiB / 8 KiB = 128 writes,
  // 1 MiB / 4 KiB = 256 reads, 1 MiB / 64 KiB = 16 reads. The last row reads 256 KiB in 4 calls
  // and expects 64 mismatches, one for each 4 KiB.
  const Step steps[] = {
      {{"--rw=randwrite", "--bs=8k", "--iodepth=4", "--jobs=2", "--verify", "--version=2"}, 0, 128, 0},
      {{"--rw=randread", "--bs=4k", "--iodepth=4", "--verify"}, 256, 0, 0},
      {{"--rw=read", "--bs=64k", "--jobs=2", "--verify"}, 16, 0, 0},
      // The blocks carry version 2, which a read at 1 cannot answer: what
      // was read is checked, not trusted.
      {{"--rw=read", "--bs=64k", "--size=256k", "--verify", "--version=1"}, 4, 0, 64},
  };
  // The order matters: the first step fills the whole region with the blocks that the later ones
  // read back.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args[0] + " " + step.args[1]);
    std::ostringstream progress;
    const quarload::Summary s = quarload::RunLoad(Parse(step.args), &channel_, &progress);
    EXPECT_EQ(0u, s.errors) << progress.str();
    EXPECT_EQ(step.reads, s.reads);
    EXPECT_EQ(step.writes, s.writes);
    EXPECT_EQ(step.mismatches, s.mismatches);
  }
}

// A write whose length is not its attachment's, and calls on a region that
// does not exist, come back as header errors, as the server's door answers.
TEST_F(PlainRegionServerTest, RefusedCallsCarryTheCode) {
  // Region 5 must exist, so that the first two cases are refused for their length and not for a
  // missing region.
  ASSERT_EQ("", quarload::CreateRegion(Parse({"--rw=write"}), &channel_));
  slotserverpb::RegionService_Stub stub(&channel_);
  struct Case {
    const char* what;
    int64_t region, length;
    size_t attached;
    int code;
  };
  // The third case has matching lengths, 4096 and 4096, so it passes the handler's own check and
  // gets its code from the map.
  const Case cases[] = {
      {"length above the attachment", 5, 8192, 4096, -error::kErrorKvInvalidParameters},
      {"no attachment", 5, 4096, 0, -error::kErrorKvInvalidParameters},
      {"unknown region", 6, 4096, 4096, -error::kErrorSSRegionNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    common::rpc::Controller cntl;
    slotserverpb::WriteRegionRequest req;
    req.set_slot_sn(3);
    req.set_region_sn(c.region);
    req.set_length(c.length);
    const std::string data(c.attached, 'x');
    if (!data.empty()) cntl.request_attachment().append(data.data(), data.size());
    slotserverpb::WriteRegionResponse resp;
    // No completion callback is given, so the call has finished when it returns and cntl and resp
    // can be read at once.
    stub.WriteRegion(&cntl, &req, &resp, nullptr);
    // The call itself succeeds even when the write is refused; the refusal is only in the reply's
    // header.
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(c.code, resp.header().err().code());
    EXPECT_EQ(0, resp.written());
  }
  common::rpc::Controller cntl;
  slotserverpb::ReadRegionRequest req;
  req.set_slot_sn(3);
  req.set_region_sn(6);
  req.set_length(4096);
  slotserverpb::ReadRegionResponse resp;
  stub.ReadRegion(&cntl, &req, &resp, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(-error::kErrorSSRegionNotFound, resp.header().err().code());
  // A refused read must bring no block bytes along with its code.
  EXPECT_EQ(0u, cntl.response_attachment().size());
}

}  // namespace
}  // namespace zelbo::tolm::plainstore
