// The console schemas: wire facts the local channel relies on, proto3 text
// checks, map semantics and the generated console service.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/service.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "cli.pb.h"
#include "common/cli/segment.h"
#include "tolmconsole.pb.h"

namespace {

TEST(ConsoleSchemaTest, EmptyResultIsZeroBytesAndParsesBack) {
  cli::Result empty;
  std::string wire;
  ASSERT_TRUE(empty.SerializeToString(&wire));
  EXPECT_TRUE(wire.empty());
  cli::Result back;
  // A stale value makes the check meaningful: parsing zero bytes succeeds and must still clear the
  // message, so code goes from 5 back to 0.
  back.set_code(5);
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.code(), 0);
  EXPECT_TRUE(back.msg().empty());
}

TEST(ConsoleSchemaTest, SegmentOfEmptyMessageCarriesOnlySnAndTotal) {
  cli::Segment seg;
  seg.set_sn(1);
  seg.set_total(1);
  seg.set_index(0);
  std::string wire;
  ASSERT_TRUE(seg.SerializeToString(&wire));
  // Tag 1 varint 1, tag 2 varint 1: index 0 and the empty payload are not
  // written.
  EXPECT_EQ(wire, std::string("\x08\x01\x10\x01", 4));
}

// Uses the largest positive values because varints grow with the number: sn takes a tag and nine
// bytes, total a tag and five. Small numbers would make the piece look shorter than it can get.
// The sender field is unset here and adds nothing to the size.
TEST(ConsoleSchemaTest, FullPieceFitsTheQueueMessage) {
  cli::Segment seg;
  seg.set_sn(std::numeric_limits<int64_t>::max());
  seg.set_total(std::numeric_limits<int32_t>::max());
  seg.set_index(std::numeric_limits<int32_t>::max());
  seg.set_payload(std::string(zelbo::tolm::common::cli::kPieceSize, 'x'));
  EXPECT_LE(seg.ByteSizeLong(), 226u);
  EXPECT_LE(seg.ByteSizeLong(), zelbo::tolm::common::cli::kQueueMsgSize);
}

// Wire bytes written by hand, with a valid twin ("ok" in place of the bad
// bytes) that must parse.
TEST(ConsoleSchemaTest, InvalidUtf8InStringFieldsFailsTheParse) {
  // The two bytes under test go between prefix and suffix, so the length bytes in the prefix must
  // already count them.
  struct Case {
    const char* field;
    std::string prefix;
    std::string suffix;
    bool request;  // console.CommandRequest instead of cli.Command
  };
  // 0x0a, 0x12 and 0x1a are the tags of length-delimited fields 1, 2 and 3. A map entry is a
  // nested message: in the key row its length 7 is 2 bytes of key header, 2 of key and 3 for the
  // value "x"; in the value row it is 3 for the key "x", 2 of value header and 2 of value.
  const Case cases[] = {
      {"cli.Command.cli_name", std::string("\x0a\x02", 2), "", false},
      {"cli.Command.cmd", std::string("\x12\x02", 2), "", false},
      {"cli.Command.ArgsEntry.key", std::string("\x1a\x07\x0a\x02", 4), std::string("\x12\x01x", 3), false},
      {"cli.Command.ArgsEntry.value", std::string("\x1a\x07\x0a\x01x\x12\x02", 7), "", false},
      {"console.CommandRequest.command", std::string("\x0a\x02", 2), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const std::string bad = c.prefix + std::string("\xff\xfe", 2) + c.suffix;
    // "ok" is as long as the bad bytes, so the lengths stay right and the UTF-8 check alone can
    // make the two parses differ.
    const std::string good = c.prefix + "ok" + c.suffix;
    if (c.request) {
      console::CommandRequest req;
      EXPECT_FALSE(req.ParseFromString(bad));
      EXPECT_TRUE(req.ParseFromString(good));
    } else {
      cli::Command cmd;
      EXPECT_FALSE(cmd.ParseFromString(bad));
      EXPECT_TRUE(cmd.ParseFromString(good));
    }
  }
  // bytes fields take anything.
  const std::string raw("\xff\xfe", 2);
  cli::Result r;
  r.set_msg(raw);
  std::string wire;
  ASSERT_TRUE(r.SerializeToString(&wire));
  cli::Result back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.msg(), raw);
}

