/*
 * Checks how the sock layer passes calls to a registered implementation: lookup by name, the list
 * of sockets a group keeps, and the answers for null handles and empty slots. The fake's callbacks
 * take their results from g_fake and count into it, while the fake's table itself stays registered
 * for the whole process. SetUp therefore resets g_fake but not the registry, and each test sets a
 * result just before the call that should see it.
 */
#include "network/ustk/base/sock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "network/ustk/base/testing/log_capture.h"

namespace zelbo::tolm::network::ustk {
namespace {

// An implementation whose answers the test sets and whose calls it counts.
struct FakeNet {
  // Zero is the success answer, so a fresh FakeNet accepts each call.
  int init_result = 0;
  int add_result = 0;
  int remove_result = 0;
  int close_result = 0;
  int group_close_result = 0;
  int init_calls = 0;
  int poll_calls = 0;
  int add_calls = 0;
  int remove_calls = 0;
  int close_calls = 0;
  int group_close_calls = 0;
};
// Global because the callbacks are plain function pointers: their lambdas can capture nothing.
FakeNet g_fake;

// Slots not assigned here stay null through impl{}, and NullHandlesAndEmptySlots relies on that.
// The table keeps the name pointer, so the name must outlive it; a literal does.
net_impl MakeFake(const char* name) {
  net_impl impl{};
  impl.name = name;
  impl.init = [](void*) {
    ++g_fake.init_calls;
    return g_fake.init_result;
  };
  // The handle comes back zeroed with impl unset, so a later check of a->impl proves that the
  // layer filled it in.
  impl.connect = [](const char*, uint16_t, const char*, void*) { return static_cast<sock*>(calloc(1, sizeof(sock))); };
  impl.close = [](sock*) {
    ++g_fake.close_calls;
    return g_fake.close_result;
  };
  impl.group_impl_create = [](void*) { return static_cast<sock_group*>(calloc(1, sizeof(sock_group))); };
  impl.group_impl_add_sock = [](sock_group*, sock*) {
    ++g_fake.add_calls;
    return g_fake.add_result;
  };
  impl.group_impl_remove_sock = [](sock_group*, sock*) {
    ++g_fake.remove_calls;
    return g_fake.remove_result;
  };
  // 7 differs from the 0 the layer gives for an empty group, so the result shows who answered.
  impl.group_impl_poll = [](sock_group*, int, void*) {
    ++g_fake.poll_calls;
    return 7;
  };
  impl.group_impl_close = [](sock_group*) {
    ++g_fake.group_close_calls;
    return g_fake.group_close_result;
  };
  return impl;
}

// Registered once per process: the registry is append-only.
net_impl* Fake() {
  // Static, since the registry goes on pointing at this table after the call returns.
  static net_impl impl = [] {
    net_impl i = MakeFake("fake");
    return i;
  }();
  static const bool registered = [] {
    net_impl_register(&impl);
    return true;
  }();
  (void)registered;
  return &impl;
}

class SockLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before sock_library_init, whose init callback reads init_result; a failure left by
    // an earlier test would make the lookup return null.
    g_fake = FakeNet{};
    net_impl* fake = Fake();
    impl_ = sock_library_init("fake", nullptr);
    ASSERT_EQ(impl_, fake);
  }
  net_impl* impl_ = nullptr;
};

TEST_F(SockLayerTest, LibraryInitFindsByExactNameAndHonoursInit) {
  test::LogLines log;
  EXPECT_EQ(sock_library_init(nullptr, nullptr), nullptr);
  EXPECT_TRUE(log.lines.empty()) << "a null name is no lookup";

  // Neither another case nor a prefix matches; each miss logs one line, which gives the two lines
  // expected below.
  EXPECT_EQ(sock_library_init("FAKE", nullptr), nullptr);
  EXPECT_EQ(sock_library_init("fak", nullptr), nullptr);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0].text, "sock impl FAKE not found\n");
  EXPECT_EQ(log.lines[0].level, kUstkLogError);

  // A negative init result hides the implementation, while a positive one such as 3 counts as
  // success.
  g_fake.init_result = -5;
  EXPECT_EQ(sock_library_init("fake", nullptr), nullptr);
  g_fake.init_result = 3;
  EXPECT_EQ(sock_library_init("fake", nullptr), impl_);
  EXPECT_EQ(sock_library_init("posix", nullptr), posix_net_impl());
  EXPECT_EQ(sock_library_fini(nullptr), -1);
  EXPECT_EQ(sock_library_fini(impl_), 0);
}

