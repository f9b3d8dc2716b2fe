// A chunk server on a loopback port that answers every chunk I/O request
// with the scripted reply and keeps each request with its log id: for
// replies the stand-in chunk store never sends (no lc, a sealed length of
// its choosing) and for what a request carried.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chunk_server.pb.h"

namespace zelbo::tolm::store::cc::test {

class ScriptedChunkServer {
 public:
  struct Call {
    uint64_t log_id = 0;
    ::store::ChunkIORequest request;
    std::string attachment;  // the request's
  };

  // Listens on 127.0.0.1 at a free port.
  ScriptedChunkServer();
  ~ScriptedChunkServer();
  ScriptedChunkServer(const ScriptedChunkServer&) = delete;
  ScriptedChunkServer& operator=(const ScriptedChunkServer&) = delete;

  std::string address() const { return address_; }
  // Stops listening; calls to it then fail.
  void Stop();

  void SetReply(const ::store::ChunkIOResponse& reply);
  // The data part of every reply from now on.
  void SetReplyAttachment(const std::string& bytes);
  std::vector<Call> Calls() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::string address_;
};

}  // namespace zelbo::tolm::store::cc::test
