// The stream file system client's settings: the registry of the section
// "vantrel_client" (keys vtl_client_*), read once per process (and again
// after the library's global finish), and the chunk
// store client's process-wide options, which carry the fs-master addresses
// (fm_addr_list), the chunk access mode (cc_fc_use_rdma) and
// cm_rpc_timeout_ms.
//
// A client takes a snapshot of both when it is made (ClientSettings) and
// hands it to what it makes; nothing reads the registry afterwards, so a
// test can give each client settings of its own.
#pragma once

#include <memory>
#include <string>

#include "store/client/common/chunk_client_options.h"

namespace zelbo::tolm {
class Configs;
}  // namespace zelbo::tolm

namespace zelbo::tolm::common::coroutine {
class CoroutineEnv;
}

namespace zelbo::tolm::vantrel::client {

// What one client runs with, fixed when it is made.
struct ClientSettings {
  std::shared_ptr<const Configs> configs;  // the section "vantrel_client"; never null
  store::cc::ChunkClientOptions options;   // the chunk store client's, as they were then

  // The section's defaults with the default options.
  static const ClientSettings& Defaults();
  // A copy of the process's registry and options now (ClientConfigs).
  static ClientSettings Snapshot();
  // The section as the file `path` has it (read as ClientConfigs reads its
  // own) with the process's options; the process's registry is untouched.
  static ClientSettings FromFile(const std::string& path);
  // The settings of the client whose loop runs in `env`; the defaults in an
  // environment that is no client's (or null).
  static const ClientSettings& Of(common::coroutine::CoroutineEnv* env);
};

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
  // Tests: the settings as a process starts with them, so that cases share
  // one process: the chunk store client's set-up undone
  // (ChunkClientResetForTest), no file named, no finish pending, and the
  // next GetInstance reads the section and takes the options as the first
  // one does. No client may run.
  static void ResetForTest();

  store::cc::ChunkClientOptions* options;  // not owned
  std::shared_ptr<Configs> configs;

 private:
  ClientConfigs();
};

}  // namespace zelbo::tolm::vantrel::client
