#include "tools/quarload/data_door.h"

#include <arpa/inet.h>
#include <libconfig.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/mutex.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/server_address.h"
#include "network/messages/message.h"
#include "network/network.h"
#include "network/protocol/controller.h"
#include "network/protocol/protocol_client.h"
#include "network/transport/connection.h"
#include "network/transport/select/data_transports.h"
#include "network/transport/tcp_data_path.h"
#include "network/transport/transport.h"
#include "slotserverrpc.pb.h"
#include "tools/quarload/block_pattern.h"
#include "tools/quarload/idle_wait.h"

namespace zelbo::tolm::quarload {
namespace {

// The library's service type of a client's sub-queue.
constexpr uint8_t kClientService = 1;
// Transport memory of the client: at least this, and at most the most.
constexpr int64_t kMinClientTcpMem = int64_t{64} << 20;
constexpr int64_t kMaxClientTcpMem = int64_t{8} << 30;
// The transport's chunks (its default), the room a chunk leaves for
// buffers (a little less than the chunk; its header takes the rest) and a
// buffer's alignment.
constexpr int64_t kChunk = int64_t{4} << 20;
constexpr int64_t kChunkRoom = kChunk - 4096;
constexpr int64_t kBufAlign = 64;
// A receive request the transport keeps over TCP (its defaults): a
// 16896-byte raw buffer and a 256-byte meta block.
constexpr int64_t kTransportSlot = 16896 + 256;

// Over RDMA the transport carves its receive requests (a 16896-byte buffer
// and a 256-byte meta block each) out of the memory first: as many as it
// keeps for two client domains of `jobs` workers, and the requests and
// replies in flight (`in_flight`, as over TCP) beside them.
int64_t RdmaClientMem(bool rc, int jobs, uint32_t depth, int64_t in_flight) {
  const int64_t per = 16896 + 256;
  const int64_t workers = jobs;
  const int64_t kept = std::max<int64_t>(depth, 256) * workers + (rc ? 768 * 128 : 768 * workers);
  return 2 * kept * per + in_flight;
}

struct Caller;

// What a reply goes to.
struct Pending {
  virtual ~Pending() = default;
  virtual void Done(network::Controller* cntl, const iovec* reply) = 0;
};

// One request in flight: its kind, block, version and start.
struct Request : Pending {
  void Done(network::Controller* cntl, const iovec* reply) override;
  Caller* caller = nullptr;
  bool read = false;
  int64_t block = 0;  // in the range
  int64_t lba = 0;
  int64_t version = 0;  // a write's
  uint64_t seed = 0;    // a write's
  int64_t known = 0;    // a read's: the version this run last wrote the block at
  int pushed_back = 0;  // times the server pushed the write back
  Clock::time_point first_pushed_back;
  int refused = 0;  // times refused as older than the region
  Clock::time_point first_refused;
  // A write's first try's version: each refusal sends it again higher.
  int64_t first_version = 0;
  int starved = 0;  // times it found no transport buffer or request to go in
  Clock::time_point first_starved;
  int moved = 0;  // times refused as the slot not served there (following its owner)
  Clock::time_point first_moved;
  // A write that was in flight when its connection failed: it may have
  // landed, so dropped without an answer it is logged as unknown.
  bool maybe_landed = false;
  // A try was answered so that it may have been stored (the slot not served
  // there: the region may have closed under it): failed later, it is
  // logged as unknown whatever the last try was told.
  bool maybe_stored = false;
  // Refused as older: the version it goes again at.
  int64_t next_version = 0;
  Clock::time_point due;  // a pushed-back write's next send
  Clock::time_point start;
};

// One job's worker: its client, its requests in flight, the writes to send
// again at a new version, and its latencies.
struct Caller {
  RunState* sh = nullptr;
  Job* job = nullptr;
  uint32_t remote_sub_queue = 0;
  network::ProtocolClient* client = nullptr;
  // Following the slot's owner: the owner's RPC door the client is
  // connected to (its data door), and the one the master named since; the
  // caller reconnects there once its requests in flight are answered.
  std::string at;
  std::string switch_to;
  bool lost = false;  // the connection failed: reconnect
  // --keep_going: whether the connection answered since it was opened
  // (the next reconnect's pause starts again at 100 ms), and when each
  // place of the depth a refused call left takes a call again.
  bool answered = false;
  std::vector<Clock::time_point> resting;
  int inflight = 0;
  // Requests sent and answered so far: a turn that moved it did work. A
  // poll's own count is none of that (over RDMA it counts every channel
  // it looked at for receives to post again, answers or not).
  int64_t progress = 0;
  std::vector<Request*> resend;
  // Writes the server pushed back, each sent again at its `due`.
  std::vector<Request*> later;
  // Acknowledged writes whose log records are not known durable yet.
  struct Acked {
    int64_t block;
    int64_t version;
    uint64_t ticket;
    Clock::time_point start;
  };
  std::vector<Acked> acked;
  LatencyHistogram mine;
  // Requests answered, kept for the next ones: no allocation a request.
  std::vector<std::unique_ptr<Request>> spare;
  // A write's blocks are encoded here, the new writes sent together each
  // into one of their own; a verified read's block is copied here when the
  // reply's data is not in one piece.
  std::vector<std::string> wbufs;
  std::string rbuf;

  Request* NewRequest();
  void Free(Request* r);

