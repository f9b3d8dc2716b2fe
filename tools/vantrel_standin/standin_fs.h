// StandinFs: an in-process fs master and metadata server of the stream file
// system for one machine and for tests. It grants client ids and leases,
// answers file-system lookups and maps, and keeps the namespace and the
// inodes (chunk lists, never file data) of the file systems it is given.
//
// Both services are served by full name ("vantrel.ClientToDuVezedoService",
// "vantrel.ClientToMdsMetaService") over the project's RPC layer on one
// port; the map names that port as metadata server 1, owning one name shard
// (every path) and one inode shard (prefix = the file system's id) of each
// file system. With a state directory every change is journaled and synced
// before its reply. Faults are injected through the calls below (the program
// reads them as lines on its standard input); there is no network surface
// for them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/server_address.h"
#include "tools/vantrel_standin/records.h"
#include "tools/vantrel_standin/standin_options.h"

namespace zelbo::tolm::tools::vantrel_standin {

struct CommandResult {
  bool ok = false;
  // The event line the command logged, or what is wrong with the command.
  std::string text;
};

class StandinFs {
 public:
  explicit StandinFs(StandinFsOptions options);
  ~StandinFs();  // Stop()
  StandinFs(const StandinFs&) = delete;
  StandinFs& operator=(const StandinFs&) = delete;

  // Checks the options, loads the state directory and listens; the first
  // line logged is "vantrel_standin: listen <ip:port>". "" on success,
  // otherwise why it cannot start (nothing is left running).
  std::string Start();
  // Answers every held and delayed call, then stops serving. Repeatable.
  void Stop();
  common::ServerAddress listen_address() const;

  // Faults. Methods are named as in their service ("DealUpdateInodeRequest");
  // false for a name neither service has.
  // The next `times` calls of the method answer r = code (times 0 clears).
  bool InjectFailure(const std::string& method, int32_t code, int times);
  // Every call of the method is answered `ms` later (0 clears).
  bool SetDelay(const std::string& method, int64_t ms);
  // While on, the metadata server holds its calls; off answers them all.
  void SetSilence(bool on);
  // Raises the name and inode shard versions and the map version of the
  // file system: requests with the old header get 12613 / 12615. "" or why
  // not.
  std::string Reshard(const std::string& fs_name);
  // Drops the client id and every open it holds; false for an unknown id.
  bool Expire(uint32_t client_id);
  // Expires every client silent for twice the lease (the timer runs it too).
  void ExpireSilentClients();
  // One command line as the program reads them: "fail METHOD CODE N",
  // "delay METHOD MS", "silence on|off", "reshard FS", "expire ID".
  CommandResult Command(std::string_view line);

  // What tests look at.
  int64_t CallCount(const std::string& method) const;
  size_t HeldCalls() const;
  // The whole state, as the snapshot the journal would fold into.
  Batch StateSnapshot() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace zelbo::tolm::tools::vantrel_standin
