#include "tools/quarhead_standin/testing/fake_server.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "common/rpc/controller.h"

namespace zelbo::tolm::tools::standin::test {

namespace rpc = common::rpc;

slotmasterpb::Host PbHost(const common::ServerAddress& a) {
  slotmasterpb::Host h;
  h.set_addr(a.n_ip());
  h.set_port(a.port());
  return h;
}

bool LogLines::Contains(const std::string& text) {
  std::lock_guard<std::mutex> l(mu);
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

StandinOptions TestOptions(const std::shared_ptr<LogLines>& lines) {
  StandinOptions o;
  o.listen = "127.0.0.1:0";
  o.slots = {1, 2, 3, 4};
  o.log = [lines](std::string_view line) {
    std::lock_guard<std::mutex> l(lines->mu);
    lines->lines.emplace_back(line);
  };
  return o;
}

FakeServer::FakeServer(const common::ServerAddress& master, const common::ServerAddress& host) : pb_host(PbHost(host)) {
  rpc::ChannelOptions co;
  co.timeout_ms = 10000;
  EXPECT_EQ(0, channel_.Init(master, &co));
}

slotmasterpb::RegisterResponse FakeServer::Register(const std::vector<std::pair<int32_t, int32_t>>& states) {
  slotmasterpb::RegisterRequest req;
  *req.mutable_host() = pb_host;
  for (auto [slot, state] : states) {
    auto* s = req.add_server_slot_status();
    s->set_slot_sn(slot);
    s->set_state(static_cast<slotmasterpb::SlotStatus::State>(state));
  }
  slotmasterpb::RegisterResponse resp;
  rpc::Controller cntl;
  slotmasterpb::RegisterService_Stub(&channel_).Register(&cntl, &req, &resp, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  return resp;
}

slotmasterpb::KeepAliveResponse FakeServer::KeepAlive() {
  slotmasterpb::KeepAliveRequest req;
  *req.mutable_host() = pb_host;
  req.set_role(slotmasterpb::slot_server);
  slotmasterpb::KeepAliveResponse resp;
  rpc::Controller cntl;
  slotmasterpb::RegisterService_Stub(&channel_).KeepAlive(&cntl, &req, &resp, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  return resp;
}

slotmasterpb::UnregisterResponse FakeServer::Unregister() {
  slotmasterpb::UnregisterRequest req;
  *req.mutable_host() = pb_host;
  slotmasterpb::UnregisterResponse resp;
  rpc::Controller cntl;
  slotmasterpb::RegisterService_Stub(&channel_).Unregister(&cntl, &req, &resp, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  return resp;
}

std::shared_ptr<PushLog> FakeServer::Subscribe(slotmasterpb::ExchangeSlotsResponse* reply, rpc::StreamId* id) {
  auto log = std::make_shared<PushLog>();
  rpc::StreamOptions so;
  so.handler = NewPushHandler(log);
  rpc::Controller cntl;
  EXPECT_EQ(0, rpc::StreamCreate(id, cntl, &so));
  slotmasterpb::ExchangeSlotsRequest req;
  *req.add_slot_status()->mutable_host() = pb_host;
  req.set_role(slotmasterpb::slot_server);
  slotmasterpb::RegisterService_Stub(&channel_).ExchangeSlots(&cntl, &req, reply, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  return log;
}

std::shared_ptr<PushLog> FakeServer::Subscribe() {
  slotmasterpb::ExchangeSlotsResponse reply;
  rpc::StreamId id;
  auto log = Subscribe(&reply, &id);
  EXPECT_EQ(0, reply.header().err().code()) << reply.header().err().msg();
  return log;
}

int WriteBytes(rpc::StreamId id, const std::string& bytes) {
  for (;;) {
    rpc::IOBuf buf;
    buf.append(bytes);
    const int rc = rpc::StreamWrite(id, buf);
    if (rc != EAGAIN) return rc;
    if (const int w = rpc::StreamWait(id, nullptr); w != 0) return w;
  }
}

int WriteMessage(rpc::StreamId id, const google::protobuf::Message& message) {
  return WriteBytes(id, message.SerializeAsString());
}

}  // namespace zelbo::tolm::tools::standin::test
