#include "tools/chunkstore_standin/data_path.h"

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/buffer/ioslice.h"
#include "common/error.h"
#include "common/mutex.h"
#include "network/messages/message.h"
#include "network/network.h"
#include "network/protocol/controller.h"
#include "network/protocol/protocol_server.h"
#include "network/transport/posix_tcp_transport.h"
#include "network/transport/transport.h"
#include "tolm_log/tolm_log.h"
#include "tools/standin_common/ports.h"

namespace zelbo::tolm::tools::chunkstore {

namespace net = zelbo::tolm::network;

net::InitNetOption KernelTcpNetOptions(const std::string& ip, uint32_t service_type) {
  net::transport::qx_install_transport_core();
  net::transport::qx_install_posix_tcp_transport();
  net::InitNetOption o;
  o.data_network_addr = ip;
  o.data_network_type = "kernel-tcp";
  o.max_io_worker_num = 1;
  o.enable_head_crc = true;
  o.enable_data_crc = true;
  o.data_crc_method = "sample";
  const uint32_t depth = service_type == 1 ? 4096u : 1024u;
  o.enable_high_priority_channel = true;
  o.domains = {{service_type, 0, 0, depth}, {service_type, 1, 0, depth / 2}};
  o.tcp_mem = 128 << 20;
  o.io_conn_timeout_s = 5;
  return o;
}

bool DataRequestToRpc(const void* head, size_t head_len, ::store::ChunkIORequest* out) {
  net::ChunkIORequest m;
  if (!m.DecodeFrom(head, head_len)) return false;
  if (m.op_type_ != net::ChunkIORequest::kOpAppend && m.op_type_ != net::ChunkIORequest::kOpRead) return false;
  out->Clear();
  out->set_chunk_id(m.chunk_id_);
  out->set_type(m.op_type_ == net::ChunkIORequest::kOpRead ? ::store::READ : ::store::WRITE);
  out->set_disk_id(m.disk_id_);
  out->set_offset(m.offset_);
  out->set_data_length(m.data_length_);
  out->set_meta_length(m.meta_length_);
  out->set_is_client(true);
  out->set_shard_ver(m.shard_ver_);
  out->set_io_flag(m.io_flag_);
  if (m.op_type_ == net::ChunkIORequest::kOpRead) out->set_is_decode_in_ec(m.is_decode_in_ec_ != 0);
  if (m.has_lc_ != 0) {
    out->mutable_lc()->set_chunk_size(m.chunk_size_);
    out->mutable_lc()->set_shard_idx(m.shard_idx_);
  }
  if (m.has_tx_ != 0) {
    out->mutable_tx()->set_chunk_offset(m.tx_chunk_offset_);
    out->mutable_tx()->set_length(m.tx_length_);
  }
  return true;
}

void RpcReplyToData(const ::store::ChunkIOResponse& response, void* out_head) {
  net::ChunkIOReply reply;
  reply.r_ = response.r();
  reply.data_length_ = response.data_length();
  reply.meta_length_ = response.meta_length();
  reply.cdmap_ver_ = response.cdmap_ver();
  reply.chunk_size_ = response.has_lc() ? response.lc().chunk_size() : 0;
  reply.shard_idx_ = response.has_lc() ? response.lc().shard_idx() : 0xFFFFFFFFu;
  reply.ex_length_ = response.ex_length();
  reply.EncodeTo(static_cast<uint8_t*>(out_head));
}

namespace {

constexpr int kListenTries = 20;
// Polls of the worker's domains per pass: the high-priority one (reads)
// first, as the library's own servers poll.
constexpr int kPollBudget = 64;

void IgnoreSendDone(void*, int) {}

// A request handed to the handler, until its answer is sent.
struct Call {
  net::Controller* cntl = nullptr;
  iovec* response = nullptr;
  net::Closure* done = nullptr;
  ::store::ChunkIOResponse resp;
  std::string reply;
};

// Answers the worker sends: those its handler finished on other threads,
// and how many are under way.
struct Answers {
  common::Mutex mu;
  common::CondVar cv;  // an answer is ready: the idle worker wakes
  std::vector<Call*> ready GUARDED_BY(mu);
  std::atomic<int64_t> under_way{0};
  std::thread::id worker;
};

// On the worker: the reply head and data, then the protocol's reply.
void Send(Answers* answers, Call* call) {
  // The reply head buffer holds 128 bytes; the reply record is 80.
  call->response->iov_len = sizeof(net::ChunkIOReply);
  RpcReplyToData(call->resp, call->response->iov_base);
  if (!call->reply.empty()) {
    // Handed over, not copied: the attachment frees the bytes once sent.
    auto* bytes = new std::string(std::move(call->reply));
    common::IOSlice& out = call->cntl->ResponseAttachment();
    if (out.append_user_data(
            bytes->data(), bytes->size(), [](void* p) { delete static_cast<std::string*>(p); }, bytes) != 0) {
      out.append(*bytes);
      delete bytes;
    }
  }
  call->done->Run();
  delete call;
  answers->under_way.fetch_sub(1, std::memory_order_relaxed);
}

// Sends the answers finished elsewhere: how many.
size_t SendReady(Answers* answers) {
  std::vector<Call*> ready;
  {
    common::MutexLock l(answers->mu);
    ready.swap(answers->ready);
  }
  for (Call* call : ready) Send(answers, call);
  return ready.size();
}

// Type 5 requests, handed to the handler on the worker.
class ChunkIoHandler : public net::Dispatcher {
 public:
  ChunkIoHandler(DataRequestHandler handler, std::shared_ptr<Answers> answers)
      : handler_(std::move(handler)), answers_(std::move(answers)) {}
  bool MsgCanDispatch(int type) override { return type == net::ChunkIORequest::kType; }
  void MsgDispatch(net::Controller* cntl, const iovec* request, iovec* response, net::Closure* done) override {
    auto* call = new Call{cntl, response, done, {}, {}};
    answers_->under_way.fetch_add(1, std::memory_order_relaxed);
    ::store::ChunkIORequest req;
    if (!DataRequestToRpc(request->iov_base, request->iov_len, &req)) {
      call->resp.set_r(error::kErrorChunkClientWrongParameters);  // not a chunk I/O request this front knows
      return Send(answers_.get(), call);
    }
    // The request's bytes in place when they lie in one piece (the usual
    // case), else copied together: the handler reads them before it returns.
    const common::IOSlice& in = cntl->RequestAttachment();
    std::string joined;
    std::string_view attachment;
    if (in.contiguous()) {
      const common::IOPiece first = in.backing_block(0);
      attachment = std::string_view(static_cast<const char*>(first.data()), in.size());
    } else {
      joined = in.to_string();
      attachment = joined;
    }
    handler_(req, attachment, &call->resp, &call->reply, [answers = answers_, call] {
      if (std::this_thread::get_id() == answers->worker) return Send(answers.get(), call);
      {
        common::MutexLock l(answers->mu);
        answers->ready.push_back(call);
      }
      answers->cv.notify_one();
    });
  }

