/*
 * Serves the whole metadata service through one entry point, CallMethod, which finds its answer by
 * method name and handles messages by reflection. A call is logged first, then takes the next
 * scripted reply; with no script left it takes the standing reply, which a handler may then
 * change. Scripts, standing replies, handlers, the log and the kept inodes share one mutex.
 * Handlers run with it released, because those of KeepInodes lock it themselves.
 */
#include "vantrel/client/testing/fake_mds.h"

#include <google/protobuf/descriptor.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

namespace zelbo::tolm::vantrel::client::test {

namespace {

constexpr const char kSuffix[] = "Request";

// Turns "DealOpenInodeRequest" into "DealOpenInode", the key used by the scripts and the log. A
// name without the suffix comes back unchanged.
std::string ShortName(const google::protobuf::MethodDescriptor* method) {
  std::string name = method->name();
  const std::string suffix = kSuffix;
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.resize(name.size() - suffix.size());
  }
  return name;
}

}  // namespace

ScriptedMds::ScriptedMds() = default;

ScriptedMds::~ScriptedMds() { Stop(); }

int ScriptedMds::Start() {
  const int r = server_.Start({this});
  started_ = r == 0;
  return r;
}

void ScriptedMds::Stop() {
  // Makes a second Stop harmless, such as the destructor's after a test's own, and skips a server
  // that failed to start.
  if (!started_) return;
  started_ = false;
  server_.Stop();
}

// Works for any reply type whose field 1 is a message with an int32 field "r". Another layout
// aborts at once, because a reply without its code could pass for a success.
void ScriptedMds::SetCode(google::protobuf::Message* reply, int32_t r) {
  const google::protobuf::FieldDescriptor* head = reply->GetDescriptor()->FindFieldByNumber(1);
  if (head == nullptr || head->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE) std::abort();
  google::protobuf::Message* part = reply->GetReflection()->MutableMessage(reply, head);
  const google::protobuf::FieldDescriptor* code = part->GetDescriptor()->FindFieldByName("r");
  if (code == nullptr) std::abort();
  part->GetReflection()->SetInt32(part, code, r);
}

void ScriptedMds::Push(const std::string& method, const google::protobuf::Message& reply, int delay_ms) {
  // New() gives an empty message of the same concrete type, so the script holds its own copy and
  // the caller may reuse or drop `reply`.
  std::shared_ptr<google::protobuf::Message> copy(reply.New());
  copy->CopyFrom(reply);
  std::lock_guard<std::mutex> l(mu_);
  script_[method].push_back(Step{std::move(copy), delay_ms});
}

void ScriptedMds::PushCode(const std::string& method, int32_t r, int delay_ms) {
  const google::protobuf::MethodDescriptor* md = GetDescriptor()->FindMethodByName(method + kSuffix);
  // A misspelled method stops the test here. Push takes any name, and a reply under a wrong one
  // would just never be served.
  if (md == nullptr) std::abort();
  std::unique_ptr<google::protobuf::Message> reply(GetResponsePrototype(md).New());
  SetCode(reply.get(), r);
  Push(method, *reply, delay_ms);
}

void ScriptedMds::SetStanding(const std::string& method, const google::protobuf::Message& reply) {
  std::shared_ptr<google::protobuf::Message> copy(reply.New());
  copy->CopyFrom(reply);
  std::lock_guard<std::mutex> l(mu_);
  standing_[method] = std::move(copy);
}

void ScriptedMds::SetStandingCode(const std::string& method, int32_t r) {
  const google::protobuf::MethodDescriptor* md = GetDescriptor()->FindMethodByName(method + kSuffix);
  if (md == nullptr) std::abort();
  std::unique_ptr<google::protobuf::Message> reply(GetResponsePrototype(md).New());
  SetCode(reply.get(), r);
  SetStanding(method, *reply);
}

void ScriptedMds::SetHandler(const std::string& method, Handler handler) {
  std::lock_guard<std::mutex> l(mu_);
  handlers_[method] = std::move(handler);
}

