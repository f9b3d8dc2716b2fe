/*
 * Drives the management service from outside, through raw sockets, its own client and the
 * command-line client, and checks reply bytes, log lines, files and exit codes. In most cases one
 * thread plays both sides: it writes to a socket, polls the service a few times, then reads what
 * came back. Where the peer would block, the service is polled from another thread or between
 * checks on a child process. The handlers below are registered before main, and each case works on
 * a copy of that registry. Requests parked by "test_hold" must be finished before the service
 * closes, because the close waits for them.
 */
#include "network/ustk/jsonrpc/rpc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/jsonrpc/rpc_cli.h"
#include "network/ustk/jsonrpc/testing/rpc_testing.h"

namespace zelbo::tolm::network::ustk {
namespace {

using test::LogLines;
using test::RawConn;
using test::TempDir;

// Requests held by "test_hold", finished by the test itself.
std::vector<ustk_jsonrpc_request*> g_held_requests;

// Returns without finishing the request, as a method that answers later does. The list has no
// lock: cases that use it poll the service and finish the requests on one thread.
void test_hold(ustk_jsonrpc_request* request, const ustk_json_val* /*params*/) { g_held_requests.push_back(request); }

// Writes its params back (null without params).
void test_echo(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  ustk_json_write_ctx* w = ustk_jsonrpc_begin_result(request);
  if (params != nullptr) {
    ustk_json_write_val(w, params);
  } else {
    ustk_json_write_null(w);
  }
  ustk_jsonrpc_end_result(request, w);
}

// A function of its own, because the registration macro names its variable after the function:
// registering test_echo itself a second time would define ustk_rpc_registered_test_echo twice.
void test_set(ustk_jsonrpc_request* request, const ustk_json_val* params) { test_echo(request, params); }

USTK_RPC_REGISTER("test_hold", test_hold, USTK_RPC_STARTUP | USTK_RPC_RUNTIME);
USTK_RPC_REGISTER("test_echo", test_echo, USTK_RPC_STARTUP | USTK_RPC_RUNTIME);
// A result of 300000 bytes: more than the send buffer starts with and more
// than one send takes.
void test_big(ustk_jsonrpc_request* request, const ustk_json_val* /*params*/) {
  ustk_json_write_ctx* w = ustk_jsonrpc_begin_result(request);
  // The temporary string lives until the end of this statement, so the writer can read it during
  // the call.
  ustk_json_write_string(w, std::string(300000, 'x').c_str());
  ustk_jsonrpc_end_result(request, w);
}

USTK_RPC_REGISTER("test_big", test_big, USTK_RPC_STARTUP | USTK_RPC_RUNTIME);

void test_startup_only(ustk_jsonrpc_request* request, const ustk_json_val* params) { test_echo(request, params); }

// Its mask is 1, so state 2 (runtime) refuses it; the method list case relies on that.
USTK_RPC_REGISTER("test_startup_only", test_startup_only, USTK_RPC_STARTUP);
USTK_RPC_REGISTER_CHANGING_STATE("test_set", test_set, USTK_RPC_STARTUP | USTK_RPC_RUNTIME);

// Answers every parked request with true. The list is cleared because a request may be finished
// only once, and TearDown calls this again after cases that already did.
void FinishHeld() {
  for (ustk_jsonrpc_request* r : g_held_requests) {
    ustk_json_write_ctx* w = ustk_jsonrpc_begin_result(r);
    ustk_json_write_bool(w, true);
    ustk_jsonrpc_end_result(r, w);
  }
  g_held_requests.clear();
}

// One exchange gets several polls, so that a case does not depend on how many of them accepting,
// reading and sending take.
constexpr int kServePasses = 6;

// The service on a socket in a private directory, polled by the test thread,
// over a fresh registry.
class RpcServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setting belongs to the process and not to the registry copy; a TCP case that ran earlier
    // in the same process may have left it on.
    ustk_rpc_set_allow_remote(false);
    // The "run" directory is not created here: listening makes it, and the case on modes checks
    // how.
    dir_ = tmp_.path() + "/run";
    path_ = dir_ + "/wytcp.sock";
  }
  void TearDown() override {
    // Must come before the close, which would otherwise wait forever for requests that only this
    // thread can finish.
    FinishHeld();
    ustk_rpc_close();
  }
  void Listen() { ASSERT_EQ(ustk_rpc_listen(path_.c_str()), 0); }
  void Serve(int passes = kServePasses) {
    for (int i = 0; i < passes; ++i) ustk_rpc_server_poll();
  }
  // Sends `bytes` on `conn` and returns what came back after a few passes.
  std::string Exchange(RawConn& conn, const std::string& bytes, bool* eof = nullptr) {
    // With empty `bytes` this only polls and reads, which is how cases fetch the rest of a reply
    // or a delayed one.
    EXPECT_TRUE(conn.Write(bytes));
    Serve();
    return conn.ReadAvailable(eof);
  }