  void Done(Request* r, network::Controller* cntl, const iovec* reply);
  // Following the owner, the connection is gone (the server with it,
  // maybe): true when `r` waits to go again, with the same bytes at the
  // same version, once the caller reconnected to the owner the master
  // names; false once it waited --timeout_ms.
  bool Lost(Request* r);
  // The transport had no buffer (or request) for `r` now: those of the
  // requests in flight come back as they are answered, so `r` waits and
  // goes again (true), for --timeout_ms at most from its first such wait.
  bool Starved(Request* r);
  // Counts the acknowledged writes once their records are durable.
  void CountAcked();
  // `r` will not go again: a write's block is let go, and one that may
  // have landed is logged as unknown.
  void Drop(Request* r);
  // A write refused as older that will not go again (the run stopped): no
  // failure of its own, logged as refused unless a try may have stored it.
  void DropRefused(Request* r);
  // --keep_going: the places of the depth still resting after a refusal.
  int Resting();
};

// Replies of writes (2), reads (4) and direct reads (34) go to their
// request's caller, on the caller's own thread.
class ReplyDispatcher : public network::Dispatcher {
 public:
  bool MsgCanDispatch(int type) override {
    return type == network::RegionWriteReply::kType || type == network::RegionReadReply::kType ||
           type == network::RegionDirectReadResponse::kType;
  }
  void MsgDispatch(network::Controller* cntl, const iovec* reply, void* ctx) override {
    static_cast<Pending*>(ctx)->Done(cntl, reply);
  }
  using network::Dispatcher::MsgDispatch;
};

// A reply record's result_code and length field (read_length or written;
// a direct read's data length).
template <typename Reply>
void ReadReply(const iovec* reply, int* code, int64_t* length) {
  Reply rep;
  if (reply == nullptr || reply->iov_len < sizeof(rep)) {
    *code = -error::kErrorNetworkHeaderTooShort;
    return;
  }
  std::memcpy(static_cast<void*>(&rep), reply->iov_base, sizeof(rep));
  *code = rep.result_code;
  if constexpr (std::is_same_v<Reply, network::RegionReadReply>) {
    *length = rep.read_length;
  } else if constexpr (std::is_same_v<Reply, network::RegionDirectReadResponse>) {
    *length = rep.data_len;
  } else {
    *length = rep.written;
  }
}

void Request::Done(network::Controller* cntl, const iovec* reply) { caller->Done(this, cntl, reply); }

Request* Caller::NewRequest() {
  if (spare.empty()) return new Request;
  Request* r = spare.back().release();
  spare.pop_back();
  r->~Request();
  return new (r) Request;
}

void Caller::Free(Request* r) { spare.emplace_back(r); }

void Caller::Done(Request* r, network::Controller* cntl, const iovec* reply) {
  --inflight;
  ++progress;
  const Options& o = sh->o;
  const bool stopping = sh->stop.load();
  if (cntl->ErrorCode() != 0) {
    if (!r->read) r->maybe_landed = true;
    if (!stopping && Lost(r)) return;
    // The library's own failure (a time-out, a broken connection): every
    // other call would fail the same way. Requests the stop itself ends are
    // not counted, yet a write among them may have landed.
    if (!r->read) {
      sh->LogUnknown(r->lba, r->version, r->seed, r->first_version);
      sh->Release(r->block);
    }
    if (!stopping) {
      sh->Failed(cntl->ErrorCode(), "data door: " + DoorCodeText(cntl->ErrorCode()));
      // --keep_going: the connection is let go and opened again.
      if (o.keep_going) {
        lost = true;
      } else {
        sh->stop.store(true);
      }
    }
    Free(r);
    return;
  }
  answered = true;
  sh->answered.fetch_add(1);
  int code = 0;
  int64_t length = -1;
  if (r->read && o.direct) {
    ReadReply<network::RegionDirectReadResponse>(reply, &code, &length);
  } else if (r->read) {
    ReadReply<network::RegionReadReply>(reply, &code, &length);
  } else {
    ReadReply<network::RegionWriteReply>(reply, &code, &length);
  }
  if (code == -error::kErrorSSWriteVersionEarlier && !r->read && sh->follow.follows() && stopping) {
    // The run stopped: it would go again at the new version, but goes no
    // more; what stopped the run is its failure, counted already.
    DropRefused(r);
    Free(r);
    return;
  }
  if (code == -error::kErrorSSWriteVersionEarlier && !r->read && sh->follow.follows()) {
    // Refused as older than the region (its GC raised the version): ask
    // the master again and send the write once more at the new version. A
    // write queued across two rises is refused again at the first: it goes
    // at the next while the master names a version above the one refused,
    // for --timeout_ms at most from its first refusal.
    const Clock::time_point now = Clock::now();
    if (r->refused++ == 0) r->first_refused = now;
    std::string why = "refused as older for " + std::to_string(o.timeout_ms) + " ms (--timeout_ms)";
    const int64_t next =
        now - r->first_refused < std::chrono::milliseconds(o.timeout_ms) ? sh->follow.Refused(r->version, &why) : 0;
    if (next > 0) {
      r->next_version = next;
      resend.push_back(r);
      return;
    }
    sh->LogFailedWrite(code, r->maybe_landed || r->maybe_stored, r->lba, r->version, r->seed, r->first_version);
    sh->Release(r->block);
    sh->Failed(code, CodeText(code) + ": " + why);
    Free(r);
    return;
  }
  // The slot is on another worker of that server than the sub-queue asked
  // before (it opened there meanwhile): asked again, as after a lost
  // connection.
  if (code == -error::kErrorSSSubqueueNotOwned && !stopping && Lost(r)) return;
  if (code == -error::kErrorSSSubqueueNotOwned && o.keep_going) lost = true;
  const Clock::time_point now = Clock::now();
  if (sh->owners != nullptr && SlotNotServed(code) && !stopping) {
    if (r->moved == 0) r->first_moved = now;
    if (now - r->first_moved < std::chrono::milliseconds(o.timeout_ms)) {
      // Not taken: sent again after a pause, to the owner the master names.
      std::string addr;
      if (sh->owners->Refused(o.slot, &addr).empty() && addr != at) switch_to = addr;
      if (!r->read) r->maybe_stored = true;
      r->due = now + PushBackPause(++r->moved);
      sh->owner_resent.fetch_add(1);
      later.push_back(r);
      return;
    }
  }
  if (code == 0 && r->moved > 0) sh->OwnerWaited(now - r->first_moved);
  if (PushedBack(code) && r->pushed_back == 0) r->first_pushed_back = now;
  if (PushedBack(code) && !r->read && !stopping &&
      now - r->first_pushed_back < std::chrono::milliseconds(o.timeout_ms)) {
    // Not taken yet: the same write goes again after a pause.
    r->due = now + PushBackPause(++r->pushed_back);
    sh->pushed_back.fetch_add(1);
    later.push_back(r);
    return;
  }
  if (code != 0) {
    if (!r->read) {
      sh->LogFailedWrite(code, r->maybe_landed || r->maybe_stored, r->lba, r->version, r->seed, r->first_version);
      sh->Release(r->block);
    }
    sh->Failed(code, CodeText(code));
    // --keep_going: its place in the depth rests, as the RPC door's caller.
    if (o.keep_going) resting.push_back(now + kKeepGoingPause);
    Free(r);
    return;
  }
  const common::IOSlice& data = cntl->ResponseAttachment();
  if (r->read) {
    if (length != o.bs || data.size() != static_cast<uint64_t>(o.bs)) {
      sh->Failed(-error::kErrorNetworkDataLength,
                 "short read: " + std::to_string(data.size()) + " of " + std::to_string(o.bs) + " bytes");
      Free(r);
      return;
    }
    sh->reads.fetch_add(1);
    if (o.verify) {
      if (rbuf.size() < data.size()) rbuf.resize(data.size());
      const char* bytes = static_cast<const char*>(data.fetch(rbuf.data(), data.size()));
      sh->mismatches.fetch_add(static_cast<uint64_t>(
          CountMismatches(VerifiedRegion(o), r->lba, sh->ReadExpect(r->known), bytes, data.size())));
    }
  } else {
    if (length != o.bs) {
      sh->LogUnknown(r->lba, r->version, r->seed, r->first_version);
      sh->Release(r->block);
      sh->Failed(-error::kErrorNetworkDataLength,
                 "short write: " + std::to_string(length) + " of " + std::to_string(o.bs) + " bytes");
      Free(r);
      return;
    }
    // Counted after the poll, with the other replies it brought, once the
    // log has them.
    acked.push_back(Acked{r->block, r->version, sh->LogAck(r->lba, r->version, r->seed), r->start});
    Free(r);
    return;
  }
  sh->bytes.fetch_add(static_cast<uint64_t>(o.bs));
  mine.Add(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - r->start).count()));
  Free(r);
}

