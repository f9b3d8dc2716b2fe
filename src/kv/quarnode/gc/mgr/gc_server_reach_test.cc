#include "kv/quarnode/gc/mgr/gc_server_reach.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/testing/refusing_port.h"
#include "common/testing/silent_listener.h"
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
