/*
 * Turns network requests into IOs for a region and their outcomes back into replies. A constructor
 * copies the request's addressing into the IO and stamps the reply; the write constructors also
 * take their payload from the controller's attachment. Commit is called once with the result code
 * and owns the object from then on: it fills the reply, runs the done closure, records its own
 * latency and calls the optional callback, after which the IO is deleted. Because the reply goes
 * out before the callback, the byte counts the callback needs are kept in locals.
 */
#include "kv/quarnode/message/net_io.h"

#include <fmt/ostream.h>

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/block_size.h"
#include "common/buffer/ioslice_stream.h"
#include "common/error.h"
#include "common/perf_clock/perf_clock.h"
#include "kv/quarnode/perf/thread_counters.h"
#include "network/messages/message.h"
#include "network/protocol/controller.h"
#include "network/protocol/protocol_server.h"
#include "network/utils/conversion.h"
#include "ssmessage.pb.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace {

// Signed, to match the offsets it divides and aligns.
constexpr int64_t kIoBlock = TOLM_BLOCK_SIZE;

// Runs the closure when destroyed unless released: a reply goes out and the
// request ends even when an exception leaves Commit.
class ReplyGuard {
 public:
  // A null closure is accepted, and the guard then does nothing.
  explicit ReplyGuard(network::Closure* done) : done_(done) {}
  ~ReplyGuard() {
    if (done_ != nullptr) done_->Run();
  }
  // A copy would run the same closure a second time.
  ReplyGuard(const ReplyGuard&) = delete;
  ReplyGuard& operator=(const ReplyGuard&) = delete;
  // Sends the reply now.
  void Run() {
    network::Closure* done = done_;
    // Cleared before the call, so the destructor finds null and the closure runs at most once,
    // even if it throws.
    done_ = nullptr;
    if (done != nullptr) done->Run();
  }

 private:
  network::Closure* done_;
};

// The commit's own latency, into the worker's reply-commit point.
class CommitTimer {
 public:
  // On a thread without counters, or with recording off, start_ stays 0 and Stop records nothing.
  CommitTimer() : counters_(perf::ThreadCounters::GetTlCounter()) {
    if (counters_ != nullptr && counters_->logger_.enabled()) start_ = common::PerfClock::FioNow();
  }
  // Called between the reply and the callback, so the sample covers building and sending the reply
  // but not the callback's work. The destructor does not call it: a commit left by an exception
  // gives no sample.
  void Stop() {
    if (start_ != 0) {
      counters_->logger_.Record(perf::ThreadCounters::kReplyCommit, common::PerfClock::FioNow() - start_);
    }
  }

 private:
  perf::ThreadCounters* counters_;
  uint64_t start_ = 0;
};

// The reply's stamps from its request.
template <typename Request, typename Reply>
void StampReply(const Request* request, Reply* response) {
  response->SetPriority(request->priority);
  // Commit sets this field again from version_, which starts out as the same request value.
  response->region_version = request->region_version;
}

// A write's checks of what the region reports against the request; a
// mismatch is a fault of the server.
void CheckWritten(const WriteIO& io, uint32_t written) {
  const int64_t data_offset = io.slice_.offset();
  // The region must report the block that holds the first byte: with 4096-byte blocks, offset 5000
  // lies in block 1.
  const auto slice_lba = static_cast<uint32_t>(data_offset / kIoBlock);
  TOLM_ASSERT(slice_lba == io.written_.lba);
  // The region may count either the request's bytes or the whole blocks they touch. With 4096-byte
  // blocks, 1000 bytes at offset 5000 may be reported as 1000, or as 4096 for the range from 4096
  // to 8192. Any other count fails the assertion.
  if (static_cast<int64_t>(written) != io.length_) {
    const int64_t aligned_offset = TOLM_ALIGN_DOWN(data_offset, kIoBlock);
    const int64_t aligned_end = TOLM_ALIGN_UP(io.slice_.offset_end(), kIoBlock);
    const auto written_size = static_cast<int64_t>(written);
    TOLM_ASSERT(aligned_end - aligned_offset == written_size);
  }
}

