// In-process stand-ins for the fs master's and the metadata servers' client
// services, served by the RPC layer on 127.0.0.1 at a port the system picks:
// each method answers with a scripted reply, optionally late, and records
// the requests it got. And a driver that runs a coroutine to its end on a
// test-driven environment.
#pragma once

#include <google/protobuf/service.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/coroutine/coroutine.h"
#include "common/coroutine/testing/toy_env.h"
#include "common/rpc/controller.h"
#include "common/rpc/server.h"
#include "common/testing/log_capture.h"
#include "master_client.pb.h"
#include "mds_client.pb.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/testing/settings_env.h"

namespace zelbo::tolm::vantrel::client::test {

// One method's script and record.
template <typename Request, typename Response>
class ScriptedMethod {
 public:
  void Reply(const Response& reply) {
    std::lock_guard<std::mutex> l(mu_);
    reply_ = reply;
  }
  // The reply comes after `ms` milliseconds.
  void Delay(int ms) {
    std::lock_guard<std::mutex> l(mu_);
    delay_ms_ = ms;
  }
  // The reply carries a string field `field` that is not UTF-8, so the
  // caller cannot parse it.
  void Garble(int field) {
    std::lock_guard<std::mutex> l(mu_);
    garble_field_ = field;
  }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  std::vector<uint64_t> LogIds() {
    std::lock_guard<std::mutex> l(mu_);
    return log_ids_;
  }

  void Serve(google::protobuf::RpcController* cntl, const Request* request, Response* response,
             google::protobuf::Closure* done) {
    int delay = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(*request);
      log_ids_.push_back(static_cast<common::rpc::Controller*>(cntl)->log_id());
      *response = reply_;
      if (garble_field_ > 0)
        response->GetReflection()->MutableUnknownFields(response)->AddLengthDelimited(garble_field_, "\xFF");
      delay = delay_ms_;
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    done->Run();
  }

 private:
  std::mutex mu_;
  Response reply_;
  int delay_ms_ = 0;
  int garble_field_ = 0;
  std::vector<Request> requests_;
  std::vector<uint64_t> log_ids_;
};

class FakeMaster : public ::vantrel::ClientToDuVezedoService {
 public:
  ScriptedMethod<::vantrel::ApplyClientIDRequest, ::vantrel::ApplyClientIDResponse> apply;
  ScriptedMethod<::vantrel::ClientHeartbeatRequest, ::vantrel::ClientHeartbeatResponse> heartbeat;
  ScriptedMethod<::vantrel::GetFsMapRequest, ::vantrel::GetFsMapResponse> map;
  ScriptedMethod<::vantrel::GetFSInfoRequest, ::vantrel::GetFSInfoResponse> info;