bool Caller::Lost(Request* r) {
  if (sh->owners == nullptr) return false;
  const Clock::time_point now = Clock::now();
  if (r->moved == 0) r->first_moved = now;
  if (now - r->first_moved >= std::chrono::milliseconds(sh->o.timeout_ms)) return false;
  lost = true;
  r->due = now + PushBackPause(++r->moved);
  sh->owner_resent.fetch_add(1);
  later.push_back(r);
  return true;
}

int Caller::Resting() {
  if (resting.empty()) return 0;
  const Clock::time_point now = Clock::now();
  std::erase_if(resting, [&](Clock::time_point until) { return until <= now; });
  return static_cast<int>(resting.size());
}

void Caller::Drop(Request* r) {
  if (r->read) return;
  if (r->maybe_landed) sh->LogUnknown(r->lba, r->version, r->seed, r->first_version);
  sh->Release(r->block);
}

void Caller::DropRefused(Request* r) {
  sh->LogFailedWrite(-error::kErrorSSWriteVersionEarlier, r->maybe_landed || r->maybe_stored, r->lba, r->version,
                     r->seed, r->first_version);
  sh->Release(r->block);
}

bool Caller::Starved(Request* r) {
  const Clock::time_point now = Clock::now();
  if (r->starved == 0) r->first_starved = now;
  if (sh->stop.load() || now - r->first_starved >= std::chrono::milliseconds(sh->o.timeout_ms)) return false;
  r->due = now + PushBackPause(++r->starved);
  sh->buffer_waits.fetch_add(1);
  later.push_back(r);
  return true;
}

void Caller::CountAcked() {
  if (acked.empty()) return;
  const bool logged = sh->Durable(acked.back().ticket);
  // The replies of one poll end together: one clock read and one count for
  // all (the counters are shared by the jobs).
  const Clock::time_point now = Clock::now();
  for (const Acked& a : acked) {
    sh->Release(a.block);
    if (!logged) continue;
    sh->Wrote(a.block, a.version);
    mine.Add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - a.start).count()));
  }
  if (logged) {
    sh->writes.fetch_add(acked.size());
    sh->bytes.fetch_add(acked.size() * static_cast<uint64_t>(sh->o.bs));
  }
  acked.clear();
}

}  // namespace

bool PeerGoneOnSend(int code) {
  namespace t = network::transport;
  return code == t::kQxErrNoChannel || code == t::kQxErrEpError || code == t::kQxErrChClosing;
}

bool StarvedOnSend(int code) { return code == network::transport::kQxErrNoMemory || code == -error::kErrorNoMemory; }

std::string DoorCodeText(int code) {
  namespace t = network::transport;
  const int negative = code > 0 ? -code : code;
  if (negative == t::kQxErrEpError) return "transport: the connection is in error";
  if (negative <= t::kQxErrInvalid && negative >= t::kQxErrNoSyncBuf) {
    return std::string("transport: ") + t::TransportErrToStr(negative);
  }
  if (negative < t::kQxErrNoSyncBuf && negative >= t::kQxErrInvalid - 59) return "transport error";
  return CodeText(code);
}

