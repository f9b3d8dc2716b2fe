#include "network/testing/fake_transport.h"

namespace zelbo::tolm::network::test {

FakeTransport::~FakeTransport() {
  if (record_ != nullptr) {
    record_->destroyed.fetch_add(1);
  }
}

void FakeTransport::SetTransInfo(int result, const transport::TransInfo& info) {
  std::lock_guard<std::mutex> lock(mu_);
  trans_info_result_ = result;
  trans_info_ = info;
}

std::vector<FakePoll> FakeTransport::Polls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return polls_;
}

int FakeTransport::StartServer(transport::EntityAddrT*, int, QxAcceptCb, void*) { return Hit(FakeOp::kStartServer); }
int FakeTransport::StopServer(transport::EntityAddrT*) { return Hit(FakeOp::kStopServer); }
uint64_t FakeTransport::OpenConnection(transport::EntityAddrT*, transport::ConnOptions*, QxConnStatusCb, void*) {
  return static_cast<uint64_t>(Hit(FakeOp::kOpenConnection));
}
int FakeTransport::CloseConnection(uint64_t) { return Hit(FakeOp::kCloseConnection); }
int FakeTransport::ResetConnection(uint64_t) { return Hit(FakeOp::kResetConnection); }
int FakeTransport::RegisterConnStatusCallback(uint64_t, QxConnStatusCb, void*) {
  return Hit(FakeOp::kRegisterConnStatusCallback);
}
int FakeTransport::RegisterSendCallback(uint64_t, QxSendDoneCb) { return Hit(FakeOp::kRegisterSendCallback); }
int FakeTransport::SendMessage(uint64_t, uint16_t, transport::BufVectorT*, int, transport::Mode*, void*, int*) {
  return Hit(FakeOp::kSendMessage);
}
int FakeTransport::RegisterReceiveCallback(uint64_t, uint16_t, QxReceiveCb) {
  return Hit(FakeOp::kRegisterReceiveCallback);
}
int FakeTransport::RegisterConnectionRxContext(uint64_t, uint16_t, void*) {
  return Hit(FakeOp::kRegisterConnectionRxContext);
}
int FakeTransport::PollCompletion(uint16_t worker, int service_type, int channel_priority, int budget) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    polls_.push_back({worker, service_type, channel_priority, budget});
  }
  return Hit(FakeOp::kPollCompletion);
}
int FakeTransport::RegisterMem(void*, uint64_t, int) { return Hit(FakeOp::kRegisterMem); }
int FakeTransport::UnRegisterMem(int) { return Hit(FakeOp::kUnRegisterMem); }
int FakeTransport::RegisterMems(void*, uint64_t) { return Hit(FakeOp::kRegisterMems); }
int FakeTransport::UnRegisterMems(int) { return Hit(FakeOp::kUnRegisterMems); }
int FakeTransport::ReturnMem(transport::BufVectorT*) { return Hit(FakeOp::kReturnMem); }
int FakeTransport::GetConnInfo(uint64_t, transport::ConnInfo*) { return Hit(FakeOp::kGetConnInfo); }
int FakeTransport::GetTransInfo(transport::TransInfo* out) {
  Hit(FakeOp::kGetTransInfo);
  std::lock_guard<std::mutex> lock(mu_);
  if (trans_info_result_ == 0) {
    *out = trans_info_;
  }
  return trans_info_result_;
}
int FakeTransport::QxDumpStat(char*, int) { return Hit(FakeOp::kQxDumpStat); }
int FakeTransport::QxDumpWorkerStat(char*, int) { return Hit(FakeOp::kQxDumpWorkerStat); }
int FakeTransport::QxInit(transport::InitOptions*, uint32_t) { return Hit(FakeOp::kQxInit); }
void FakeTransport::QxExit() { Hit(FakeOp::kQxExit); }
int FakeTransport::QxWorkerInit(uint16_t, transport::WorkerInitOptions*) { return Hit(FakeOp::kQxWorkerInit); }
int FakeTransport::QxWorkerExit(uint16_t) { return Hit(FakeOp::kQxWorkerExit); }
int FakeTransport::QxSet(transport::SetOptions*, uint32_t) { return Hit(FakeOp::kQxSet); }

}  // namespace zelbo::tolm::network::test
