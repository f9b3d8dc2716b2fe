/*
 * Runs an in-process RPC server on loopback that plays the GC service for tests: it records each
 * job request, accepts the job's stream and collects what the client sends back over it. Setters
 * fix how later jobs are answered, and GCJob copies those settings under the service mutex when a
 * request arrives. Each accepted job gets its own Recorder, and the push, close, answer and wait
 * methods act on the most recently accepted one. RPC threads fill the recorders while test threads
 * read or wait, so each recorder has its own mutex and condition variable.
 */
#include "kv/quarnode/gc/testing/gc_server_standin.h"

#include <chrono>
#include <utility>

#include "common/rpc/controller.h"
#include "common/rpc_errno.h"

namespace zelbo::tolm::kv::qn::test {

namespace rpc = common::rpc;

namespace {
constexpr auto kWaitLimit = std::chrono::seconds(20);
}  // namespace

// The server end of one job's stream. Kept for the life of the process: the
// layer may call it until on_closed, which can come after the stand-in went.
struct GcServerStandin::Recorder : rpc::StreamInputHandler {
  // The whole batch is stored under one lock with a single wake-up at the end, so a waiter can
  // find more than it asked for: a batch of 3 satisfies a wait for 2.
  int on_received_messages(rpc::StreamId, rpc::IOBuf* const messages[], size_t size) override {
    std::lock_guard<std::mutex> l(mu);
    for (size_t i = 0; i < size; ++i) {
      raw.push_back(messages[i]->to_string());
      gcservicepb::GcStreamResponse r;
      r.ParseFromString(raw.back());
      // Pushed whether or not parsing succeeded, so raw[i] and parsed[i] always belong to the same
      // message.
      parsed.push_back(std::move(r));
    }
    cv.notify_all();
    return 0;
  }
  void on_idle_timeout(rpc::StreamId) override {}
  void on_closed(rpc::StreamId) override {
    std::lock_guard<std::mutex> l(mu);
    closed = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  rpc::StreamId id = rpc::INVALID_STREAM_ID;          // set before the stream is shared
  std::vector<std::string> raw;                       // guarded by mu
  std::vector<gcservicepb::GcStreamResponse> parsed;  // guarded by mu
  bool closed = false;                                // guarded by mu
};

namespace {

std::mutex s_recorders_mu;
std::vector<std::shared_ptr<GcServerStandin::Recorder>>& Recorders() {
  // Allocated with new and never deleted, so static destruction at exit cannot free a handler.
  static auto* all = new std::vector<std::shared_ptr<GcServerStandin::Recorder>>;
  return *all;
}

}  // namespace

class GcServerStandin::Service : public gcservicepb::GCService {
 public:
  void GCJob(google::protobuf::RpcController* base, const gcservicepb::GCJobRequest* request,
             gcservicepb::GCJobResponse* response, google::protobuf::Closure* done) override {
    auto* cntl = static_cast<rpc::Controller*>(base);
    int fail_code = 0;
    int header_code = 0;
    std::vector<std::string> script;
    {
      // Settings are copied out here so that the stream calls and done->Run() below happen without
      // holding mu.
      std::lock_guard<std::mutex> l(mu);
      requests.push_back(*request);
      request->SerializeToString(&raw_requests.emplace_back());
      fail_code = this->fail_code;
      header_code = response_error_code;
      script = this->script;
    }
    // A refused job is already in requests, but it gets no recorder and latest keeps pointing at
    // the previous stream, if there is one.
    if (fail_code != 0) {
      cntl->SetFailed(fail_code, "stand-in refuses the job");
      done->Run();
      return;
    }
    auto recorder = std::make_shared<Recorder>();
    {
      std::lock_guard<std::mutex> l(s_recorders_mu);
      Recorders().push_back(recorder);
    }
    rpc::StreamOptions options;
    // The options carry only a raw pointer; the entry in Recorders() is what keeps the handler
    // alive.
    options.handler = recorder.get();
    rpc::StreamId id = rpc::INVALID_STREAM_ID;
    if (rpc::StreamAccept(&id, *cntl, &options) != 0) {
      cntl->SetFailed(rpc::EREQUEST, "StreamAccept failed");
      done->Run();
      return;
    }
    recorder->id = id;
    {
      std::lock_guard<std::mutex> l(mu);
      // Replacing latest drops only this reference; the recorder of an earlier job lives on in
      // Recorders().
      latest = recorder;
    }
    for (const std::string& m : script) {
      rpc::IOBuf buf;
      buf.append(m);
      rpc::StreamWrite(id, buf);
    }
    // Unlike fail_code, this leaves the RPC successful and the stream open, with the error only in
    // the response header.
    if (header_code != 0) response->mutable_header()->set_error_code(header_code);
    done->Run();
  }

