// The quit indication and the server's life states.
#include "common/rpc/quit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "common/rpc/server.h"
#include "common/rpc/settings.h"
#include "common/rpc/testing/echo_service.h"

namespace zelbo::tolm::common::rpc {
namespace {

using test::EchoImpl;

std::atomic<int> g_previous_runs{0};
void PreviousHandler(int) { g_previous_runs.fetch_add(1); }

// A child inherits ignored signals across exec (a background job of a
// non-interactive shell starts with SIGINT ignored): start from the defaults.
void DefaultDispositions() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

TEST(RpcServerStatusTest, FollowsAddStartStopJoin) {
  EchoImpl impl;
  rpc::Server server;
  EXPECT_EQ(rpc::Server::UNINITIALIZED, server.status());
  ASSERT_EQ(0, server.AddService(&impl));
  EXPECT_EQ(rpc::Server::READY, server.status());
  ASSERT_EQ(0, server.Start("127.0.0.1:0", nullptr));
  EXPECT_EQ(rpc::Server::RUNNING, server.status());
  server.Stop(0);
  EXPECT_EQ(rpc::Server::STOPPING, server.status());
  server.Join();
  // A joined server is ready again; its number is the one logs print.
  EXPECT_EQ(rpc::Server::READY, server.status());
  EXPECT_EQ(1, static_cast<int>(server.status()));
}

// Each case runs in a child: the handlers stay installed for the process.
TEST(RpcQuitDeathTest, SigtermIsCoveredOnlyWhenSetBeforeTheFirstPoll) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With the setting: the first poll installs both handlers, a signal raises
  // the indication and runs the earlier handler.
  EXPECT_EXIT(
      {
        ::signal(SIGTERM, PreviousHandler);
        ::signal(SIGINT, PreviousHandler);
        if (!rpc::SetFlag("graceful_quit_on_sigterm", "true")) ::_exit(3);
        std::string v;
        if (!rpc::GetFlag("graceful_quit_on_sigterm", &v) || v != "true") ::_exit(4);
        if (rpc::IsAskedToQuit()) ::_exit(5);
        ::raise(SIGTERM);
        if (!rpc::IsAskedToQuit() || g_previous_runs.load() != 1) ::_exit(6);
        ::raise(SIGINT);
        ::_exit(g_previous_runs.load() == 2 ? 0 : 7);
      },
      ::testing::ExitedWithCode(0), "");
  // Without it SIGTERM keeps its default action, while SIGINT only raises
  // the indication (a default disposition is not run).
  EXPECT_EXIT(
      {
        DefaultDispositions();
        if (rpc::SetFlag("graceful_quit_on_sigterm", "maybe")) ::_exit(3);
        rpc::IsAskedToQuit();
        ::raise(SIGINT);
        if (!rpc::IsAskedToQuit()) ::_exit(4);
        ::raise(SIGTERM);
        ::_exit(5);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  // Before the first poll a signal takes its earlier disposition.
  EXPECT_EXIT(
      {
        DefaultDispositions();
        ::raise(SIGINT);
        ::_exit(3);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace zelbo::tolm::common::rpc
