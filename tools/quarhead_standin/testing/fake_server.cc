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

bool LogLines::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Contains(text)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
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

SimServer::SimServer(const common::ServerAddress& master, const common::ServerAddress& h) : fake(master, h), host(h) {}

SimServer::~SimServer() {
  {
    std::lock_guard<std::mutex> l(guard_->mu);
    guard_->self = nullptr;
  }
  Die();
}

void SimServer::Start(std::chrono::milliseconds keepalive_period) {
  fake.Register();
  log_ = std::make_shared<PushLog>();
  guard_->self = this;
  log_->on_push = [guard = guard_](rpc::StreamId id, const slotmasterpb::ExchangeSlotsResponse& p) {
    std::lock_guard<std::mutex> l(guard->mu);
    if (guard->self != nullptr) guard->self->OnPush(id, p);
  };
  rpc::StreamOptions so;
  so.handler = NewPushHandler(log_);
  rpc::Controller cntl;
  rpc::StreamId id;
  EXPECT_EQ(0, rpc::StreamCreate(&id, cntl, &so));
  slotmasterpb::ExchangeSlotsRequest req;
  *req.add_slot_status()->mutable_host() = fake.pb_host;
  slotmasterpb::ExchangeSlotsResponse reply;
  slotmasterpb::RegisterService_Stub(&fake.channel()).ExchangeSlots(&cntl, &req, &reply, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(0, reply.header().err().code());
  keepalives_ = std::thread([this, keepalive_period] {
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      slotmasterpb::KeepAliveRequest req;
      *req.mutable_host() = fake.pb_host;
      for (auto [slot, state] : slots_) {
        auto* s = req.add_server_slot_status();
        s->set_slot_sn(slot);
        s->set_state(state);
      }
      l.unlock();
      slotmasterpb::KeepAliveResponse resp;
      rpc::Controller kc;
      slotmasterpb::RegisterService_Stub(&fake.channel()).KeepAlive(&kc, &req, &resp, nullptr);
      l.lock();
      cv_.wait_for(l, keepalive_period, [this] { return stop_; });
    }
  });
}

void SimServer::Die() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (keepalives_.joinable()) keepalives_.join();
}

std::map<int32_t, slotmasterpb::SlotStatus::State> SimServer::Slots() {
  std::lock_guard<std::mutex> l(mu_);
  return slots_;
}

void SimServer::Fail(int payload_case, int code, slotmasterpb::SlotStatus::State state) {
  std::lock_guard<std::mutex> l(mu_);
  failures_[payload_case] = {code, state};
}

std::vector<std::pair<uint64_t, int>> SimServer::Seen() {
  std::lock_guard<std::mutex> l(mu_);
  return seen_;
}

bool SimServer::WaitSlots(const std::map<int32_t, slotmasterpb::SlotStatus::State>& want,
                          std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return slots_ == want; });
}

void SimServer::Drop(int32_t slot) {
  std::lock_guard<std::mutex> l(mu_);
  slots_.erase(slot);
}

void SimServer::SetState(int32_t slot, slotmasterpb::SlotStatus::State state) {
  std::lock_guard<std::mutex> l(mu_);
  slots_[slot] = state;
}

void SimServer::KillAt(int payload_case) {
  std::lock_guard<std::mutex> l(mu_);
  kill_at_ = payload_case;
}

void SimServer::Hold(int payload_case) {
  std::lock_guard<std::mutex> l(mu_);
  hold_ = payload_case;
}

void SimServer::Pause(int payload_case) {
  std::lock_guard<std::mutex> l(mu_);
  pause_ = payload_case;
}

bool SimServer::Paused() {
  std::lock_guard<std::mutex> l(mu_);
  return paused_.has_value();
}

void SimServer::Resume() {
  std::optional<std::pair<rpc::StreamId, slotmasterpb::ExchangeSlotsResponse>> push;
  {
    std::lock_guard<std::mutex> l(mu_);
    pause_ = -1;
    push.swap(paused_);
  }
  if (!push) return;
  std::lock_guard<std::mutex> l(guard_->mu);
  if (guard_->self != nullptr) OnPush(push->first, push->second);
}

void SimServer::OnPush(rpc::StreamId id, const slotmasterpb::ExchangeSlotsResponse& push) {
  using State = slotmasterpb::SlotStatus::State;
  using P = slotmasterpb::ExchangeSlotsResponse;
  if (push.has_keepalive()) return;
  {
    std::unique_lock<std::mutex> l(mu_);
    if (killed_) return;
    if (push.payload_case() == kill_at_) {
      seen_.emplace_back(push.call_id(), push.payload_case());
      killed_ = true;
      stop_ = true;
      l.unlock();
      cv_.notify_all();
      rpc::StreamClose(id);
      return;
    }
    if (push.payload_case() == pause_) {
      pause_ = -1;
      paused_.emplace(id, push);
      return;
    }
    if (push.payload_case() == hold_) {
      seen_.emplace_back(push.call_id(), push.payload_case());
      hold_ = -1;
      return;
    }
  }
  slotmasterpb::ExchangeSlotsRequest answer;
  answer.set_call_id(push.call_id());
  answer.set_role(slotmasterpb::slot_server);
  auto report = [&](int32_t slot, State state, int code) {
    auto* st = answer.add_slot_status();
    st->set_slot_sn(slot);
    st->set_state(state);
    if (code != 0) st->set_code(code);
    *st->mutable_host() = fake.pb_host;
  };
  {
    std::lock_guard<std::mutex> l(mu_);
    seen_.emplace_back(push.call_id(), push.payload_case());
    auto failure = failures_.find(push.payload_case());
    int32_t slot = 0;
    State next = slotmasterpb::SlotStatus::UNDEFINED;
    bool gone = false;
    switch (push.payload_case()) {
      case P::kUpdateSlotView: {
        // A read-only slot in the view is closed, not opened again.
        std::map<int32_t, State> view;
        for (int32_t s : push.update_slot_view().slot_sn()) {
          auto it = slots_.find(s);
          if (it == slots_.end() || it->second != slotmasterpb::SlotStatus::READ_ONLY_DB) {
            view[s] = slotmasterpb::SlotStatus::READY;
          }
        }
        slots_ = view;
        for (auto [s, st] : slots_) report(s, st, 0);
        break;
      }
      case P::kScaleMigrateOutPrepare:
        slot = push.scale_migrate_out_prepare().slot_sn();
        next = slotmasterpb::SlotStatus::READ_ONLY_DB;
        break;
      case P::kScaleMigrateOut:
        slot = push.scale_migrate_out().slot_sn();
        gone = true;
        break;
      case P::kScaleMigrateIn:
        slot = push.scale_migrate_in().slot_sn();
        next = slotmasterpb::SlotStatus::PRE_READY;
        break;
      case P::kScaleMigrateInFinal:
        slot = push.scale_migrate_in_final().slot_sn();
        next = slotmasterpb::SlotStatus::READY;
        break;
      default:
        return;
    }
    if (slot != 0 && failure != failures_.end()) {
      // A failed step leaves the slot closed, as the server's jobs do.
      slots_.erase(slot);
      report(slot, failure->second.second, failure->second.first);
      failures_.erase(failure);
    } else if (slot != 0) {
      if (gone) {
        slots_.erase(slot);
      } else {
        slots_[slot] = next;
      }
      report(slot, next, 0);
    }
  }
  cv_.notify_all();
  EXPECT_EQ(0, WriteMessage(id, answer));
}

}  // namespace zelbo::tolm::tools::standin::test