namespace {

// Sends a request; false when the library refused it (the run then stops;
// under --keep_going the caller reconnects instead).
// One refused as its connection gone waits for the next owner instead
// (Caller::Lost). A write's bytes are `encoded` when given, else encoded
// here.
bool Send(Caller* c, Request* r, const char* encoded = nullptr) {
  const Options& o = c->sh->o;
  const int64_t offset = o.offset + r->block * o.bs;
  common::IOSlice data;
  common::Error err;
  if (r->read) {
    // Both read records carry the same fields.
    auto send_read = [&](auto req) {
      req.slot_sn = o.slot;
      req.region_sn = o.region;
      req.offset = offset;
      req.length = static_cast<int32_t>(o.bs);
      req.region_version = o.version;
      iovec head{&req, sizeof(req)};
      return c->client->Send(0, static_cast<int>(c->remote_sub_queue), head, data, static_cast<Pending*>(r));
    };
    if (o.direct) {
      network::RegionDirectReadRequest req;
      req.flags = network::kDirectReadFlagData;  // answered with the data
      err = send_read(req);
    } else {
      err = send_read(network::RegionReadRequest());
    }
  } else {
    const auto len = static_cast<size_t>(o.bs);
    if (encoded == nullptr) {
      EncodeBlocks(o.region, r->lba, r->version, r->seed, c->wbufs[0].data(), len);
      encoded = c->wbufs[0].data();
    }
    {
      // The data goes into transport buffers: when none is left this write
      // fails, not the process.
      common::ioslice::AllocFailureScope tolerate;
      data.append(encoded, len);
    }
    if (data.size() != len && c->Starved(r)) return true;
    if (data.size() != len) {
      c->Drop(r);
      c->Free(r);
      c->sh->Failed(-error::kErrorNoMemory, "data door: no transport buffer for a write's data");
      c->sh->stop.store(true);
      return false;
    }
    network::RegionWriteRequest req;
    req.slot_sn = o.slot;
    req.region_sn = o.region;
    req.offset = offset;
    req.length = static_cast<int32_t>(o.bs);
    req.region_version = r->version;
    if (!c->sh->LogSent(r->lba, r->version, r->seed)) {
      c->Drop(r);
      c->Free(r);
      return false;
    }
    iovec head{&req, sizeof(req)};
    err = c->client->Send(0, static_cast<int>(c->remote_sub_queue), head, data, static_cast<Pending*>(r));
  }
  if (!err.ok()) {
    // The server was killed a moment ago: the send finds no channel, as
    // a request in flight would have found its connection lost.
    if (PeerGoneOnSend(err.Code()) && !c->sh->stop.load() && c->Lost(r)) return true;
    if (StarvedOnSend(err.Code()) && c->Starved(r)) return true;
    c->Drop(r);
    c->Free(r);
    c->sh->Failed(err.Code(), "data door: " + DoorCodeText(err.Code()));
    // --keep_going: counted, and the connection opened again.
    if (o.keep_going && !c->sh->stop.load()) {
      c->lost = true;
      return true;
    }
    c->sh->stop.store(true);
    return false;
  }
  ++c->inflight;
  ++c->progress;
  return true;
}

enum class Next { kSent, kBusy, kDone };

// New requests go in batches of up to this many: their writes' blocks are
// encoded together (EncodeUnits).
constexpr int kSendBatch = 4;

// Sends the job's next requests, at most `room`: kDone when the job has no
// more or the library refused a request, kBusy when a block is being
// written (a run going over its range again passes it over; the replies
// come first); the requests before either went out.
Next SendNext(Caller* c, std::mt19937_64* rng, int room) {
  const Options& o = c->sh->o;
  Request* batch[kSendBatch];
  int n = 0;
  Next end = Next::kSent;
  while (n < std::min(room, kSendBatch)) {
    int64_t block = 0;
    const bool read = IsRead(o.rw) || (o.rw == Rw::kRandRw && static_cast<int>((*rng)() % 100) < o.rwmixread);
    // One clock read for the deadline and the request's start.
    const Clock::time_point now = Clock::now();
    if (c->sh->Over(now) || !c->job->Next(&block)) {
      end = Next::kDone;
      break;
    }
    if (!read && !c->sh->Claim(block)) {
      end = Next::kBusy;
      break;
    }
    Request* r = c->NewRequest();
    r->caller = c;
    r->block = block;
    r->lba = (o.offset + block * o.bs) / static_cast<int64_t>(kUnit);
    r->read = read;
    r->start = now;
    if (r->read) {
      r->known = c->sh->KnownVersion(block);
    } else {
      r->version = r->first_version = c->sh->follow.current();
      r->seed = c->sh->NextSeed();
    }
    batch[n++] = r;
  }
  // The writes' blocks: 4 KiB ones all at once, larger ones each in groups
  // of its own units.
  const char* encoded[kSendBatch] = {};
  UnitHead heads[kSendBatch];
  char* units[kSendBatch];
  size_t unit_count = 0;
  for (int i = 0; i < n; ++i) {
    const Request* r = batch[i];
    if (r->read) continue;
    char* out = c->wbufs[static_cast<size_t>(i)].data();
    encoded[i] = out;
    if (o.bs == static_cast<int64_t>(kUnit)) {
      heads[unit_count] = UnitHead{o.region, r->lba, r->version, r->seed};
      units[unit_count++] = out;
    } else {
      EncodeBlocks(o.region, r->lba, r->version, r->seed, out, static_cast<size_t>(o.bs));
    }
  }
  EncodeUnits(heads, units, unit_count);
  for (int i = 0; i < n; ++i) {
    if (c->lost) {
      // An earlier one found the connection gone: these wait with it, and
      // are encoded again when they go.
      batch[i]->due = Clock::now();
      c->later.push_back(batch[i]);
      continue;
    }
    if (Send(c, batch[i], encoded[i])) continue;
    // Refused: the run stops, and the rest of the batch never goes.
    for (int j = i + 1; j < n; ++j) {
      if (!batch[j]->read) c->sh->Release(batch[j]->block);
      c->Free(batch[j]);
    }
    return Next::kDone;
  }
  return end;
}

// Over the user-space stack each job's worker runs on a stack core of its
// own: the thread is bound to its CPU before it joins the library.
std::string PinToStackCore(const Options& o, uint16_t sub) {
  if (o.transport != "kovu-dpdk" || o.kovu_cpus.empty()) return "";
  const int cpu = o.kovu_cpus[sub % o.kovu_cpus.size()];
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof(set), &set) != 0) {
    return "data door: cannot run on CPU " + std::to_string(cpu) + " (--kovu_cpus)";
  }
  return "";
}

// Joins the library on this thread and runs `body` with the thread's
// sub-queue; "" or what failed (body's answer). The thread joins once:
// joining again after leaving finds no buffer domain.
std::string OnDataThread(const Options& o, const std::function<std::string(uint16_t)>& body) {
  const auto sub = static_cast<uint16_t>(network::GetTlsSubQueueId());
  if (std::string pinned = PinToStackCore(o, sub); !pinned.empty()) return pinned;
  network::ThreadInitNetOption t;
  t.sub_queue = sub;
  t.service_types = {kClientService};
  if (common::Error err = network::ThreadLocalInit(t); !err.ok()) {
    return "data door: joining the message library failed (" + std::to_string(err.Code()) + ")";
  }
  const std::string failed = body(sub);
  common::ioslice::remove_tls_block_chain();
  network::ThreadLocalClear();
  return failed;
}

// Replies without data come on the high-priority channel.
int PollBoth(uint16_t sub) {
  return network::PollCompletion(sub, kClientService, 1, 64) + network::PollCompletion(sub, kClientService, 0, 64);
}

// A thread that joined the library is a transport worker: its transport
// ends the process when the worker stops polling for long (30 s), so a
// wait there polls. Polls, then sleeps until `until` or for a millisecond,
// whatever the poll found: over RDMA its count is never 0, and a wait that
// slept only after a poll of nothing spun through the pause.
void PollThenRest(uint16_t sub, Clock::time_point until) {
  PollBoth(sub);
  const Clock::time_point now = Clock::now();
  if (now < until) std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(1)));
}

// Waits `pause`, polling every millisecond or so.
void PollFor(uint16_t sub, std::chrono::milliseconds pause) {
  const Clock::time_point until = Clock::now() + pause;
  while (Clock::now() < until) PollThenRest(sub, until);
}

// Runs `call`, which blocks (an RPC: up to its time-out), on a thread of
// its own while this worker polls; its answer.
std::string WhilePolling(uint16_t sub, const std::function<std::string()>& call) {
  std::future<std::string> answer = std::async(std::launch::async, call);
  while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) PollBoth(sub);
  return answer.get();
}

