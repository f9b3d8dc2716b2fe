// A recording AppendSendSeam: every append send a chunk makes, with a
// scripted result per send (0 unless set).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "store/client/common/chunkserverclient/chunk_server_client.h"

namespace zelbo::tolm::store::cc::test {

struct RecordedSend {
  ReplicaChunkIORequest* replica = nullptr;  // replicated appends
  SingleChunkIORequest* shard = nullptr;     // erasure-coded appends
  LocalDiskAddress target;
  uint64_t data_size = 0;
  uint64_t meta_size = 0;
  void* user = nullptr;
  bool brpc = false;
};

class RecordingSends : public AppendSendSeam {
 public:
  int SendReplicaAppend(ReplicaChunkIORequest* replica, const common::IOSlice& data, const common::IOSlice& meta,
                        const LocalDiskAddress& target, AppendChunkCallback* cb) override {
    RecordedSend s;
    s.replica = replica;
    s.target = target;
    s.data_size = data.size();
    s.meta_size = meta.size();
    s.brpc = cb != nullptr;
    return Record(s);
  }
  int SendECAppend(SingleChunkIORequest* req, void* user, AppendECChunkCallback* cb) override {
    RecordedSend s;
    s.shard = req;
    s.data_size = req->data.size();
    s.meta_size = req->meta.size();
    s.user = user;
    s.brpc = cb != nullptr;
    return Record(s);
  }

  // The result of the send with this number (from 0, over all sends).
  void FailSend(size_t n, int result = -1) { results_[n] = result; }

  std::vector<RecordedSend> sends;

 private:
  int Record(const RecordedSend& s) {
    const size_t n = sends.size();
    sends.push_back(s);
    auto it = results_.find(n);
    return it == results_.end() ? 0 : it->second;
  }
  std::map<size_t, int> results_;
};

}  // namespace zelbo::tolm::store::cc::test
