/*
 * Makes blocking calls to other servers' RegionService and turns each outcome into one
 * common::Error. Both public readers first pass the address through CheckTrustedPeer, so a refused
 * peer never reaches the stub cache. They then go through CallRegionPeer, which sorts the outcome
 * into a stage; the readers log and return according to that stage. ReadCopyIndex adds paging,
 * with a bounded retry around each page, while ReadRemoteIndexLba asks once. The stub cache is the
 * state shared between calls: a failed connection removes its stub there, which lets a retry
 * connect afresh.
 */
#include "kv/quarnode/rpcclient/peer_call.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "common/rpc/controller.h"
#include "common/rpc/errno.h"
#include "kv/quarnode/proto/block_index.h"
#include "kv/quarnode/proto/peer_address.h"
#include "kv/quarnode/proto/proto_codes.h"
#include "kv/quarnode/proto/reply_header.h"
#include "kv/quarnode/rpcclient/slot_server_stub.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace pb = slotserverpb;

// The network test comes first, so is_storage_server is asked only about addresses that passed it.
// With no is_storage_server set, the network alone decides. The first failing test supplies the
// logged reason.
int CheckTrustedPeer(std::string_view address, const PeerTrust& trust, std::string_view what, std::string_view caller) {
  const char* reason = nullptr;
  if (proto::CheckPeerInNetwork(address, trust.cluster_network) != 0) {
    reason = "not an ip:port inside the cluster network";
  } else if (trust.is_storage_server && !trust.is_storage_server(common::ServerAddress(std::string(address)))) {
    reason = "not a storage server of the cluster";
  }
  if (reason == nullptr) return 0;
  TLOG_WARN(slot_logger, "refused peer {}={} named by caller {}: {} {}", what, address,
            caller.empty() ? std::string_view("(unknown)") : caller, reason, trust.cluster_network);
  return -error::kErrorKvInvalidParameters;
}

PeerCallResult CallRegionPeer(SlotServerStubCache& cache, const common::ServerAddress& peer, int64_t timeout_ms,
                              const PeerInvoke& invoke) {
  PeerCallResult r;
  std::shared_ptr<SlotServerStub> holder;
  SlotServerOptions options;
  options.address = peer;
  r.error = cache.Create(options, &holder);
  if (r.error.Code() != 0) {
    r.stage = PeerCallResult::kNoStub;
    return r;
  }
  // Held for the whole call: a concurrent Remove only unlinks the stub.
  std::shared_ptr<pb::RegionService_Stub> stub = holder->stub();

  common::rpc::Controller cntl;
  // Zero and negative settings all reach the controller as 0.
  cntl.set_timeout_ms(timeout_ms > 0 ? timeout_ms : 0);
  const pb::ResponseHeader* header = invoke(*stub, &cntl);
  // Both ends are recorded before the failure check, so the callers' error logs can name them for
  // failed calls too.
  r.remote = cntl.remote_side();
  r.local = cntl.local_side();
  if (cntl.Failed()) {
    r.stage = PeerCallResult::kCallFailed;
    // The controller's code is positive, but Code() of the resulting error is negative: a
    // time-out, 1008 here, reads as -1008 to callers.
    r.error = common::Error(cntl.ErrorCode(), cntl.ErrorText().c_str());
    // After a time-out the connection may still be good, so its stub is kept. stub_dropped takes
    // Remove's answer, which decides whether callers log the removal.
    if (cntl.ErrorCode() != common::rpc::ERPCTIMEDOUT) r.stub_dropped = cache.Remove(peer, holder.get());
    return r;
  }
  // A reply without a header leaves r.error at its default and so counts as success.
  if (header != nullptr) r.error = proto::ErrorFromHeader(*header);
  r.stage = r.error.Code() != 0 ? PeerCallResult::kReplyFailed : PeerCallResult::kOk;
  return r;
}

