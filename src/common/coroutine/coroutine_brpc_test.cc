#include "common/coroutine/coroutine_brpc.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/coroutine/testing/toy_env.h"
#include "common/rpc/test_proto/echo.pb.h"
#include "common/testing/log_capture.h"

namespace zelbo::tolm::common::coroutine {
namespace {

using test::ToyEnv;
using ::zelbo::tolm::rpctest::EchoRequest;
using ::zelbo::tolm::rpctest::EchoResponse;
using ::zelbo::tolm::rpctest::EchoService_Stub;
using ::zelbo::tolm::test::ScopedCapture;

// A channel whose calls a test scripts.
class ScriptChannel : public google::protobuf::RpcChannel {
 public:
  using OnCall = std::function<void(rpc::Controller*, google::protobuf::Message*, google::protobuf::Closure*)>;
  explicit ScriptChannel(OnCall on_call) : on_call_(std::move(on_call)) {}
  void CallMethod(const google::protobuf::MethodDescriptor*, google::protobuf::RpcController* cntl,
                  const google::protobuf::Message*, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override {
    ++calls;
    on_call_(static_cast<rpc::Controller*>(cntl), response, done);
  }
  int calls = 0;

 private:
  OnCall on_call_;
};

// A call whose reply's message is its code.
template <auto Method>
class TestCall : public BRPCCallCoroutineBase<Method> {
  using Base = BRPCCallCoroutineBase<Method>;

 public:
  explicit TestCall(std::shared_ptr<google::protobuf::RpcChannel> channel)
      : Base("10.0.0.1:7000"), channel_(std::move(channel)) {}

  void SetRequestParam(EchoRequest* request) override { request->set_message("ping"); }
  void DealRespons(EchoResponse* response) override {
    ++deal_calls;
    state_in_deal = this->state();
    this->result_ = response->message().empty() ? 0 : std::stoi(response->message());
  }
  void OnBRPCFailed() override {
    ++failed_hooks;
    if (hook_result != 0) this->result_ = hook_result;
  }
  std::shared_ptr<google::protobuf::RpcChannel> GetChannel(const std::string& addr) override {
    asked_for = addr;
    return channel_;
  }
  void SetLimits(int32_t timeout_s, int32_t max_retry) {
    this->timeout_s_ = timeout_s;
    this->max_retry_ = max_retry;
  }

  int deal_calls = 0;
  int32_t state_in_deal = -1;
  int failed_hooks = 0;
  int hook_result = 0;
  std::string asked_for;

