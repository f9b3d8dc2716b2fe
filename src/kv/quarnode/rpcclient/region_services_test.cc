// RegionService and GcService served and called through the RPC layer on
// 127.0.0.1.
#include "kv/quarnode/rpcclient/region_services.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/channel.h"
#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "common/rpc/errno.h"
#include "common/rpc/server.h"
#include "common/rpc/testing/loopback_door.h"

namespace zelbo::tolm::kv::qn {
namespace {

namespace pb = slotserverpb;
using google::protobuf::Closure;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using google::protobuf::RpcController;
using google::protobuf::Service;

// What a test service saw of one call.
struct Seen {
  std::string method;
  std::string request_type;
  std::string caller;
};

// Shared by the handlers and the test body, which run on different threads. The services hold a
// plain pointer to it, so a test declares it before its Door and it is destroyed after the server.
class Recorder {
 public:
  // Answers a call: the reply header's view_version is the method's index +
  // 1, the reply attachment names the method and carries the request's.
  void Answer(const MethodDescriptor* md, RpcController* c, const Message& req, Message* resp, Closure* done) {
    // Declared first so that it is destroyed last: done runs when the method returns, after the
    // record, the header and the attachment are all in place.
    common::rpc::ClosureGuard guard(done);
    auto* cntl = static_cast<common::rpc::Controller*>(c);
    {
      // The record is stored before done runs, so a caller that has its reply also finds the entry
      // in seen().
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back({md->name(), req.GetDescriptor()->full_name(), CallerText(c)});
    }
    // The concrete reply type is not known here, so the header is reached by field name. Each
    // response passed in must have a "header" field of type ResponseHeader, or the cast below is
    // invalid.
    const auto* header_field = resp->GetDescriptor()->FindFieldByName("header");
    auto* header = static_cast<pb::ResponseHeader*>(resp->GetReflection()->MutableMessage(resp, header_field));
    // The first method has index 0 and answers 1, which keeps it apart from an unset version of 0.
    header->set_view_version(md->index() + 1);
    // For NewGc called with "ask:NewGc" the reply attachment is "NewGc|ask:NewGc", which shows
    // that both attachments travelled.
    cntl->response_attachment().append(md->name() + "|" + cntl->request_attachment().to_string());
  }
  // Returns a copy made under the lock, so the caller can walk it while handlers go on appending.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Defines one overriding handler that forwards to the class's rec_. Request and response types are
// passed separately because they do not always follow the rpc name: GetRegionChunkAmount takes
// GetResultOfRegionChunkAmountRequest. #Name becomes the string for the descriptor lookup.
#define QN_ANSWER(Svc, Name, Req, Resp)                                                     \
  void Name(RpcController* c, const pb::Req* req, pb::Resp* resp, Closure* done) override { \
    rec_->Answer(pb::Svc::descriptor()->FindMethodByName(#Name), c, *req, resp, done);      \
  }

// Overrides what the server's own implementation overrides: every rpc but
// the four that are not served. With `all`, those four as well.
class TestRegionService : public pb::RegionService {
 public:
  explicit TestRegionService(Recorder* rec) : rec_(rec) {}
  QN_ANSWER(RegionService, QueryServerConfig, QueryServerConfigRequest, QueryServerConfigResponse)
  QN_ANSWER(RegionService, NewRegion, NewRegionRequest, NewRegionResponse)
  QN_ANSWER(RegionService, DeleteRegion, DeleteRegionRequest, DeleteRegionResponse)
  QN_ANSWER(RegionService, CreateSlotRegion, CreateSlotRegionRequest, CreateSlotRegionResponse)
  QN_ANSWER(RegionService, DeleteSlotRegion, DeleteSlotRegionRequest, DeleteSlotRegionResponse)
  QN_ANSWER(RegionService, SlotSubQueue, SlotSubQueueRequest, SlotSubQueueResponse)
  QN_ANSWER(RegionService, ReadRegion, ReadRegionRequest, ReadRegionResponse)
  QN_ANSWER(RegionService, WriteRegion, WriteRegionRequest, WriteRegionResponse)
  QN_ANSWER(RegionService, Discard, DiscardRequest, DiscardResponse)
  QN_ANSWER(RegionService, GetRegionsVersionCapacity, GetRegionsVersionCapacityRequest,
            GetRegionsVersionCapacityResponse)
  QN_ANSWER(RegionService, RollbackRegionsVersion, RollbackRegionsVersionRequest, RollbackRegionsVersionResponse)
  QN_ANSWER(RegionService, CompactRegionVersion, CompactRegionVersionRequest, CompactRegionVersionResponse)
  QN_ANSWER(RegionService, GetPoolsCapacityInfo, GetPoolsCapacityInfoRequest, GetPoolsCapacityInfoResponse)
  QN_ANSWER(RegionService, ListPoolsInfo, ListPoolsInfoRequest, ListPoolsInfoResponse)
  QN_ANSWER(RegionService, GetClusterInfo, GetClusterInfoRequest, GetClusterInfoResponse)
  QN_ANSWER(RegionService, ReadRegionIndex, ReadRegionIndexRequest, ReadRegionIndexResponse)
  QN_ANSWER(RegionService, ReadRegionIndexLba, ReadRegionIndexLbaRequest, ReadRegionIndexLbaResponse)
  QN_ANSWER(RegionService, CopyRegionsVersion, CopyRegionsVersionRequest, CopyRegionsVersionResponse)
  QN_ANSWER(RegionService, DiffRegionVersion, DiffRegionVersionRequest, DiffRegionVersionResponse)
  QN_ANSWER(RegionService, GetRegionsCapacity, GetRegionsCapacityRequest, GetRegionsCapacityResponse)
  QN_ANSWER(RegionService, StartScanRegionChunkAmount, StartScanRegionChunkAmountRequest,
            StartScanRegionChunkAmountResponse)
  QN_ANSWER(RegionService, GetRegionChunkAmount, GetResultOfRegionChunkAmountRequest,
            GetResultOfRegionChunkAmountResponse)

 protected:
  // Not owned. Protected because the handlers that FullRegionService adds use it as well.
  Recorder* rec_;
};

// Adds the four rpcs that TestRegionService leaves to the generated defaults, so that no method of
// RegionService is left unimplemented.
class FullRegionService : public TestRegionService {
 public:
  using TestRegionService::TestRegionService;
  QN_ANSWER(RegionService, QueryRegionVersion, QueryRegionVersionRequest, QueryRegionVersionResponse)
  QN_ANSWER(RegionService, SetRegionVersion, SetRegionVersionRequest, SetRegionVersionResponse)
  QN_ANSWER(RegionService, CreateRegionSnapshotPrepare, CreateRegionSnapshotPrepareRequest,
            CreateRegionSnapshotPrepareResponse)
  QN_ANSWER(RegionService, CreateRegionSnapshotCommit, CreateRegionSnapshotCommitRequest,
            CreateRegionSnapshotCommitResponse)
};

class TestGcService : public pb::GcService {
 public:
  explicit TestGcService(Recorder* rec) : rec_(rec) {}
  QN_ANSWER(GcService, NewGc, NewGcRequest, NewGcResponse)
  QN_ANSWER(GcService, GetGcInfo, GetGcInfoRequest, GetGcInfoResponse)
  QN_ANSWER(GcService, StartFullGc, StartFullGcRequest, StartFullGcResponse)

 private:
  Recorder* rec_;
};

#undef QN_ANSWER

// The generated defaults only.
class BareRegionService : public pb::RegionService {};
class BareGcService : public pb::GcService {};

// A server on 127.0.0.1 with the given services and a channel to it.
class Door {
 public:
  Door(std::unique_ptr<pb::RegionService> region, std::unique_ptr<pb::GcService> gc) {
    // Has to come before Open, because services cannot be added to a started server. EXPECT is
    // used since a fatal ASSERT cannot return from a constructor; a failure is recorded and
    // construction goes on.
    EXPECT_EQ(AddRegionServices(&rpc_.server, std::move(region), std::move(gc)), 0);
    common::rpc::ChannelOptions co;
    co.timeout_ms = 10000;
    EXPECT_EQ(rpc_.Open({}, co), 0);
  }
  common::rpc::Channel* channel() { return &rpc_.channel; }
  common::rpc::Server& server() { return rpc_.server; }

 private:
  common::rpc::test::LoopbackDoor rpc_;
};

// Copies of what the controller held, because the controller itself ends with CallThroughStub. The
// reply is kept for failed calls too, so a test can check that it was not changed.
struct CallOutcome {
  bool failed;
  int code;
  std::string text;
  std::string attachment;
  std::unique_ptr<Message> reply;
};

// Calls method `md` through the generated stub's dispatch (each rpc operation
// of the stub), with a reply that starts out holding view_version 77.
CallOutcome CallThroughStub(Service* stub, const MethodDescriptor* md) {
  // The prototypes give the generated message types for md, so one function serves every method.
  // New() hands over ownership, which the unique_ptr takes.
  std::unique_ptr<Message> req(stub->GetRequestPrototype(md).New());
  std::unique_ptr<Message> resp(stub->GetResponsePrototype(md).New());
  const auto* header_field = resp->GetDescriptor()->FindFieldByName("header");
  // Both services together have 29 rpcs, so no handler's index + 1 can reach 77. A reply still
  // holding 77 was therefore not filled in by Recorder::Answer.
  static_cast<pb::ResponseHeader*>(resp->GetReflection()->MutableMessage(resp.get(), header_field))
      ->set_view_version(77);
  common::rpc::Controller cntl;
  cntl.request_attachment().append("ask:" + md->name());
  // With a null done the call is synchronous; the results are read from cntl and resp right after
  // it.
  stub->CallMethod(md, &cntl, req.get(), resp.get(), nullptr);
  return {cntl.Failed(), cntl.ErrorCode(), cntl.ErrorText(), cntl.response_attachment().to_string(), std::move(resp)};
}

// Reads through const reflection, so a reply without a header gives the default header's version
// and is not modified.
int64_t ViewVersion(const Message& reply) {
  const auto* header_field = reply.GetDescriptor()->FindFieldByName("header");
  return static_cast<const pb::ResponseHeader&>(reply.GetReflection()->GetMessage(reply, header_field)).view_version();
}

TEST(RegionServiceOverRpc, EveryRpcOfBothServicesIsReachableThroughItsStub) {
  Recorder rec;
  Door door(std::make_unique<FullRegionService>(&rec), std::make_unique<TestGcService>(&rec));
  pb::RegionService_Stub region(door.channel());
  pb::GcService_Stub gc(door.channel());
  // Counts across both services, because they share one Recorder.
  size_t calls = 0;
  for (Service* stub : {static_cast<Service*>(&region), static_cast<Service*>(&gc)}) {
    const auto* sd = stub->GetDescriptor();
    for (int i = 0; i < sd->method_count(); ++i) {
      const MethodDescriptor* md = sd->method(i);
      const CallOutcome out = CallThroughStub(stub, md);
      // An rpc added to a service but not to its test class ends up here with the "not
      // implemented" text.
      ASSERT_FALSE(out.failed) << md->full_name() << ": " << out.code << " " << out.text;
      // Answer derives this number from the descriptor on the serving side, so a call routed to
      // another method of the service would show a different one.
      EXPECT_EQ(ViewVersion(*out.reply), i + 1) << md->full_name();
      EXPECT_EQ(out.attachment, md->name() + "|ask:" + md->name());
      const auto seen = rec.seen();
      // The count grows by exactly one for each call, so a request delivered twice or not at all
      // is noticed. ASSERT protects the back() calls below from an empty vector.
      ASSERT_EQ(seen.size(), ++calls);
      EXPECT_EQ(seen.back().method, md->name());
      EXPECT_EQ(seen.back().request_type, md->input_type()->full_name());
      // rfind with position 0 matches only at the start of the text. The client's port is not
      // known in advance, so just the address is compared, and the next check rules out port 0.
      EXPECT_EQ(seen.back().caller.rfind("127.0.0.1:", 0), 0u) << seen.back().caller;
      EXPECT_NE(seen.back().caller, "127.0.0.1:0");
    }
  }
  // 26 methods of RegionService and 3 of GcService. The number has to change when an rpc is added
  // to or removed from either one.
  EXPECT_EQ(calls, 29u);
}

// The rpcs an implementation leaves alone fail at the RPC level with the
// generated text, and the caller's reply stays as it was.
TEST(NotImplementedRpc, DefaultsFailWithTheGeneratedTextAndNoReply) {
  Recorder rec;
  // The region side implements all but four rpcs, while the gc side implements none, so both a
  // partly and a wholly default service are covered.
  Door served(std::make_unique<TestRegionService>(&rec), std::make_unique<BareGcService>());
  pb::RegionService_Stub region(served.channel());
  pb::GcService_Stub gc(served.channel());
  struct Row {
    Service* stub;
    const char* method;
    bool implemented;
  };
  // The implemented rows show that the same server still answers what it overrides. There are
  // three of them, which is the number of recorded calls expected at the end.
  const Row rows[] = {
      {&region, "QueryRegionVersion", false},
      {&region, "SetRegionVersion", false},
      {&region, "CreateRegionSnapshotPrepare", false},
      {&region, "CreateRegionSnapshotCommit", false},
      {&region, "QueryServerConfig", true},
      {&region, "ReadRegionIndex", true},
      {&region, "GetRegionChunkAmount", true},
      {&gc, "NewGc", false},
      {&gc, "GetGcInfo", false},
      {&gc, "StartFullGc", false},
  };
  for (const Row& row : rows) {
    const MethodDescriptor* md = row.stub->GetDescriptor()->FindMethodByName(row.method);
    ASSERT_NE(md, nullptr) << row.method;
    const CallOutcome out = CallThroughStub(row.stub, md);
    if (row.implemented) {
      EXPECT_FALSE(out.failed) << row.method << ": " << out.text;
      continue;
    }
    EXPECT_TRUE(out.failed) << row.method;
    EXPECT_EQ(out.text, std::string("Method ") + row.method + "() not implemented.");
    EXPECT_EQ(out.code, common::rpc::EINTERNAL) << row.method;
    EXPECT_EQ(ViewVersion(*out.reply), 77) << row.method;  // untouched
    EXPECT_TRUE(out.attachment.empty()) << row.method;
  }
  // None of the refused calls reached the implementation.
  EXPECT_EQ(rec.seen().size(), 3u);
}

// A method or service name that the server does not have is refused cleanly
// and the server keeps serving.
TEST(NotImplementedRpc, UnknownMethodOrServiceIsACleanFailure) {
  Recorder rec;
  // The region service has no overrides here, but its name is still registered, which is what the
  // unknown-method case needs.
  Door door(std::make_unique<BareRegionService>(), std::make_unique<TestGcService>(&rec));

  // A schema of the same package that knows more than the server does.
  google::protobuf::FileDescriptorProto file;
  file.set_name("qn_rpcclient_test_unknown.proto");
  // With this package the service below gets the full name "slotserverpb.RegionService", the same
  // as the served one. Routing goes by name, so the call finds the service and fails only on the
  // method.
  file.set_package("slotserverpb");
  file.set_syntax("proto3");
  file.add_message_type()->set_name("Nothing");
  auto* region = file.add_service();
  region->set_name("RegionService");
  auto* m = region->add_method();
  m->set_name("NoSuchRpc");
  m->set_input_type(".slotserverpb.Nothing");
  m->set_output_type(".slotserverpb.Nothing");
  auto* other = file.add_service();
  // Copies NoSuchRpc into the second service. m is still valid after add_service(), since repeated
  // message fields keep their elements at stable addresses.
  other->set_name("NoSuchService");
  *other->add_method() = *m;
  // A pool of its own, because the generated pool already holds a slotserverpb.RegionService and
  // would reject a second definition. It must outlive the factory, the descriptors and the
  // messages made from them.
  google::protobuf::DescriptorPool pool;
  const auto* fd = pool.BuildFile(file);
  // BuildFile returns null when the schema does not validate, for example on an unresolved type
  // name.
  ASSERT_NE(fd, nullptr);
  google::protobuf::DynamicMessageFactory factory(&pool);
  const Message* proto = factory.GetPrototype(fd->message_type(0));

  struct Row {
    const MethodDescriptor* md;
    int code;
  };
  // The first row names a known service with an unknown method, the second a service the server
  // does not have at all; each has its own error code.
  const Row rows[] = {{fd->service(0)->method(0), common::rpc::ENOMETHOD},
                      {fd->service(1)->method(0), common::rpc::ENOSERVICE}};
  for (const Row& row : rows) {
    std::unique_ptr<Message> req(proto->New());
    std::unique_ptr<Message> resp(proto->New());
    common::rpc::Controller cntl;
    // No generated stub exists for this schema, so the call goes directly to the channel with the
    // built descriptor.
    door.channel()->CallMethod(row.md, &cntl, req.get(), resp.get(), nullptr);
    EXPECT_TRUE(cntl.Failed()) << row.md->full_name();
    EXPECT_EQ(cntl.ErrorCode(), row.code) << row.md->full_name() << ": " << cntl.ErrorText();
  }

  // Uses the same channel as the refused calls, to show that the connection and the server still
  // work after them.
  pb::GcService_Stub gc(door.channel());
  common::rpc::Controller cntl;
  pb::StartFullGcRequest req;
  pb::StartFullGcResponse resp;
  gc.StartFullGc(&cntl, &req, &resp, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  // Only StartFullGc was recorded.
  EXPECT_EQ(rec.seen().size(), 1u);
}

// Region data travels in attachments beside the messages, beyond gRPC's
// default 4 MiB message limit.
class AttachmentRegionService : public BareRegionService {
 public:
  void WriteRegion(RpcController* c, const pb::WriteRegionRequest* req, pb::WriteRegionResponse* resp,
                   Closure* done) override {
    common::rpc::ClosureGuard guard(done);
    auto* cntl = static_cast<common::rpc::Controller*>(c);
    // Copied out, because the attachment belongs to the controller of this call and ReadRegion
    // needs the bytes in a later one.
    written = cntl->request_attachment().to_string();
    // The two fields have different sources: written is the size of the attachment that arrived,
    // length only echoes the request message.
    resp->set_written(static_cast<int64_t>(cntl->request_attachment().size()));
    resp->set_length(req->length());
  }
  void ReadRegion(RpcController* c, const pb::ReadRegionRequest* req, pb::ReadRegionResponse* resp,
                  Closure* done) override {
    common::rpc::ClosureGuard guard(done);
    auto* cntl = static_cast<common::rpc::Controller*>(c);
    // substr cuts the count down to what is stored, so asking for more than was written returns
    // all of it, and read_length reports the actual size.
    cntl->response_attachment().append(written.substr(0, static_cast<size_t>(req->length())));
    resp->set_read_length(static_cast<int64_t>(cntl->response_attachment().size()));
  }
  // Has no lock: handlers and the test body both use it, so calls must not overlap. The test makes
  // them one after another.
  std::string written;
};

TEST(RegionServiceOverRpc, RegionDataRidesInAttachmentsLargerThanFourMiB) {
  auto owned = std::make_unique<AttachmentRegionService>();
  // Taken before the move; it stays valid as long as door, whose server owns the service.
  AttachmentRegionService* impl = owned.get();
  Door door(std::move(owned), std::make_unique<BareGcService>());
  pb::RegionService_Stub stub(door.channel());

  // 6 << 20 is 6291456 bytes, against the 4194304 of a 4 MiB limit.
  std::string data(6 << 20, '\0');
  // The i * 131 part repeats every 256 bytes, and i >> 12 shifts it by one for each 4 KiB block.
  // Byte 0 is 0 and byte 4096 is 1, so neighbouring blocks that were swapped would not compare
  // equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
  {
    common::rpc::Controller cntl;
    cntl.request_attachment().append(data);
    pb::WriteRegionRequest req;
    req.set_length(static_cast<int64_t>(data.size()));
    pb::WriteRegionResponse resp;
    stub.WriteRegion(&cntl, &req, &resp, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(resp.written(), static_cast<int64_t>(data.size()));
    EXPECT_LT(req.ByteSizeLong(), 64u);  // the data is not in the message
  }
  // Compared as a bool, so that a mismatch does not print both 6 MiB strings.
  EXPECT_TRUE(impl->written == data);
  {
    common::rpc::Controller cntl;
    pb::ReadRegionRequest req;
    req.set_length(static_cast<int64_t>(data.size()));
    pb::ReadRegionResponse resp;
    stub.ReadRegion(&cntl, &req, &resp, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(resp.read_length(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(cntl.response_attachment().size(), data.size());
    EXPECT_TRUE(cntl.response_attachment().equals(data));
  }
}

TEST(RegionServiceOverRpc, AddingTwiceOrAfterStartFails) {
  common::rpc::Server server;
  // The null check comes before anything is added, so the server is still empty and the next call
  // succeeds.
  EXPECT_EQ(AddRegionServices(&server, nullptr, std::make_unique<BareGcService>()), -1);
  EXPECT_EQ(AddRegionServices(&server, std::make_unique<BareRegionService>(), std::make_unique<BareGcService>()), 0);
  // The server already serves these methods, so the first AddService fails and both new services
  // are freed.
  EXPECT_EQ(AddRegionServices(&server, std::make_unique<BareRegionService>(), std::make_unique<BareGcService>()), -1);

  common::rpc::Server started;
  // Port 0 lets the system pick a free port. No services are needed; being started is enough for
  // the next call to fail.
  ASSERT_EQ(started.Start("127.0.0.1:0", nullptr), 0);
  EXPECT_EQ(AddRegionServices(&started, std::make_unique<BareRegionService>(), std::make_unique<BareGcService>()), -1);
}

TEST(RegionServiceOverRpc, ManagementDoorIsTheClusterNetworkAddress) {
  common::ServerAddress addr;
  ASSERT_TRUE(ManagementAddress("127.0.0.1/24", 9050, &addr));
  EXPECT_EQ(addr.as_str(), "127.0.0.1:9050");
  // 0 and 65535 are the values just outside the accepted range 1..65534.
  EXPECT_FALSE(ManagementAddress("127.0.0.1/24", 0, &addr));
  EXPECT_FALSE(ManagementAddress("127.0.0.1/24", 65535, &addr));
  // The port is valid in these cases, so it is the address lookup that refuses them.
  EXPECT_FALSE(ManagementAddress("", 9050, &addr));
  EXPECT_FALSE(ManagementAddress("not a network", 9050, &addr));
  EXPECT_FALSE(ManagementAddress("198.51.100.0/24", 9050, &addr));  // no interface there
}

TEST(SharedClosureGuard, RunsTheCompletionOnceWhenTheLastHolderLetsGo) {
  std::atomic<int> runs{0};
  // Deletes itself in Run(), as the guard only runs a closure and never deletes it. A second Run()
  // would touch freed memory.
  struct Count : Closure {
    explicit Count(std::atomic<int>* n) : n(n) {}
    void Run() override {
      ++*n;
      delete this;
    }
    std::atomic<int>* n;
  };
  {
    SharedClosureGuard guard(new Count(&runs));
    SharedClosureGuard copy = guard;
    // The capture is a third holder next to guard and copy. The lambda is mutable because reset()
    // changes the captured guard.
    std::thread worker([held = guard]() mutable { held.reset(); });
    worker.join();
    // The join has released the worker's share; guard and copy still hold theirs, so nothing has
    // run.
    EXPECT_EQ(runs.load(), 0);
    guard.reset();
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(copy.use_count(), 1);
  }
  // copy was the last holder, and the end of its scope ran the closure.
  EXPECT_EQ(runs.load(), 1);
  { SharedClosureGuard empty(nullptr); }
  // A guard made from a null closure runs nothing when it is released.
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
