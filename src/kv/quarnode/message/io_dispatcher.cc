#include "kv/quarnode/message/io_dispatcher.h"

#include <fmt/ostream.h>
#include <sys/uio.h>

#include <atomic>
#include <cstring>
#include <limits>

#include "common/error.h"
#include "common/perf_clock/perf_clock.h"
#include "kv/quarnode/message/flowcontrol.h"
#include "kv/quarnode/message/net_io.h"
#include "kv/quarnode/perf/reducer.h"
#include "kv/quarnode/perf/thread_counters.h"
#include "kv/quarnode/slot/slot_service.h"
#include "network/messages/message.h"
#include "network/protocol/controller.h"
#include "network/utils/conversion.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace {

using network::Message;

std::atomic<uint64_t (*)()> g_clock{nullptr};

uint64_t NowNs() {
  uint64_t (*clock)() = g_clock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : common::PerfClock::FioNow();
}

constexpr int64_t kDoorBlock = 4096;
constexpr uint64_t kSlowNs = 1000000000ULL;

// Which statistics a request kind feeds.
enum class Stats { kRead, kWrite, kNone };

// A refused header: no reply record goes out. The reply buffer may still
// hold an earlier reply's header; zeroed, it can never be sent for this
// request.
void RefuseHeader(network::Controller* cntl, iovec* response, network::Closure* done, int code) {
  if (response != nullptr && response->iov_base != nullptr) {
    std::memset(response->iov_base, 0, std::min<size_t>(response->iov_len, sizeof(Message)));
  }
  if (cntl != nullptr) cntl->SetErrorCode(code);
  done->Run();
}

// The record check: 0, or the code the reply carries.
int CheckRecord(const iovec* request, size_t min_len, uint8_t type) {
  if (request->iov_len < min_len) return -error::kErrorNetworkHeaderTooShort;
  if (request->iov_len > network::kMaxRegionRequestLen) return -error::kErrorNetworkHeaderTooLong;
  if (static_cast<const Message*>(request->iov_base)->type != type) return -error::kErrorNetworkHeaderType;
  return 0;
}

// A window the region can hold: it starts at 0 or later and its end is an
// int64 (length > 0). Past this, offset + length is safe to form.
bool WindowOk(int64_t offset, int64_t length) {
  return offset >= 0 && offset <= std::numeric_limits<int64_t>::max() - length;
}

// Blocks of a window that WindowOk accepts.
int64_t WindowBlocks(int64_t offset, int64_t length) {
  const int64_t first = offset / kDoorBlock;
  const int64_t end = offset + length;
  const int64_t last = end / kDoorBlock + (end % kDoorBlock != 0 ? 1 : 0);
  return last - first;
}

// 0, or -11841 when a reply of `bytes` cannot travel (limit 0: no limit
// known).
int ReplyFits(int64_t bytes, uint32_t limit) {
  return limit != 0 && bytes > static_cast<int64_t>(limit) ? -error::kErrorNetworkMessageTooLarge : 0;
}

// What a completion releases and reports, from its object.
struct IoFacts {
  int64_t region_sn;
  int64_t version;
  int64_t offset;
  int64_t length;
  uint32_t charged;
};

IoFacts FactsOf(const WriteIO& io) {
  const bool discard = io.type_ == kTypeDiscard;
  return {io.region_sn_, io.version_, io.offset_, io.length_, discard ? 0u : static_cast<uint32_t>(io.length_)};
}

IoFacts FactsOf(const ReadIO& io) {
  return {io.region_sn_, io.version_, io.read_.offset_, static_cast<int64_t>(io.read_.length_),
          static_cast<uint32_t>(io.read_.length_)};
}

// A gated request's charge until its reply has left: a peer that does not
// read its socket keeps its replies, and their buffers, against its own
// share.
// The controller holds it (its argument is the controller).
void ReleaseReply(void* arg) {
  auto* cntl = static_cast<network::Controller*>(arg);
  message::flowcontrol::SubPeerIO(static_cast<message::flowcontrol::PeerLoad*>(cntl->reply_hold.get()),
                                  static_cast<uint32_t>(cntl->reply_hold_value), cntl->gated);
  cntl->reply_hold.reset();
}

