// A scripted metadata server on the RPC layer, on 127.0.0.1 at a port the
// system picks: it serves all 12 methods of the client's service. Each
// method answers from its own script, a queue of replies (each optionally
// late), and once that is empty with its standing reply (r = 0 and nothing
// else until set). Every request is logged in arrival order with its
// method and header. Thread-safe: the server's threads answer while the
// test scripts and reads.
//
// Methods are named by their stub method without "Request":
// "DealCreateFile", "DealQueryInodeNo", "DealOpenInode", "DealCloseFile", ...
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mds_client.pb.h"
#include "vantrel/client/testing/rpc_fakes.h"

namespace zelbo::tolm::vantrel::client::test {

class ScriptedMds : public ::vantrel::ClientToMdsMetaService {
 public:
  struct Request {
    std::string method;
    ::vantrel::MetaOPCommon info;
    std::shared_ptr<google::protobuf::Message> body;

    template <typename T>
    const T& As() const {
      return static_cast<const T&>(*body);
    }
  };
  // Computes a reply from the request (it starts as the standing reply).
  using Handler = std::function<void(const google::protobuf::Message& request, google::protobuf::Message* reply)>;

  ScriptedMds();
  ~ScriptedMds() override;

  // 0, or the code of the step that failed.
  int Start();
  void Stop();
  const std::string& addr() const { return server_.addr(); }

  // The next reply of `method`, after `delay_ms`.
  void Push(const std::string& method, const google::protobuf::Message& reply, int delay_ms = 0);
  // The next reply of `method`: only its result part, with `r`.
  void PushCode(const std::string& method, int32_t r, int delay_ms = 0);
  // What `method` answers once its script is empty.
  void SetStanding(const std::string& method, const google::protobuf::Message& reply);
  void SetStandingCode(const std::string& method, int32_t r);
  // Replaces the standing reply of `method` with the handler's.
  void SetHandler(const std::string& method, Handler handler);

  // Makes the server keep inodes: an UpdateInode stores the inode it
  // carries, and an OpenInode of a stored inode answers it (both only where
  // no scripted reply comes first). Inodes set here are stored as well. It
  // keeps one writer per inode: a write open while the inode has one (the
  // same client's included) answers 12628, until the writer's close.
  void KeepInodes();
  void StoreInode(const ::vantrel::MetaInodeInfo& inode);
  // The stored inode; false when there is none.
  bool StoredInode(uint64_t i_no, ::vantrel::MetaInodeInfo* out);

  std::vector<Request> Requests();
  std::vector<Request> Requests(const std::string& method);
  std::vector<std::string> Methods();
  int Count(const std::string& method);
  void ClearLog();

  // The result part (field 1) of a reply set to `r`.
  static void SetCode(google::protobuf::Message* reply, int32_t r);

  void CallMethod(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override;

 private:
  struct Step {
    std::shared_ptr<google::protobuf::Message> reply;
    int delay_ms = 0;
  };

  std::mutex mu_;
  std::map<std::string, std::deque<Step>> script_;
  std::map<std::string, std::shared_ptr<google::protobuf::Message>> standing_;
  std::map<std::string, Handler> handlers_;
  std::vector<Request> log_;
  std::map<uint64_t, ::vantrel::MetaInodeInfo> inodes_;
  std::map<uint64_t, uint64_t> writers_;  // inode -> the client writing it
  FakeServer server_;
  bool started_ = false;
};

}  // namespace zelbo::tolm::vantrel::client::test