// On a thread that joined: connects to `server`'s data door and runs
// `body` with the client. "" or what failed.
std::string WithClient(const Options& o, uint16_t sub, const std::string& server,
                       const std::function<void(network::ProtocolClient*, uint16_t)>& body) {
  network::ProtocolClient client(static_cast<int>(sub));
  network::IoChannelOption opt{"SHARED", o.transport, o.transport == "rdma" ? o.rdma_mode : ""};
  // The shared connection an earlier client of this process let go of
  // cannot be opened again until it is closed: a new one follows then.
  const Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(std::min<int64_t>(o.timeout_ms, 5000));
  // The close lasts as long as the server is away (the user-space stack's
  // link down): the tries slow down to 5 a second, not 200.
  common::Error err = client.Open(server, opt);
  for (auto pause = std::chrono::milliseconds(5); !err.ok() && Clock::now() < give_up;
       pause = std::min(pause * 2, std::chrono::milliseconds(200))) {
    PollFor(sub, pause);
    err = client.Open(server, opt);
  }
  if (!err.ok()) return "data door: connecting to " + server + " failed (" + std::to_string(err.Code()) + ")";
  body(&client, sub);
  return "";
}

// Joins the library on this thread, connects to `server`'s data door and
// runs `body` with the client and this thread's sub-queue. "" or what
// failed.
std::string WithDataClient(const Options& o, const std::string& server,
                           const std::function<void(network::ProtocolClient*, uint16_t)>& body) {
  return OnDataThread(o, [&](uint16_t sub) { return WithClient(o, sub, server, body); });
}

// The data door of the owner whose RPC door is `at`: its address, on
// --data_port or the RPC port + 1.
std::string DataDoorOf(const Options& o, const std::string& at) {
  const common::ServerAddress rpc(at);
  const auto port = static_cast<uint16_t>(o.data_port > 0 ? o.data_port : rpc.port() + 1);
  return common::ServerAddress(rpc.ip_str(), port).as_str();
}

// The slot's sub-queue at its owner *at, asked until the owner serves the
// slot (a new owner may not have opened it yet; a dead one is replaced once
// the master names another) for at most --timeout_ms. On the job's worker
// `sub`, which polls meanwhile: a takeover's wait outlasts the transport's
// watchdog. *code: the code of what failed.
std::string SubQueueAt(RunState* sh, uint16_t sub, std::string* at, uint32_t* sub_queue, int* code) {
  const Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(sh->o.timeout_ms);
  for (int times = 1;; ++times) {
    google::protobuf::RpcChannel* channel = sh->owners->Channel(*at, 0);
    if (channel == nullptr) {
      *code = -error::kErrorNetworkIpAddr;
      return "the master named the owner '" + *at + "', no server address";
    }
    std::string err = WhilePolling(sub, [&] { return QuerySlotSubQueue(sh->o, channel, sub_queue); });
    if (err.empty()) return "";
    if (Clock::now() >= give_up || sh->stop.load() || RunsStopped()) {
      *code = FailureCode(err, -error::kErrorSSSlotNotFound);
      return "asking the owner " + *at + " for slot " + std::to_string(sh->o.slot) + "'s sub-queue: " + err;
    }
    PollFor(sub, PushBackPause(times));
    std::string addr;
    if (WhilePolling(sub, [&] { return sh->owners->Refused(sh->o.slot, &addr); }).empty()) *at = addr;
  }
}

// --keep_going: waits *pause (polling), doubled for the next time up to
// 1 s; false once the run is over.
bool RestKeepingGoing(RunState* sh, uint16_t sub, std::chrono::milliseconds* pause) {
  const Clock::time_point until = Clock::now() + *pause;
  while (Clock::now() < until && !sh->Over()) PollThenRest(sub, until);
  if (sh->Over()) return false;
  *pause = std::min(2 * *pause, kKeepGoingMaxPause);
  return true;
}

// --keep_going to one server, its connection lost: waits *pause (polling),
// doubled for the next time up to 1 s, then asks the RPC door for the
// slot's sub-queue again unless --data_sub_queue names it (a restarted
// server may serve the slot on another worker). True once the caller may
// connect again, false once the run is over. A failed ask is a failed call
// and the wait starts again.
bool ReadyAfterOutage(Caller* c, uint16_t sub, std::chrono::milliseconds* pause) {
  RunState* sh = c->sh;
  const Options& o = sh->o;
  for (;;) {
    if (!RestKeepingGoing(sh, sub, pause)) return false;
    if (o.data_sub_queue >= 0) return true;
    const std::string err = WhilePolling(sub, [&]() -> std::string {
      common::rpc::Channel channel;
      common::rpc::ChannelOptions co;
      SetCallOptions(o.timeout_ms, &co);
      if (channel.Init(o.server, &co) != 0) {
        return "bad server address (" + std::to_string(-error::kErrorNetworkIpAddr) + ")";
      }
      return QuerySlotSubQueue(o, &channel, &c->remote_sub_queue);
    });
    if (err.empty()) return true;
    sh->Failed(FailureCode(err, -error::kErrorSSSlotNotFound),
               "data door: asking " + o.server + " for the slot's sub-queue: " + err);
  }
}

// Sends again what waits: the pushed-back writes whose pause is over, then
// the writes refused as older, once each; once the run stops, drops them.
// False when a send refused (the job sends nothing new then).
bool SendWaitingAgain(Caller* c) {
  const Options& o = c->sh->o;
  RunState* sh = c->sh;
  bool sending = true;
  // Pushed-back writes go again once their pause is over.
  const Clock::time_point now = c->later.empty() ? Clock::time_point() : Clock::now();
  for (size_t i = 0; i < c->later.size() && c->inflight < o.iodepth && !c->lost && !sh->stop.load();) {
    if (c->later[i]->due > now) {
      ++i;
      continue;
    }
    Request* r = c->later[i];
    c->later.erase(c->later.begin() + static_cast<std::ptrdiff_t>(i));
    if (!Send(c, r)) sending = false;
  }
  if (sh->stop.load() && !c->later.empty()) {
    // Never taken since; one sent before its connection failed may
    // have landed all the same.
    for (Request* r : c->later) {
      c->Drop(r);
      c->Free(r);
    }
    c->later.clear();
  }
  // Writes refused as older go out again first, once each.
  while (!c->resend.empty() && c->inflight < o.iodepth && !c->lost && !sh->stop.load()) {
    Request* r = c->resend.back();
    c->resend.pop_back();
    r->version = r->next_version;
    sh->resent.fetch_add(1);
    if (!Send(c, r)) sending = false;
  }
  if (sh->stop.load() && !c->resend.empty()) {
    // Refused as older and not sent again: what stopped the run is their
    // failure, counted already.
    for (Request* r : c->resend) {
      c->DropRefused(r);
      c->Free(r);
    }
    c->resend.clear();
  }
  return sending;
}