  // Declared first, so it is built before the other members and destroyed after them. TearDown has
  // closed the service by then, so the registry is not swapped under a running one.
  test::ScopedRpcRegistry registry_;
  TempDir tmp_;
  std::string dir_;
  std::string path_;
};

// No request ends in a newline, and the first case holds two: the end of the JSON value ends a
// request. The table also fixes which id an error carries: 1 when "jsonrpc" is wrong, but null
// when there is an unknown member. A notification gets no result, yet an unknown method is
// answered even then, with a null id.
TEST_F(RpcServiceTest, RequestsAndReplies) {
  struct Case {
    const char* what;
    std::string request;
    std::string reply;
  } cases[] = {
      {"two requests in one write",
       "{\"jsonrpc\":\"2.0\",\"method\":\"test_echo\",\"id\":1}\n{\"method\":\"test_echo\",\"id\":2,\"params\":[3]}",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":null}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":[3]}\n"},
      {"version", "{\"method\":\"ustk_get_version\",\"id\":1}",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"version\":\"USTK v20.01-pre\",\"fields\":{\"major\":20,"
       "\"minor\":1,\"patch\":0,\"suffix\":\"-pre\"}}}\n"},
      {"version with params", "{\"method\":\"ustk_get_version\",\"id\":1,\"params\":{}}",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32602,\"message\":\"ustk_get_version method requires no "
       "parameters\"}}\n"},
      {"jsonrpc 1.0", "{\"jsonrpc\":\"1.0\",\"method\":\"test_echo\",\"id\":1}",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32600,\"message\":\"Invalid request\"}}\n"},
      {"extra member", "{\"method\":\"test_echo\",\"id\":1,\"foo\":1}",
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid request\"}}\n"},
      {"batch", "[{\"method\":\"test_echo\",\"id\":1}]",
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid request\"}}\n"},
      {"id true", "{\"method\":\"test_echo\",\"id\":true}",
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid request\"}}\n"},
      {"id echoed verbatim", "{\"method\":\"test_echo\",\"id\":1.50}",
       "{\"jsonrpc\":\"2.0\",\"id\":1.50,\"result\":null}\n"},
      {"string id re-escaped", "{\"method\":\"test_echo\",\"id\":\"a\\u00e9\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":\"a\\u00E9\",\"result\":null}\n"},
      {"notification gets no result", "{\"method\":\"test_echo\"}", ""},
      {"null id gets no result", "{\"method\":\"test_echo\",\"id\":null}", ""},
      {"notification of an unknown method", "{\"method\":\"nope\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}\n"},
      {"params 5", "{\"method\":\"test_echo\",\"id\":1,\"params\":5}",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32600,\"message\":\"Invalid request\"}}\n"},
      {"params null", "{\"method\":\"test_echo\",\"id\":1,\"params\":null}",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":null}\n"},
      {"method not a string", "{\"method\":1,\"id\":1}",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32600,\"message\":\"Invalid request\"}}\n"},
      {"bad rpc_get_methods params", "{\"method\":\"rpc_get_methods\",\"id\":1,\"params\":[\"x\"]}",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32602,\"message\":\"Invalid parameters\"}}\n"},
  };
  Listen();
  for (const auto& c : cases) {
    // A new connection for each case, so that no leftover bytes or closed socket reach the next
    // one.
    RawConn conn(path_);
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(Exchange(conn, c.request), c.reply) << c.what;
  }
}

