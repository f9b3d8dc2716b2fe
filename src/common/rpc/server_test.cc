// TLS with client certificates, on 127.0.0.1.
#include "common/rpc/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/rpc/channel.h"
#include "common/rpc/testing/echo_service.h"

namespace zelbo::tolm::common::rpc {
namespace {

using test::EchoImpl;
using test::EchoRequest;
using test::EchoResponse;
using test::EchoService_Stub;

namespace fs = std::filesystem;

// A CA, a server certificate for 127.0.0.1 and client certificates from the
// CA and from another CA, made with the openssl tool.
class ServerTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("openssl version >/dev/null 2>&1") != 0) return;
    dir_ = new fs::path(fs::temp_directory_path() / ("rpc_tls_test_" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    std::ofstream(*dir_ / "san.cnf") << "subjectAltName=IP:127.0.0.1\n";
    const std::string d = dir_->string();
    const std::string key = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string script =
        "cd " + d + " && " + key + "-x509 -keyout ca.key -out ca.pem -days 2 -subj /CN=ca && " + key +
        "-x509 -keyout other.key -out other.pem -days 2 -subj /CN=other && " + key +
        "-keyout srv.key -out srv.csr -subj /CN=server && " +
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
        "-extfile san.cnf && " +
        key + "-keyout cli.key -out cli.csr -subj /CN=client && " +
        "openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem -days 2 && " + key +
        "-keyout rogue.key -out rogue.csr -subj /CN=rogue && " +
        "openssl x509 -req -in rogue.csr -CA other.pem -CAkey other.key -CAcreateserial -out rogue.pem -days 2";
    made_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
  static void TearDownTestSuite() {
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!made_) GTEST_SKIP() << "no openssl tool to make certificates";
  }
  static std::string F(const char* name) { return (*dir_ / name).string(); }

  static inline fs::path* dir_ = nullptr;
  static inline bool made_ = false;
};

TEST_F(ServerTlsTest, ClientCertificatesAreRequiredAndChecked) {
  EchoImpl impl;
  rpc::Server server;
  ASSERT_EQ(0, server.AddService(&impl));
  rpc::ServerOptions so;
  so.cert_file = F("srv.pem");
  so.key_file = F("srv.key");
  so.ca_file = F("ca.pem");
  ASSERT_EQ(0, server.Start("127.0.0.1:0", &so));

  auto call = [&](const rpc::ChannelOptions& co) {
    rpc::Channel ch;
    if (ch.Init(server.listen_address(), &co) != 0) return -1;
    EchoService_Stub stub(&ch);
    rpc::Controller cntl;
    cntl.request_attachment().append("secret");
    EchoRequest req;
    req.set_message("over tls");
    req.set_echo_attachment(true);
    EchoResponse resp;
    stub.Echo(&cntl, &req, &resp, nullptr);
    if (!cntl.Failed() && (resp.message() != "over tls" || cntl.response_attachment().to_string() != "secret")) {
      return -2;
    }
    return cntl.ErrorCode();
  };
  rpc::ChannelOptions good;
  good.timeout_ms = 5000;
  good.max_retry = 0;
  good.cert_file = F("cli.pem");
  good.key_file = F("cli.key");
  good.ca_file = F("ca.pem");
  EXPECT_EQ(0, call(good));

  rpc::ChannelOptions plain = good;
  plain.cert_file = plain.key_file = plain.ca_file = "";
  EXPECT_NE(0, call(plain));  // plain text is refused

  rpc::ChannelOptions rogue = good;
  rogue.cert_file = F("rogue.pem");  // signed by a CA the server does not trust
  rogue.key_file = F("rogue.key");
  EXPECT_NE(0, call(rogue));

  rpc::ChannelOptions wrong_ca = good;
  wrong_ca.ca_file = F("other.pem");  // the server's certificate is not trusted
  EXPECT_NE(0, call(wrong_ca));

  rpc::ChannelOptions partial = good;
  partial.key_file = "";
  EXPECT_EQ(-1, call(partial));  // never silently plain text
  rpc::Server half;
  rpc::ServerOptions half_so = so;
  half_so.ca_file = "";
  EXPECT_EQ(-1, half.Start("127.0.0.1:0", &half_so));
}

}  // namespace
}  // namespace zelbo::tolm::common::rpc