// One job: its thread joins the library, connects, and keeps iodepth
// requests in flight until the job's blocks or the run are over. Following
// the slot's owner it connects to the owner's data door, and again to the
// next owner's once the master names another.
void RunCaller(RunState* sh, Job* job, uint32_t remote_sub_queue, uint64_t seed) {
  const Options& o = sh->o;
  Caller c;
  c.sh = sh;
  c.job = job;
  c.remote_sub_queue = remote_sub_queue;
  std::mt19937_64 rng(seed);
  // Reads need no write buffers: their blocks may be large.
  c.wbufs.assign(IsRead(o.rw) ? 0 : kSendBatch, std::string(static_cast<size_t>(o.bs), '\0'));
  bool more = true;
  std::string failed;
  // What failed's text does not end with: joining the library or taking
  // --kovu_cpus' CPU, unless set below.
  int failed_code = -error::kErrorNetworkInitFailed;
  std::string server = o.data_server;
  if (sh->owners != nullptr) {
    failed = sh->owners->Owner(o.slot, &c.switch_to);
    if (!failed.empty()) {
      failed_code = FailureCode(failed, -error::kErrorInfoNotExist);
      failed = "asking the master for slot " + std::to_string(o.slot) + "'s owner failed: " + failed;
    }
  }
  const auto body = [&](network::ProtocolClient* client, uint16_t sub) {
    c.client = client;
    IdleWait idle(std::chrono::microseconds(o.idle_spin_us), std::chrono::microseconds(o.idle_sleep_us));
    // After a stop the requests in flight still end (answered, or by the
    // library's reply time-out).
    while (more || c.inflight > 0 || !c.resend.empty() || !c.later.empty()) {
      if ((c.lost || (!c.switch_to.empty() && c.switch_to != c.at)) && !sh->stop.load()) {
        // The slot has another owner, or the connection failed: nothing
        // more goes here; once the requests in flight are answered the
        // caller reconnects.
        if (c.inflight == 0) return;
        const int64_t before = c.progress;
        PollBoth(sub);
        c.CountAcked();
        idle.Turn(c.progress != before);
        continue;
      }
      const int64_t progress_before = c.progress;
      if (!SendWaitingAgain(&c)) more = false;
      // A send that found the connection gone stops the sending here. The
      // writes waiting to go again count against the depth as those in
      // flight do: pushed back or refused for long, new ones would pile up
      // behind them without bound.
      // Under --keep_going the places a refused call left rest a while.
      for (int busy = 0;
           more && (busy = c.inflight + static_cast<int>(c.later.size() + c.resend.size()) + c.Resting()) < o.iodepth &&
           !c.lost;) {
        const Next sent = SendNext(&c, &rng, o.iodepth - busy);
        if (sent == Next::kBusy) break;
        more = sent == Next::kSent;
      }
      const int n = PollBoth(sub);
      c.CountAcked();
      if (n == 0 && !more && c.inflight == 0 && c.resend.empty() && c.later.empty()) break;
      if (sh->stop.load()) more = false;
      idle.Turn(c.progress != progress_before);
    }
  };
  // --keep_going: the pause before a lost connection is opened again.
  std::chrono::milliseconds pause = kKeepGoingPause;
  if (failed.empty()) {
    failed = OnDataThread(o, [&](uint16_t sub) {
      for (int refused = 0;;) {
        if (sh->owners != nullptr && (c.lost || (!c.switch_to.empty() && c.switch_to != c.at))) {
          std::string target = c.switch_to.empty() ? c.at : c.switch_to;
          int code = 0;
          if (std::string err = SubQueueAt(sh, sub, &target, &c.remote_sub_queue, &code); !err.empty()) {
            failed_code = code;
            if (!o.keep_going || sh->stop.load() || RunsStopped()) return err;
            // --keep_going: a failed call; the owner the master names is
            // asked again after a pause.
            sh->Failed(code, err);
            c.switch_to = target;
            c.lost = true;
            if (!RestKeepingGoing(sh, sub, &pause)) return std::string();
            continue;
          }
          c.at = target;
          server = DataDoorOf(o, c.at);
        } else if (c.lost && !ReadyAfterOutage(&c, sub, &pause)) {
          return std::string();
        }
        c.switch_to.clear();
        c.lost = false;
        c.answered = false;
        if (std::string err = WithClient(o, sub, server, body); !err.empty()) {
          failed_code = FailureCode(err, -error::kErrorNetworkOpenConnectionFailed);
          if (o.keep_going && !sh->stop.load() && !RunsStopped()) {
            sh->Failed(failed_code, err);
            c.lost = true;
            continue;
          }
          // Its RPC door answered, its data door not (each try lasts
          // seconds): asked again, a few times.
          if (sh->owners == nullptr || ++refused > 3 || sh->stop.load() || RunsStopped()) return err;
          c.lost = true;
          continue;
        }
        refused = 0;
        c.client = nullptr;
        if (c.answered) pause = kKeepGoingPause;
        if (!c.lost && (c.switch_to.empty() || c.switch_to == c.at)) return std::string();
      }
    });
  }
  // Requests never sent again (the run failed while they waited, asking
  // for the next owner say): only those in flight when a connection failed
  // may have landed.
  for (Request* r : c.later) {
    c.Drop(r);
    delete r;
  }
  c.later.clear();
  for (Request* r : c.resend) {
    c.DropRefused(r);
    delete r;
  }
  c.resend.clear();
  {
    common::MutexLock l(sh->mu);
    sh->latency.Merge(c.mine);
  }
  if (!failed.empty()) {
    sh->Failed(FailureCode(failed, failed_code), failed);
    sh->stop.store(true);
  }
}

// One read of the check in flight.
struct CheckRead : Pending {
  CheckState* check = nullptr;
  const CheckExtent* extent = nullptr;
  int* inflight = nullptr;
  std::atomic<bool>* down = nullptr;