TEST_F(RpcServiceTest, SplitRequestIsAnsweredOnceComplete) {
  Listen();
  RawConn conn(path_);
  // The cut falls inside a two-byte character: the rest must be awaited.
  const std::string request = "{\"method\":\"test_echo\",\"id\":1,\"params\":[\"\xc3\xa9\"]}";
  // The character is the bytes C3 A9. The +1 keeps C3 in the first part and leaves A9 to open the
  // second.
  const size_t cut = request.find('\xc3') + 1;
  EXPECT_EQ(Exchange(conn, request.substr(0, cut)), "");
  EXPECT_EQ(Exchange(conn, request.substr(cut)), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[\"\\u00E9\"]}\n");
}

TEST_F(RpcServiceTest, LargeReplyArrivesWhole) {
  Listen();
  RawConn conn(path_);
  std::string got = Exchange(conn, "{\"method\":\"test_big\",\"id\":1}");
  // The reply comes in pieces. Its only newline is its last byte, which marks it as whole; the
  // limit of 1000 rounds turns a lost tail into a failed comparison instead of a hang.
  for (int i = 0; i < 1000 && (got.empty() || got.back() != '\n'); ++i) got += Exchange(conn, "");
  EXPECT_EQ(got, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"" + std::string(300000, 'x') + "\"}\n");
}

TEST_F(RpcServiceTest, RequestLargerThanTheReceiveBufferEndsTheConnection) {
  Listen();
  RawConn conn(path_);
  bool eof = false;
  const std::string request = "{\"method\":\"test_echo\",\"id\":1,\"params\":[\"" + std::string(40000, 'y') + "\"]}";
  std::string got;
  size_t sent = 0;
  for (int i = 0; i < 100 && !eof; ++i) {
    // Sends whatever the socket takes and goes on with the rest in the next round. A failing send
    // is ignored because the service may have closed by then, and MSG_NOSIGNAL keeps that from
    // raising SIGPIPE.
    const ssize_t n = send(conn.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<size_t>(n);
    Serve();
    got += conn.ReadAvailable(&eof);
  }
  // The connection ends without even an error reply.
  EXPECT_EQ(got, "");
  EXPECT_TRUE(eof);
}

TEST_F(RpcServiceTest, CloseCallbackRunsOnceWhenTheSocketCloses) {
  Listen();
  RawConn conn(path_);
  Exchange(conn, "{\"method\":\"test_hold\",\"id\":1}");
  ASSERT_EQ(g_held_requests.size(), 1U);
  // The parked request is only the way to reach the server's side of the connection.
  ustk_jsonrpc_server_conn* server_conn = ustk_jsonrpc_get_conn(g_held_requests.front());
  // The callback is a plain function pointer, so its lambda captures nothing and counts in a
  // static. That is reset below, in case the test runs more than once in a process.
  static int calls;
  static int other_ctx;
  calls = 0;
  // A call with the right context adds 1, with a wrong one 100. The final 1 therefore proves both
  // a single call and the right context.
  const auto cb = [](ustk_jsonrpc_server_conn*, void* ctx) { calls += ctx == &calls ? 1 : 100; };
  EXPECT_EQ(ustk_jsonrpc_conn_add_close_cb(server_conn, cb, &calls), 0);
  // The same pair again is -EEXIST, while another context is -ENOSPC: the connection has room for
  // one callback. The failed removal leaves that one in place.
  EXPECT_EQ(ustk_jsonrpc_conn_add_close_cb(server_conn, cb, &calls), -EEXIST);
  EXPECT_EQ(ustk_jsonrpc_conn_add_close_cb(server_conn, cb, &other_ctx), -ENOSPC);
  EXPECT_EQ(ustk_jsonrpc_conn_del_close_cb(server_conn, cb, &other_ctx), -ENOENT);
  FinishHeld();
  conn.Close();
  Serve();
  EXPECT_EQ(calls, 1);
}

TEST_F(RpcServiceTest, MalformedJsonClosesTheConnection) {
  Listen();
  // Nine values around the numbers: the object and its end, three names,
  // the method, the id, the array and its end. 1015 numbers make 1024.
  auto with_numbers = [](int n) {
    // The first 0 is part of the literal and the loop adds n - 1 more, so there are n numbers:
    // 1016 of them and the nine other values make 1025.
    std::string request = "{\"method\":\"test_echo\",\"id\":1,\"params\":[0";
    for (int i = 1; i < n; ++i) request += ",0";
    return request + "]}";
  };
  // In the last case the object itself is level 1 and the 64 arrays inside it reach level 65.
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"malformed", "{\"method\":}"},
      {"1025 values", with_numbers(1016)},
      {"65 levels deep", "{\"method\":\"test_echo\",\"params\":" + std::string(64, '[') + std::string(64, ']') + "}"},
  };
  for (const auto& c : cases) {
    LogLines log;
    RawConn conn(path_);
    bool eof = false;
    EXPECT_EQ(Exchange(conn, c.request, &eof), "") << c.what;
    EXPECT_TRUE(eof) << c.what;
    EXPECT_EQ(log.Count("jsonrpc parse request failed"), 1U) << c.what;
  }
  // At the limit the request is served.
  RawConn conn(path_);
  // The reply to 1015 numbers is long, so only its start is compared.
  const std::string head = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[0,0,";
  EXPECT_EQ(Exchange(conn, with_numbers(1015)).substr(0, head.size()), head);
}

TEST_F(RpcServiceTest, MethodListsAliasesAndState) {
  Listen();
  RawConn conn(path_);
  auto methods = [&](const std::string& params) {
    return Exchange(conn, "{\"method\":\"rpc_get_methods\",\"id\":1,\"params\":" + params + "}");
  };
  const std::string plain = methods("{}");
  EXPECT_NE(plain.find("\"rpc_get_methods\""), std::string::npos);
  EXPECT_NE(plain.find("\"test_echo\""), std::string::npos);
  EXPECT_EQ(plain.find("\"get_rpc_methods\""), std::string::npos);
  EXPECT_NE(methods("{\"include_aliases\":true}").find("\"get_rpc_methods\""), std::string::npos);

  {
    // Served twice, warned once: no alias of the case's registry has warned before.
    LogLines log;
    // The second call must be served as well, but without a second warning.
    for (int i = 0; i < 2; ++i) {
      EXPECT_NE(Exchange(conn, "{\"method\":\"get_ustk_version\",\"id\":1}").find("\"major\":20"), std::string::npos)
          << i;
    }
    EXPECT_EQ(log.Count("RPC method get_ustk_version is deprecated.  Use ustk_get_version instead."), 1U);
  }

  // Without "current" the list ignores the state, so the startup-only method (mask 1) stays in it.
  // With "current" it drops out, since its mask lacks bit 2.
  ustk_rpc_set_state(USTK_RPC_RUNTIME);
  EXPECT_NE(methods("{}").find("\"test_startup_only\""), std::string::npos);
  const std::string current = methods("{\"current\":true}");
  EXPECT_EQ(current.find("\"test_startup_only\""), std::string::npos);
  EXPECT_NE(current.find("\"test_echo\""), std::string::npos);
  // 4 is a bit that test_echo's mask, 1 | 2 = 3, does not hold.
  ustk_rpc_set_state(4);
  EXPECT_EQ(Exchange(conn, "{\"method\":\"test_echo\",\"id\":1}"),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-1,\"message\":\"Method is allowed in any state in "
            "the mask (3), but current state is (4)\"}}\n");
  // The answer depends on the state passed in and not on the current one, which is still 4 here.
  // The alias is checked as the method it stands for.
  EXPECT_EQ(ustk_rpc_is_method_allowed("get_rpc_methods", 2), 0);
  EXPECT_EQ(ustk_rpc_is_method_allowed("get_rpc_methods", 4), -1);
  EXPECT_EQ(ustk_rpc_is_method_allowed("nope", 1), -2);
}

TEST_F(RpcServiceTest, BadRegistrationsFailVerification) {
  struct Case {
    const char* what;
    void (*reg)();
    const char* log;
  } cases[] = {
      {"duplicate", [] { ustk_rpc_register_method("test_echo", test_hold, USTK_RPC_STARTUP); },
       "duplicate RPC test_echo registered..."},
      {"alias of nothing", [] { ustk_rpc_register_alias_deprecated("nope", "nope_alias"); },
       "cannot create alias nope_alias - method nope does not exist"},
      {"alias of alias", [] { ustk_rpc_register_alias_deprecated("get_rpc_methods", "get_get_rpc_methods"); },
       "cannot create alias get_get_rpc_methods of alias get_rpc_methods"},
  };
  for (const auto& c : cases) {
    {
      // A copy for each row: a refused registration makes verification fail from then on, so
      // without it the second row would already start out failing.
      test::ScopedRpcRegistry registry;
      ASSERT_TRUE(ustk_rpc_verify_methods()) << c.what;
      LogLines log;
      c.reg();
      EXPECT_FALSE(ustk_rpc_verify_methods()) << c.what;
      EXPECT_EQ(log.Count(c.log), 1U) << c.what;
      // Shows that the first registration stands. Its mask 3 holds state 2, whereas the
      // duplicate's mask 1 would have given -1.
      EXPECT_EQ(ustk_rpc_is_method_allowed("test_echo", USTK_RPC_RUNTIME), 0) << c.what;
      // State 0 has no bits, so a registered name would give 0 whatever its mask. -2 therefore
      // means that the refused name was not added.
      EXPECT_EQ(ustk_rpc_is_method_allowed("nope_alias", 0), -2) << c.what;
      EXPECT_EQ(ustk_rpc_is_method_allowed("get_get_rpc_methods", 0), -2) << c.what;
    }
    // The registry around the case's own never saw it.
    EXPECT_TRUE(ustk_rpc_verify_methods()) << c.what;
  }
}

TEST_F(RpcServiceTest, SixtyFifthConnectionWaitsForAFreeSlot) {
  Listen();
  // Holds the connections open; each answered request below proves that its connection has a slot
  // of the service.
  std::vector<std::unique_ptr<RawConn>> conns;
  const std::string request = "{\"method\":\"test_echo\",\"id\":1}";
  const std::string reply = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":null}\n";
  for (int i = 0; i < kUstkJsonrpcMaxConns; ++i) {
    conns.push_back(std::make_unique<RawConn>(path_));
    ASSERT_EQ(Exchange(*conns.back(), request), reply) << i;
  }
  RawConn extra(path_);
  // Connecting succeeds although no slot is free, because the kernel completes it before the
  // service accepts.
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(Exchange(extra, request), "");
  conns.front()->Close();
  Serve();
  // Nothing new is sent: this is the answer to the request written before the slot became free.
  EXPECT_EQ(Exchange(extra, ""), reply);
}

TEST_F(RpcServiceTest, LateRepliesOnClosedSocketsAreFreed) {
  Listen();
  // Each connection leaves a request with a method, then sends garbage:
  // its socket closes at once while the method still holds the request.
  for (int i = 0; i < kUstkJsonrpcMaxConns; ++i) {
    RawConn conn(path_);
    bool eof = false;
    // The first object is complete and goes to the method. The stray brace after it is malformed
    // JSON, which closes the socket.
    EXPECT_EQ(Exchange(conn, "{\"method\":\"test_hold\",\"id\":1} }", &eof), "");
    EXPECT_TRUE(eof);
  }
  // There are as many parked requests as the service has slots. If late replies did not give those
  // slots back, the new connection below would go unanswered.
  ASSERT_EQ(g_held_requests.size(), static_cast<size_t>(kUstkJsonrpcMaxConns));
  FinishHeld();
  RawConn conn(path_);
  EXPECT_EQ(Exchange(conn, "{\"method\":\"test_echo\",\"id\":1}"), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":null}\n");
}

TEST_F(RpcServiceTest, PeerGoneBeforeItsReplyDoesNotStopTheServer) {
  Listen();
  {
    RawConn gone(path_);
    // The block ends before the first poll, so the service finds the request on a socket whose
    // peer has already closed.
    ASSERT_TRUE(gone.Write("{\"method\":\"test_echo\",\"id\":1}"));
  }
  // The reply goes to a socket without reader: no SIGPIPE may end the process.
  Serve();
  RawConn conn(path_);
  EXPECT_EQ(Exchange(conn, "{\"method\":\"test_echo\",\"id\":2}"), "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":null}\n");
}

TEST_F(RpcServiceTest, CloseWaitsForRequestsHeldElsewhere) {
  Listen();
  RawConn conn(path_);
  Exchange(conn, "{\"method\":\"test_hold\",\"id\":1}");
  ASSERT_EQ(g_held_requests.size(), 1U);
  ustk_jsonrpc_request* held = g_held_requests.front();
  // Taken off the list because the request is finished by hand below; TearDown must not finish it
  // again.
  g_held_requests.clear();
  std::atomic<bool> closed{false};
  // The close blocks, so it gets a thread of its own and leaves this one free to answer the
  // request.
  std::thread closer([&] {
    ustk_rpc_close();
    closed = true;
  });
  // The close cannot return while the request is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load());
  // Finishes the request on a different thread from the one inside the close, which methods are
  // allowed to do.
  ustk_jsonrpc_send_error_response(held, USTK_JSONRPC_ERROR_INTERNAL_ERROR, "late");
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".lock"));
}