// The completion callback's work, on the completing thread; the ticket's
// peer is released here when no reply hook does it.
void Complete(const IoFacts& io, const DoorTicket& ticket, int code, uint32_t bytes) {
  const auto stats = static_cast<Stats>(ticket.kind);
  const uint64_t stamp = ticket.stamp;
  if (ticket.peer) {
    message::flowcontrol::SubPeerIO(static_cast<message::flowcontrol::PeerLoad*>(ticket.peer.get()), io.charged,
                                    ticket.gated);
  }
  uint64_t latency = 0;
  if (stats == Stats::kNone) {
    latency = NowNs() - stamp;
  } else {
    perf::ThreadCounters* counters = perf::ThreadCounters::GetTlCounter();
    if (counters == nullptr) return;
    const uint64_t now = NowNs();
    if (counters->logger_.enabled() && stamp != 0) {
      latency = now - stamp;
      counters->logger_.Record(
          stats == Stats::kRead ? perf::ThreadCounters::kDoorRead : perf::ThreadCounters::kDoorWrite, latency, bytes);
    }
    perf::CountDoorRequest(stats == Stats::kRead, code, latency, bytes);
  }
  if (latency > kSlowNs) {
    TLOG_LIMIT(slot_logger, warning, 1, 1, "slow {} {} ms: seq={} region={} version={} offset={} length={}.",
               ticket.word, latency / 1000000ULL, ticket.seq, io.region_sn, io.version, io.offset, io.length);
  }
}

// The steps every handler takes, over its request kind's record types.
// `params_ok` checks the built object (0, or the code it is answered with,
// before anything is charged); `submit` hands it on.
template <typename Request, typename Reply, typename IO, bool kStampView, typename ParamsOk, typename Submit>
void Handle(network::Controller* cntl, const iovec* request, iovec* response, network::Closure* done, Stats stats,
            const char* word, const char* received, int64_t view_version, ParamsOk params_ok, Submit submit) {
  uint64_t stamp = 0;
  if (stats == Stats::kNone) {
    stamp = NowNs();
  } else if (perf::ThreadCounters* counters = perf::ThreadCounters::GetTlCounter();
             counters != nullptr && counters->logger_.enabled()) {
    counters->logger_.Begin(stats == Stats::kRead ? perf::ThreadCounters::kDoorRead : perf::ThreadCounters::kDoorWrite);
    stamp = NowNs();
  }
  network::WritableMessage<Reply> reply(response);
  if (const int rc = CheckRecord(request, sizeof(Request), Request::kType); rc != 0) {
    TLOG_LIMIT(slot_logger, warning, 10, 1, "check request message failed, ret={}.", rc);
    reply->result_code = rc;
    done->Run();
    return;
  }
  const auto* req = static_cast<const Request*>(request->iov_base);
  TLOG_DEBUG(slot_logger, "{}{}, channel priority: {}", received, fmt::streamed(*req),
             cntl != nullptr ? cntl->ChannelPriority() : 0);
  if constexpr (kStampView) reply->view_version = view_version;
  auto* io = new IO(cntl, req, reply.Get(), done);
  if (const int rc = params_ok(*io, *req); rc != 0) {
    io->Commit(rc);
    return;
  }
  const IoFacts facts = FactsOf(*io);
  // Charged to the worker and to the peer's connection: flow control shares
  // the worker's limits between its peers, and the lanes' turns between
  // those the gate could hold.
  const bool gated = cntl != nullptr && cntl->gated;
  message::flowcontrol::PeerRef peer =
      message::flowcontrol::AddPeerIO(cntl != nullptr ? cntl->conn : 0, facts.charged, gated);
  // Until its reply has left only where a gate can hold that peer alone:
  // ungated, a peer's unsent replies would keep the worker at its limits,
  // where it takes no one's requests.
  if (cntl != nullptr && peer && gated) {
    cntl->reply_gone = &ReleaseReply;
    cntl->reply_gone_arg = cntl;
    cntl->reply_hold_value = facts.charged;
    cntl->reply_hold = std::move(peer);
  }
  io->ticket_ = DoorTicket{std::move(peer), stamp, req->seq, static_cast<int>(stats), word, gated};
  io->callback_ = [io](int code, uint32_t bytes) { Complete(FactsOf(*io), io->ticket_, code, bytes); };
  submit(io);
}

