#include "kv/quarnode/gc/mgr/gc_server_reach.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zelbo::tolm::kv::qn::gc
