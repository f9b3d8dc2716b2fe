// The stream file system client's settings: the registry of the section
// "vantrel_client" (keys vtl_client_*), read once per process (and again
// after the library's global finish), and the chunk
// store client's process-wide options, which carry the fs-master addresses
// (fm_addr_list), the chunk access mode (cc_fc_use_rdma) and
// cm_rpc_timeout_ms.
//
// Readers take a value at the moment they need it and keep no copy.
#pragma once

#include <memory>
#include <string>

namespace zelbo::tolm {
class Configs;
namespace store::cc {
struct ChunkClientOptions;
}
}  // namespace zelbo::tolm

namespace zelbo::tolm::vantrel::client {

class ClientConfigs {
 public:
  // The process-wide object, built on first use (thread-safe), never
  // destroyed.
  static ClientConfigs* GetInstance();
  // The file the first GetInstance reads instead of /etc/tolm/tolm.conf
  // (the server's own configuration file); empty restores that. Before the
  // first GetInstance (or before the ReadAgain after a Forget): later calls
  // change nothing that was read.
  static void SetConfigFile(const std::string& path);
  // By the library's global finish (Client::GlobalFinit), when no client is
  // left: the next ReadAgain reads the section again.
  static void Forget();
  // By the library's global set-up (Client::GlobalInit), after the chunk
  // store client's: after a Forget, reads the section from the file now set
  // and takes the chunk store client's new options; otherwise nothing. No
  // client may run meanwhile.
  static void ReadAgain();

  store::cc::ChunkClientOptions* options;  // not owned
  std::shared_ptr<Configs> configs;

 private:
  ClientConfigs();
};

}  // namespace zelbo::tolm::vantrel::client
