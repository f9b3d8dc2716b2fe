// Programmable fakes of the server's other neighbours: the chunk store
// client's set-up. Every call is also appended to the CallLog, except the
// installation of the store-backed chunk client, which is only counted.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "kv/quarnode/metaindex/slot_status.h"

namespace zelbo::tolm::kv::qn::test {

struct FakeServices {
  static FakeServices& Get();
  void Reset();

  std::mutex mu;
  // Chunk store client.
  int chunk_global_init_result = 0;
  std::vector<uint32_t> chunk_global_init_args;
  int chunk_use_rpc_calls = 0;
  int chunk_factory_installs = 0;
  std::string chunk_config_file;  // not logged either
};

}  // namespace zelbo::tolm::kv::qn::test
