#include "tools/quarload/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/quarload/data_door.h"

namespace zelbo::tolm::quarload {
namespace {

TEST(ParseSizeTest, Table) {
  struct Case {
    const char* text;
    bool ok;
    int64_t bytes;
  };
  const Case cases[] = {
      {"4096", true, 4096},
      {"4k", true, 4096},
      {"64K", true, 65536},
      {"1m", true, 1 << 20},
      {"64MiB", true, 64 << 20},
      {"1g", true, int64_t{1} << 30},
      {"0", true, 0},
      {"", false, 0},
      {"k", false, 0},
      {"-4k", false, 0},
      {"4x", false, 0},
      {"4k4", false, 0},
      {"9999999999t", false, 0},
      {"18446744073709551616", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t bytes = -1;
    EXPECT_EQ(c.ok, ParseSize(c.text, &bytes));
    if (c.ok) {
      EXPECT_EQ(c.bytes, bytes);
    }
  }
}

TEST(ParseOptionsTest, Accepted) {
  Options o;
  ASSERT_EQ("", ParseOptions({"--server=10.0.0.1:9050", "--slot=3", "--region=7", "--region_size=64m", "--create",
                              "--rw=randrw", "--bs=64k", "--iodepth=16", "--jobs=2", "--connections=4", "--offset=1m",
                              "--size=8m", "--runtime=5", "--version=2", "--verify", "--rwmixread=70", "--json"},
                             &o));
  EXPECT_EQ("10.0.0.1:9050", o.server);
  EXPECT_EQ(3, o.slot);
  EXPECT_EQ(7, o.region);
  EXPECT_EQ(64 << 20, o.region_size);
  EXPECT_TRUE(o.create);
  EXPECT_EQ(Rw::kRandRw, o.rw);
  EXPECT_EQ(65536, o.bs);
  EXPECT_EQ(16, o.iodepth);
  EXPECT_EQ(2, o.jobs);
  EXPECT_EQ(4, o.connections);
  EXPECT_EQ(1 << 20, o.offset);
  EXPECT_EQ(8 << 20, o.size);
  EXPECT_EQ(5, o.runtime);
  EXPECT_EQ(2, o.version);
  EXPECT_TRUE(o.verify);
  EXPECT_EQ(70, o.rwmixread);
  EXPECT_TRUE(o.json);

  EXPECT_EQ(Door::kRpc, o.door);

  // Writes follow the region's version at the master unless one is given;
  // verified reads need none.
  ASSERT_EQ("", ParseOptions({"--rw=randwrite", "--verify"}, &o));
  EXPECT_EQ(0, o.version);
  EXPECT_EQ("127.0.0.1:9001", o.master);
  ASSERT_EQ("", ParseOptions({"--rw=randread", "--verify", "--master=127.0.0.2:19001"}, &o));
  EXPECT_EQ(0, o.version);
  EXPECT_EQ("127.0.0.2:19001", o.master);
  ASSERT_EQ("", ParseOptions({"--rw=randwrite", "--ack_log=/tmp/a"}, &o));
  EXPECT_EQ("/tmp/a", o.ack_log);
  // Discards carry no data: no connection holds too many bytes of them.
  ASSERT_EQ("", ParseOptions({"--rw=discard", "--jobs=4", "--iodepth=256", "--bs=1m", "--ack_log=/tmp/a"}, &o));
  EXPECT_EQ(Rw::kDiscard, o.rw);
  ASSERT_EQ("", ParseOptions({"--check_log=/tmp/a", "--door=data", "--iodepth=8", "--json"}, &o));
  EXPECT_EQ("/tmp/a", o.check_log);

  // Without --size the range runs from the offset to the region's end.
  ASSERT_EQ("", ParseOptions({"--rw=write", "--region_size=1m", "--offset=256k"}, &o));
  EXPECT_EQ(768 << 10, o.size);

  ASSERT_EQ("", ParseOptions({"--rw=write", "--door=data", "--region_size=1m"}, &o));
  EXPECT_EQ(Door::kData, o.door);
  EXPECT_EQ("127.0.0.1:9051", o.data_server);
  EXPECT_EQ("127.0.0.1", o.data_local);
  ASSERT_EQ("",
            ParseOptions({"--rw=write", "--door=data", "--data_server=127.0.0.2:19051", "--data_local=127.0.0.3"}, &o));
  EXPECT_EQ("127.0.0.2:19051", o.data_server);
  EXPECT_EQ("127.0.0.3", o.data_local);
  // Beside an RPC door named, its server's data door (the next port), not
  // whichever server holds 127.0.0.1:9051.
  ASSERT_EQ("", ParseOptions({"--rw=write", "--door=data", "--server=127.0.0.5:33800"}, &o));
  EXPECT_EQ("127.0.0.5:33801", o.data_server);
  ASSERT_EQ("",
            ParseOptions({"--rw=write", "--door=data", "--server=127.0.0.5:33800", "--data_server=127.0.0.6:7"}, &o));
  EXPECT_EQ("127.0.0.6:7", o.data_server);
  EXPECT_EQ(-1, o.data_sub_queue);
  ASSERT_EQ("", ParseOptions({"--rw=write", "--door=data", "--data_sub_queue=3"}, &o));
  EXPECT_EQ(3, o.data_sub_queue);
  EXPECT_EQ("kernel-tcp", o.transport);

  // The software RDMA device serves an address from one process: the
  // client takes 127.0.0.2 beside the server's 127.0.0.1 unless told.
  ASSERT_EQ("",
            ParseOptions({"--rw=write", "--door=data", "--transport=rdma", "--rdma_mode=rc", "--rdma_dir=/tmp/d"}, &o));
  EXPECT_EQ("rdma", o.transport);
  EXPECT_EQ("rc", o.rdma_mode);
  EXPECT_EQ("/tmp/d", o.rdma_dir);
  EXPECT_EQ("127.0.0.2", o.data_local);
  ASSERT_EQ("", ParseOptions({"--rw=write", "--door=data", "--transport=rdma", "--data_local=127.0.0.5"}, &o));
  EXPECT_EQ("127.0.0.5", o.data_local);
  ASSERT_EQ("", ParseOptions({"--rw=write", "--door=data", "--transport=kovu-dpdk", "--jobs=2", "--kovu_cpus=3,5",
                              "--kovu_eal=--no-pci --vdev=net_memif0", "--kovu_conf=/tmp/k"},
                             &o));
  EXPECT_EQ((std::vector<int>{3, 5}), o.kovu_cpus);
  EXPECT_EQ("--no-pci --vdev=net_memif0", o.kovu_eal);
  EXPECT_EQ("/tmp/k", o.kovu_conf);
  // Reads through the data door may be larger than a message carries (the
  // server's refusal is what they show), and may go as direct reads.
  ASSERT_EQ("", ParseOptions({"--door=data", "--rw=read", "--bs=64m", "--region_size=64m", "--direct"}, &o));
  EXPECT_EQ(64 << 20, o.bs);
  EXPECT_TRUE(o.direct);

  // --master without --server follows the slot's owner; beside --server
  // it names only where versions come from.
  ASSERT_EQ("", ParseOptions({"--rw=write", "--master=127.0.0.1:9001"}, &o));
  EXPECT_TRUE(o.follow);
  ASSERT_EQ("", ParseOptions({"--rw=write", "--master=127.0.0.1:9001", "--server=127.0.0.2:9050"}, &o));
  EXPECT_FALSE(o.follow);
  ASSERT_EQ("", ParseOptions({"--rw=write", "--region_size=1m"}, &o));
  EXPECT_FALSE(o.follow);
  ASSERT_EQ("", ParseOptions({"--rw=write", "--master=127.0.0.1:9001", "--door=data", "--data_port=19051"}, &o));
  EXPECT_TRUE(o.follow);
  EXPECT_EQ(19051, o.data_port);
}

// The data door's client takes transport memory for what its jobs keep in
// flight: a 1 MiB block in each of 3 x 64 requests, three to a 4 MiB
// chunk, plus two chunks a job; never below 64 MiB. --data_door_mem
// names it instead.
TEST(ParseOptionsTest, DataDoorMemoryFollowsTheLoad) {
  const struct {
    std::vector<std::string> args;
    int64_t want_mib;
  } cases[] = {
      {{"--door=data", "--rw=write"}, 64},
      {{"--door=data", "--rw=write", "--jobs=3", "--iodepth=64", "--bs=1m"}, 3 * (22 + 2) * 4},
      {{"--door=data", "--rw=write", "--jobs=8", "--iodepth=1024", "--bs=4k"}, 8 * (2 + 2) * 4},
      {{"--door=data", "--rw=read", "--bs=64m", "--iodepth=4"}, 64},
      {{"--door=data", "--rw=write", "--jobs=3", "--iodepth=64", "--bs=1m", "--data_door_mem=8m"}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    Options o;
    ASSERT_EQ("", ParseOptions(c.args, &o));
    EXPECT_EQ(DataDoorMemory(o) >> 20, c.want_mib);
  }
  Options o;
  for (const char* bad : {"--data_door_mem=1m", "--data_door_mem=9g"}) {
    EXPECT_NE(ParseOptions({"--door=data", "--rw=write", bad}, &o).find("from 4m to 8g"), std::string::npos) << bad;
  }
  EXPECT_NE(ParseOptions({"--rw=write", "--data_door_mem=8m"}, &o).find("applies to --door=data only"),
            std::string::npos);
}

// A data-door job's idle settings: busy-polling (0) is the user's to ask
// for; beyond their bounds, or over the RPC door, a bad command line.
TEST(ParseOptionsTest, IdleSettingsOfTheDataDoor) {
  Options o;
  ASSERT_EQ("", ParseOptions({"--door=data", "--rw=write"}, &o));
  EXPECT_EQ(o.idle_spin_us, 10);
  EXPECT_GE(o.idle_sleep_us, 0);  // resolved: the default follows --jobs and the CPUs
  // Busy-polling while each job has a CPU (its replies' latency), sleeping
  // once jobs outnumber them.
  EXPECT_EQ(DefaultIdleSleepUs(1, 1), 0);
  EXPECT_EQ(DefaultIdleSleepUs(4, 4), 0);
  EXPECT_EQ(DefaultIdleSleepUs(5, 4), 50);
  EXPECT_EQ(DefaultIdleSleepUs(16, 2), 50);
  ASSERT_EQ("", ParseOptions({"--door=data", "--rw=write", "--idle_sleep_us=0", "--idle_spin_us=1000000"}, &o));
  EXPECT_EQ(o.idle_sleep_us, 0);
  EXPECT_EQ(o.idle_spin_us, 1000000);
  for (const char* bad :
       {"--idle_sleep_us=10001", "--idle_sleep_us=-1", "--idle_spin_us=1000001", "--idle_spin_us=x"}) {
    Options p;
    EXPECT_NE(ParseOptions({"--door=data", "--rw=write", bad}, &p), "") << bad;
  }
  Options r;
  EXPECT_NE(ParseOptions({"--rw=write", "--idle_sleep_us=10"}, &r).find("applies to --door=data only"),
            std::string::npos);
}

// Without --create or --region_size the range waits for the region's size
// at the server: no size of quarload's own bounds it, and it is fitted to
// the size once asked.
TEST(ParseOptionsTest, AnExistingRegionsRangeIsFittedToItsSize) {
  Options o;
  ASSERT_EQ("", ParseOptions({"--rw=randwrite", "--offset=1g", "--size=1g"}, &o));
  EXPECT_FALSE(o.region_size_given);
  Options fits = o;
  EXPECT_EQ("", FitRange(&fits, int64_t{2} << 30));
  EXPECT_EQ(int64_t{2} << 30, fits.region_size);
  EXPECT_NE(std::string::npos, FitRange(&o, int64_t{1} << 30).find("range outside the region")) << "1 GiB";
  // Without --size: from the offset to the end of the region.
  ASSERT_EQ("", ParseOptions({"--rw=read", "--offset=64k"}, &o));
  ASSERT_EQ("", FitRange(&o, 6 << 20));
  EXPECT_EQ((6 << 20) - (64 << 10), o.size);
  const struct {
    std::vector<std::string> args;
    int64_t region_size;
    const char* want;
  } refused[] = {
      {{"--rw=read"}, 2048, "less than one 4096-byte block"},
      {{"--rw=read", "--offset=64m"}, 64 << 20, "range outside the region"},
      {{"--rw=read", "--bs=64k"}, (64 << 10) + 4096, "multiple of the block size"},
      {{"--rw=read", "--jobs=4"}, 12 << 10, "fewer blocks than --jobs"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args.back());
    ASSERT_EQ("", ParseOptions(c.args, &o));
    EXPECT_NE(std::string::npos, FitRange(&o, c.region_size).find(c.want));
  }
}

// A copy loads nothing: its region's size, up to the largest a region
// takes, is not a range of blocks a job keeps in memory.
TEST(ParseOptionsTest, ACopyTakesARegionOfAnySize) {
  const int64_t largest = (int64_t{1} << 44) - 4096;
  Options o;
  ASSERT_EQ("", ParseOptions({"--rw=copy", "--create", "--region_size=" + std::to_string(largest), "--source_region=3",
                              "--version=2"},
                             &o));
  EXPECT_EQ(largest, o.region_size);
  ASSERT_EQ("", ParseOptions({"--rw=copy", "--source_region=3", "--version=2"}, &o));
  EXPECT_EQ("", FitRange(&o, largest));
  EXPECT_EQ(largest, o.region_size);
}

// Every refusal comes before anything is sent, with a message naming the
// fault; *out stays as it was.
TEST(ParseOptionsTest, Refused) {
  struct Case {
    std::vector<std::string> args;
    const char* want;  // a part of the message
  };
  const Case cases[] = {
      {{"--bs=6k"}, "multiple of 4096"},
      {{"--bs=2k"}, "multiple of 4096"},
      {{"--bs=2m"}, "from 4k to 1m"},
      {{"--bs=4097"}, "multiple of 4096"},
      {{"--bs=abc"}, "not a size"},
      {{"--region_size=1m", "--size=2m"}, "range outside the region"},
      {{"--region_size=1m", "--offset=1m", "--size=4k"}, "range outside the region"},
      {{"--region_size=1m", "--offset=768k", "--size=512k"}, "range outside the region"},
      {{"--offset=6000"}, "multiple of 4096"},
      {{"--size=12k", "--bs=8k"}, "multiple of the block size"},
      {{"--size=0"}, "above 0"},
      {{"--region_size=1m", "--size=8k", "--jobs=3"}, "fewer blocks than --jobs"},
      {{"--region_size=1t", "--size=512g"}, "blocks per job"},
      {{"--master="}, "needs a value"},
      {{"--rw=randread", "--ack_log=/tmp/x"}, "runs that write"},
      {{"--ack_log="}, "needs a value"},
      {{"--check_log=/tmp/x", "--rw=read"}, "--rw does not apply to --check_log"},
      {{"--check_log=/tmp/x", "--ack_log=/tmp/y"}, "does not apply to --check_log"},
      {{"--check_log=/tmp/x", "--verify"}, "--verify does not apply"},
      {{"--check_log=/tmp/x", "--keep_going"}, "--keep_going does not apply"},
      {{"--keep_going=yes"}, "takes no value"},
      {{"--version=-1"}, "not a number from 0"},
      {{"--rw=read", "--rwmixread=30"}, "randrw only"},
      {{"--rw=read", "--create", "--verify"}, "holds no blocks"},
      {{"--rw=trim"}, "one of write"},
      {{"--iodepth=0"}, "not a number from 1"},
      {{"--jobs=x"}, "not a number"},
      {{"--connections=0"}, "not a number from 1"},
      {{"--bs=4k", "--bs=8k"}, "given twice"},
      {{"--verify=yes"}, "takes no value"},
      {{"--server="}, "needs a value"},
      {{"--frobnicate=1"}, "unknown option"},
      {{"--door=rdma"}, "rpc or data"},
      {{"--data_server=127.0.0.1:9051"}, "--door=data only"},
      {{"--door=rpc", "--data_local=127.0.0.1"}, "--door=data only"},
      {{"--door=data", "--data_server="}, "needs a value"},
      {{"--data_sub_queue=1"}, "--door=data only"},
      {{"--door=data", "--data_sub_queue=65536"}, "not a number from 0 to 65535"},
      {{"extra"}, "unexpected argument"},
      {{"--door=data", "--transport=tcp"}, "kernel-tcp, rdma or kovu-dpdk"},
      {{"--transport=rdma"}, "--transport applies to --door=data only"},
      {{"--door=data", "--rdma_mode=rc"}, "apply to --transport=rdma"},
      {{"--door=data", "--transport=rdma", "--rdma_mode=ud"}, "rc or xrc"},
      {{"--door=data", "--transport=rdma", "--rdma_device=soft"}, "auto, hardware or software"},
      {{"--door=data", "--kovu_cpus=1"}, "apply to --transport=kovu-dpdk"},
      {{"--door=data", "--transport=kovu-dpdk", "--jobs=2", "--kovu_cpus=1"}, "one CPU per job (2)"},
      {{"--door=data", "--transport=kovu-dpdk", "--kovu_cpus=1,x"}, "CPU numbers joined by ','"},
      {{"--door=data", "--rw=write", "--bs=2m"}, "reads through the data door: to 64m"},
      {{"--door=data", "--rw=read", "--bs=128m"}, "to 64m"},
      {{"--rw=read", "--direct"}, "--direct applies to reads through the data door"},
      {{"--door=data", "--rw=write", "--direct"}, "--direct applies"},
      {{"--door=data", "--jobs=64", "--iodepth=1024", "--bs=1m"}, "MiB of transport memory at the data door"},
      // Small blocks, but the transport's 17 KiB slot for each request.
      {{"--door=data", "--jobs=128", "--iodepth=1024", "--bs=4k"}, "MiB of transport memory at the data door"},
      // Each RPC connection carries 64 MiB of calls at once.
      {{"--rw=write", "--jobs=4", "--iodepth=64", "--bs=1m"},
       "256 MiB in flight on one, more than its 64 MiB: "
       "give --connections=5"},
      {{"--rw=randrw", "--iodepth=64", "--bs=1m"}, "give --connections=2"},
      // Just past the cap the figures differ below a MiB: both in KiB, never "64 MiB, more than its 64 MiB".
      {{"--rw=randrw", "--jobs=2", "--iodepth=64", "--bs=1m", "--connections=2"},
       "65568 KiB in flight on one, more than its 65536 KiB: give --connections=3"},
      {{"--rw=write", "--jobs=4", "--iodepth=64", "--bs=1m", "--connections=4"}, "give --connections=5"},
      // Following the owner the data door is the owner's: no fixed one.
      {{"--master=127.0.0.1:9001", "--door=data", "--data_server=127.0.0.2:9051"}, "the slot owner's"},
      {{"--master=127.0.0.1:9001", "--door=data", "--data_sub_queue=1"}, "the slot owner's"},
      {{"--door=data", "--data_port=9051"}, "--data_port applies"},
      {{"--master=127.0.0.1:9001", "--data_port=9051"}, "--data_port applies"},
      {{"--master=127.0.0.1:9001", "--door=data", "--data_port=0"}, "not a number from 1"},
      {{"--master=127.0.0.1:9001", "--door=data", "--check_log=/tmp/x"}, "over the RPC door"},
      {{"--rw=write", "--verify", "--verify_region=5"}, "--verify_region applies to verified reads"},
      {{"--rw=read", "--verify_region=5"}, "--verify_region applies to verified reads"},
      {{"--rw=discard", "--door=data"}, "--rw=discard goes through the RPC door"},
      {{"--rw=discard", "--verify"}, "a discard carries no data"},
      // No load by default: a write would overwrite the range unasked.
      {{"--slot=1", "--region=1", "--create"}, "--rw is required"},
      {{"--verify"}, "--rw is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Options o;
    o.region = 99;
    const std::string err = ParseOptions(c.args, &o);
    EXPECT_NE(std::string::npos, err.find(c.want)) << err;
    EXPECT_EQ(99, o.region);
  }
}

}  // namespace
}  // namespace zelbo::tolm::quarload
