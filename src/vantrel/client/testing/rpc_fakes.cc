/*
 * Supplies the moving parts of RPC client tests: a loopback server, a master service cut down to
 * one method, a coroutine driver, and helpers for threads, logs and settings. Services are handed
 * to FakeServer::Start, which publishes the chosen address for clients to dial; Stop ends the
 * server. UseSettings replaces the settings of the whole process, while SettingsFromText builds a
 * separate object and leaves those alone.
 */
#include "vantrel/client/testing/rpc_fakes.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/testing/temp_dir.h"
#include "common/testing/wait_until.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/client/client_configs.h"

namespace zelbo::tolm::vantrel::client::test {

namespace {

// The fs master's service as a schema that lists only its first method.
const google::protobuf::ServiceDescriptor* ApplyOnlyDescriptor() {
  // Built once, on the first call, even if several threads arrive together. The static pool owns
  // the descriptors, so the returned pointer stays valid until process exit.
  static const google::protobuf::ServiceDescriptor* const descriptor = [] {
    // Built over the generated pool, so the message types are the generated
    // ones.
    static google::protobuf::DescriptorPool pool(google::protobuf::DescriptorPool::generated_pool());
    google::protobuf::FileDescriptorProto file;
    file.set_name("vantrel_client_apply_only_test.proto");
    file.set_package("vantrel");
    file.set_syntax("proto3");
    // The file defining the request type must be imported, or the pool cannot resolve the method's
    // types and rejects the file.
    file.add_dependency(::vantrel::ApplyClientIDRequest::descriptor()->file()->name());
    auto* service = file.add_service();
    // Together with the package this gives the generated service's full name, so calls addressed
    // to that name reach this service.
    service->set_name(::vantrel::ClientToDuVezedoService::descriptor()->name());
    auto* method = service->add_method();
    method->set_name("DealApplyClientIDRequest");
    // The leading dot marks a fully qualified name, looked up from the root scope.
    method->set_input_type(".vantrel.ApplyClientIDRequest");
    method->set_output_type(".vantrel.ApplyClientIDResponse");
    const google::protobuf::FileDescriptor* built = pool.BuildFile(file);
    return built == nullptr ? nullptr : built->service(0);
  }();
  return descriptor;
}

}  // namespace

const google::protobuf::ServiceDescriptor* ApplyOnlyMaster::GetDescriptor() { return ApplyOnlyDescriptor(); }

// The method needs no check because the descriptor lists just one. The cast relies on `response`
// having been made from GetResponsePrototype.
void ApplyOnlyMaster::CallMethod(const google::protobuf::MethodDescriptor*, google::protobuf::RpcController*,
                                 const google::protobuf::Message*, google::protobuf::Message* response,
                                 google::protobuf::Closure* done) {
  static_cast<::vantrel::ApplyClientIDResponse*>(response)->set_client_id(1);
  done->Run();
}

const google::protobuf::Message& ApplyOnlyMaster::GetRequestPrototype(const google::protobuf::MethodDescriptor*) const {
  return ::vantrel::ApplyClientIDRequest::default_instance();
}

const google::protobuf::Message& ApplyOnlyMaster::GetResponsePrototype(
    const google::protobuf::MethodDescriptor*) const {
  return ::vantrel::ApplyClientIDResponse::default_instance();
}

// Services are added before the server starts, and the first failure ends the call. addr_ is set
// only after a successful start, because the port is unknown until then.
int FakeServer::Start(std::initializer_list<google::protobuf::Service*> services) {
  for (google::protobuf::Service* s : services) {
    if (int rc = server_.AddService(s); rc != 0) return rc;
  }
  if (int rc = server_.Start("127.0.0.1:0", nullptr); rc != 0) return rc;
  addr_ = "127.0.0.1:" + std::to_string(server_.listen_port());
  return 0;
}

// Stop begins the shutdown and Join waits for it to finish, so the order matters.
void FakeServer::Stop() {
  server_.Stop(0);
  server_.Join();
}

int RunToEnd(common::coroutine::test::ToyEnv& env, std::shared_ptr<common::coroutine::CoroutineBase> co,
             std::chrono::milliseconds limit) {
  bool finished = false;
  int result = 0;
  const int r = env.Spawn(std::move(co), [&](common::coroutine::CoroutineBase*, int res) {
    finished = true;
    result = res;
  });
  if (r != 0) return r;
  const bool ended = common::test::WaitUntil(
      [&] {
        // Draining comes before the check, so a coroutine that ends in this pass is noticed at
        // once.
        env.Drain();
        return finished;
      },
      limit);
  EXPECT_TRUE(ended) << "the coroutine did not end";
  // On a timeout the test is already marked as failed and -1 is returned, which a coroutine could
  // also return itself.
  return ended ? result : -1;
}

// The join makes the call synchronous, so `fn` may refer to the caller's locals.
void OnFreshThread(const std::function<void()>& fn) { std::thread(fn).join(); }

ScopedLogLevel::ScopedLogLevel(int level) : saved_(Logger::GetCoreSeverityLvl()) { Logger::SetCoreSeverityLvl(level); }
ScopedLogLevel::~ScopedLogLevel() { Logger::SetCoreSeverityLvl(saved_); }

// A matching record with another severity fails the test but is still counted.
int CountRecords(::zelbo::tolm::test::ScopedCapture& capture, const std::string& text, int severity) {
  int n = 0;
  for (const auto& r : capture.Records()) {
    if (r.message.find(text) == std::string::npos) continue;
    EXPECT_EQ(r.severity, severity) << r.message;
    ++n;
  }
  return n;
}

void UseSettings(const std::string& text) {
  if (text.empty()) {
    ClientConfigs::SetConfigFile("/nonexistent/vantrel-client-rpc-test.conf");
  } else {
    const std::string path = ::zelbo::tolm::test::MakeTempDir("vtl-rpc") + "/tolm.conf";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // settings are read. The directory is not removed here, since the configured path keeps
    // pointing into it.
    std::ofstream(path) << text;
    ClientConfigs::SetConfigFile(path);
  }
  // Read now: settings read earlier in the process (or changed by an
  // earlier case) must not stand in for these.
  ClientConfigs::Forget();
  ClientConfigs::ReadAgain();
}

ClientSettings SettingsFromText(const std::string& text) {
  if (text.empty()) return ClientSettings::FromFile("/nonexistent/vantrel-client-rpc-test.conf");
  const std::string dir = ::zelbo::tolm::test::MakeTempDir("vtl-rpc");
  std::ofstream(dir + "/tolm.conf") << text;
  ClientSettings settings = ClientSettings::FromFile(dir + "/tolm.conf");
  std::error_code ec;
  // The settings have been loaded by now, so the file can go. The error code overload keeps a
  // failed removal from throwing, and the result is ignored.
  std::filesystem::remove_all(dir, ec);
  return settings;
}

}  // namespace zelbo::tolm::vantrel::client::test