  void Done(network::Controller* cntl, const iovec* reply) override {
    --*inflight;
    int code = 0;
    int64_t length = -1;
    if (cntl->ErrorCode() != 0) {
      down->store(true);
      check->Failed(*extent,
                    "data door: " + DoorCodeText(cntl->ErrorCode()) + " (" + std::to_string(cntl->ErrorCode()) + ")");
    } else if (ReadReply<network::RegionReadReply>(reply, &code, &length); code != 0) {
      check->Failed(*extent, CodeText(code) + " (" + std::to_string(code) + ")");
    } else {
      const std::string data = cntl->ResponseAttachment().to_string();
      check->Read(*extent, data.data(), std::min(data.size(), static_cast<size_t>(std::max<int64_t>(0, length))));
    }
    delete this;
  }
};

void CheckCaller(const Options& o, const std::map<int32_t, uint32_t>& sub_queues, CheckState* check,
                 std::atomic<bool>* down) {
  const std::string failed = WithDataClient(o, o.data_server, [&](network::ProtocolClient* client, uint16_t sub) {
    int inflight = 0;
    bool more = true;
    IdleWait idle(std::chrono::microseconds(o.idle_spin_us), std::chrono::microseconds(o.idle_sleep_us));
    while (more || inflight > 0) {
      const int inflight_before = inflight;
      bool sent = false;
      while (more && inflight < o.iodepth) {
        const CheckExtent* e = check->Next();
        if (e == nullptr) {
          more = false;
          break;
        }
        const auto at = sub_queues.find(e->slot);
        const bool served = o.data_sub_queue >= 0 || at != sub_queues.end();
        if (down->load() || !served) {
          check->Failed(*e, down->load() ? "not read: the data door failed" : "the server does not serve the slot");
          continue;
        }
        network::RegionReadRequest req;
        req.slot_sn = e->slot;
        req.region_sn = e->region;
        req.offset = e->lba * static_cast<int64_t>(kUnit);
        req.length = static_cast<int32_t>(e->units.size() * kUnit);
        req.region_version = e->version;
        auto* r = new CheckRead;
        r->check = check;
        r->extent = e;
        r->inflight = &inflight;
        r->down = down;
        iovec head{&req, sizeof(req)};
        common::IOSlice none;
        const auto queue = static_cast<int>(o.data_sub_queue >= 0 ? o.data_sub_queue : at->second);
        if (common::Error err = client->Send(0, queue, head, none, static_cast<Pending*>(r)); !err.ok()) {
          delete r;
          check->Failed(*e, "data door: " + DoorCodeText(err.Code()));
          continue;
        }
        ++inflight;
        sent = true;
      }
      PollBoth(sub);
      idle.Turn(sent || inflight != inflight_before);
    }
  });
  if (!failed.empty()) {
    down->store(true);
    // What this reader would have read fails with it.
    while (const CheckExtent* e = check->Next()) check->Failed(*e, failed);
  }
}

}  // namespace

std::string QuerySlotSubQueue(const Options& o, google::protobuf::RpcChannel* channel, uint32_t* sub_queue) {
  std::map<int32_t, uint32_t> all;
  if (std::string err = QuerySubQueues(o, channel, &all); !err.empty()) return err;
  const auto it = all.find(o.slot);
  if (it == all.end()) return "the server does not serve slot " + std::to_string(o.slot);
  *sub_queue = it->second;
  return "";
}

std::string QuerySubQueues(const Options& o, google::protobuf::RpcChannel* channel,
                           std::map<int32_t, uint32_t>* sub_queues) {
  slotserverpb::RegionService_Stub stub(channel);
  slotserverpb::SlotSubQueueRequest req;
  slotserverpb::SlotSubQueueResponse resp;
  common::rpc::Controller cntl;
  cntl.set_timeout_ms(o.timeout_ms);
  // A server started again is asked at once, not after the channel's
  // reconnect back-off (3 s) of failing every question (a question is safe
  // to ask twice; a server still down is found so at once).
  cntl.set_max_retry(1);
  stub.SlotSubQueue(&cntl, &req, &resp, nullptr);
  if (cntl.Failed()) return cntl.ErrorText() + " (" + std::to_string(cntl.ErrorCode()) + ")";
  const int code = resp.header().err().code();
  if (code != 0) return CodeText(code) + " (" + std::to_string(code) + ")";
  for (const auto& [slot, sub_queue] : resp.slot_subqueue()) (*sub_queues)[slot] = sub_queue;
  return "";
}

int64_t DataDoorMemory(const Options& o) {
  if (o.data_door_mem > 0) return o.data_door_mem;
  // Each request in flight holds at most one buffer of its block: a write's
  // data until it is answered, a read's reply data until it is taken. A
  // chunk goes back to the pool only once all its buffers have; each job
  // also keeps one current and holds its block cache. A read larger than a
  // chunk is refused by the server: its reply is the small record.
  const int64_t block = o.check_log.empty() ? o.bs : kDataDoorCheckUnits * static_cast<int64_t>(kUnit);
  const int64_t reserved = (std::min(block, kChunkRoom) + kBufAlign - 1) / kBufAlign * kBufAlign;
  const int64_t per_chunk = std::max<int64_t>(1, kChunkRoom / reserved);
  const int64_t chunks = (o.iodepth + per_chunk - 1) / per_chunk + 2;
  return std::max(kMinClientTcpMem, o.jobs * chunks * kChunk);
}

namespace {
// The depth of each of the client's two domains (StartDataDoor).
uint32_t DomainDepth(const Options& o) { return static_cast<uint32_t>(std::max(64, 2 * o.iodepth)); }
}  // namespace

int64_t DataDoorSlotMemory(const Options& o) {
  // Each domain's depth, then the transport's own floor of 256 a worker;
  // kovu-dpdk's first channel keeps 256 more.
  const int64_t depth = DomainDepth(o);
  int64_t slots = 2 * std::max<int64_t>(depth, 256) * o.jobs;
  if (o.transport.find("kovu-dpdk") != std::string::npos) slots += int64_t{256} * o.jobs;
  return slots * kTransportSlot;
}

std::string CheckDataDoorMemory(const Options& o) {
  const int64_t need = DataDoorMemory(o) + DataDoorSlotMemory(o);
  if (need <= kMaxClientTcpMem) return "";
  return "--jobs=" + std::to_string(o.jobs) + " --iodepth=" + std::to_string(o.iodepth) +
         " --bs=" + std::to_string(o.bs) + " need " + std::to_string(need >> 20) +
         " MiB of transport memory at the data door, more than its " + std::to_string(kMaxClientTcpMem >> 20) +
         " MiB: lower --jobs, --iodepth or --bs";
}