// The commit of a write or a clone write: the reply, then the callback with
// the bytes the region reports in both outcomes.
template <typename IO>
void CommitWrite(IO* io, int code) {
  // Decided at compile time, so a plain write's instance does not contain the calls that only a
  // clone write has.
  constexpr bool kClone = std::is_same_v<IO, NetCloneWriteIO>;
  CommitTimer timer;
  // Takes ownership: the IO is deleted when Commit returns or an exception leaves it, so the
  // caller must not touch it afterwards. Declared before the guard, it is destroyed after it, and
  // the IO outlives the sending of the reply.
  std::unique_ptr<IO> self(io);
  auto* response = io->response_;
  response->region_version = io->version_;
  const uint32_t written = io->written_bytes();
  {
    ReplyGuard guard(io->done_);
    response->region_sn = io->region_sn_;
    response->offset = io->slice_.offset();
    if (code != 0) {
      const common::Error err(code);
      response->result_code = err.Code();
      // The peer is told that nothing was written, even when the region reports some bytes and the
      // callback receives that count.
      response->written = 0;
      // An outcome marked as expected is logged at info, any other failure at warning.
      bool expected = err.Code() == -error::kErrorSSWriteVersionEarlier;
      if constexpr (kClone) {
        if (err.Code() == -error::kErrorSSDataNeedPadding) {
          // Has to precede the log and the reply, since it fills the bitmap that both of them
          // show.
          io->SetReplyPadding();
          expected = true;
        }
      }
      if (expected) {
        TLOG_LIMIT(slot_logger, info, 1, 1, "request: {} response: {}, err={}", fmt::streamed(*io->request_),
                   fmt::streamed(*response), err);
      } else if constexpr (kClone) {
        // A clone write refused by the dispatcher has no controller, and its attachment size is
        // then logged as 0.
        const uint64_t attached = io->controller_ != nullptr ? io->controller_->RequestAttachment().size() : 0;
        TLOG_LIMIT(slot_logger, warning, 1, 1, "request: {} attachment size: {} response: {}, err={}",
                   fmt::streamed(*io->request_), attached, fmt::streamed(*response), err);
      } else {
        TLOG_LIMIT(slot_logger, warning, 1, 1, "request: {} response: {}, err={}", fmt::streamed(*io->request_),
                   fmt::streamed(*response), err);
      }
    } else {
      CheckWritten(*io, written);
      response->result_code = 0;
      response->written = static_cast<int32_t>(written);
      TLOG_DEBUG(slot_logger, "request: {} response: {} written_bytes={}", fmt::streamed(*io->request_),
                 fmt::streamed(*response), written);
    }
    // The reply leaves here and not at the closing brace. From this point on the request, the
    // reply and the controller are not used.
    guard.Run();
  }
  timer.Stop();
  // The IO is still held by self, so its callback can be read and called here.
  if (io->callback_) io->callback_(code, written);
}

}  // namespace

// ---- writes ----

NetWriteIO::NetWriteIO(network::Controller* cntl, const network::RegionWriteRequest* request,
                       network::RegionWriteReply* response, network::Closure* done)
    : request_(request), response_(response), done_(done) {
  type_ = kTypeWrite;
  priority_ = request->priority;
  slot_sn_ = request->slot_sn;
  region_sn_ = request->region_sn;
  version_ = request->region_version;
  offset_ = request->offset;
  // The length is what arrived in the attachment, not a field of the request.
  length_ = static_cast<int64_t>(cntl->RequestAttachment().size());
  slice_ = common::OffsetSlice(request->offset, cntl->RequestAttachment());
  StampReply(request, response);
}

NetWriteIO::~NetWriteIO() = default;

void NetWriteIO::Commit(int code) { CommitWrite(this, code); }