namespace {

// The doubled braces print as single ones. The text is built once per pull and repeated in its log
// lines.
std::string DescribeSource(const CopyIndexSource& s) {
  return fmt::format("{{source_addr={}, source_slot_sn={}, source_region_sn={}, copy_version={}}}", s.address,
                     s.slot_sn, s.region_sn, s.version);
}

// The LBAs of a page must rise from the page's first LBA: anything else would
// make the pull repeat or skip blocks, or never end.
// What a source answers while its node is still opening the slot and its
// regions (after a restart): worth asking again shortly.
bool SourceNotOpenYet(const common::Error& err) {
  const int code = err.Code();
  // A slot that is not found may still be opening, so it is in this list; a region that is not
  // found is not, and ends the pull at once.
  return code == -error::kErrorSSRegionNotReady || code == -error::kErrorSSSlotNotFound ||
         code == -error::kErrorSSSlotClosing;
}

// A source whose node is starting again refuses connections until it
// listens: the call could not connect at all (a broken connection, a
// time-out or an answer is something else).
bool SourceNotListening(const PeerCallResult& r) {
  // CallRegionPeer treats this failure as a reason to drop the stub, so asking again goes through
  // a newly built one.
  return r.stage == PeerCallResult::kCallFailed && r.error.Code() == -EHOSTDOWN;
}

// One page call; a source not open or not listening yet is asked again a
// bounded time.
PeerCallResult CallIndexPage(SlotServerStubCache& cache, const common::ServerAddress& peer,
                             const PeerCallOptions& options, const std::string& desc,
                             const pb::ReadRegionIndexRequest& req, pb::ReadRegionIndexResponse* page) {
  // A negative wait counts as 0, and a positive time-out caps it: a wait of 10000 with a time-out
  // of 200 becomes 200. Without a time-out the wait stands as configured.
  int64_t wait_ms = std::max<int64_t>(options.not_ready_wait_ms, 0);
  if (options.timeout_ms > 0) wait_ms = std::min(wait_ms, options.timeout_ms);
  // At least 1 ms, so that a pause of zero cannot turn the loop into a busy spin.
  const auto pause = std::chrono::milliseconds(std::max<int64_t>(options.not_ready_pause_ms, 1));
  // Set anew for each page, so one slow page does not use up the next one's wait. It limits when
  // another ask may start, not how long a running call takes.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (int asks = 1;; ++asks) {
    // The same message serves every attempt; without this, a header left from a refused attempt
    // could be read as the new answer.
    page->Clear();
    PeerCallResult r = CallRegionPeer(cache, peer, options.timeout_ms,
                                      [&](pb::RegionService_Stub& stub, common::rpc::Controller* cntl) {
                                        stub.ReadRegionIndex(cntl, &req, page, nullptr);
                                        return page->has_header() ? &page->header() : nullptr;
                                      });
    const bool not_open = r.stage == PeerCallResult::kReplyFailed && SourceNotOpenYet(r.error);
    // The pause is counted in before sleeping, so the thread never sleeps just to find the wait
    // spent. With a wait of 300 and a pause of 200, a refusal at 10 ms is asked again (210 is
    // within 300), while one at 220 ms is returned (420 is not). A wait of 0 gives exactly one
    // ask.
    if ((!not_open && !SourceNotListening(r)) || std::chrono::steady_clock::now() + pause > give_up) return r;
    TLOG_WARN(slot_logger,
              "ReadRegionIndex source not {} yet, asking again in {} ms, options: {}, offset={}, "
              "asks={}, err: {}, remote: {}",
              not_open ? "open" : "listening", pause.count(), desc, req.offset(), asks, r.error, r.remote);
    std::this_thread::sleep_for(pause);
  }
}