 private:
  DataRequestHandler handler_;
  std::shared_ptr<Answers> answers_;
};

}  // namespace

struct DataPathFront::Worker {
  std::thread thread;
  std::atomic<bool> stop{false};
  common::Mutex mu;
  common::CondVar cv;
  bool ready GUARDED_BY(mu) = false;
  std::string why GUARDED_BY(mu);  // of a failed start
  std::string address GUARDED_BY(mu);
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
};

DataPathFront::DataPathFront() = default;

DataPathFront::~DataPathFront() { Stop(); }

std::string DataPathFront::Start(const std::string& ip, DataRequestHandler handler, uint16_t port) {
  if (worker_) return "data path: already started";
  // The message library writes several debug lines per message: the data
  // path serves at the server's default level, info.
  if (Logger::GetCoreSeverityLvl() < logger::level::info) Logger::SetCoreSeverityLvl(logger::level::info);
  if (standin_common::ListenPort(ip) <= 0) return "data path: no free port on " + ip;
  if (const common::Error err = net::GlobalInit(KernelTcpNetOptions(ip, 2)); !err.ok()) {
    return "data path: the message library does not start: " + std::string(err.Message());
  }
  worker_ = std::make_unique<Worker>();
  Worker* w = worker_.get();
  net::DispatcherQueue::GetDispatcherQueue()->AddDispatch(new ChunkIoHandler(std::move(handler), w->answers));
  w->thread = std::thread([w, ip, port] {
    w->answers->worker = std::this_thread::get_id();
    // The idle pause is 20 us, not the kernel's default slack of 50 us on
    // top: a request's wait for the worker's next poll is that pause.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    const auto sub = static_cast<uint16_t>(net::GetTlsSubQueueId());
    net::ThreadInitNetOption t;
    t.sub_queue = sub;
    t.service_types = {2};
    net::ProtocolServer server;
    std::string why;
    std::string address;
    if (const common::Error err = net::ThreadLocalInit(t); !err.ok()) {
      why = "data path: worker does not attach: " + std::string(err.Message());
    } else {
      net::IoServerOption opt;
      opt.send_call_back = &IgnoreSendDone;
      opt.server_worker_num = 1;
      // The transport takes no port 0: a port free when picked can be
      // taken by another process before the listener binds it, so a refused
      // listen picks again.
      for (int tries = 0; tries < kListenTries; ++tries) {
        // The port asked for first; one taken meanwhile moves.
        address = ip + ":" + std::to_string(tries == 0 && port != 0 ? int{port} : standin_common::ListenPort(ip));
        const int ret = server.Start(address, opt);
        if (ret == 0) {
          why.clear();
          break;
        }
        why = "data path: cannot listen on " + address + ": " + std::to_string(ret);
      }
    }
    {
      common::MutexLock l(w->mu);
      w->why = why;
      w->address = why.empty() ? address : std::string();
      w->ready = true;
    }
    w->cv.notify_all();
    if (why.empty()) {
      Answers* answers = w->answers.get();
      const std::chrono::microseconds pause = DataPathIdlePause(std::getenv("QUARNODE_IO_IDLE_SLEEP_US"));
      // The pause of the first idle turn after work: none yet.
      std::chrono::microseconds last{0};
      auto worked = std::chrono::steady_clock::now();
      // A stop waits for the answers under way: their closures are the
      // worker's, and their callers wait for them.
      while (!w->stop.load() || answers->under_way.load(std::memory_order_relaxed) > 0) {
        int n = net::PollCompletion(sub, 2, 1, kPollBudget);
        n += net::PollCompletion(sub, 2, 0, kPollBudget);
        n += static_cast<int>(SendReady(answers));
        const auto now = std::chrono::steady_clock::now();
        if (n > 0) {
          last = std::chrono::microseconds(0);
          worked = now;
          continue;
        }
        // Idle: an answer forced meanwhile wakes the worker at once,
        // a request within the pause.
        last = DataPathNextPause(pause, last, answers->under_way.load(std::memory_order_relaxed) > 0,
                                 std::chrono::duration_cast<std::chrono::microseconds>(now - worked));
        common::MutexLock l(answers->mu);
        answers->cv.wait_for(l, last, [&]() EXCLUSIVE_LOCKS_REQUIRED(answers->mu) { return !answers->ready.empty(); });
      }
      server.Stop();
    }
    common::ioslice::remove_tls_block_chain();
    net::ThreadLocalClear();
  });
  common::MutexLock l(w->mu);
  w->cv.wait(l, [w]() EXCLUSIVE_LOCKS_REQUIRED(w->mu) { return w->ready; });
  if (!w->why.empty()) {
    const std::string why = w->why;
    l.unlock();
    Stop();
    return why;
  }
  return "";
}

std::chrono::microseconds DataPathIdlePause(const char* env) {
  constexpr std::chrono::microseconds kDefault{20};
  if (env == nullptr || *env == '\0') return kDefault;
  char* end = nullptr;
  errno = 0;
  const long us = std::strtol(env, &end, 10);
  if (errno != 0 || *end != '\0' || us < 1 || us > 10000) return kDefault;
  return std::chrono::microseconds(us);
}

std::chrono::microseconds DataPathNextPause(std::chrono::microseconds pause, std::chrono::microseconds last,
                                            bool under_way, std::chrono::microseconds quiet) {
  if (pause >= kDataPathLongestPause) return pause;
  if (!under_way) return std::clamp(quiet / 8, pause, kDataPathLongestPause);
  return std::clamp(2 * last, pause, kDataPathLongestPause);
}

void DataPathFront::Stop() {
  if (!worker_) return;
  worker_->stop.store(true);
  if (worker_->thread.joinable()) worker_->thread.join();
  worker_.reset();
  net::GlobalClear();
  net::DispatcherQueue::GetDispatcherQueue()->Clear();
}

std::string DataPathFront::address() const {
  if (!worker_) return std::string();
  common::MutexLock l(worker_->mu);
  return worker_->address;
}

}  // namespace zelbo::tolm::tools::chunkstore