NetCloneWriteIO::NetCloneWriteIO(network::Controller* cntl, const network::CloneRegionWriteRequest* request,
                                 network::CloneRegionWriteReply* response, network::Closure* done)
    : controller_(cntl), request_(request), response_(response), done_(done) {
  type_ = kTypeCloneWrite;
  priority_ = request->priority;
  slot_sn_ = request->slot_sn;
  region_sn_ = request->region_sn;
  version_ = request->region_version;
  offset_ = request->offset;
  // Keeps the length asked for, while the slice below holds at most the bytes that arrived, so the
  // two can differ.
  length_ = request->length;
  StampReply(request, response);
  // With no attachment to read, the slice and the paddings stay empty. The reply is already
  // stamped, so Commit can still send the refusal.
  if (cntl == nullptr) return;  // refused by the dispatcher
  // Shares the received blocks; a data part shorter than asked gives fewer
  // bytes, and the dispatcher then refuses the request.
  const common::IOSlice& att = cntl->RequestAttachment();
  // A negative length is taken as 0; converted directly it would become a huge unsigned count.
  const auto length = static_cast<uint64_t>(std::max<int32_t>(request->length, 0));
  common::IOSlice data;
  att.append_to(&data, length, 0);
  slice_ = common::OffsetSlice(request->offset, std::move(data));
  // The attachment holds the data, then parent_head bytes, then parent_tail bytes. With a length
  // of 1000, a head of 904 and a tail of 2192, the paddings start at 1000 and 1904. Without a head
  // the tail follows the data directly.
  uint64_t pos = length;
  const int16_t head = request->parent_head;
  const int16_t tail = request->parent_tail;
  if (head > 0) {
    unaligned_ = std::make_unique<Unaligned>();
    common::IOSlice pad;
    att.append_to(&pad, static_cast<uint64_t>(head), pos);
    // Paddings are keyed by block number: with 4096-byte blocks, a request at offset 5000 files
    // its head under block 1.
    unaligned_->padding_data_.emplace(static_cast<uint32_t>(request->offset / kIoBlock), std::move(pad));
    pos += static_cast<uint64_t>(head);
  }
  if (tail > 0) {
    if (!unaligned_) unaligned_ = std::make_unique<Unaligned>();
    // The tail belongs to the block of the byte just after the data. For 1000 bytes at offset 5000
    // that is byte 6000, in block 1 like the head, so emplace inserts nothing. For 4000 bytes it
    // is byte 9000, and the tail is filed under block 2.
    common::IOSlice pad;
    att.append_to(&pad, static_cast<uint64_t>(tail), pos);
    // A tail in the head's block leaves the head in place.
    unaligned_->padding_data_.emplace(static_cast<uint32_t>((request->offset + slice_.data().size()) / kIoBlock),
                                      std::move(pad));
  }
}

NetCloneWriteIO::~NetCloneWriteIO() = default;

// Tells the peer which end blocks still need padding, as bits in the reply's bitmap. The bitmap is
// 0 when no padding was sent and none is listed as needed.
void NetCloneWriteIO::SetReplyPadding() {
  uint8_t bits = 0;
  if (unaligned_) {
    // These are the same block numbers the constructor uses as keys: with 4096-byte blocks, data
    // from 5000 to 9000 gives first 1 and last 2.
    const auto first = static_cast<uint32_t>(slice_.offset() / kIoBlock);
    const auto last = static_cast<uint32_t>(slice_.offset_end() / kIoBlock);
    for (const uint32_t lba : unaligned_->need_paddings_) {
      if (unaligned_->padding_index_.contains(lba)) continue;
      // The head is tested first, so when the data starts and ends in one block only the head bit
      // is set. A block between the two ends sets no bit.
      if (lba == first) {
        bits |= network::kCloneNeedHead;
      } else if (lba == last) {
        bits |= network::kCloneNeedTail;
      }
    }
  }
  response_->sparse_bitmap = bits;
}

void NetCloneWriteIO::Commit(int code) { CommitWrite(this, code); }