  void DealApplyClientIDRequest(google::protobuf::RpcController* c, const ::vantrel::ApplyClientIDRequest* q,
                                ::vantrel::ApplyClientIDResponse* p, google::protobuf::Closure* d) override {
    apply.Serve(c, q, p, d);
  }
  void DealClientHeartbeatRequest(google::protobuf::RpcController* c, const ::vantrel::ClientHeartbeatRequest* q,
                                  ::vantrel::ClientHeartbeatResponse* p, google::protobuf::Closure* d) override {
    heartbeat.Serve(c, q, p, d);
  }
  void DealGetFSMapRequest(google::protobuf::RpcController* c, const ::vantrel::GetFsMapRequest* q,
                           ::vantrel::GetFsMapResponse* p, google::protobuf::Closure* d) override {
    map.Serve(c, q, p, d);
  }
  void DealGetFSInfoRequest(google::protobuf::RpcController* c, const ::vantrel::GetFSInfoRequest* q,
                            ::vantrel::GetFSInfoResponse* p, google::protobuf::Closure* d) override {
    info.Serve(c, q, p, d);
  }
};

class FakeMds : public ::vantrel::ClientToMdsMetaService {
 public:
#define VTL_FAKE_MDS_METHOD(field, Method, Req, Resp)                                          \
  ScriptedMethod<::vantrel::Req, ::vantrel::Resp> field;                                       \
  void Method(google::protobuf::RpcController* c, const ::vantrel::Req* q, ::vantrel::Resp* p, \
              google::protobuf::Closure* d) override {                                         \
    field.Serve(c, q, p, d);                                                                   \
  }
  VTL_FAKE_MDS_METHOD(create_dir, DealCreateDirRequest, CreateDirRequest, CreateDirResponse)
  VTL_FAKE_MDS_METHOD(create_file, DealCreateFileRequest, CreateFileRequest, CreateFileResponse)
  VTL_FAKE_MDS_METHOD(query_inode_no, DealQueryInodeNoRequest, QueryInodeNoRequest, QueryInodeNoResponse)
  VTL_FAKE_MDS_METHOD(close_file, DealCloseFileRequest, CloseFileRequest, CloseFileResponse)
  VTL_FAKE_MDS_METHOD(delete_file, DealDeleteFileRequest, DeleteFileRequest, DeleteFileResponse)
  VTL_FAKE_MDS_METHOD(delete_dir, DealDeleteDirRequest, DeleteDirRequest, DeleteDirResponse)
  VTL_FAKE_MDS_METHOD(rename_file, DealRenameFileRequest, RenameFileRequest, RenameFileResponse)
  VTL_FAKE_MDS_METHOD(rename_dir, DealRenameDirRequest, RenameDirRequest, RenameDirResponse)
  VTL_FAKE_MDS_METHOD(list, DealListRequest, ListRequest, ListResponse)
  VTL_FAKE_MDS_METHOD(update_inode, DealUpdateInodeRequest, UpdateInodeRequest, UpdateInodeResponse)
  VTL_FAKE_MDS_METHOD(query_path, DealQueryPathRequest, QueryPathRequest, QueryPathResponse)
  VTL_FAKE_MDS_METHOD(open_inode, DealOpenInodeRequest, OpenInodeRequest, OpenInodeResponse)
#undef VTL_FAKE_MDS_METHOD
};

// The fs master's service with only its first method (DealApplyClientIDRequest):
// every other method of it is one the server does not serve.
class ApplyOnlyMaster : public google::protobuf::Service {
 public:
  const google::protobuf::ServiceDescriptor* GetDescriptor() override;
  void CallMethod(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override;
  const google::protobuf::Message& GetRequestPrototype(const google::protobuf::MethodDescriptor*) const override;
  const google::protobuf::Message& GetResponsePrototype(const google::protobuf::MethodDescriptor*) const override;
};

// A server on 127.0.0.1 with the given services.
class FakeServer {
 public:
  // 0, or the code of the step that failed.
  int Start(std::initializer_list<google::protobuf::Service*> services);
  // Refuses new calls and waits for the handlers.
  void Stop();
  const std::string& addr() const { return addr_; }

 private:
  common::rpc::Server server_;
  std::string addr_;
};

// Runs `co` on `env` (drained by the calling thread) until it ends; its
// result, or the spawn's refusal. Fails the test when it does not end in
// `limit`.
int RunToEnd(common::coroutine::test::ToyEnv& env, std::shared_ptr<common::coroutine::CoroutineBase> co,
             std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs `fn` on a thread of its own, which starts with empty channel caches
// and counters, and waits for it.
void OnFreshThread(const std::function<void()>& fn);

// Sets the logging core's minimum level for its lifetime.
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(int level);
  ~ScopedLogLevel();
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  int saved_;
};

// Captured records whose message holds `text`; each must have `severity`.
int CountRecords(::zelbo::tolm::test::ScopedCapture& capture, const std::string& text, int severity);

// Reads the client's settings from `text` (a file written for it) now,
// whatever was read or changed before; no client may run meanwhile. Empty
// text: no file, the defaults.
void UseSettings(const std::string& text);
// The client's settings as a file holding `text` gives them (empty: the
// defaults), for an environment of the test's own; the process's are
// untouched.
ClientSettings SettingsFromText(const std::string& text);

}  // namespace zelbo::tolm::vantrel::client::test