// The handlers add to the standing reply and are skipped when a scripted reply is served: a
// scripted open registers no writer, and a scripted update stores nothing. They capture `this` and
// live in its own map.
void ScriptedMds::KeepInodes() {
  SetHandler("DealUpdateInode", [this](const google::protobuf::Message& request, google::protobuf::Message*) {
    StoreInode(static_cast<const ::vantrel::UpdateInodeRequest&>(request).inode_info());
  });
  SetHandler("DealOpenInode", [this](const google::protobuf::Message& request, google::protobuf::Message* reply) {
    const auto& open = static_cast<const ::vantrel::OpenInodeRequest&>(request);
    if (open.mode() == ::vantrel::MODE_RW) {
      // The lock ends with this block because StoredInode below takes the same mutex, which is not
      // recursive.
      std::lock_guard<std::mutex> l(mu_);
      // One writer per inode, the same client's second write open included.
      if (!writers_.emplace(open.i_no(), open.info().client_id()).second) {
        // emplace left the existing entry alone, so the first writer keeps the inode. The refused
        // open carries the code but no stored inode.
        SetCode(reply, 12628);
        return;
      }
    }
    ::vantrel::MetaInodeInfo stored;
    // An inode that was never stored leaves the standing reply as it is, though a write open has
    // registered its writer by then.
    if (!StoredInode(open.i_no(), &stored)) return;
    *static_cast<::vantrel::OpenInodeResponse*>(reply)->mutable_inode_info() = stored;
  });
  SetHandler("DealCloseFile", [this](const google::protobuf::Message& request, google::protobuf::Message*) {
    const auto& close = static_cast<const ::vantrel::CloseFileRequest&>(request);
    if (close.mode() != ::vantrel::MODE_RW) return;
    std::lock_guard<std::mutex> l(mu_);
    auto it = writers_.find(close.inode_no());
    // The client must match: if client 5 is writing, a close from client 6 leaves the entry in
    // place, and so does a close of a read open, which returned above.
    if (it != writers_.end() && it->second == close.info().client_id()) writers_.erase(it);
  });
}

void ScriptedMds::StoreInode(const ::vantrel::MetaInodeInfo& inode) {
  std::lock_guard<std::mutex> l(mu_);
  inodes_[inode.i_no()] = inode;
}

bool ScriptedMds::StoredInode(uint64_t i_no, ::vantrel::MetaInodeInfo* out) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = inodes_.find(i_no);
  if (it == inodes_.end()) return false;
  *out = it->second;
  return true;
}

std::vector<ScriptedMds::Request> ScriptedMds::Requests() {
  // Copies the log entries, but their bodies stay shared through shared_ptr, so they remain valid
  // after ClearLog.
  std::lock_guard<std::mutex> l(mu_);
  return log_;
}

std::vector<ScriptedMds::Request> ScriptedMds::Requests(const std::string& method) {
  std::vector<Request> out;
  std::lock_guard<std::mutex> l(mu_);
  for (const Request& r : log_) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

std::vector<std::string> ScriptedMds::Methods() {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> l(mu_);
  for (const Request& r : log_) out.push_back(r.method);
  return out;
}

int ScriptedMds::Count(const std::string& method) { return static_cast<int>(Requests(method).size()); }

void ScriptedMds::ClearLog() {
  std::lock_guard<std::mutex> l(mu_);
  log_.clear();
}

void ScriptedMds::CallMethod(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController*,
                             const google::protobuf::Message* request, google::protobuf::Message* response,
                             google::protobuf::Closure* done) {
  const std::string name = ShortName(method);
  Request logged;
  logged.method = name;
  logged.body.reset(request->New());
  // The log needs its own copy, since the request belongs to the RPC layer and may be gone once
  // `done` has run.
  logged.body->CopyFrom(*request);
  const google::protobuf::FieldDescriptor* info = request->GetDescriptor()->FindFieldByNumber(1);
  if (info != nullptr && info->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE) {
    logged.info.CopyFrom(request->GetReflection()->GetMessage(*request, info));
  }
  int delay = 0;
  Handler handler;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Logged before any delay, so a test can see a request whose answer is still on its way.
    log_.push_back(logged);
    auto it = script_.find(name);
    // A used-up script stays in the map as an empty queue, so finding the method is not enough.
    if (it != script_.end() && !it->second.empty()) {
      response->CopyFrom(*it->second.front().reply);
      delay = it->second.front().delay_ms;
      it->second.pop_front();
    } else {
      auto s = standing_.find(name);
      if (s != standing_.end()) response->CopyFrom(*s->second);
      auto h = handlers_.find(name);
      // Copied so that it can run after the lock is released, even if SetHandler replaces it
      // meanwhile.
      if (h != handlers_.end()) handler = h->second;
    }
  }
  if (handler) handler(*request, response);
  // Sleeps without the mutex, so a late reply does not hold up other calls or the test.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  // Must come last: request and response may be freed by it.
  done->Run();
}

}  // namespace zelbo::tolm::vantrel::client::test