TEST_F(SockLayerTest, GroupMembershipFollowsTheImplementation) {
  sock_group* group = sock_group_create(impl_, nullptr);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->impl, impl_);
  // Equal addresses do no harm: the fake ignores them and allocates a new handle per call.
  sock* a = sock_connect(impl_, "10.0.0.1", 80, nullptr, nullptr);
  sock* b = sock_connect(impl_, "10.0.0.1", 80, nullptr, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->impl, impl_) << "the layer stamps the handle";

  int out[4];
  EXPECT_EQ(sock_group_impl_poll(group, 128, out), 0);
  EXPECT_EQ(g_fake.poll_calls, 0) << "an empty group is not polled";

  // The refusal must leave the group empty, which the next poll confirms by returning 0 without
  // reaching the fake.
  g_fake.add_result = -1;
  EXPECT_EQ(sock_group_add_sock(group, a), -1);
  EXPECT_EQ(group->first, nullptr) << "a refused add links nothing";
  EXPECT_EQ(sock_group_impl_poll(group, 128, out), 0);
  EXPECT_EQ(g_fake.poll_calls, 0);

  g_fake.add_result = 0;
  EXPECT_EQ(sock_group_add_sock(group, a), 0);
  EXPECT_EQ(sock_group_add_sock(group, b), 0);
  // Sockets are appended, so the list reads a, then b.
  EXPECT_EQ(group->first, a);
  EXPECT_EQ(a->group_next, b);
  EXPECT_EQ(sock_group_impl_poll(group, 128, out), 7);
  EXPECT_EQ(g_fake.poll_calls, 1);

  // When the implementation refuses the removal, the socket stays linked and the group is
  // unchanged.
  g_fake.remove_result = -1;
  EXPECT_EQ(sock_group_remove_sock(group, a), -1);
  EXPECT_EQ(g_fake.remove_calls, 1) << "removal asks the implementation first";
  EXPECT_EQ(group->first, a);
  g_fake.remove_result = 0;
  // Removes the tail first and then the only one left. Adding b afterwards would go wrong if the
  // group still held a stale tail.
  EXPECT_EQ(sock_group_remove_sock(group, b), 0);
  EXPECT_EQ(a->group_next, nullptr);
  EXPECT_EQ(sock_group_remove_sock(group, a), 0);
  EXPECT_EQ(group->first, nullptr);
  EXPECT_EQ(sock_group_add_sock(group, b), 0) << "the tail is right again after removing the last";
  EXPECT_EQ(group->first, b);
  EXPECT_EQ(sock_group_remove_sock(group, b), 0);

  g_fake.close_result = -1;
  EXPECT_EQ(sock_close(a), -1);  // freed anyway (the leak checker of the sanitizer build would see)
  EXPECT_EQ(sock_close(b), -1);
  EXPECT_EQ(g_fake.close_calls, 2);

  // Capture starts this late so that the single expected line can come from nothing but the group
  // close.
  test::LogLines log;
  g_fake.group_close_result = -1;
  EXPECT_EQ(sock_group_close(group), 0) << "a failing close still frees the group";
  EXPECT_EQ(g_fake.group_close_calls, 1);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].text, "group_impl_close for net(fake) failed.\n");
}

TEST_F(SockLayerTest, NullHandlesAndEmptySlots) {
  struct BoolCase {
    bool (*fn)(sock*);
    const char* name;
  };
  for (const BoolCase& c : {BoolCase{sock_is_connected, "is_connected"}, BoolCase{sock_is_ipv4, "is_ipv4"},
                            BoolCase{sock_is_ipv6, "is_ipv6"}}) {
    // Cleared before each call, so that an EBADF from the previous case cannot satisfy the check.
    errno = 0;
    // A null handle yields true here, so errno is what tells the error from a real yes.
    EXPECT_TRUE(c.fn(nullptr)) << c.name;
    EXPECT_EQ(errno, EBADF) << c.name;
  }
  struct IntCase {
    int (*fn)(sock*);
    const char* name;
  };
  for (const IntCase& c :
       {IntCase{sock_close, "close"}, IntCase{sock_get_fd, "get_fd"}, IntCase{sock_set_zerocopy, "set_zerocopy"}}) {
    errno = 0;
    EXPECT_EQ(c.fn(nullptr), -1) << c.name;
    EXPECT_EQ(errno, EBADF) << c.name;
  }
  errno = 0;
  EXPECT_EQ(sock_recv(nullptr, nullptr, 0, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(sock_get_app_argaddr(nullptr), nullptr);
  errno = 0;
  // Adding to or polling a null group reports EINVAL, whereas closing one reports EBADF.
  EXPECT_EQ(sock_group_add_sock(nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(sock_group_impl_poll(nullptr, 1, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(sock_group_close(nullptr), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(sock_group_create(nullptr, nullptr), nullptr);
  EXPECT_EQ(create_sock_context(nullptr, 0), nullptr);
  EXPECT_EQ(create_sock_context(impl_, 0), nullptr) << "empty slot";
  EXPECT_EQ(sock_run_stack(nullptr, nullptr), -1);
  EXPECT_EQ(sock_run_stack(impl_, nullptr), -1);

  // Ports, links and routes: -1 for a null implementation, 0 for an empty slot.
  uint16_t port = 1, last = 0;
  int gw = 0;
  uint32_t hop = 0;
  EXPECT_EQ(sock_check_and_get_tport(nullptr, nullptr, &port), -1);
  EXPECT_EQ(sock_check_and_get_tport(impl_, nullptr, &port), 0);
  EXPECT_EQ(sock_release_tcp_port(nullptr, nullptr, port), -1);
  EXPECT_EQ(sock_release_tcp_port(impl_, nullptr, port), 0);
  EXPECT_EQ(sock_get_tport_range(nullptr, nullptr, &port, &last), -1);
  EXPECT_EQ(sock_get_tport_range(impl_, nullptr, &port, &last), 0);
  EXPECT_EQ(sock_get_route_outif(nullptr, 1, 2, &gw, &hop), -1);
  EXPECT_EQ(sock_get_route_outif(impl_, 1, 2, &gw, &hop), 0);
  EXPECT_EQ(check_sock_res_leak(nullptr, nullptr), -1);
  // Unlike the port and route calls above, an empty slot gives -1 here.
  EXPECT_EQ(check_sock_res_leak(impl_, nullptr), -1);
  // The two cases differ: a null implementation reports the link as up, an empty slot as down.
  EXPECT_TRUE(sock_check_port_link_status(nullptr, 0));
  EXPECT_FALSE(sock_check_port_link_status(impl_, 0));

  // Zeroed, so its impl is null while the handle itself is not.
  sock_epoll ep{};
  errno = 0;
  EXPECT_EQ(sock_epoll_create(&ep, 1), -1);
  EXPECT_EQ(errno, EBADF) << "an epoll handle without an implementation";
  EXPECT_EQ(sock_epoll_wait(nullptr, nullptr, 1, 0), -1);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