  std::mutex mu;
  int fail_code = 0;                                // guarded by mu
  int response_error_code = 0;                      // guarded by mu
  std::vector<std::string> script;                  // guarded by mu
  std::vector<gcservicepb::GCJobRequest> requests;  // guarded by mu
  std::vector<std::string> raw_requests;            // guarded by mu
  std::shared_ptr<Recorder> latest;                 // guarded by mu
};

GcServerStandin::GcServerStandin() : service_(std::make_unique<Service>()) {}

GcServerStandin::~GcServerStandin() { Stop(); }

int GcServerStandin::Start() {
  if (int rc = server_.AddService(service_.get()); rc != 0) return rc;
  // Port 0 lets the system choose a free port, so the real address is known only once the server
  // has started.
  if (int rc = server_.Start("127.0.0.1:0", nullptr); rc != 0) return rc;
  address_ = "127.0.0.1:" + std::to_string(server_.listen_port());
  return 0;
}

void GcServerStandin::Stop() {
  // The destructor calls this again after an explicit Stop(), and the flag makes that second call
  // do nothing.
  if (stopped_) return;
  stopped_ = true;
  server_.Stop(0);
  server_.Join();
}

void GcServerStandin::set_fail_code(int code) {
  std::lock_guard<std::mutex> l(service_->mu);
  service_->fail_code = code;
}

void GcServerStandin::set_response_error_code(int code) {
  std::lock_guard<std::mutex> l(service_->mu);
  service_->response_error_code = code;
}

// Takes effect from the next job; a job already past its copy keeps the old script.
void GcServerStandin::set_script(std::vector<std::string> messages) {
  std::lock_guard<std::mutex> l(service_->mu);
  service_->script = std::move(messages);
}

std::vector<gcservicepb::GCJobRequest> GcServerStandin::requests() {
  std::lock_guard<std::mutex> l(service_->mu);
  return service_->requests;
}

std::vector<std::string> GcServerStandin::raw_requests() {
  std::lock_guard<std::mutex> l(service_->mu);
  return service_->raw_requests;
}

// Returns an owning copy and releases the service lock, so callers never hold it together with a
// recorder's lock.
std::shared_ptr<GcServerStandin::Recorder> GcServerStandin::Latest() {
  std::lock_guard<std::mutex> l(service_->mu);
  return service_->latest;
}

bool GcServerStandin::has_stream() { return Latest() != nullptr; }

int GcServerStandin::Push(const std::string& raw) {
  std::shared_ptr<Recorder> r = Latest();
  if (r == nullptr) return EINVAL;
  rpc::IOBuf buf;
  buf.append(raw);
  return rpc::StreamWrite(r->id, buf);
}

int GcServerStandin::Push(const gcservicepb::StreamTask& task) { return Push(task.SerializeAsString()); }

int GcServerStandin::CloseStream() {
  std::shared_ptr<Recorder> r = Latest();
  return r == nullptr ? EINVAL : rpc::StreamClose(r->id);
}

std::vector<gcservicepb::GcStreamResponse> GcServerStandin::answers() {
  std::shared_ptr<Recorder> r = Latest();
  if (r == nullptr) return {};
  std::lock_guard<std::mutex> l(r->mu);
  return r->parsed;
}

std::vector<std::string> GcServerStandin::raw_answers() {
  std::shared_ptr<Recorder> r = Latest();
  if (r == nullptr) return {};
  std::lock_guard<std::mutex> l(r->mu);
  return r->raw;
}

// Counts every answer since the stream was accepted, not just new ones: with 2 already in, n = 3
// waits for one more. The recorder is picked on entry, so a job accepted meanwhile does not
// redirect the wait. False means no stream or a timeout.
bool GcServerStandin::WaitAnswers(size_t n) {
  std::shared_ptr<Recorder> r = Latest();
  if (r == nullptr) return false;
  std::unique_lock<std::mutex> l(r->mu);
  return r->cv.wait_for(l, kWaitLimit, [&] { return r->parsed.size() >= n; });
}

bool GcServerStandin::stream_closed() {
  std::shared_ptr<Recorder> r = Latest();
  if (r == nullptr) return false;
  std::lock_guard<std::mutex> l(r->mu);
  return r->closed;
}

bool GcServerStandin::WaitClosed() {
  std::shared_ptr<Recorder> r = Latest();
  if (r == nullptr) return false;
  std::unique_lock<std::mutex> l(r->mu);
  // closed is never reset, so a wait that begins after the close returns true at once.
  return r->cv.wait_for(l, kWaitLimit, [&] { return r->closed; });
}

}  // namespace zelbo::tolm::kv::qn::test
