#include "tools/chunkstore_standin/data_path.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/buffer/ioslice.h"
#include "common/error.h"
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
  o.domains = {{service_type, 0, 0, service_type == 1 ? 4096u : 1024u}};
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

void IgnoreSendDone(void*, int) {}

// Type 5 requests: each answered at once, on the worker.
class ChunkIoHandler : public net::Dispatcher {
 public:
  explicit ChunkIoHandler(DataRequestHandler handler) : handler_(std::move(handler)) {}
  bool MsgCanDispatch(int type) override { return type == net::ChunkIORequest::kType; }
  void MsgDispatch(net::Controller* cntl, const iovec* request, iovec* response, net::Closure* done) override {
    ::store::ChunkIORequest req;
    ::store::ChunkIOResponse resp;
    std::string reply;
    if (!DataRequestToRpc(request->iov_base, request->iov_len, &req)) {
      resp.set_r(error::kErrorChunkClientWrongParameters);  // not a chunk I/O request this front knows
    } else {
      const std::string attachment = cntl->RequestAttachment().to_string();
      handler_(req, attachment, &resp, &reply);
    }
    // The reply head buffer holds 128 bytes; the reply record is 80.
    response->iov_len = sizeof(net::ChunkIOReply);
    RpcReplyToData(resp, response->iov_base);
    if (!reply.empty()) cntl->ResponseAttachment().append(reply);
    done->Run();
  }

 private:
  DataRequestHandler handler_;
};

}  // namespace

struct DataPathFront::Worker {
  std::thread thread;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::string why;  // of a failed start
  std::string address;
};

DataPathFront::DataPathFront() = default;

DataPathFront::~DataPathFront() { Stop(); }

std::string DataPathFront::Start(const std::string& ip, DataRequestHandler handler) {
  if (worker_) return "data path: already started";
  // The message library writes several debug lines per message: the data
  // path serves at the server's default level, info.
  if (Logger::GetCoreSeverityLvl() < logger::level::info) Logger::SetCoreSeverityLvl(logger::level::info);
  if (standin_common::ListenPort(ip) <= 0) return "data path: no free port on " + ip;
  if (const common::Error err = net::GlobalInit(KernelTcpNetOptions(ip, 2)); !err.ok()) {
    return "data path: the message library does not start: " + std::string(err.Message());
  }
  net::DispatcherQueue::GetDispatcherQueue()->AddDispatch(new ChunkIoHandler(std::move(handler)));
  worker_ = std::make_unique<Worker>();
  Worker* w = worker_.get();
  w->thread = std::thread([w, ip] {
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
        address = ip + ":" + std::to_string(standin_common::ListenPort(ip));
        const int ret = server.Start(address, opt);
        if (ret == 0) {
          why.clear();
          break;
        }
        why = "data path: cannot listen on " + address + ": " + std::to_string(ret);
      }
    }
    {
      std::lock_guard<std::mutex> l(w->mu);
      w->why = why;
      w->address = why.empty() ? address : std::string();
      w->ready = true;
    }
    w->cv.notify_all();
    if (why.empty()) {
      while (!w->stop.load()) {
        if (net::PollCompletion(sub, 2, 0, 64) == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      server.Stop();
    }
    common::ioslice::remove_tls_block_chain();
    net::ThreadLocalClear();
  });
  std::unique_lock<std::mutex> l(w->mu);
  w->cv.wait(l, [w] { return w->ready; });
  if (!w->why.empty()) {
    const std::string why = w->why;
    l.unlock();
    Stop();
    return why;
  }
  return "";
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
  std::lock_guard<std::mutex> l(worker_->mu);
  return worker_->address;
}

}  // namespace zelbo::tolm::tools::chunkstore