TEST_F(RpcServiceTest, ChangingMethodIsLoggedWithCallerAndParams) {
  Listen();
  LogLines log;
  RawConn conn(path_);
  EXPECT_EQ(Exchange(conn, "{\"method\":\"test_set\",\"id\":1,\"params\":{\"a\":[1,\"x\"]}}"),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"a\":[1,\"x\"]}}\n");
  // The test is its own client, so the caller that the service logs is this very process.
  const std::string caller = "uid " + std::to_string(geteuid()) + " pid " + std::to_string(getpid());
  EXPECT_EQ(log.Count("RPC test_set called by " + caller + " with params {\"a\":[1,\"x\"]}"), 1U);
  Exchange(conn, "{\"method\":\"test_echo\",\"id\":1}");
  // Still 1 after a call to test_echo: methods not marked as changing state leave no such line.
  EXPECT_EQ(log.Count("called by"), 1U);
}

TEST_F(RpcServiceTest, SocketAndDirectoryModes) {
  Listen();
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // lstat does not follow links, so the lock file itself has to be a regular file.
  ASSERT_EQ(lstat((path_ + ".lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(RpcServiceTest, UnsafeDirectoriesAndLockFilesAreRefused) {
  const std::string real = tmp_.path() + "/real";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  const std::string open_dir = tmp_.path() + "/open";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  // mkdir cuts its mode by the umask (0770 under 022 gives 0750), while chmod sets the group's
  // write bit for certain.
  ASSERT_EQ(chmod(open_dir.c_str(), 0770), 0);
  const std::string link = tmp_.path() + "/link";
  // The link leads to a directory that would pass by itself, so the refusal is due to the link.
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  const std::string lock_dir = tmp_.path() + "/lockdir";
  ASSERT_EQ(mkdir(lock_dir.c_str(), 0700), 0);
  // The link's target does not exist. Had the service followed the link while creating its lock
  // file, the target would exist at the end of the case.
  ASSERT_EQ(symlink((real + "/target").c_str(), (lock_dir + "/wytcp.sock.lock").c_str()), 0);
  const std::string fifo_dir = tmp_.path() + "/fifodir";
  ASSERT_EQ(mkdir(fifo_dir.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((fifo_dir + "/wytcp.sock.lock").c_str(), 0600), 0);
  // The last path is "/" and 107 letters, 108 bytes. On Linux the address field holds 108
  // including the ending zero, so this is the shortest path that does not fit.
  struct Case {
    std::string path;
    std::string log;
  } cases[] = {
      {open_dir + "/wytcp.sock", open_dir + " is writable by group or others"},
      {link + "/wytcp.sock", link + " is not a directory"},
      {lock_dir + "/wytcp.sock", "Cannot open lock file " + lock_dir + "/wytcp.sock.lock"},
      {fifo_dir + "/wytcp.sock", "Lock file " + fifo_dir + "/wytcp.sock.lock is not a regular file"},
      {"/" + std::string(107, 'a'), "RPC Listen address Unix socket path too long"},
  };
  for (const auto& c : cases) {
    LogLines log;
    EXPECT_EQ(ustk_rpc_listen(c.path.c_str()), -1) << c.path;
    EXPECT_EQ(log.Count(c.log), 1U) << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(real + "/target"));
}

TEST_F(RpcServiceTest, PathInUseFailsAndStaleSocketDoesNot) {
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  {
    // A socket file left behind by a process that is gone.
    test::BareUnixServer stale(path_);
    ASSERT_TRUE(stale.ok());
  }
  ASSERT_TRUE(std::filesystem::exists(path_));
  // The lock conflicts between open files, within a process as between two:
  // the test's own open file of the lock stands for another service.
  const std::string lock_path = path_ + ".lock";
  // A read-only descriptor is enough for flock, which does not look at the open mode.
  const int other = open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  {
    LogLines log;
    EXPECT_EQ(ustk_rpc_listen(path_.c_str()), -1);
    EXPECT_EQ(log.Count("RPC Unix domain socket path " + path_ + " in use. Specify another."), 1U);
    EXPECT_TRUE(std::filesystem::exists(path_)) << "the socket of a live service stays";
  }
  // Closing the only descriptor of that open file releases its lock.
  close(other);
  // Without a holder, the socket file left behind is replaced.
  Listen();
  // Ours holds the lock now: another service meets it.
  const int probe = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  // Closing the probe leaves the service's lock alone, because an flock lock belongs to the open
  // file that took it.
  close(probe);
  // Ours still serves.
  RawConn conn(path_);
  EXPECT_EQ(Exchange(conn, "{\"method\":\"test_echo\",\"id\":1}"), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":null}\n");
}

TEST_F(RpcServiceTest, PeerOfAnotherUserIsClosedUnanswered) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user (setuid)";
  Listen();
  // Open the file system's door, so that only the credential check stands.
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  LogLines log;
  // A process of its own: setuid changes the credentials of every thread.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since a process that has given up root can no longer change it. The
    // child leaves by _exit with a code for each failure (2, 3 or 4), so it runs neither the
    // fixture's teardown nor the remaining tests.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    RawConn conn(path_);
    if (!conn.ok()) _exit(3);
    // The server may have closed us already, failing the write: also fine.
    conn.Write("{\"method\":\"test_echo\",\"id\":1}");
    // The connection is made blocking, so that recv waits for the service to close it instead of
    // returning EAGAIN at once.
    int flags = fcntl(conn.fd(), F_GETFL);
    fcntl(conn.fd(), F_SETFL, flags & ~O_NONBLOCK);
    // Closed unanswered: the end of the stream, or a reset for the unread request.
    char c;
    const ssize_t got = recv(conn.fd(), &c, 1, 0);
    _exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 4);
  }
  int status = 0;
  pid_t done = 0;
  // WNOHANG, because the child waits for the service and the service runs only in this loop. A
  // blocking wait would leave both stuck.
  while ((done = waitpid(child, &status, WNOHANG)) == 0) {
    ustk_rpc_server_poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(done, child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(log.Count("RPC peer uid 65534 pid " + std::to_string(child)), 1U);
}

TEST_F(RpcServiceTest, TcpListenBeyondLoopbackNeedsPermission) {
  // Refused after the lookup and before any bind: nothing of this host is touched.
  for (const char* addr : {"0.0.0.0:0", "[::]:0", "192.0.2.1:0"}) {
    LogLines log;
    EXPECT_EQ(ustk_rpc_listen(addr), -1) << addr;
    EXPECT_EQ(log.Count(std::string("Invalid listen address '") + addr + "'"), 1U) << addr;
  }
  // Allowed, the address goes on to the bind (TEST-NET-1 is never ours, so it fails there).
  ustk_rpc_set_allow_remote(true);
  LogLines log;
  EXPECT_EQ(ustk_rpc_listen("192.0.2.1:0"), -1);
  // The warning and the bind error come from the same call: the address passed the check and
  // failed only afterwards.
  EXPECT_EQ(log.Count("accepts remote callers"), 1U);
  EXPECT_EQ(log.Count("could not bind JSON-RPC server"), 1U);
  EXPECT_EQ(log.Count("Invalid listen address"), 0U);
}

// A network namespace with nothing but "lo", brought up: the fixed default
// port and a wildcard listen there meet no other program and no address of
// this host. False without the privilege to make one.
bool EnterOwnNetworkNamespace() {
  // Moves only the calling thread, so sockets it opens from here on belong to the new namespace.
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
  // The flags are read first because setting them replaces the whole set; IFF_UP is added to what
  // is there. If the read fails, `up` keeps the write from happening.
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return up;
}

// Calls the marked "test_set" on `addr` through the client; "" or what failed.
std::string CallTestSetOverTcp(const char* addr) {
  // Client and service share this thread, so the loop below polls them in turn. -ENOTCONN keeps it
  // going, any other negative result ends it, and 5000 rounds are the limit.
  ustk_jsonrpc_client* client = ustk_jsonrpc_client_connect(addr, AF_INET);
  if (client == nullptr) return std::string("connect to ") + addr + ": " + strerror(errno);
  ustk_jsonrpc_client_request* req = ustk_jsonrpc_client_create_request();
  // Begun and ended at once: a request without params.
  ustk_jsonrpc_end_request(req, ustk_jsonrpc_begin_request(req, 1, "test_set"));
  ustk_jsonrpc_client_send_request(client, req);
  int rc = 0;
  for (int i = 0; i < 5000 && rc != 1 && (rc >= 0 || rc == -ENOTCONN); ++i) {
    ustk_rpc_server_poll();
    rc = ustk_jsonrpc_client_poll(client, 1);
  }
  ustk_jsonrpc_client_close(client);
  return rc == 1 ? "" : std::string("no reply from ") + addr + ", poll " + std::to_string(rc);
}

// Runs on a thread in a namespace of its own; "" or what failed.
std::string TcpServiceInOwnNamespace() {
  // Failures are returned as text because gtest's ASSERT macros work only in functions returning
  // void. An early return may leave the service listening; TearDown closes it.
  ustk_rpc_set_allow_remote(true);
  {
    LogLines log;
    if (ustk_rpc_listen("0.0.0.0:0") != 0) return "allowed wildcard listen failed";
    if (log.Count("accepts remote callers") != 1) return "no warning for a remote listen";
    ustk_rpc_close();
  }
  // Turned off again to show that loopback needs no permission.
  ustk_rpc_set_allow_remote(false);
  // Without a port the service takes 5260, and so does a client.
  if (ustk_rpc_listen("127.0.0.1") != 0) return "loopback listen failed";
  LogLines log;
  // The first address names the port and the second leaves it out; both have to reach the same
  // service.
  for (const char* addr : {"127.0.0.1:5260", "127.0.0.1"}) {
    const std::string failed = CallTestSetOverTcp(addr);
    if (!failed.empty()) return failed;
  }
  ustk_rpc_close();
  // Two calls were made, one for each address. The caller's port differs between them, so the
  // search text stops before it.
  if (log.Count("RPC test_set called by 127.0.0.1:") != 2) return "marked method not logged with its TCP caller";
  return "";
}

TEST_F(RpcServiceTest, TcpOnTheDefaultPort) {
  // The network namespace is the calling thread's: a thread of the case's
  // own enters one and ends, the test's thread stays in the host's.
  std::string failed;
  // The join comes before `failed` is read, so the two threads do not touch it at the same time.
  std::thread([&] { failed = EnterOwnNetworkNamespace() ? TcpServiceInOwnNamespace() : "no namespace"; }).join();
  if (failed == "no namespace")
    GTEST_SKIP() << "needs CAP_SYS_ADMIN and CAP_NET_ADMIN for a network namespace of its own";
  EXPECT_EQ(failed, "");
}

TEST_F(RpcServiceTest, CommandLineClientPrintsTheReply) {
  Listen();
  std::atomic<bool> stop{false};
  // The command-line client does not return before it has its answer, so the service is polled
  // from another thread. The loop over the cases uses EXPECT only: an ASSERT would return past the
  // join, and destroying a running std::thread ends the process.
  std::thread poller([&] {
    while (!stop) {
      ustk_rpc_server_poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string out;
  } cases[] = {
      {{"-s", path_, "test_echo", "{\"a\":\"\\u00e9\"}"},
       0,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"a\":\"\\u00E9\"}}\n"},
      {{"-s", path_, "nope"},
       1,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}\n"},
      {{"-s", path_, "test_echo", "5"}, 1, ""},
      {{"-s", tmp_.path() + "/absent.sock", "rpc_get_methods"}, 1, ""},
      {{"rpc_get_methods"}, 1, ""},
      {{"-s", path_, "rpc_get_methods"}, 0, ""},
  };
  std::string printed;
  for (auto& c : cases) {
    // Argument parsing starts at index 1, so the program name only fills index 0. The arguments
    // are passed as writable char pointers, which is why the cases are not const.
    std::vector<char*> argv{const_cast<char*>("ustk_rpc_cli")};
    for (auto& a : c.args) argv.push_back(a.data());
    char* out_text = nullptr;
    size_t out_len = 0;
    FILE* out = open_memstream(&out_text, &out_len);
    FILE* err = fopen("/dev/null", "w");
    const int rc = UstkRpcCliMain(static_cast<int>(argv.size()), argv.data(), out, err);
    // open_memstream guarantees the text and its length only after a flush or close, so both are
    // read after this. The buffer then belongs to the caller, hence the free.
    fclose(out);
    fclose(err);
    printed.assign(out_text, out_len);
    free(out_text);
    EXPECT_EQ(rc, c.rc) << c.args.back();
    // An empty `out` means that the output is not compared, not that it must be empty.
    if (!c.out.empty()) {
      EXPECT_EQ(printed, c.out) << c.args.back();
    }
  }
  // The last case: the method list.
  const std::string head = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[";
  // `printed` is declared outside the loop and still holds the output of the last case.
  EXPECT_EQ(printed.substr(0, head.size()), head);
  EXPECT_NE(printed.find("\"rpc_get_methods\""), std::string::npos);
  EXPECT_EQ(printed.substr(printed.size() - 3), "]}\n");
  stop = true;
  // Joined before TearDown closes the service, so no poll runs during the close.
  poller.join();
}

#ifdef USTK_RPC_CLI_BIN
// The program itself, as an operator runs it; the test serves meanwhile.
TEST_F(RpcServiceTest, CommandLineProgramExitsByTheReply) {
  Listen();
  struct Case {
    const char* method;
    int exit_code;
    std::string head;
    std::string inside;
    std::string tail;
  } cases[] = {
      {"rpc_get_methods", 0, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[", "\"rpc_get_methods\"", "\"]}\n"},
      {"nope", 1, "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32601,", "\"Method not found\"", "}}\n"},
  };
  for (const auto& c : cases) {
    int out[2];
    // Non-blocking, so that reading an empty pipe does not stop the loop that also serves the
    // child. Close-on-exec leaves the child with only the copy made as its standard output.
    ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
    ASSERT_EQ(posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO), 0);
    std::string socket_path = path_;
    std::string method = c.method;
    char* argv[] = {const_cast<char*>("ustk_rpc_cli"), const_cast<char*>("-s"), socket_path.data(), method.data(),
                    nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, USTK_RPC_CLI_BIN, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // posix_spawn returns the error number instead of setting errno. The check waits until the
    // actions and the write end have been released.
    ASSERT_EQ(spawned, 0) << strerror(spawned);
    std::string printed;
    int status = 0;
    pid_t done = 0;
    char buf[4096];
    ssize_t n;
    // Polls the service and empties the pipe until the child ends. The read after the loop
    // collects what the child wrote between the last read and its exit.
    while ((done = waitpid(child, &status, WNOHANG)) == 0) {
      ustk_rpc_server_poll();
      while ((n = read(out[0], buf, sizeof(buf))) > 0) printed.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while ((n = read(out[0], buf, sizeof(buf))) > 0) printed.append(buf, static_cast<size_t>(n));
    close(out[0]);
    ASSERT_EQ(done, child);
    ASSERT_TRUE(WIFEXITED(status)) << c.method;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.method;
    EXPECT_EQ(printed.substr(0, c.head.size()), c.head) << printed;
    EXPECT_NE(printed.find(c.inside), std::string::npos) << printed;
    // Without this check a shorter output would make the subtraction below wrap around, and substr
    // would throw.
    ASSERT_GE(printed.size(), c.tail.size()) << c.method;
    EXPECT_EQ(printed.substr(printed.size() - c.tail.size()), c.tail) << printed;
    // The first newline is also the last byte, so exactly one line was printed.
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one line";
  }
}
#endif

}  // namespace
}  // namespace zelbo::tolm::network::ustk
