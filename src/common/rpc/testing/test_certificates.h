// Certificates of the TLS tests, made with the openssl tool in a temporary
// directory: a CA, a server certificate for 127.0.0.1 and client
// certificates from the CA and from another CA.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/rpc/channel.h"
#include "common/rpc/server.h"

namespace zelbo::tolm::common::rpc::test {

class TestCertificates {
 public:
  // Files: ca.pem, srv.pem/srv.key (signed by ca), cli.pem/cli.key (signed
  // by ca), rogue.pem/rogue.key (signed by other.pem, another CA).
  TestCertificates() {
    if (std::system("openssl version >/dev/null 2>&1") != 0) return;
    static int serial = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("rpc_tls_test_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "san.cnf") << "subjectAltName=IP:127.0.0.1\n";
    const std::string d = dir_.string();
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
  ~TestCertificates() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // False without the openssl tool: the test then skips.
  bool made() const { return made_; }
  std::string File(const char* name) const { return (dir_ / name).string(); }

  // The server side of mutual TLS.
  void ServerTls(ServerOptions* so) const {
    so->cert_file = File("srv.pem");
    so->key_file = File("srv.key");
    so->ca_file = File("ca.pem");
  }
  // A client the server trusts.
  void ClientTls(ChannelOptions* co) const {
    co->cert_file = File("cli.pem");
    co->key_file = File("cli.key");
    co->ca_file = File("ca.pem");
  }

 private:
  std::filesystem::path dir_;
  bool made_ = false;
};

}  // namespace zelbo::tolm::common::rpc::test