NetDiscardIO::NetDiscardIO(network::Controller* /*cntl*/, const network::RegionDiscardRequest* request,
                           network::RegionDiscardResponse* response, network::Closure* done)
    : request_(request), response_(response), done_(done) {
  type_ = kTypeDiscard;
  priority_ = request->priority;
  slot_sn_ = request->slot_sn;
  region_sn_ = request->region_sn;
  version_ = request->region_version;
  offset_ = request->offset;
  // The braces reject a signed source at compile time, so the length is widened as an unsigned
  // value: 3000000000 stays positive.
  length_ = static_cast<int64_t>(uint64_t{request->length});
  StampReply(request, response);
}

NetDiscardIO::~NetDiscardIO() = default;

// Keeps the order of CommitWrite: count first, then reply, timer and callback, with the IO deleted
// on return. A discard carries no payload slice, so the reply's offset comes from offset_, and the
// region's count is passed on as reported.
void NetDiscardIO::Commit(int code) {
  CommitTimer timer;
  std::unique_ptr<NetDiscardIO> self(this);
  response_->region_version = version_;
  const uint32_t discarded = written_bytes();
  {
    ReplyGuard guard(done_);
    response_->region_sn = region_sn_;
    response_->offset = offset_;
    if (code != 0) {
      const common::Error err(code);
      response_->result_code = err.Code();
      response_->discarded_len = 0;
      if (err.Code() == -error::kErrorSSWriteVersionEarlier) {
        TLOG_LIMIT(slot_logger, info, 1, 1, "request: {} response: {}, err={}", fmt::streamed(*request_),
                   fmt::streamed(*response_), err);
      } else {
        TLOG_LIMIT(slot_logger, warning, 1, 1, "request: {} response: {}, err={}", fmt::streamed(*request_),
                   fmt::streamed(*response_), err);
      }
    } else {
      response_->result_code = 0;
      response_->discarded_len = static_cast<int32_t>(discarded);
      TLOG_DEBUG(slot_logger, "request: {} response: {} discard_bytes={}", fmt::streamed(*request_),
                 fmt::streamed(*response_), discarded);
    }
    guard.Run();
  }
  timer.Stop();
  if (callback_) callback_(code, discarded);
}

// ---- reads ----

NetReadIO::NetReadIO(network::Controller* cntl, const network::RegionReadRequest* request,
                     network::RegionReadReply* response, network::Closure* done)
    : controller_(cntl), request_(request), response_(response), done_(done), reply_limit_(network::MaxMessageData()) {
  type_ = kTypeRead;
  priority_ = request->priority;
  slot_sn_ = request->slot_sn;
  region_sn_ = request->region_sn;
  version_ = request->region_version;
  read_.Init(request->offset, static_cast<uint64_t>(int64_t{request->length}));
  bypass_cache_ = (request->flags & network::kReadFlagBypassCache) != 0;
  StampReply(request, response);
}

NetReadIO::~NetReadIO() = default;