namespace {

// The queue pairs a stack's configuration gives (`global.queue_num`), read
// with the parser the stack reads it with; 0: none given, or no file.
int ConfiguredQueues(const std::string& path) {
  config_t cfg;
  config_init(&cfg);
  int queues = 0;
  if (config_read_file(&cfg, path.c_str()) != CONFIG_TRUE ||
      config_lookup_int(&cfg, "global.queue_num", &queues) != CONFIG_TRUE) {
    queues = 0;
  }
  config_destroy(&cfg);
  return queues;
}

}  // namespace

std::string CheckStackQueues(const Options& o) {
  if (o.transport != "kovu-dpdk") return "";
  const std::string path = o.kovu_conf + "/wytcp.conf";
  const int queues = ConfiguredQueues(path);
  if (queues <= 0 || o.jobs <= queues) return "";
  return "--jobs=" + std::to_string(o.jobs) + " over kovu-dpdk: " + path +
         " gives the stack queue_num = " + std::to_string(queues) +
         " queue pairs, and each job's stack core beyond them adds one, so the memif ends' " +
         "counts would differ and no call would get through: at most " + std::to_string(queues) + " jobs";
}

std::string StartDataDoor(const Options& o) {
  network::transport::DataTransportOptions t;
  t.types = o.transport;
  t.rdma_mode = o.rdma_mode;
  t.addresses = {o.data_local};
  t.rdma_device = o.rdma_device;
  // The device wants its directory absolute: a relative one is the
  // caller's working directory's.
  std::error_code ec;
  t.soft_rdma_dir = std::filesystem::absolute(o.rdma_dir, ec).string();
  t.kovu_conf_dir = o.kovu_conf;
  t.kovu_eal = o.kovu_eal;
  std::string cpus;
  for (int c : o.kovu_cpus) cpus += (cpus.empty() ? "" : ",") + std::to_string(c);
  t.cpu_list = "[" + cpus + "]";
  network::transport::DataTransports installed;
  if (const common::Error err = network::transport::InstallDataTransports(t, &installed); !err.ok()) {
    return std::string("data door: ") + err.Message();
  }
  if (o.transport == "kovu-dpdk") {
    // A server on this host takes a control connection between equal
    // addresses for a local client, which it serves over the kernel: on
    // loopback this side speaks from an address of its own.
    const std::string host = o.data_server.substr(0, o.data_server.rfind(':'));
    in_addr src{};
    if (host.rfind("127.", 0) == 0 && inet_pton(AF_INET, host == "127.0.0.2" ? "127.0.0.3" : "127.0.0.2", &src) == 1) {
      network::transport::qx_set_ctrl_source(src.s_addr);
    }
  }
  network::InitNetOption opt;
  opt.data_network_addr = o.data_local;
  opt.data_network_type = o.transport;
  opt.rdma_transport_mode = o.rdma_mode;
  opt.init_dpdk = !installed.dpdk_here;
  // The server's defaults: an RDMA send takes its scatter entries from it.
  opt.max_send_sge = 10;
  opt.max_rndv_sge = 18;
  opt.cpu_list = t.cpu_list.c_str();
  opt.max_io_worker_num = static_cast<uint32_t>(o.jobs);
  // The server's defaults: both checksums, the sampled data checksum.
  opt.enable_head_crc = true;
  opt.enable_data_crc = true;
  opt.data_crc_method = "sample";
  opt.io_conn_timeout_s = static_cast<uint32_t>(std::max<int64_t>(1, (o.timeout_ms + 999) / 1000));
  // As the server's default: a high-priority channel beside the normal one
  // (replies without data come on it).
  const uint32_t depth = DomainDepth(o);
  opt.enable_high_priority_channel = true;
  opt.domains = {{kClientService, 0, 0, depth}, {kClientService, 1, 0, depth}};
  // The library takes twice this for the two channels, the slots out of
  // it first: at least the buffers' room is left beside them.
  const int64_t buffers = DataDoorMemory(o);
  opt.tcp_mem = std::max(buffers, (buffers + DataDoorSlotMemory(o) + 1) / 2);
  opt.rc_mem = opt.xrc_mem = RdmaClientMem(installed.rc, o.jobs, depth, buffers);
  if (common::Error err = network::GlobalInit(opt); !err.ok()) {
    network::transport::UninstallDataTransports();
    return "starting the message library on " + o.data_local + " over " + o.transport + " failed (" +
           std::to_string(err.Code()) + ")";
  }
  network::DispatcherQueue::GetDispatcherQueue()->AddDispatch(new ReplyDispatcher);
  // The transport's health check ends the process it judges lost (a worker
  // that stopped polling, all its links failed): a failed run, said so,
  // never an abort. The check runs on the transport's connection thread,
  // under its lock, so nothing of the run can end in order from here.
  network::RegisterExceptionHandler([](int) {
    std::cerr << "quarload: data door: the transport's health check ended the run (a worker stopped polling, or "
                 "its connections failed for good); the writes in flight are unknown"
              << std::endl;
    std::cout.flush();
    std::_Exit(1);
  });
  return "";
}

void StopDataDoor() {
  network::DispatcherQueue::GetDispatcherQueue()->Clear();
  network::GlobalClear();
  network::RegisterExceptionHandler(nullptr);
  network::transport::UninstallDataTransports();
}

Summary RunDataLoad(const Options& o, uint32_t sub_queue, std::ostream* progress, VersionSource* versions, AckLog* log,
                    OwnerFollow* owners) {
  return RunJobs(
      o, progress, versions, log,
      [&](RunState* sh, std::vector<std::unique_ptr<Job>>& jobs) {
        std::vector<std::thread> callers;
        for (int j = 0; j < o.jobs; ++j) {
          callers.emplace_back(RunCaller, sh, jobs[static_cast<size_t>(j)].get(), sub_queue,
                               static_cast<uint64_t>(j) * 1000003u + 1);
        }
        for (std::thread& t : callers) t.join();
      },
      owners);
}

}  // namespace zelbo::tolm::quarload

namespace zelbo::tolm::quarload {

CheckSummary CheckLogDataDoor(const Options& o, const std::map<int32_t, uint32_t>& sub_queues) {
  CheckSummary failed;
  const std::unique_ptr<CheckState> check = CheckState::FromLog(o.check_log, kDataDoorCheckUnits, &failed);
  if (check == nullptr) return failed;
  std::atomic<bool> down{false};
  std::vector<std::thread> readers;
  for (int j = 0; j < o.jobs; ++j)
    readers.emplace_back(CheckCaller, std::cref(o), std::cref(sub_queues), check.get(), &down);
  for (std::thread& t : readers) t.join();
  return check->Take();
}

}  // namespace zelbo::tolm::quarload
