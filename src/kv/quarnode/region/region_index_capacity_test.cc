/*
 * Runs the clone capacity computation against a fake backend and a fake peer reader, one table row
 * per outcome. Each row sets up the stored record, the reader's reply and at most one backend
 * failure, then computes twice on the same index. The first run is checked for its code, count,
 * stored set and log text; the second shows, through the number of peer requests, whether the
 * first left a usable record.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kv/quarnode/region/region_env.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/published_conf.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using test::CountOf;
using test::FakeIndexBackend;

constexpr int64_t kRegion = 7;

// What the peer reader was asked.
struct RemoteAsk {
  std::string address;
  int32_t slot_sn;
  int64_t region_sn;
  int64_t version;
  int64_t offset;
  int64_t length;
  bool operator==(const RemoteAsk&) const = default;
};

// The slot, region and version numbers differ from each other and from kRegion, so swapped
// arguments would show up in the recorded request.
VersionCapacityComputerOptions CloneOf(std::string address) {
  VersionCapacityComputerOptions options;
  options.versions = {3, 5};
  options.clone = true;
  options.remote_slot_addr = std::move(address);
  options.clone_slot_sn = 4;
  options.clone_region_sn = 9;
  options.clone_version = 11;
  return options;
}

// The base LBAs of a clone: the stored record, else one fetch from the
// source's server (offset 0, length 0) that is stored; every failure fails
// the computation and keeps nothing.
TEST(RegionIndexCloneCapacityTest, BaseLbasComeFromTheRecordOrOneFetch) {
  test::PublishConf({});
  struct Case {
    std::string name;
    // nullopt means no record exists, which leads to a fetch; an empty set is a record and leads
    // to none.
    std::optional<std::set<uint32_t>> stored;
    std::string address;
    std::string fail_op;  // backend operation failing once, if any
    // Returned on each call of the reader, unlike `fail_op`, which fails one call. That is why
    // "fetch fails" expects two requests.
    common::Error remote_error;
    std::set<uint32_t> remote;
    int32_t want_code;
    // In "record unreadable" the first run stops before asking and the second finds no record and
    // asks, giving 1. In "store fails" the first run asks and loses the set, so the second asks
    // again, giving 2.
    size_t want_asks;                               // over two computations
    std::optional<std::set<uint32_t>> want_stored;  // after the first computation
    const char* log;
  };
  const std::string addr = "127.0.0.1:7100";
  const common::Error closed(error::kErrorSSSlotAlreadyClosed);
  // Built with 1008, while the row expects Code() to give -1008.
  const common::Error timed_out(1008, "timed out");
  const Case cases[] = {
      {"stored record",
       std::set<uint32_t>{1, 2},
       addr,
       "",
       {},
       {},
       0,
       0,
       std::set<uint32_t>{1, 2},
       "ReadBaseLbas success, region=7optoins: {clone=1, remote_slot_addr=127.0.0.1:7100, versions={3, 5},"
       "clone_slot_sn=4,clone_region_sn=9,clone_version=11}, base_lbas=2"},
      {"fetched once",
       std::nullopt,
       addr,
       "",
       {},
       {7, 8, 1030},
       0,
       1,
       std::set<uint32_t>{7, 8, 1030},
       "ReadBaseLbas success, region=7optoins: "},
      {"empty reply", std::nullopt, addr, "", {}, {}, 0, 1, std::set<uint32_t>{}, "base_lbas=0"},
      {"record unreadable",
       std::nullopt,
       addr,
       "ReadBaseLbas",
       {},
       {},
       closed.Code(),
       1,
       std::nullopt,
       "ReadBaseLbas err, region=7optoins: "},
      {"fetch fails",
       std::nullopt,
       addr,
       "",
       timed_out,
       {},
       -1008,
       2,
       std::nullopt,
       "ReadRemoteIndexLba err, region=7optoins: "},
      {"store fails",
       std::nullopt,
       addr,
       "WriteBaseLbas",
       {},
       {7},
       closed.Code(),
       2,
       std::nullopt,
       "WriteBaseLbas err, region=7optoins: "},
      {"count fails",
       std::set<uint32_t>{1},
       addr,
       "ComputerVersionCapacityWithBaseLba",
       {},
       {},
       closed.Code(),
       0,
       std::set<uint32_t>{1},
       "ReadBaseLbas success"},
      {"not ip:port", std::nullopt, "127.0.0.1", "", {}, {}, -13000, 0, std::nullopt, "ReadRemoteIndexLba err"},
      {"text after the port",
       std::nullopt,
       "127.0.0.1:7100x",
       "",
       {},
       {},
       -13000,
       0,
       std::nullopt,
       "ReadRemoteIndexLba err"},
      {"host name", std::nullopt, "peer.local:7100", "", {}, {}, -13000, 0, std::nullopt, "ReadRemoteIndexLba err"},
      {"leading blank", std::nullopt, " 127.0.0.1:7100", "", {}, {}, -13000, 0, std::nullopt, "ReadRemoteIndexLba err"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIndexBackend* backend = nullptr;
    // Make also fills `backend`, a plain pointer through which the test drives the fake after the
    // index has taken it.
    auto index = std::make_shared<RegionIndex>(FakeIndexBackend::Make(kRegion, &backend),
                                               test::WithProcessThreads(region::RegionIndexOptions()));
    backend->SetBaseLbas(c.stored);
    backend->SetCapacityCount(3);
    // Armed for one call, so the second computation gets past this operation.
    if (!c.fail_op.empty()) backend->FailNext(c.fail_op, {closed});
    auto asks = std::make_shared<std::vector<RemoteAsk>>();
    auto env = std::make_shared<RegionEnv>(RegionEnv::Builtin(test::ProcessThreadsCell()));
    // `asks` is shared with the lambda, while `c` is held by reference; the table outlives the
    // index and environment built in each round.
    env->read_remote_index_lba = [asks, &c](const std::string& address, int32_t slot_sn, int64_t region_sn,
                                            int64_t version, int64_t offset, int64_t length, std::set<uint32_t>* lbas) {
      asks->push_back({address, slot_sn, region_sn, version, offset, length});
      // Leaves `lbas` untouched on failure, so that nothing could be stored from a failed fetch.
      if (!c.remote_error.ok()) return c.remote_error;
      lbas->insert(c.remote.begin(), c.remote.end());
      return common::Error();
    };
    index->set_env(env);

    test::LogCapture logs;
    // A value the fake does not return: finding -1 afterwards shows that a failed computation
    // wrote no count.
    int64_t count = -1;
    common::Error err = index->ComputerVersionCapacityWithBaseLba(CloneOf(c.address), &count);
    EXPECT_EQ(err.Code(), c.want_code) << err;
    EXPECT_EQ(count, c.want_code == 0 ? 3 : -1);
    EXPECT_EQ(backend->BaseLbas(), c.want_stored);
    if (c.want_code == 0) {
      // ASSERT stops here if no request was made, since the next line indexes the first one. The
      // set given to the count must equal the stored set, whether it was read or fetched.
      ASSERT_EQ(backend->BaseLbaRequests().size(), 1u);
      EXPECT_EQ(backend->BaseLbaRequests()[0], *c.want_stored);
      EXPECT_EQ(backend->CapacityRequests(), (std::vector<std::set<int64_t>>{{3, 5}}));
    }
    // Taken before the second computation, whose records would otherwise add to the count of
    // matches.
    const std::string text = logs.Take();
    EXPECT_EQ(CountOf(text, c.log), 1) << text;

    // A second computation: a stored set is read back, a failed fetch or
    // store is tried again.
    count = -1;
    // The result of this run is not compared; what matters is how many requests have accumulated.
    err = index->ComputerVersionCapacityWithBaseLba(CloneOf(c.address), &count);
    EXPECT_EQ(asks->size(), c.want_asks);
    // Offset and length are both 0 in each request. Rows with a refused address have no requests,
    // so the loop body does not run for them.
    for (const RemoteAsk& ask : *asks) EXPECT_EQ(ask, (RemoteAsk{c.address, 4, 9, 11, 0, 0}));
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