// Unlike a write, a read can still fail while its reply is being built. The code then changes from
// 0 to that error, and both the reply and the callback get the new value.
void NetReadIO::Commit(int code) {
  CommitTimer timer;
  std::unique_ptr<NetReadIO> self(this);
  response_->region_version = version_;
  // Stays 0 unless data is attached, so the callback of a failed read is given 0 bytes.
  uint32_t attached = 0;
  {
    ReplyGuard guard(done_);
    const int32_t request_length = request_->length;
    common::IOSlice data;
    if (code == 0) {
      // Spans the merge and the preparation of the message, so that a failed buffer allocation
      // surfaces as short data or an error code below.
      common::ioslice::AllocFailureScope tolerate;
      if ((request_->flags & network::kReadFlagSparse) != 0) {
        // Fills the reply's bitmap and may return fewer bytes than were asked for, so the exact
        // size check of a full read does not apply here.
        data = read_.GetSparseData(response_->sparse_bitmap, network::kSparseBitmapBytes);
        // The bound holds only for a read that starts and ends on block boundaries. With 4096-byte
        // blocks, 1000 bytes at offset 5000 touch the whole block from 4096 to 8192, which is more
        // than the length asked for.
        if (read_.offset_ == read_.aligned_offset_ &&
            read_.offset_ + static_cast<int64_t>(read_.length_) == read_.aligned_end_) {
          const uint64_t read_bytes = data.size();
          TOLM_CHECK_LE(read_bytes, static_cast<uint64_t>(request_length));
        }
        response_->flags = network::kReadFlagSparse;
      } else {
        data = read_.MergeFullData();
        // Short only when the zero fill got no memory: never sent as data.
        if (data.size() != static_cast<uint64_t>(request_length)) {
          data.clear();
          code = -error::kErrorNoMemory;
        }
      }
      // Runs for sparse and full reads alike, but not after a failed merge, whose error it would
      // overwrite.
      if (code == 0) code = network::PrepareMessageData(&data, reply_limit_);
    }
    response_->region_sn = region_sn_;
    response_->offset = read_.offset_;
    if (code != 0) {
      const common::Error err(code);
      response_->result_code = err.Code();
      response_->read_length = 0;
      // The sparse branch may have set the flags and the bitmap before the preparation failed.
      // Both are reset, so that a failed reply does not describe data it does not carry.
      response_->flags = 0;
      std::fill(std::begin(response_->sparse_bitmap), std::end(response_->sparse_bitmap), 0);
      TLOG_LIMIT(slot_logger, warning, 1, 1, "request: {}, response: {}, err={}", fmt::streamed(*request_),
                 fmt::streamed(*response_), err);
    } else {
      // Counted before the move below, as read_length and the callback both need the size.
      attached = static_cast<uint32_t>(data.size());
      response_->result_code = 0;
      response_->read_length = static_cast<int32_t>(attached);
      controller_->ResponseAttachment() = std::move(data);
      TLOG_DEBUG(slot_logger, "request: {} response: {} attachment size: {}", fmt::streamed(*request_),
                 fmt::streamed(*response_), attached);
    }
    guard.Run();
  }
  timer.Stop();
  if (callback_) callback_(code, attached);
}

NetDirectReadIO::NetDirectReadIO(network::Controller* cntl, const network::RegionDirectReadRequest* request,
                                 network::RegionDirectReadResponse* response, network::Closure* done)
    : controller_(cntl), request_(request), response_(response), done_(done), reply_limit_(network::MaxMessageData()) {
  type_ = kTypeDirectRead;
  priority_ = request->priority;
  slot_sn_ = request->slot_sn;
  region_sn_ = request->region_sn;
  version_ = request->region_version;
  read_.Init(request->offset, static_cast<uint64_t>(int64_t{request->length}));
  bypass_cache_ = false;
  StampReply(request, response);
}

NetDirectReadIO::~NetDirectReadIO() = default;

// The index is the default: the reply carries block locations unless the request's data flag asks
// for the bytes themselves.
bool NetDirectReadIO::should_direct_read() const { return (request_->flags & network::kDirectReadFlagData) == 0; }

// Returns the bytes attached, or an error code. The reply's length and the attachment are set only
// after the size check and the preparation have passed, so a failure leaves both untouched.
int NetDirectReadIO::respond_data() {
  common::ioslice::AllocFailureScope tolerate;
  common::IOSlice data = read_.MergeFullData();
  // Short only when the zero fill got no memory.
  if (data.size() != static_cast<uint64_t>(int64_t{request_->length})) return -error::kErrorNoMemory;
  if (const int rc = network::PrepareMessageData(&data, reply_limit_); rc != 0) return rc;
  const auto n = static_cast<int>(data.size());
  response_->data_len = static_cast<uint32_t>(n);
  controller_->ResponseAttachment() = std::move(data);
  return n;
}

