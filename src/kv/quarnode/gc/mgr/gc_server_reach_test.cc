#include "kv/quarnode/gc/mgr/gc_server_reach.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/rpc/server.h"
#include "common/testing/refusing_port.h"
#include "common/testing/silent_listener.h"
#include "gcservicerpc.pb.h"
#include "kv/quarnode/gc/testing/gc_server_standin.h"

namespace zelbo::tolm::kv::qn::gc {
namespace {

constexpr int64_t kS = 1000 * 1000 * 1000;

// An endpoint is unreachable from its first failure in a row until a try
// reaches it; the one unreachable longest is said; one no job tried for a
// while is forgotten.
TEST(GcServerReachTest, UnreachableFromTheFirstFailureUntilReachedOrForgotten) {
  // Far on: what other cases of the process noted has been forgotten then.
  const int64_t t0 = int64_t{1000} * 1000 * 1000 * kS;
  ASSERT_TRUE(UnreachableGcServerAt(t0).endpoint.empty());
  const common::Error refused(111);
  const struct {
    const char* what;
    const char* endpoint;
    bool reached;
    int64_t at;
    const char* said;
    int64_t for_ns;
  } steps[] = {
      {"a failed try", "10.0.0.1:9300", false, t0, "10.0.0.1:9300", 0},
      {"again, later", "10.0.0.1:9300", false, t0 + 4 * kS, "10.0.0.1:9300", 4 * kS},
      {"another server fails after it", "10.0.0.2:9300", false, t0 + 5 * kS, "10.0.0.1:9300", 5 * kS},
      {"the first reached", "10.0.0.1:9300", true, t0 + 6 * kS, "10.0.0.2:9300", kS},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    NoteGcServerReach(s.endpoint, s.reached ? common::Error() : refused, s.at);
    const GcServerReach r = UnreachableGcServerAt(s.at);
    EXPECT_EQ(r.endpoint, s.said);
    EXPECT_EQ(r.unreachable_ns, s.for_ns);
  }
  EXPECT_EQ(UnreachableGcServerAt(t0 + 5 * kS + kGcReachForgetNs).endpoint, "10.0.0.2:9300");
  EXPECT_TRUE(UnreachableGcServerAt(t0 + 5 * kS + kGcReachForgetNs + 1).endpoint.empty());
}

// Health learns that the GC server went away without waiting for a job:
// the endpoint the master named last is tried again once no try came for a
// while, one probe at a time, and a job's newer word wins over a probe's.
TEST(GcServerReachTest, TheNamedServerIsProbedWhenDueOneAtATime) {
  const int64_t t0 = int64_t{2000} * 1000 * 1000 * kS;
  const common::Error refused(111);
  const std::string gc = "10.0.0.9:9300";
  NoteGcServerReach(gc, common::Error(), t0);  // a job reached it
  int tries = 0;
  auto down = [&](const std::string& e) {
    EXPECT_EQ(e, gc);
    ++tries;
    return refused;
  };
  EXPECT_FALSE(ProbeNamedGcServer(down, t0 + kGcProbeEveryNs - 1)) << "not due";
  EXPECT_EQ(tries, 0);
  EXPECT_TRUE(UnreachableGcServerAt(t0 + kGcProbeEveryNs).endpoint.empty()) << "before the probe";

  EXPECT_TRUE(ProbeNamedGcServer(down, t0 + kGcProbeEveryNs));
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(UnreachableGcServerAt(t0 + kGcProbeEveryNs + kS).endpoint, gc);
  NamedGcServer named = NamedGcServerAt(t0 + kGcProbeEveryNs + kS);
  EXPECT_EQ(named.endpoint, gc);
  EXPECT_FALSE(named.reached);
  EXPECT_EQ(named.tried_ns_ago, kS);
  // Probes go on renewing it: it is not forgotten while it stays away.
  const int64_t later = t0 + kGcProbeEveryNs + kGcReachForgetNs;
  EXPECT_TRUE(ProbeNamedGcServer(down, later));
  EXPECT_EQ(UnreachableGcServerAt(later + 1).endpoint, gc);
  EXPECT_EQ(UnreachableGcServerAt(later + 1).unreachable_ns, kGcReachForgetNs + 1);

  // One in flight: a caller that comes meanwhile tries nothing.
  const int64_t t1 = later + kGcProbeEveryNs;
  bool nested = true;
  EXPECT_TRUE(ProbeNamedGcServer(
      [&](const std::string&) {
        nested = ProbeNamedGcServer(down, t1);
        return common::Error();
      },
      t1));
  EXPECT_FALSE(nested);
  EXPECT_EQ(tries, 2);
  EXPECT_TRUE(UnreachableGcServerAt(t1).endpoint.empty()) << "reached again";
  EXPECT_TRUE(NamedGcServerAt(t1).reached);

  // A job names another server while a probe of the old one runs.
  const int64_t t2 = t1 + kGcProbeEveryNs;
  EXPECT_TRUE(ProbeNamedGcServer(
      [&](const std::string&) {
        NoteGcServerReach("10.0.0.8:9300", common::Error(), t2);
        return refused;
      },
      t2));
  named = NamedGcServerAt(t2);
  EXPECT_EQ(named.endpoint, "10.0.0.8:9300");
  EXPECT_TRUE(named.reached);
  EXPECT_TRUE(UnreachableGcServerAt(t2).endpoint.empty());
}

// A node that never ran a job knows its GC server only from the master:
// with nothing named a due probe asks the master, then tries the one named;
// while that one is not reached each due probe asks the master again (it
// may name another by then); once reached it asks the master no more.
TEST(GcServerReachTest, WithNothingNamedTheMastersWordIsProbed) {
  ResetGcServerReach();
  const int64_t t0 = int64_t{3000} * 1000 * 1000 * kS;
  const common::Error refused(111);
  const std::string first = "10.0.0.7:9300", second = "10.0.0.6:9300";
  std::string named = first;
  common::Error master_says;
  int finds = 0;
  auto find = [&](std::string* endpoint) {
    ++finds;
    if (master_says.ok()) *endpoint = named;
    return master_says;
  };
  std::vector<std::string> tried;
  bool up = false;
  auto reach = [&](const std::string& e) {
    tried.push_back(e);
    return up ? common::Error() : refused;
  };

  EXPECT_FALSE(ProbeNamedGcServer(reach, t0)) << "without the master nothing is known to probe";
  master_says = common::Error(-13000, "no GC server configured");
  EXPECT_TRUE(ProbeGcServer(find, reach, t0));
  EXPECT_EQ(finds, 1);
  EXPECT_TRUE(tried.empty()) << "nothing named: nothing tried";
  EXPECT_TRUE(NamedGcServerAt(t0).endpoint.empty());
  EXPECT_FALSE(ProbeGcServer(find, reach, t0 + kGcProbeEveryNs - 1)) << "the master is asked once per period";
  EXPECT_EQ(finds, 1);

  master_says = common::Error();
  named = "0.0.0.0:0";  // a reply without a GC server
  EXPECT_TRUE(ProbeGcServer(find, reach, t0 + kGcProbeEveryNs));
  EXPECT_TRUE(tried.empty());
  EXPECT_TRUE(NamedGcServerAt(t0 + kGcProbeEveryNs).endpoint.empty());

  const int64_t t1 = t0 + 2 * kGcProbeEveryNs;
  named = first;
  EXPECT_TRUE(ProbeGcServer(find, reach, t1));
  EXPECT_EQ(tried, std::vector<std::string>{first});
  EXPECT_EQ(UnreachableGcServerAt(t1 + kS).endpoint, first);
  EXPECT_EQ(UnreachableGcServerAt(t1 + kS).unreachable_ns, kS);
  EXPECT_EQ(NamedGcServerAt(t1).endpoint, first);
  EXPECT_FALSE(ProbeGcServer(find, reach, t1 + kGcProbeEveryNs - 1)) << "not due";

  // Still away: the master is asked again and names another, which answers.
  const int64_t t2 = t1 + kGcProbeEveryNs;
  named = second;
  up = true;
  EXPECT_TRUE(ProbeGcServer(find, reach, t2));
  EXPECT_EQ(finds, 4);
  EXPECT_EQ(tried.back(), second);
  const NamedGcServer now = NamedGcServerAt(t2);
  EXPECT_EQ(now.endpoint, second);
  EXPECT_TRUE(now.reached);

  // Reached: due probes try it without asking the master.
  EXPECT_TRUE(ProbeGcServer(find, reach, t2 + kGcProbeEveryNs));
  EXPECT_EQ(finds, 4);
  EXPECT_EQ(tried.back(), second);

  // A job's word while the master is asked wins over the master's.
  up = false;
  const int64_t t3 = t2 + 3 * kGcProbeEveryNs;
  EXPECT_TRUE(ProbeGcServer(find, reach, t3));  // away: the next probe asks the master
  EXPECT_TRUE(ProbeGcServer(
      [&](std::string* endpoint) {
        NoteGcServerReach("10.0.0.5:9300", common::Error(), t3 + kGcProbeEveryNs);
        *endpoint = first;
        return common::Error();
      },
      reach, t3 + kGcProbeEveryNs));
  EXPECT_EQ(NamedGcServerAt(t3 + kGcProbeEveryNs).endpoint, "10.0.0.5:9300");
  EXPECT_NE(tried.back(), first);
  ResetGcServerReach();
}

// Answers ListGCJobs; counts nothing itself: its server counts connections.
class ListingGcServer : public gcservicepb::GCService {
 public:
  void ListGCJobs(google::protobuf::RpcController*, const gcservicepb::ListGCJobsRequest*,
                  gcservicepb::ListGCJobsResponse*, google::protobuf::Closure* done) override {
    done->Run();
  }
};

struct ListingServer {
  ListingGcServer service;
  common::rpc::Server server;
  int Start(const std::string& address) {
    if (server.AddService(&service) != 0) return -1;
    common::rpc::ServerOptions options;
    return server.Start(address, &options);
  }
};

// The asks of one GC server ride on one kept connection (health asks every
// 5 s, and a channel per ask opened and closed a connection each time); a
// server that went away and came back on its address is reached again.
TEST(GcServerReachTest, TheAsksOfOneServerShareOneConnection) {
  ResetGcServerReach();
  auto gc = std::make_unique<ListingServer>();
  ASSERT_EQ(0, gc->Start("127.0.0.1:0"));
  const std::string endpoint = "127.0.0.1:" + std::to_string(gc->server.listen_port());
  // Once answered, its connection stands (a loaded host may take two tries).
  ASSERT_TRUE(AskGcServer(endpoint, 1000).ok());
  const uint64_t accepted = gc->server.connection_stats().accepted;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(AskGcServer(endpoint, 1000).ok()) << i;
  EXPECT_EQ(accepted, gc->server.connection_stats().accepted);

  gc.reset();  // gone: stopped, its connections closed
  EXPECT_FALSE(AskGcServer(endpoint, 300).ok());
  gc = std::make_unique<ListingServer>();
  ASSERT_EQ(0, gc->Start(endpoint)) << "its port was taken meanwhile";
  EXPECT_TRUE(AskGcServer(endpoint, 1000).ok()) << "back: the kept channel connects again";
  ResetGcServerReach();
}

using ::zelbo::tolm::test::SilentListener;

// A GC server counts as reached only once it answers, within the time-out:
// one that takes the connection and says nothing runs no job either.
TEST(GcServerReachTest, OnlyAServerThatAnswersIsReached) {
  test::GcServerStandin standin;  // serves the jobs only: other calls are refused, but answered
  ASSERT_EQ(0, standin.Start());
  SilentListener silent;
  ASSERT_FALSE(silent.endpoint.empty());
  // Bound and never listening: a port released at once could be taken by
  // another test's server meanwhile, which would then answer.
  const ::zelbo::tolm::test::RefusingPort refusing;
  ASSERT_NE(0, refusing.port());
  const std::string closed = refusing.address();
  const struct {
    const char* what;
    std::string endpoint;
    bool reached;
  } cases[] = {
      {"the GC server", standin.address(), true},
      {"accepts and never answers", silent.endpoint, false},
      {"nothing listens", closed, false},
      {"not an address", "gc-server:9300", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    const common::Error err = AskGcServer(c.endpoint, 300);
    EXPECT_EQ(err.ok(), c.reached) << err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "bounded by the time-out";
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::gc