// Checks that LBAs rise strictly, starting no lower than the block at offset. For offset 8192 the
// minimum is 2: LBAs 2, 5 pass, while 1, 5 or 2, 2 fail. Gaps are allowed, and an empty page
// passes.
bool PageIsOrdered(const pb::ReadRegionIndexResponse& page, int64_t offset) {
  int64_t next_min = offset / proto::kBlockSize;
  for (const pb::RegionIndex& e : page.indexs()) {
    if (static_cast<int64_t>(e.lba()) < next_min) return false;
    // Widened before adding 1, so the largest 32-bit LBA does not wrap to 0.
    next_min = static_cast<int64_t>(e.lba()) + 1;
  }
  return true;
}

}  // namespace

// Entries are appended page by page, so after an error *entries may still hold the pages taken
// before it. Callers must go by the returned error, not by whether the vector is empty.
common::Error ReadCopyIndex(SlotServerStubCache& cache, const CopyIndexSource& source, int64_t region_size,
                            int64_t limit, const PeerCallOptions& options,
                            std::vector<slotserverpb::RegionIndex>* entries) {
  if (int rc = CheckTrustedPeer(source.address, options.trust, "source_slot_addr", ""); rc != 0) {
    return common::Error(rc);
  }
  // A limit of 0 would make an empty page count as full, leaving no last LBA from which to go on.
  if (limit < 1) return common::Error(proto::kEinval);
  const common::ServerAddress peer(source.address);
  const std::string desc = DescribeSource(source);

  int64_t offset = 0;
  bool flush = true;
  for (;;) {
    pb::ReadRegionIndexRequest req;
    req.set_slot_sn(source.slot_sn);
    req.set_region_sn(source.region_sn);
    req.set_version(source.version);
    req.set_offset(offset);
    req.set_flush(flush);
    req.set_limit(limit);
    pb::ReadRegionIndexResponse page;
    // The request is not changed between attempts, so a first page that is asked again still
    // starts at 0 with flush set.
    PeerCallResult r = CallIndexPage(cache, peer, options, desc, req, &page);
    switch (r.stage) {
      case PeerCallResult::kNoStub:
        return r.error;
      case PeerCallResult::kCallFailed:
        TLOG_ERROR(slot_logger,
                   "ReadRegionIndex cntl failed, options: {}, offset={}, read_limit={}, flush={}, err: {}, "
                   "remote: {}, local: {}",
                   desc, offset, limit, flush ? 1 : 0, r.error, r.remote, r.local);
        if (r.stub_dropped) {
          TLOG_ERROR(slot_logger,
                     "ReadRegionIndex cntl failed, options: {}, offset={}, read_limit={}, flush={}, err: {}, "
                     "remove slot server stub: {}",
                     desc, offset, limit, flush ? 1 : 0, r.error, peer);
        }
        return r.error;
      case PeerCallResult::kReplyFailed:
        TLOG_ERROR(slot_logger,
                   "ReadRegionIndex response failed, options: {}, offset={}, read_limit={}, flush={}, err: {}, "
                   "remote: {}, local: {}",
                   desc, offset, limit, flush ? 1 : 0, r.error, r.remote, r.local);
        return r.error;
      case PeerCallResult::kOk:
        break;
    }
    // Checked before anything is appended, so a bad page adds no entries. If a source ignores the
    // offset and sends LBAs 0, 1 again for offset 8192, the minimum of 2 rejects them and the loop
    // ends.
    if (page.indexs_size() > limit || !PageIsOrdered(page, offset)) {
      TLOG_ERROR(slot_logger,
                 "ReadRegionIndex response bad page, options: {}, offset={}, read_limit={}, flush={}, "
                 "indexs.size={}, remote: {}",
                 desc, offset, limit, flush ? 1 : 0, page.indexs_size(), r.remote);
      return common::Error(error::kErrorSSBadRegionIndexValue);
    }
    TLOG_INFO(slot_logger,
              "ReadRegionIndex response success, options: {}, offset={}, read_limit={}, flush={}, indexs.size={}, "
              "region_size={}",
              desc, offset, limit, flush ? 1 : 0, page.indexs_size(), region_size);
    int64_t next = offset;
    // Must run before the entries are moved out below, as it reads the page to find the next
    // offset. With a limit of 2, LBAs 0, 1 give 8192: another page for a region of 16384 bytes,
    // the end for one of 8192.
    const bool more = proto::NextIndexPageOffset(page, limit, region_size, &next);
    for (pb::RegionIndex& e : *page.mutable_indexs()) entries->push_back(std::move(e));
    if (!more) break;
    offset = next;
    flush = false;
  }
  return common::Error();
}