// Describes where the data lies instead of sending it: each location becomes a map entry keyed by
// its block number, and the encoded map becomes the attachment. Returns the data bytes described,
// while the encoded size goes into index_length. With no locations it returns 0, which Commit
// takes as success.
int NetDirectReadIO::respond_index() {
  ssmessagepb::ReadRegionIndexResponse message;
  auto* index_map = message.mutable_index()->mutable_index_map();
  int total = 0;
  for (const object::DataLocation& pos : read_.locations_) {
    // The window's last_lba_ is exclusive, and an extent must end within it: with a window from 10
    // to 14, an extent at block 12 may cover at most two blocks.
    TOLM_ASSERT(pos.lba >= read_.first_lba_ && pos.lba < read_.last_lba_);
    TOLM_ASSERT(pos.lba + pos.length / TOLM_BLOCK_SIZE <= read_.last_lba_);
    slotmsgpb::RegionBlockExtent& extent = (*index_map)[pos.lba];
    *extent.mutable_region_block() = pos.block;
    extent.set_length(static_cast<int64_t>(pos.length));
    extent.set_version(pos.version);
    total += static_cast<int>(pos.length);
  }
  // Opened before the encoding, so that its failure count can tell a lack of memory from any other
  // serialization failure.
  common::ioslice::AllocFailureScope tolerate;
  common::IOSlice encoded;
  {
    // The inner scope destroys the stream before the encoded bytes are prepared and measured.
    common::IOSliceAsZeroCopyOutputStream out(&encoded);
    if (!message.SerializeToZeroCopyStream(&out)) {
      return tolerate.failures() != 0 ? -error::kErrorNoMemory : -error::kErrorKvSerializeFailed;
    }
  }
  // A wide window's index can outgrow what one reply carries.
  if (const int rc = network::PrepareMessageData(&encoded, reply_limit_); rc != 0) return rc;
  response_->set_index_length(static_cast<uint32_t>(encoded.size()));
  controller_->ResponseAttachment() = std::move(encoded);
  return total;
}

// Sends either the index or the data, as the request's flag decides. A failure while building that
// reply replaces the region's success in both the reply and the callback.
void NetDirectReadIO::Commit(int code) {
  CommitTimer timer;
  std::unique_ptr<NetDirectReadIO> self(this);
  response_->region_version = version_;
  int result = code;
  uint32_t bytes = 0;
  {
    ReplyGuard guard(done_);
    response_->region_sn = region_sn_;
    response_->offset = read_.offset_;
    if (code == 0) {
      const int n = should_direct_read() ? respond_index() : respond_data();
      // One integer carries both outcomes: 8192 gives result 0 and 8192 bytes, a negative value
      // becomes the result with 0 bytes, and 0 is a success without data.
      result = n <= 0 ? n : 0;
      bytes = n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    if (result != 0) {
      const common::Error err(result);
      response_->result_code = err.Code();
      response_->set_index_length(0);
      TLOG_LIMIT(slot_logger, warning, 1, 1,
                 "request: {}, response: {} META: {{region_sn: {}, offset: {}, "
                 "region_version: {}, view_version: {}}}, err={}",
                 fmt::streamed(*request_), fmt::streamed(static_cast<const network::Message&>(*response_)),
                 int64_t{response_->region_sn}, int64_t{response_->offset}, int64_t{response_->region_version},
                 int64_t{response_->view_version}, err);
    } else {
      response_->result_code = 0;
      TLOG_DEBUG(slot_logger,
                 "request: {} response: {} META: {{region_sn: {}, offset: {}, region_version: {}, "
                 "view_version: {}}} attachment size: {}",
                 fmt::streamed(*request_), fmt::streamed(static_cast<const network::Message&>(*response_)),
                 int64_t{response_->region_sn}, int64_t{response_->offset}, int64_t{response_->region_version},
                 int64_t{response_->view_version}, controller_->ResponseAttachment().size());
    }
    // Comes after the debug line, which still reads the controller's attachment; nothing of the
    // request is used once the closure has run.
    guard.Run();
  }
  timer.Stop();
  if (callback_) callback_(code == 0 ? result : code, bytes);
}

}  // namespace zelbo::tolm::kv::qn
