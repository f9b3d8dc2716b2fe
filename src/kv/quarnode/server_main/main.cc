// Program entry of the storage-node server.
#include "common/rpc/settings.h"
#include "kv/quarnode/server_main/server_main.h"
#include "kv/tolmdb/fs/stream_client/vantrel_facade.h"

int main(int argc, char** argv) {
  // Only test programs pay for abseil's lock graph inside gRPC's locks.
  zelbo::tolm::common::rpc::DisableMutexDeadlockDetection();
  // Slot databases on the stream file system (db_fs_type 0) use its client.
  zelbo::tolm::kv::db::RegisterVantrelFacade();
  int status = 0;
  {
    zelbo::tolm::kv::qn::ServerMain server(argc, argv);
    int result = server.Start();
    if (result == 0) result = server.Run();
    status = server.ExitStatus(result);
  }
  return status;
}