// Makes a single attempt: a source that is not open or not listening yet fails at once here,
// unlike in ReadCopyIndex. The offset and length go to the peer unchanged. On any failure *lbas is
// left as it was.
common::Error ReadRemoteIndexLba(SlotServerStubCache& cache, const std::string& address, int32_t slot_sn,
                                 int64_t region_sn, int64_t version, int64_t offset, int64_t length,
                                 const PeerCallOptions& options, std::set<uint32_t>* lbas) {
  if (int rc = CheckTrustedPeer(address, options.trust, "clone_slot_addr", ""); rc != 0) return common::Error(rc);
  const common::ServerAddress peer(address);
  pb::ReadRegionIndexLbaRequest req;
  req.set_slot_sn(slot_sn);
  req.set_region_sn(region_sn);
  req.set_version(version);
  req.set_offset(offset);
  req.set_length(length);
  pb::ReadRegionIndexLbaResponse reply;
  PeerCallResult r =
      CallRegionPeer(cache, peer, options.timeout_ms, [&](pb::RegionService_Stub& stub, common::rpc::Controller* cntl) {
        stub.ReadRegionIndexLba(cntl, &req, &reply, nullptr);
        // The header points into reply, which is declared outside the lambda and so is still alive
        // when CallRegionPeer reads it.
        return reply.has_header() ? &reply.header() : nullptr;
      });
  switch (r.stage) {
    case PeerCallResult::kNoStub:
      return r.error;
    case PeerCallResult::kCallFailed:
      TLOG_ERROR(slot_logger,
                 "ReadRemoteIndexLba cntl failed, remote_addr: {}, slot_sn={}, region_sn={}, version={}, offset={}, "
                 "length={}, err: {}, remote: {}, local: {}",
                 address, slot_sn, region_sn, version, offset, length, r.error, r.remote, r.local);
      if (r.stub_dropped) {
        TLOG_ERROR(slot_logger,
                   "ReadRemoteIndexLba cntl failed, remote_addr: {}, slot_sn={}, region_sn={}, version={}, "
                   "offset={}, length={}, err: {}, remove slot server stub: {}",
                   address, slot_sn, region_sn, version, offset, length, r.error, peer);
      }
      return r.error;
    case PeerCallResult::kReplyFailed:
      TLOG_ERROR(slot_logger,
                 "ReadRemoteIndexLba response failed, remote_addr: {}, slot_sn={}, region_sn={}, version={}, "
                 "offset={}, length={}, err: {}, remote: {}, local: {}",
                 address, slot_sn, region_sn, version, offset, length, r.error, r.remote, r.local);
      return r.error;
    case PeerCallResult::kOk:
      break;
  }
  // Merges into what the caller already holds: {1, 3} with a reply of 2, 3, 9 becomes {1, 2, 3,
  // 9}. The count logged below is the reply's 3, not the two blocks newly added.
  lbas->insert(reply.lbas().begin(), reply.lbas().end());
  TLOG_INFO(slot_logger,
            "ReadRemoteIndexLba response success, remote_addr: {}, slot_sn={}, region_sn={}, version={}, offset={}, "
            "length={}, indexs.size={}",
            address, slot_sn, region_sn, version, offset, length, reply.lbas_size());
  return common::Error();
}

}  // namespace zelbo::tolm::kv::qn