 private:
  std::shared_ptr<google::protobuf::RpcChannel> channel_;
};

using EchoCall = TestCall<&EchoService_Stub::Echo>;
using StreamCall = TestCall<&EchoService_Stub::Stream>;

// Spawns `co` and drains the environment: the result once it ended. The
// callback owns its result slot: a call that ends later runs it after this
// function returned.
int SpawnAndDrain(ToyEnv& env, std::shared_ptr<CoroutineBase> co, bool* finished) {
  auto result = std::make_shared<int>(-1);
  *finished = false;
  EXPECT_EQ(0, env.Spawn(std::move(co), [result, finished](CoroutineBase*, int r) {
    *finished = true;
    *result = r;
  }));
  env.Drain();
  return *result;
}

int CountWith(ScopedCapture& capture, const std::string& text, int severity) {
  int n = 0;
  for (const auto& r : capture.Records()) {
    if (r.message.find(text) == std::string::npos) continue;
    EXPECT_EQ(r.severity, severity) << r.message;
    ++n;
  }
  return n;
}

// The layer may run `done` before the stub call returns (a call that fails
// at once): the resumption is only queued and continues the coroutine once,
// after it suspended.
TEST(BRPCCallCoroutine, CompletionInsideTheCallResumesOnceAfterTheSuspension) {
  ToyEnv env;
  int32_t state_at_done = -1;
  size_t queued_after_done = 0;
  std::weak_ptr<EchoCall> weak;
  auto channel = std::make_shared<ScriptChannel>(
      [&](rpc::Controller*, google::protobuf::Message* response, google::protobuf::Closure* done) {
        static_cast<EchoResponse*>(response)->set_message("0");
        state_at_done = weak.lock()->state();
        done->Run();
        queued_after_done = env.Queued();
      });
  auto co = std::make_shared<EchoCall>(channel);
  weak = co;
  bool finished = false;
  EXPECT_EQ(0, SpawnAndDrain(env, co, &finished));
  EXPECT_TRUE(finished);
  EXPECT_EQ(CoroutineBase::kRunning, state_at_done);
  EXPECT_EQ(1u, queued_after_done) << "the resumption is queued, not run inside the call";
  EXPECT_EQ(1, co->deal_calls);
  EXPECT_EQ(CoroutineBase::kRunning, co->state_in_deal);
  EXPECT_EQ(CoroutineBase::kFinished, co->state());
  EXPECT_EQ("10.0.0.1:7000", co->asked_for);
  EXPECT_EQ("ping", co->request().message());
  co.reset();
  EXPECT_TRUE(weak.expired()) << "nothing keeps a finished call alive";
}

// A completion that comes later from another thread, while the
// environment refuses every other closure, still resumes the call.
TEST(BRPCCallCoroutine, LateCompletionResumesThroughAFullQueue) {
  ToyEnv env;
  google::protobuf::Closure* pending = nullptr;
  auto channel = std::make_shared<ScriptChannel>(
      [&](rpc::Controller*, google::protobuf::Message* response, google::protobuf::Closure* done) {
        static_cast<EchoResponse*>(response)->set_message("12613");
        pending = done;
      });
  auto co = std::make_shared<EchoCall>(channel);
  bool finished = false;
  SpawnAndDrain(env, co, &finished);
  ASSERT_FALSE(finished);
  ASSERT_NE(nullptr, pending);
  EXPECT_EQ(CoroutineBase::kSuspended, co->state());
  env.RefuseRuns(1 << 20);
  std::thread([pending] { pending->Run(); }).join();
  env.Drain();
  EXPECT_TRUE(finished);
  EXPECT_EQ(12613, co->result());
  EXPECT_EQ(1, co->deal_calls);
}

// A failed call: 11301 for a method the server does not serve, 12308 for
// everything else; the reply is not read, the hook runs once and may change
// the result; one error record with the layer's text.
TEST(BRPCCallCoroutine, FailedCallsMapToTheirCodes) {
  const struct {
    int layer_code;
    int hook_result;
    int result;
  } cases[] = {
      {rpc::ENOMETHOD, 0, 11301},
      {rpc::ENOSERVICE, 0, 12308},
      {rpc::ERPCTIMEDOUT, 0, 12308},
      {rpc::EFAILEDSOCKET, 0, 12308},
      {112, 0, 12308},
      {rpc::EINTERNAL, 0, 12308},
      {rpc::ENOMETHOD, 777, 777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layer_code);
    ScopedCapture capture;
    ToyEnv env;
    auto channel = std::make_shared<ScriptChannel>(
        [&](rpc::Controller* cntl, google::protobuf::Message* response, google::protobuf::Closure* done) {
          static_cast<EchoResponse*>(response)->set_message("5");
          cntl->SetFailed(c.layer_code, "went wrong %d", c.layer_code);
          done->Run();
        });
    auto co = std::make_shared<EchoCall>(channel);
    co->hook_result = c.hook_result;
    bool finished = false;
    EXPECT_EQ(c.result, SpawnAndDrain(env, co, &finished));
    EXPECT_EQ(0, co->deal_calls);
    EXPECT_EQ(1, co->failed_hooks);
    EXPECT_EQ(1, CountWith(capture, "Send BRPC Request failed! err=went wrong " + std::to_string(c.layer_code), 4));
  }
}

// No channel: 12308 at once, nothing sent, no suspension, nothing left
// holding the coroutine; the warning unless the caller asked for quiet.
TEST(BRPCCallCoroutine, NoChannelEndsAtOnce) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    ScopedCapture capture;
    ToyEnv env;
    auto co = std::make_shared<EchoCall>(nullptr);
    co->set_quiet_channel(quiet);
    std::weak_ptr<EchoCall> weak = co;
    bool finished = false;
    EXPECT_EQ(12308, SpawnAndDrain(env, co, &finished));
    EXPECT_TRUE(finished);
    EXPECT_EQ(0, co->deal_calls);
    EXPECT_EQ(0, co->failed_hooks);
    EXPECT_EQ(quiet ? 0 : 1, CountWith(capture, "Failed to get BRPC Channel for addr=10.0.0.1:7000.", 3));
    EXPECT_EQ(0, CountWith(capture, "Send BRPC Request failed!", 4));
    co.reset();
    EXPECT_TRUE(weak.expired());
  }
}

// A reply with a code is a call that succeeded: its code, no failure record.
TEST(BRPCCallCoroutine, RepliedCodeIsTheResult) {
  ScopedCapture capture;
  ToyEnv env;
  auto channel = std::make_shared<ScriptChannel>(
      [](rpc::Controller*, google::protobuf::Message* response, google::protobuf::Closure* done) {
        static_cast<EchoResponse*>(response)->set_message("12613");
        done->Run();
      });
  auto co = std::make_shared<EchoCall>(channel);
  bool finished = false;
  EXPECT_EQ(12613, SpawnAndDrain(env, co, &finished));
  EXPECT_EQ(1, co->deal_calls);
  EXPECT_EQ(0, co->failed_hooks);
  EXPECT_TRUE(capture.Records().empty());
}

// The call's own time-out (seconds) and retry count reach the controller
// only when positive; otherwise the channel's settings govern.
TEST(BRPCCallCoroutine, PerCallLimitsApplyOnlyWhenPositive) {
  const struct {
    int32_t timeout_s, max_retry;
    int64_t timeout_ms;
    int retry;
  } cases[] = {{-1, -1, -1, -1}, {0, 0, -1, -1}, {3, 2, 3000, 2}, {1, -5, 1000, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_s);
    ToyEnv env;
    int64_t seen_timeout = 0;
    int seen_retry = 0;
    auto channel = std::make_shared<ScriptChannel>(
        [&](rpc::Controller* cntl, google::protobuf::Message*, google::protobuf::Closure* done) {
          seen_timeout = cntl->timeout_ms();
          seen_retry = cntl->max_retry();
          done->Run();
        });
    auto co = std::make_shared<EchoCall>(channel);
    co->SetLimits(c.timeout_s, c.max_retry);
    bool finished = false;
    SpawnAndDrain(env, co, &finished);
    EXPECT_EQ(c.timeout_ms, seen_timeout);
    EXPECT_EQ(c.retry, seen_retry);
  }
}

// Log ids count per stub method, process-wide, and travel on the call.
TEST(BRPCCallCoroutine, LogIdsCountPerStubMethod) {
  std::vector<uint64_t> sent;
  auto channel = std::make_shared<ScriptChannel>(
      [&](rpc::Controller* cntl, google::protobuf::Message*, google::protobuf::Closure* done) {
        sent.push_back(cntl->log_id());
        done->Run();
      });
  auto a1 = std::make_shared<EchoCall>(channel);
  auto a2 = std::make_shared<EchoCall>(channel);
  auto b1 = std::make_shared<StreamCall>(channel);
  auto a3 = std::make_shared<EchoCall>(channel);
  auto b2 = std::make_shared<StreamCall>(channel);
  EXPECT_EQ(a1->log_id() + 1, a2->log_id());
  EXPECT_EQ(a2->log_id() + 1, a3->log_id()) << "another method's calls do not count";
  EXPECT_EQ(b1->log_id() + 1, b2->log_id());
  ToyEnv env;
  bool finished = false;
  SpawnAndDrain(env, a2, &finished);
  SpawnAndDrain(env, b1, &finished);
  EXPECT_EQ((std::vector<uint64_t>{a2->log_id(), b1->log_id()}), sent);
}

// In a fresh process each method's first call has log id 0.
TEST(BRPCCallCoroutineDeathTest, EachMethodCountsFromZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto a = std::make_shared<EchoCall>(nullptr);
        auto b = std::make_shared<EchoCall>(nullptr);
        auto c = std::make_shared<StreamCall>(nullptr);
        std::_Exit(a->log_id() == 0 && b->log_id() == 1 && c->log_id() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelbo::tolm::common::coroutine