// Two serialized messages laid end to end parse as one merged message, which puts the same map key
// on the wire twice. AppendToString is needed for this, as SerializeToString would replace the
// first message.
TEST(ConsoleSchemaTest, RepeatedMapKeyKeepsTheLaterValue) {
  cli::Command a;
  (*a.mutable_args())["format"] = "json";
  cli::Command b;
  (*b.mutable_args())["format"] = "table";
  std::string wire;
  a.AppendToString(&wire);
  b.AppendToString(&wire);
  cli::Command back;
  ASSERT_TRUE(back.ParseFromString(wire));
  ASSERT_EQ(back.args().size(), 1u);
  EXPECT_EQ(back.args().at("format"), "table");
}

TEST(ConsoleSchemaTest, DescriptorsAreRegistered) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* name :
       {"cli.Command", "cli.Result", "cli.Segment", "console.CommandRequest", "console.CommandResponse"}) {
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  }
  const auto* args = pool->FindMessageTypeByName("cli.Command")->FindFieldByName("args");
  ASSERT_NE(args, nullptr);
  EXPECT_TRUE(args->is_map());
  // As bytes, msg is not checked for UTF-8, so a result with arbitrary output still parses; a
  // string field would fail the whole message.
  EXPECT_EQ(pool->FindMessageTypeByName("cli.Result")->FindFieldByName("msg")->type(),
            google::protobuf::FieldDescriptor::TYPE_BYTES);
  const auto* svc = pool->FindServiceByName("console.CommandService");
  ASSERT_NE(svc, nullptr);
  // The service test below picks its method by index 0, which relies on there being just this one.
  ASSERT_EQ(svc->method_count(), 1);
  EXPECT_EQ(svc->method(0)->name(), "DealCommand");
}

// Keeps the failure text as its only state: Failed() is derived from it, so a call failed with an
// empty reason would read as successful. Cancellation is inert, and a closure given to
// NotifyOnCancel is not run.
class RecordingController : public google::protobuf::RpcController {
 public:
  void Reset() override { failed_.clear(); }
  bool Failed() const override { return !failed_.empty(); }
  std::string ErrorText() const override { return failed_; }
  void StartCancel() override {}
  void SetFailed(const std::string& reason) override { failed_ = reason; }
  bool IsCanceled() const override { return false; }
  void NotifyOnCancel(google::protobuf::Closure*) override {}

 private:
  std::string failed_;
};

// Does not delete itself in Run, so it can live on the test's stack and be read after the call.
struct FlagClosure : google::protobuf::Closure {
  void Run() override { ran = true; }
  bool ran = false;
};

// The generated base class answers a method that is not overridden by failing the controller and
// still running the closure, so a caller waiting on done is not left hanging.
TEST(ConsoleSchemaTest, ServiceBaseFailsUnimplementedCallsThroughCallMethod) {
  struct Unimplemented : console::CommandService {};
  Unimplemented service;
  const auto* method = service.GetDescriptor()->method(0);
  RecordingController cntl;
  FlagClosure done;
  console::CommandRequest req;
  console::CommandResponse resp;
  service.CallMethod(method, &cntl, &req, &resp, &done);
  EXPECT_EQ(cntl.ErrorText(), "Method DealCommand() not implemented.");
  EXPECT_TRUE(done.ran);
  // Code that knows only the descriptor creates its messages from these prototypes, so they must
  // match the types that CallMethod casts to.
  EXPECT_EQ(service.GetRequestPrototype(method).GetDescriptor()->full_name(), "console.CommandRequest");
  EXPECT_EQ(service.GetResponsePrototype(method).GetDescriptor()->full_name(), "console.CommandResponse");
}

// Answers within CallMethod itself, without a transport. The static casts rely on DealCommand
// being the one method called through it; another method's messages would need their own types
// here.
class RecordingChannel : public google::protobuf::RpcChannel {
 public:
  void CallMethod(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController*,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override {
    method_ = method->full_name();
    const auto& req = static_cast<const console::CommandRequest&>(*request);
    static_cast<console::CommandResponse*>(response)->set_result("words " + std::to_string(req.command_size()));
    if (done != nullptr) done->Run();
  }
  std::string method_;
};

TEST(ConsoleSchemaTest, StubForwardsDealCommandToTheChannel) {
  RecordingChannel channel;
  console::CommandService_Stub stub(&channel);
  console::CommandRequest req;
  req.add_command("slot");
  req.add_command("--list");
  console::CommandResponse resp;
  RecordingController cntl;
  // The null closure is allowed because the channel checks done before running it, and the
  // response is already filled when the stub returns.
  stub.DealCommand(&cntl, &req, &resp, nullptr);
  EXPECT_EQ(channel.method_, "console.CommandService.DealCommand");
  EXPECT_EQ(resp.result(), "words 2");
}

}  // namespace
