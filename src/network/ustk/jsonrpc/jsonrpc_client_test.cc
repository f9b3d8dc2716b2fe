/*
 * Tests the JSON-RPC client over Unix sockets. The fixture connects it to a bare server whose
 * answers each test writes by hand, so that split, malformed and missing replies can be produced
 * at will. Its helpers build a request, pass it through a client poll and return the bytes
 * received, or write a reply and return the result of the next poll. The tests outside the fixture
 * cover failing connects and a full exchange with the real RPC service, where one thread polls
 * server and client in turn.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/jsonrpc/jsonrpc.h"
#include "network/ustk/jsonrpc/rpc.h"
#include "network/ustk/jsonrpc/testing/rpc_testing.h"

namespace zelbo::tolm::network::ustk {
namespace {

using test::BareUnixServer;
using test::TempDir;

// A client connected to a bare socket that the test answers by hand.
class JsonrpcClientTest : public ::testing::Test {
 protected:
  // The server must be listening before the client connects. The connect itself completes from the
  // listen backlog, so accepting afterwards on the same thread does not deadlock.
  void SetUp() override {
    path_ = tmp_.path() + "/s.sock";
    server_ = std::make_unique<BareUnixServer>(path_);
    ASSERT_TRUE(server_->ok());
    client_ = ustk_jsonrpc_client_connect(path_.c_str(), AF_UNIX);
    ASSERT_NE(client_, nullptr);
    ASSERT_TRUE(server_->Accept());
  }
  void TearDown() override { ustk_jsonrpc_client_close(client_); }

  ustk_jsonrpc_client_request* Request(int32_t id, const char* method) {
    ustk_jsonrpc_client_request* req = ustk_jsonrpc_client_create_request();
    ustk_json_write_ctx* w = ustk_jsonrpc_begin_request(req, id, method);
    ustk_json_write_named_array_begin(w, "params");
    ustk_json_write_array_end(w);
    ustk_jsonrpc_end_request(req, w);
    return req;
  }
  // Sends a request and returns the bytes the server got.
  std::string SendAndRead(int32_t id, const char* method) {
    EXPECT_EQ(ustk_jsonrpc_client_send_request(client_, Request(id, method)), 0);
    // The result is 0 because this poll only sends: no reply has been written yet.
    EXPECT_EQ(ustk_jsonrpc_client_poll(client_, 1000), 0);
    return server_->ReadLine();
  }
  // Returns the poll's own result: 1 for a complete reply, 0 for a partial one, or a negated
  // errno.
  int Reply(const std::string& text) {
    EXPECT_TRUE(server_->Write(text));
    return ustk_jsonrpc_client_poll(client_, 1000);
  }

  TempDir tmp_;
  std::string path_;
  std::unique_ptr<BareUnixServer> server_;
  ustk_jsonrpc_client* client_ = nullptr;
};

TEST_F(JsonrpcClientTest, RequestBytes) {
  EXPECT_EQ(SendAndRead(-1, "rpc_get_methods"), "{\"jsonrpc\":\"2.0\",\"method\":\"rpc_get_methods\",\"params\":[]}\n");
  // This second request is accepted only because the poll before it sent the first one completely
  // and released it.
  EXPECT_EQ(SendAndRead(7, "rpc_get_methods"),
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"rpc_get_methods\",\"params\":[]}\n");
}

TEST_F(JsonrpcClientTest, OneRequestInFlight) {
  // The client refuses this request and so does not take it over, which is why the test frees it.
  // The first one is freed when TearDown closes the client.
  ustk_jsonrpc_client_request* second = Request(2, "b");
  ASSERT_EQ(ustk_jsonrpc_client_send_request(client_, Request(1, "a")), 0);
  EXPECT_EQ(ustk_jsonrpc_client_send_request(client_, second), -ENOSPC);
  ustk_jsonrpc_client_free_request(second);
}

TEST_F(JsonrpcClientTest, ReplyInTwoPieces) {
  EXPECT_EQ(Reply("{\"jsonrpc\":\"2.0\",\"id\":1,"), 0);
  EXPECT_EQ(ustk_jsonrpc_client_get_response(client_), nullptr);
  EXPECT_EQ(Reply("\"result\":[\"x\"]}\n"), 1);
  // Nothing new arrives, yet the poll still reports the reply that has not been collected.
  EXPECT_EQ(ustk_jsonrpc_client_poll(client_, 0), 1);
  ustk_jsonrpc_client_response* resp = ustk_jsonrpc_client_get_response(client_);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->error, nullptr);
  ASSERT_NE(resp->result, nullptr);
  EXPECT_EQ(resp->result->type, USTK_JSON_VAL_ARRAY_BEGIN);
  // Values lie in one flat array, so the first element comes right after the array's begin value.
  EXPECT_TRUE(ustk_json_strequal(resp->result + 1, "x"));
  EXPECT_EQ(std::string(resp->id->start, resp->id->len), "1");
  ustk_jsonrpc_client_free_response(resp);
  EXPECT_EQ(ustk_jsonrpc_client_get_response(client_), nullptr);
}

TEST_F(JsonrpcClientTest, BadRepliesAreDropped) {
  std::string many = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[";
  // 8200 elements exceed the client's limit of 8192 values, while the text of about 16 KB still
  // fits the first 32768-byte buffer. The refusal therefore comes from the count.
  for (int i = 0; i < 8200; ++i) many += i == 0 ? "0" : ",0";
  many += "]}";
  const std::string cases[] = {
      "{\"jsonrpc\":\"1.0\",\"id\":1,\"result\":1}",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":1,\"extra\":2}",
      "{\"id\":1,\"result\":1}",
      "[1]",
      "{\"jsonrpc\":\"2.0\",\"id\":true}",
      many,
      "{\"jsonrpc\":}",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(Reply(text), -EINVAL) << text.substr(0, 60);
    EXPECT_EQ(ustk_jsonrpc_client_get_response(client_), nullptr);
  }
  // Nothing of the bad replies lingers in front of a good one.
  EXPECT_EQ(Reply("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":1}"), 1);
}

TEST_F(JsonrpcClientTest, ErrorReplyWithNullIdIsAReply) {
  // What a server answers when it could not read the request's id.
  EXPECT_EQ(Reply("{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid request\"}}\n"),
            1);
  ustk_jsonrpc_client_response* resp = ustk_jsonrpc_client_get_response(client_);
  ASSERT_NE(resp, nullptr);
  // A null id is a value of type null, unlike an absent id, which leaves the pointer null.
  ASSERT_NE(resp->id, nullptr);
  EXPECT_EQ(resp->id->type, USTK_JSON_VAL_NULL);
  ASSERT_NE(resp->error, nullptr);
  EXPECT_EQ(resp->result, nullptr);
  ustk_jsonrpc_client_free_response(resp);
}

TEST_F(JsonrpcClientTest, PollWaitsWhenNothingIsToBeSent) {
  // The socket has room to write, but with no request held that is no
  // event: the poll waits for the reply (or the timeout) instead of spinning.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ustk_jsonrpc_client_poll(client_, 200), 0);
  // The bound is below the 200 ms timeout to leave room for timer inaccuracy; a poll that did not
  // wait would return almost at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
}

TEST_F(JsonrpcClientTest, ServerCloseIsAnError) {
  server_->ClosePeer();
  // The closed peer makes the socket readable with zero bytes, which the client reports as -EIO.
  EXPECT_EQ(ustk_jsonrpc_client_poll(client_, 1000), -EIO);
}

TEST(JsonrpcClientConnectTest, NobodyListening) {
  TempDir tmp;
  test::LogLines log;
  EXPECT_EQ(ustk_jsonrpc_client_connect((tmp.path() + "/none.sock").c_str(), AF_UNIX), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // The path has 109 characters, but sun_path holds 108 bytes including the terminator, so it is
  // refused before any connect.
  EXPECT_EQ(ustk_jsonrpc_client_connect(("/" + std::string(108, 'a')).c_str(), AF_UNIX), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // The bracket is not closed, so no host can be read from the address.
  EXPECT_EQ(ustk_jsonrpc_client_connect("[::1", AF_INET), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(JsonrpcClientConnectTest, ClientServerRoundTrip) {
  // In state 0, whatever state another case left the service in.
  test::ScopedRpcRegistry registry;
  TempDir tmp;
  const std::string path = tmp.path() + "/run/wytcp.sock";
  ASSERT_EQ(ustk_rpc_listen(path.c_str()), 0);
  ustk_jsonrpc_client* client = ustk_jsonrpc_client_connect(path.c_str(), AF_UNIX);
  ASSERT_NE(client, nullptr);
  ustk_jsonrpc_client_request* req = ustk_jsonrpc_client_create_request();
  ustk_jsonrpc_end_request(req, ustk_jsonrpc_begin_request(req, 1, "rpc_get_methods"));
  ASSERT_EQ(ustk_jsonrpc_client_send_request(client, req), 0);
  int rc = 0;
  // Neither poll can wait for the other side on this single thread, so they alternate. The loop
  // ends on a reply, on an error, or after 100 rounds of at most 10 ms waiting each.
  for (int i = 0; i < 100 && rc == 0; ++i) {
    ustk_rpc_server_poll();
    rc = ustk_jsonrpc_client_poll(client, 10);
  }
  ASSERT_EQ(rc, 1);
  ustk_jsonrpc_client_response* resp = ustk_jsonrpc_client_get_response(client);
  ASSERT_NE(resp, nullptr);
  ASSERT_NE(resp->result, nullptr);
  ustk_json_val* found = nullptr;
  // The walk stops at the array's end value, which is not a string.
  for (ustk_json_val* v = ustk_json_array_first(const_cast<ustk_json_val*>(resp->result));
       v != nullptr && v->type == USTK_JSON_VAL_STRING; v = ustk_json_next(v)) {
    if (ustk_json_strequal(v, "rpc_get_methods")) found = v;
  }
  EXPECT_NE(found, nullptr);
  ustk_jsonrpc_client_free_response(resp);
  ustk_jsonrpc_client_close(client);
  ustk_rpc_close();
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
