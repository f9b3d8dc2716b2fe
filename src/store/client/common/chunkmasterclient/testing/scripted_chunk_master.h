// A chunk master on a loopback port that answers as scripted and keeps
// every request it received with its log id: for what the stand-in chunk
// store never sends or never shows (who was asked, what a request carried).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chunk_master.pb.h"

namespace zelbo::tolm::store::cc::test {

class ScriptedChunkMaster {
 public:
  struct Call {
    std::string method;  // "ask", "pool_list", "pool_cap", "alloc", "map", "cluster_info"
    uint64_t log_id = 0;
    std::string request;  // the request, serialised
  };

  // Listens on 127.0.0.1 at a free port.
  ScriptedChunkMaster();
  ~ScriptedChunkMaster();
  ScriptedChunkMaster(const ScriptedChunkMaster&) = delete;
  ScriptedChunkMaster& operator=(const ScriptedChunkMaster&) = delete;

  std::string address() const { return address_; }
  // Stops listening; calls to it then fail.
  void Stop();

  // Answers: whether asks say "leader" (and what they list), the r code of
  // every data call (0: a normal answer), and the map answered.
  void SetLeader(bool leader, std::vector<::store::CDMapInfo> cdmap_info = {});
  void SetCode(int r);
  void SetMap(const ::store::ChunkDistributionMapResponse& map);
  // The pools a pool list answers (r stays SetCode's).
  void SetPoolList(const ::store::PoolListResponse& pools);
  // The chunk ids every allocation answers, beside SetCode's r.
  void SetAllocIds(std::vector<uint64_t> ids);

  std::vector<Call> Calls() const;
  std::vector<Call> Calls(const std::string& method) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::string address_;
};

}  // namespace zelbo::tolm::store::cc::test