// A clone write's parent block: none, or one whole block for a partial end.
bool ParentOk(int16_t bytes, bool end_is_aligned) { return bytes == 0 || (bytes == kDoorBlock && !end_is_aligned); }

}  // namespace

IoDispatcher::IoDispatcher(network::ProtocolServer* server, SlotService* slots) : server_(server), slots_(slots) {}

IoDispatcher::~IoDispatcher() = default;

bool IoDispatcher::MsgCanDispatch(int type) {
  switch (type) {
    case network::RegionWriteRequest::kType:
    case network::RegionReadRequest::kType:
    case network::CloneRegionWriteRequest::kType:
    case network::RegionDirectReadRequest::kType:
    case network::RegionDiscardRequest::kType:
      return true;
    default:
      return false;
  }
}

void IoDispatcher::MsgDispatch(network::Controller* cntl, const iovec* request, iovec* response,
                               network::Closure* done) {
  int rc = network::CheckHeader(request);
  if (rc == 0) {
    switch (static_cast<const Message*>(request->iov_base)->type) {
      case network::RegionWriteRequest::kType:
        return HandleWrite(cntl, request, response, done);
      case network::RegionReadRequest::kType:
        return HandleRead(cntl, request, response, done);
      case network::CloneRegionWriteRequest::kType:
        return HandleCloneWrite(cntl, request, response, done);
      case network::RegionDirectReadRequest::kType:
        return HandleDirectRead(cntl, request, response, done);
      case network::RegionDiscardRequest::kType:
        return HandleDiscard(cntl, request, response, done);
      default:
        TLOG_LIMIT(slot_logger, warning, 10, 1, "unknown header type: {}.",
                   static_cast<unsigned>(static_cast<const Message*>(request->iov_base)->type));
        return RefuseHeader(cntl, response, done, -error::kErrorNetworkHeaderType);
    }
  }
  TLOG_LIMIT(slot_logger, warning, 10, 1, "check header failed: {}.", rc);
  RefuseHeader(cntl, response, done, rc);
}

void IoDispatcher::HandleWrite(network::Controller* cntl, const iovec* request, iovec* response,
                               network::Closure* done) {
  Handle<network::RegionWriteRequest, network::RegionWriteReply, NetWriteIO, true>(
      cntl, request, response, done, Stats::kWrite, "write", "received write request: ", ViewVersion(),
      [](const NetWriteIO& io, const network::RegionWriteRequest& req) {
        const bool ok =
            req.length > 0 && static_cast<int64_t>(req.length) == io.length_ && WindowOk(req.offset, req.length);
        return ok ? 0 : -error::kErrorKvInvalidParameters;
      },
      [this](NetWriteIO* io) { SubmitWrite(io); });
}

void IoDispatcher::HandleRead(network::Controller* cntl, const iovec* request, iovec* response,
                              network::Closure* done) {
  const uint32_t limit = ReplyDataLimit();
  Handle<network::RegionReadRequest, network::RegionReadReply, NetReadIO, true>(
      cntl, request, response, done, Stats::kRead, "read", "received read request: ", ViewVersion(),
      [limit](const NetReadIO&, const network::RegionReadRequest& req) {
        if (req.length <= 0 || !WindowOk(req.offset, req.length)) return -error::kErrorKvInvalidParameters;
        if ((req.flags & network::kReadFlagSparse) == 0) return ReplyFits(req.length, limit);
        // A sparse answer's bitmap holds 128 blocks: a wider window would
        // stop the process when answered. Its data is whole blocks.
        const int64_t blocks = WindowBlocks(req.offset, req.length);
        if (blocks > static_cast<int64_t>(network::kSparseMaxBlocks)) return -error::kErrorKvInvalidParameters;
        return ReplyFits(blocks * kDoorBlock, limit);
      },
      [this, limit](NetReadIO* io) {
        io->reply_limit_ = limit;
        SubmitRead(io);
      });
}

void IoDispatcher::HandleCloneWrite(network::Controller* cntl, const iovec* request, iovec* response,
                                    network::Closure* done) {
  Handle<network::CloneRegionWriteRequest, network::CloneRegionWriteReply, NetCloneWriteIO, true>(
      cntl, request, response, done, Stats::kWrite, "clone write", "received write request: ", ViewVersion(),
      [cntl](const NetCloneWriteIO&, const network::CloneRegionWriteRequest& req) {
        if (cntl == nullptr || req.length <= 0 || req.parent_head < 0 || req.parent_tail < 0)
          return -error::kErrorKvInvalidParameters;
        if (!WindowOk(req.offset, req.length)) return -error::kErrorKvInvalidParameters;
        const int64_t total = int64_t{req.length} + req.parent_head + req.parent_tail;
        if (static_cast<uint64_t>(total) != cntl->RequestAttachment().size()) return -error::kErrorKvInvalidParameters;
        // The parent's content comes as whole blocks, and only for a
        // partial first or last block: the padding of the region takes a
        // block of 4096 bytes and nothing else.
        const int64_t end = req.offset + req.length;
        const bool ok =
            ParentOk(req.parent_head, req.offset % kDoorBlock == 0) && ParentOk(req.parent_tail, end % kDoorBlock == 0);
        return ok ? 0 : -error::kErrorKvInvalidParameters;
      },
      [this](NetCloneWriteIO* io) { SubmitWrite(io); });
}

void IoDispatcher::HandleDirectRead(network::Controller* cntl, const iovec* request, iovec* response,
                                    network::Closure* done) {
  const uint32_t limit = ReplyDataLimit();
  Handle<network::RegionDirectReadRequest, network::RegionDirectReadResponse, NetDirectReadIO, true>(
      cntl, request, response, done, Stats::kRead, "direct read", "received read request: ", ViewVersion(),
      [limit](const NetDirectReadIO&, const network::RegionDirectReadRequest& req) {
        if (req.length <= 0 || !WindowOk(req.offset, req.length)) return -error::kErrorKvInvalidParameters;
        // The index answer's size is known once encoded (net_io.cc).
        return (req.flags & network::kDirectReadFlagData) != 0 ? ReplyFits(req.length, limit) : 0;
      },
      [this, limit](NetDirectReadIO* io) {
        io->reply_limit_ = limit;
        SubmitRead(io);
      });
}

void IoDispatcher::HandleDiscard(network::Controller* cntl, const iovec* request, iovec* response,
                                 network::Closure* done) {
  Handle<network::RegionDiscardRequest, network::RegionDiscardResponse, NetDiscardIO, false>(
      cntl, request, response, done, Stats::kNone, "discard", "received discard request: ", 0,
      [](const NetDiscardIO&, const network::RegionDiscardRequest&) { return 0; },
      [this](NetDiscardIO* io) { SubmitWrite(io); });
}

void IoDispatcher::SubmitWrite(WriteIO* io) {
  if (slots_ == nullptr) return io->Commit(-error::kErrorKvShutdown);
  slots_->Write(io);
}

void IoDispatcher::SubmitRead(ReadIO* io) {
  if (slots_ == nullptr) return io->Commit(-error::kErrorKvShutdown);
  slots_->Read(io);
}

int64_t IoDispatcher::ViewVersion() const { return slots_ != nullptr ? slots_->view_version() : 0; }

uint32_t IoDispatcher::ReplyDataLimit() const { return network::MaxMessageData(); }

void IoDispatcher::SendCallback(void* /*context*/, int /*result*/) {}

void IoDispatcher::SetClockForTest(uint64_t (*now_ns)()) { g_clock.store(now_ns); }

}  // namespace zelbo::tolm::kv::qn
