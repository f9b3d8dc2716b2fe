// The read completion of erasure-coded chunks: the shard replies of a read
// plan turned back into the chunk's bytes and block metas.
//
// Stage 1 joins the data shards' replies of the range; stage 2 combines
// the k data shards, or decodes the stripes with a code shard standing in
// for a missing data shard and appends the code shard's extent (the
// replicated partial stripe), or serves what it can without parity; stage 3
// walks the planned stripes over every usable reply and ends with the tail.
//
// Every step is one template over the read family (normal or sparse); the
// explicit instances at the end are the only ones. Whole units of replies
// are shared by reference; decoded stripes are copied once.
#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "common/buffer/aligned.h"
#include "common/buffer/ioslice.h"
#include "common/error.h"
#include "store/client/chunkclient/io/chunk_core.h"
#include "store/client/chunkclient/io/chunkiorequest.h"
#include "store/client/chunkclient/pgbackend/ec_backend.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store::cc {

namespace {

// Byte alignment of the decode work areas. DecodeShardsData and ConstructStripesData each allocate
// one with AlignedAlloc and give it back with AlignedFree.
constexpr size_t kWorkAlign = 64;

// Integer division cuts off the fraction, so 2999999999 ns gives 2. The result serves as the time
// stamp of the latency records, beside durations that stay in nanoseconds.
int64_t Seconds(uint64_t ns) { return static_cast<int64_t>(ns / 1000000000); }

// What differs between the two families, and nothing else.
uint32_t ReqCount(const ECChunkGroupIORequest* g) { return g->TotalCount(); }
// The static type of the group or request picks the overload, which lets both families share the
// template bodies below. A further family would need its own overload of each accessor as well as
// its own instances.
uint32_t ReqCount(const ECChunkGroupSparseIORequest* g) { return g->SparseIORequestNum(); }
SingleChunkIORequest* ReqAt(const ECChunkGroupIORequest* g, uint32_t i) { return g->GetSingleChunkIORequest(i); }
SparseChunkIORequest* ReqAt(const ECChunkGroupSparseIORequest* g, uint32_t i) { return g->GetSparseIORequest(i); }
bool HasCodeShard(const ECChunkGroupIORequest* g) { return g->HaveCodeShard(); }
bool HasCodeShard(const ECChunkGroupSparseIORequest* g) { return g->HaveCodeShardRequest(); }
uint32_t ExtentLength(const SingleChunkIORequest* r) { return r->GetExtentLength(); }
uint32_t ExtentLength(const SparseChunkIORequest* r) { return r->ex_length; }

template <typename Req>
bool MetaOnly(const Req* r) {
  return IsMetaOnly(r->io_flag);
}

// The reply length: its data, or under the meta-only flag its metas x 64.
template <typename Req>
uint64_t ReplyLen(const Req* r) {
  // Putting metas on the scale of data bytes lets callers compare one length with data offsets:
  // 128 metas count as 8192 bytes. A meta-only reply thus gets its length from its metas alone, so
  // a nonzero length there means that metas are present.
  return MetaOnly(r) ? r->meta.size() << kFooterOrder : r->data.size();
}

// The coded (parity) part of a code shard's reply, which precedes its
// extent. False for a reply whose extent length exceeds what it returned,
// whose coded part is not whole units or whose metas do not match its data:
// such a reply cannot be placed.
template <typename Req>
bool CodedLen(const Req* r, uint32_t unit, uint64_t* coded) {
  // Example with a unit of 4096: a reply of 9216 bytes with an extent of 1024 has a coded part of
  // 8192, two whole units. The meta-only form of the same reply has 144 metas, of which 16 belong
  // to the extent, and (144 - 16) x 64 gives 8192 again.
  const uint64_t ext = ExtentLength(r);
  if (MetaOnly(r)) {
    const uint64_t ext_meta = ext >> kFooterOrder;
    // Both branches test the extent before subtracting. The lengths are unsigned, so an extent
    // longer than the reply would otherwise wrap round to a huge coded length.
    if (ext_meta > r->meta.size()) return false;
    *coded = (r->meta.size() - ext_meta) << kFooterOrder;
  } else {
    if (ext > r->data.size()) return false;
    *coded = r->data.size() - ext;
    // Metas, when there are any, cover the coded units and the extent.
    if (!r->meta.empty() && r->meta.size() != (*coded >> kFooterOrder) + (ext >> kFooterOrder)) return false;
  }
  // A coded length of 0 passes: such a reply consists of the extent alone. The output is already
  // written when the result is false, so callers must test the result before using it.
  return *coded % unit == 0;
}

// The metas of a code shard's coded part (its extent's metas follow them).
template <typename Req>
uint64_t CodedMetaLen(const Req* r) {
  const uint64_t ext_meta = ExtentLength(r) >> kFooterOrder;
  // Gives 0, not a wrapped difference, when the reply has fewer metas than its extent covers, as
  // with a reply that brought data without metas.
  return r->meta.size() > ext_meta ? r->meta.size() - ext_meta : 0;
}

}  // namespace

// The result can be null, so callers test it before they account memory or latency to it.
ChunkCore* ECBackend::ReadCore() const { return ChunkPool::CoreOf(pool_); }

// Takes the decoded bytes as one run starting at (*dest)[0], so the first data_shard_cnt buffers
// of dest must lie back to back, as DecodeUnits lays them out. The time of a successful codec call
// is added to ec_decode_time_ns_, without the append. On a codec error nothing is appended and the
// code is passed on.
int ECBackend::Decode(const std::set<int>& want, const std::vector<void*>& available, std::vector<void*>* dest,
                      common::IOSlice* out, uint32_t size) {
  const uint64_t start = CoreClockNow();
  const int r = ec_impl_->decode(want, available, dest, size);
  if (r != 0) return r;
  ec_decode_time_ns_ += CoreClockNow() - start;
  out->append((*dest)[0], uint64_t{size} * sinfo_.data_shard_cnt);
  return 0;
}

// ---- Stage 1 ----

int ECBackend::CollectPartialReadData(ECChunkGroupIORequest* group_req, common::IOSlice* data, common::IOSlice* meta) {
  // Works on plans of data shards only, in request order. Request 0 can hold two pieces of the
  // range: the one that opens it and, when the range runs into a second stripe, the one that
  // closes it. The output is therefore the head of request 0, then requests 1 to cnt - 1, then the
  // tail of request 0.
  TOLM_ASSERT(group_req->HaveCodeShard() == false);
  TOLM_ASSERT(group_req->TotalCount() <= GetDataShardCnt());
  const uint32_t cnt = group_req->TotalCount();
  if (cnt == 0) return 0;
  const uint64_t U = sinfo_.stripe_unit;
  const uint64_t chunk_id = group_req->chunk_id_;
  SingleChunkIORequest* r0 = group_req->GetSingleChunkIORequest(0);
  const bool meta_only = MetaOnly(r0);
  // Under the meta-only flag an empty data slice is normal, so it ends the collection only for a
  // read that wanted data.
  if (r0->data.empty() && !meta_only) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} read shard data len is null, shard_idx={} stop collect data", chunk_id,
              r0->GetShardIndex());
    return 0;
  }
  // The planned length on the same scale as ReplyLen: a meta-only request counts its metas, which
  // are shifted up to data bytes before the two are compared.
  const auto expected = [](const SingleChunkIORequest* r) -> uint64_t {
    return MetaOnly(r) ? uint64_t{r->meta_length} << kFooterOrder : r->data_length;
  };
  // What is left of the unit in which request 0 starts. With U = 4096 an offset of 1024 gives
  // 3072, and an offset on a unit boundary gives the whole 4096.
  const uint64_t H = r0->offset % U == 0 ? U : U - r0->offset % U;
  uint64_t L = ReplyLen(r0);
  const bool r0_cut = L > expected(r0);
  if (r0_cut) {
    TLOG_WARN(chunkclient_logger,
              "chunk_id={} read shard data len is more than expected, shard_idx={} drop extra read data len={}",
              chunk_id, r0->GetShardIndex(), L - expected(r0));
    L = expected(r0);
  }
  uint64_t head = L;
  uint64_t tail = 0;
  // Example with H = 3072 and two stripes: a reply of 5120 bytes splits into a head of 3072 and a
  // tail of 2048, which belongs behind the other shards' bytes. A reply of exactly H leaves a tail
  // of 0, and one shorter than H is all head.
  if (group_req->stripe_cnt_ == 2 && L >= H) {
    head = H;
    tail = L - H;
  }
  const uint64_t head_meta = head >> kFooterOrder;
  const uint64_t tail_meta = tail >> kFooterOrder;
  const uint64_t r0_meta = r0->meta.size();
  // An uncut reply must have exactly the metas of its data. A cut one may have more, since the
  // surplus metas belong to the dropped bytes: 12288 bytes cut to 8192 need at least 128 metas,
  // and 192 are fine. A reply without metas passes and adds none.
  if (r0_meta != 0 && (r0_cut ? r0_meta < L >> kFooterOrder : r0_meta != L >> kFooterOrder)) {
    TLOG_WARN(chunkclient_logger,
              "chunk_id={} shard_idx={} reply meta len={} does not match its data len={}, shard counted as failed, "
              "stop collect data",
              chunk_id, r0->GetShardIndex(), r0->meta.size(), L);
    return 0;
  }
  if (!meta_only) r0->data.append_to(data, head, 0);
  if (!r0->meta.empty()) r0->meta.append_to(meta, head_meta, 0);
  // Request 1 continues where the head ends, so after a short head its bytes would land at a wrong
  // position in the range. The bytes already appended stay, and the return is still 0: the caller
  // sees the shortfall in the length of data. With a single request nothing follows, so no gap can
  // arise.
  if (L < H && cnt >= 2) {
    TLOG_WARN(chunkclient_logger,
              "chunk_id={} read shard data len is less than expected, shard_idx={} real read head len={} "
              "expected_head_len={} stop collect data, drop read shard data cnt={}",
              chunk_id, r0->GetShardIndex(), L, H, cnt - 1);
    return 0;
  }
  for (uint32_t i = 1; i < cnt; ++i) {
    SingleChunkIORequest* single_response = group_req->GetSingleChunkIORequest(i);
    TOLM_ASSERT(single_response->GetShardIndex() < GetDataShardCnt());
    uint64_t g = ReplyLen(single_response);
    const uint64_t h = expected(single_response);
    bool cut = false;
    if (g > h) {
      TLOG_WARN(chunkclient_logger,
                "chunk_id={} read shard data len is more than expected, shard_idx={} drop extra read data len={}",
                chunk_id, single_response->GetShardIndex(), g - h);
      g = h;
      cut = true;
    }
    const uint64_t g_meta = g >> kFooterOrder;
    const uint64_t got_meta = single_response->meta.size();
    if (got_meta != 0 && (cut ? got_meta < g_meta : got_meta != g_meta)) {
      TLOG_WARN(chunkclient_logger,
                "chunk_id={} shard_idx={} reply meta len={} does not match its data len={}, shard counted as failed, "
                "stop collect data, drop read shard data cnt={}",
                chunk_id, single_response->GetShardIndex(), got_meta, g, cnt - i);
      return 0;
    }
    if (!meta_only) single_response->data.append_to(data, g, 0);
    if (got_meta != 0) single_response->meta.append_to(meta, g_meta, 0);
    // The bytes of a short reply are appended first, as they still extend the prefix; later shards
    // and the tail of request 0 would leave a hole and are dropped. An empty reply stops the walk
    // even when nothing was expected of it.
    if (g == 0 || g < h) {
      TLOG_WARN(chunkclient_logger,
                "chunk_id={} read shard data len is less than expected, shard_idx={} stop collect data, drop read "
                "shard data cnt={}",
                chunk_id, single_response->GetShardIndex(), cnt - 1 - i);
      return 0;
    }
  }
  // Reached only when every other reply came in full, so the second piece of request 0 directly
  // follows the last shard's bytes. Its metas start at head_meta, behind those already used for
  // the head.
  if (tail != 0) {
    if (!meta_only) r0->data.append_to(data, tail, head);
    if (!r0->meta.empty()) r0->meta.append_to(meta, tail_meta, head_meta);
  }
  return 0;
}

// ---- Stage 2 ----

// The unit walk shared by CombineShardsData and the data-shard path of
// DecodeInRepLess: stripe after stripe, unit i from request i (data shard
// i), until a reply ends. `lenient` (the fallback) stops at a request that
// is not for its shard or failed; the combine asserts the plan instead.
// Metas go along while every unit so far brought its own, so that the meta
// output stays a prefix in step with the data. Returns the stripe number
// the walk reached (j + 1 after a stop in stripe j) and whether it appended
// anything.
template <typename Group>
static std::pair<uint32_t, bool> UnitWalk(const Group* group_req, uint32_t k, uint64_t U, bool lenient,
                                          common::IOSlice* data, common::IOSlice* meta) {
  const uint32_t cnt = ReqCount(group_req);
  const uint32_t stripes = group_req->stripe_cnt_;
  bool metas = true;
  bool appended = false;
  for (uint32_t j = 0; j < stripes; ++j) {
    // Offset of stripe j's unit within a shard's reply. It is the same for each shard, since a
    // reply holds one unit per stripe back to back.
    const uint64_t v = uint64_t{j} * U;
    for (uint32_t i = 0; i < k; ++i) {
      // A plan with fewer than k requests ends at its first absent shard, since a unit from a
      // later shard would follow a gap.
      if (i >= cnt) return {j + 1, appended};
      auto* single_response = ReqAt(group_req, i);
      if (lenient) {
        if (single_response->shard_idx != i || !single_response->replied || single_response->ret != 0) {
          return {j + 1, appended};
        }
      } else {
        TOLM_ASSERT(single_response->shard_idx == i);
      }
      const uint64_t len = ReplyLen(single_response);
      // The reply has nothing for this stripe. This also catches a reply that ended exactly on the
      // previous unit boundary, and it keeps the subtraction below from wrapping.
      if (len <= v) return {j + 1, appended};
      const uint64_t r = len - v;
      const uint64_t have_meta = single_response->meta.size();
      if (r >= U) {
        // The metas must reach the end of this unit. With U = 4096 the second unit needs 128
        // metas; a reply with 100 is refused here, although its first unit, needing 64, was
        // already taken.
        if (have_meta != 0 && have_meta < (v + U) >> kFooterOrder) {
          TLOG_WARN(chunkclient_logger,
                    "chunk_id={} shard_idx={} reply meta len={} short of its data len={}, shard counted as failed",
                    single_response->chunk_id, i, have_meta, len);
          return {j + 1, appended};
        }
        // Once a unit comes without metas the flag stays false, so later metas cannot close up
        // over the missing ones and shift against the data.
        metas = metas && have_meta != 0;
        if (!MetaOnly(single_response)) single_response->data.append_to(data, U, v);
        if (metas) single_response->meta.append_to(meta, U >> kFooterOrder, v >> kFooterOrder);
        appended = true;
        continue;
      }
      // A unit that ends early holds the chunk's tail, which carries no
      // metas; a reply with metas there is malformed.
      if (have_meta != 0) {
        TLOG_WARN(chunkclient_logger,
                  "chunk_id={} shard_idx={} reply has metas on a partial unit, data len={}, shard counted as failed",
                  single_response->chunk_id, i, len);
        return {j + 1, appended};
      }
      if (!MetaOnly(single_response)) single_response->data.append_to(data, r, v);
      return {j + 1, true};
    }
  }
  return {stripes, appended};
}

template <typename Group>
void ECBackend::CombineShardsData(Group* group_req, common::IOSlice* data, common::IOSlice* meta) {
  // A full-stripe plan has one request per data shard; this is checked only in that stage. The
  // walk asserts in addition that request i is for shard i.
  if (group_req->stage_ == kReadStageFullStripe) {
    if constexpr (std::is_same_v<Group, ECChunkGroupSparseIORequest>) {
      TOLM_ASSERT(group_req->SparseIORequestNum() == GetDataShardCnt());
    } else {
      TOLM_ASSERT(group_req->TotalCount() == GetDataShardCnt());
    }
  }
  // The walk's result is not needed here: an early end shows as a smaller data and meta size.
  UnitWalk(group_req, GetDataShardCnt(), sinfo_.stripe_unit, false, data, meta);
  TLOG_DEBUG(chunkclient_logger,
             "chunk_id={} after combine data shards, collect response data_len={} collect response meta_len={}",
             group_req->chunk_id_, data->size(), meta->size());
}

// Fallback for fewer than k usable replies, where no stripe can be decoded. It first tries the
// code shard's replicated extent and then the leading units of the data shards. False means that
// neither gave anything, which CollectFullStripeData turns into an error.
template <typename Group>
bool ECBackend::DecodeInRepLess(Group* group_req, const ECResponses<Group>& /*responses*/, bool have_code_shard,
                                ECReadReq<Group>* extent_rsp, common::IOSlice* data, common::IOSlice* meta) {
  if (have_code_shard) {
    TOLM_ASSERT(extent_rsp != nullptr);
    const uint64_t E = ExtentLength(extent_rsp);
    const uint64_t E_meta = E >> kFooterOrder;
    bool served = false;
    if (MetaOnly(extent_rsp)) {
      // The extent is used only if it is the whole reply. A longer reply begins with coded units,
      // meaning that full stripes come before the extent; serving the extent alone would put its
      // bytes at the start of the range.
      if (E_meta != 0 && extent_rsp->meta.size() == E_meta) {
        extent_rsp->meta.append_to(meta, E_meta, 0);
        served = true;
      }
    } else if (E != 0 && extent_rsp->data.size() == E &&
               (extent_rsp->meta.empty() || extent_rsp->meta.size() == E_meta)) {
      extent_rsp->data.append_to(data, E, 0);
      if (!extent_rsp->meta.empty()) extent_rsp->meta.append_to(meta, E_meta, 0);
      served = true;
    }
    if (served) {
      TLOG_LIMIT(chunkclient_logger, info, 60, 20,
                 "chunk_id={}, decode in rep less from code shard, shard idx={}, read_data len={}, read_meta len={}",
                 group_req->chunk_id_, extent_rsp->shard_idx, data->size(), meta->size());
      return true;
    }
  }
  // Nothing has been appended when control gets here, because both branches above append only on
  // the way to returning true. The walk therefore starts on untouched outputs.
  const auto [stripe_no, appended] = UnitWalk(group_req, GetDataShardCnt(), sinfo_.stripe_unit, true, data, meta);
  if (!appended) return false;
  TLOG_LIMIT(chunkclient_logger, info, 60, 20,
             "chunk_id={}, decode in rep less from data shard, stripe_cnt={}, total_stripe_cnt={}, read_data len={}, "
             "read_meta len={}",
             group_req->chunk_id_, stripe_no, group_req->stripe_cnt_, data->size(), meta->size());
  return true;
}

// Sorts the usable replies by shard index and names the code shard reply whose extent is to be
// used. Replies that are pending, failed or impossible to place are left out, so the caller must
// compare the size of responses with the data shard count. The plan must hold exactly as many
// requests as there are data shards.
template <typename Group>
void ECBackend::CollectResponseToDecode(Group* group_req, ECResponses<Group>* responses, bool* have_code_shard,
                                        ECReadReq<Group>** extent_rsp) {
  const uint32_t m = GetDataShardCnt();
  if constexpr (std::is_same_v<Group, ECChunkGroupSparseIORequest>) {
    TOLM_ASSERT(m == group_req->SparseIORequestNum());
  } else {
    TOLM_ASSERT(m == group_req->TotalCount());
  }
  // Starts at the maximum so that the first code shard reply is taken, whatever its coded length.
  uint64_t smallest = std::numeric_limits<uint64_t>::max();
  for (uint32_t i = 0; i < ReqCount(group_req); ++i) {
    auto* r = ReqAt(group_req, i);
    const uint32_t idx = r->shard_idx;
    // A request not replied may still be written by its reply's thread:
    // nothing but the flag is read of it.
    if (!r->replied) {
      TLOG_DEBUG(chunkclient_logger, "chunkid={} shard request is not callback yet, shard idx={}", r->chunk_id, idx);
      continue;
    }
    TLOG_DEBUG(chunkclient_logger, "chunkid={} shard idx={} data len={} meta len={} extent len={}", r->chunk_id, idx,
               r->data.size(), r->meta.size(), ExtentLength(r));
    if (r->ret != 0) {
      // A shard down fails every degraded read: at most ten lines a second.
      TLOG_LIMIT(chunkclient_logger, warning, 1, 10,
                 "chunkid={} shard response retcode is error, shard idx={} errorcode={}", r->chunk_id, idx, r->ret);
      continue;
    }
    uint64_t coded = 0;
    if (idx >= m && !CodedLen(r, sinfo_.stripe_unit, &coded)) {
      TLOG_WARN(chunkclient_logger,
                "chunkid={} shard idx={} code shard reply len={} with extent len={} cannot be placed, skipped",
                r->chunk_id, idx, ReplyLen(r), ExtentLength(r));
      continue;
    }
    // A second reply of one index is dropped, for the extent too.
    if (!responses->emplace(idx, r).second) continue;
    if (idx >= m) {
      *have_code_shard = true;
      // The shortest coded part limits how many stripes can be decoded, and the extent has to
      // follow the last of them. Of two code shards with 8192 and 4096 coded bytes the second is
      // chosen; on a tie the earlier request stays.
      if (coded < smallest) {
        smallest = coded;
        *extent_rsp = r;
      }
    }
    if constexpr (std::is_same_v<Group, ECChunkGroupSparseIORequest>) {
      if (responses->size() == m) {
        TLOG_DEBUG(chunkclient_logger, "chunkid={} collect enough responses", r->chunk_id);
        return;
      }
    }
  }
}

// Decodes the stripes covered by the chosen code shard and then appends its extent. Example with
// two data shards and a unit of 4096: a code shard reply of 9216 bytes with an extent of 1024
// gives two stripes of 8192 each, and the extent is read at offset 8192, for 17408 bytes in all.
// Failures show only as a shorter output.
template <typename Group>
void ECBackend::DecodeShardsData(Group* group_req, common::IOSlice* data, common::IOSlice* meta,
                                 ECResponses<Group>* responses, ECReadReq<Group>* extent_rsp) {
  TOLM_ASSERT(responses->size() == GetDataShardCnt());
  TOLM_ASSERT(extent_rsp != nullptr);
  if (extent_rsp->shard_idx < GetDataShardCnt()) return;
  const uint64_t U = sinfo_.stripe_unit;
  const uint64_t E = ExtentLength(extent_rsp);
  uint64_t coded = 0;
  if (!CodedLen(extent_rsp, sinfo_.stripe_unit, &coded)) return;  // never chosen so
  // The caller's slice may already hold metas, so the later check counts only what the stripes
  // below add.
  const uint64_t meta_before = meta->size();
  const uint64_t stripes = coded / U;
  // Without coded units there is nothing to decode: no work area is made, and the extent is read
  // from offset 0.
  if (stripes != 0) {
    const uint32_t n = ec_impl_->get_chunk_count();
    // One area holds n data units followed by n meta units, for instance 12288 + 192 bytes for
    // three shards and a unit of 4096. DecodeUnits steps through the second part by meta_unit, so
    // meta_unit must not exceed stripe_unit >> kFooterOrder.
    const size_t bytes = size_t{n} * U + ((size_t{n} * U) >> kFooterOrder);
    char* data_in_ec = nullptr;
    // A set fail_decode_alloc_ makes this one allocation count as failed. It is cleared right
    // after, so it affects a single attempt.
    if (!fail_decode_alloc_) data_in_ec = static_cast<char*>(common::AlignedAlloc(kWorkAlign, bytes));
    fail_decode_alloc_ = false;
    if (data_in_ec == nullptr) {
      TLOG_WARN(chunkclient_logger,
                "DecodeInEC unexpectly stoped, read data may less than expect, chunk_id={} no memory for a work area "
                "of {} bytes",
                group_req->chunk_id_, bytes);
      return;
    }
    ++decode_areas_made_;
    ChunkCore* core = ReadCore();
    if (core != nullptr) core->AddCacheSlice(bytes);
    std::set<int> want;
    GetWantToReadShards(&want);
    const uint64_t start = CoreClockNow();
    // Decode adds to this member on each codec call. Clearing it here makes the first latency
    // below the codec time of this read alone, while end - start also covers copying and
    // appending.
    ec_decode_time_ns_ = 0;
    int r = 0;
    for (uint32_t s = 0; s < stripes; ++s) {
      // The same area serves each stripe in turn. That works because a stripe's output has been
      // copied out by the time the next one overwrites the buffers.
      r = DecodeInEC(*responses, s, want, data_in_ec, data_in_ec + size_t{n} * U, data, meta);
      if (r != 0) {
        TLOG_WARN(chunkclient_logger,
                  "DecodeInEC unexpectly stoped, read data may less than expect, chunk_id={} curr concatenated data "
                  "length={} curr concatenated meta length={} total to decode stripe cnt={} curr decode stripe idx={} "
                  "ret={}",
                  group_req->chunk_id_, data->size(), meta->size(), stripes, s, r);
        break;
      }
    }
    // The area is released and its accounting undone before the error is looked at, so that both
    // ways out leave the cache count balanced.
    common::AlignedFree(data_in_ec);
    if (core != nullptr) core->RemoveCacheSlice(bytes);
    // After a failed stripe the extent must not be appended, since it would close up over the
    // missing stripes. The stripes decoded before the failure stay in the output.
    if (r != 0) return;
    const uint64_t end = CoreClockNow();
    if (core != nullptr) {
      core->AddECDecodeLat(Seconds(end), ec_decode_time_ns_);
      core->AddDecodeLat(Seconds(end), end - start);
    }
    TLOG_DEBUG(chunkclient_logger,
               "chunk_id={} after DecodeInEC, collect response data_len={} collect response meta_len={} get extent "
               "data from code shard idx={} extent data length={}",
               group_req->chunk_id_, data->size(), meta->size(), extent_rsp->shard_idx, E);
  }
  if (E != 0) {
    if (!MetaOnly(extent_rsp)) extent_rsp->data.append_to(data, E, coded);
    // The extent's metas only follow stripes that brought theirs.
    const uint64_t stripe_metas = stripes * GetDataShardCnt() * sinfo_.meta_unit;
    const uint64_t coded_meta = coded >> kFooterOrder;
    if (!extent_rsp->meta.empty() && meta->size() - meta_before == stripe_metas &&
        extent_rsp->meta.size() == coded_meta + (E >> kFooterOrder)) {
      extent_rsp->meta.append_to(meta, E >> kFooterOrder, coded_meta);
    }
  }
  TLOG_DEBUG(chunkclient_logger,
             "chunk_id={} after decode unfull stripe data, collect response data_len={} collect response meta_len={}",
             group_req->chunk_id_, data->size(), meta->size());
}

// Picks one of three ways. A plan without a code shard is combined directly; one with a code shard
// is decoded when there are enough usable replies, and otherwise goes to the fallback. Only a
// fallback that finds nothing gives an error; other shortfalls return 0 with less data.
template <typename Group>
int ECBackend::CollectFullStripeData(Group* group_req, common::IOSlice* data, common::IOSlice* meta) {
  ECResponses<Group> responses;
  bool have_code_shard = false;
  ECReadReq<Group>* extent_rsp = nullptr;
  if (HasCodeShard(group_req)) {
    CollectResponseToDecode(group_req, &responses, &have_code_shard, &extent_rsp);
    TLOG_DEBUG(chunkclient_logger, "curr response cnt={}, have_code_shard={}", responses.size(),
               have_code_shard ? 1 : 0);
    // The map holds one reply per shard index, so its size is the number of distinct usable
    // shards, and the codec needs as many as there are data shards.
    if (responses.size() < GetDataShardCnt()) {
      TLOG_LIMIT(chunkclient_logger, warning, 1, 10,
                 "try to decode data as much as possible, chunk_id={} can decode response cnt={}, have_code_shard={} "
                 "curr read stage={}",
                 group_req->chunk_id_, responses.size(), have_code_shard ? 1 : 0, group_req->stage_);
      if (!DecodeInRepLess(group_req, responses, have_code_shard, extent_rsp, data, meta)) {
        TLOG_WARN(chunkclient_logger,
                  "chunk_id={} have not enough shards to decode, valid response cnt={} total request cnt={} read "
                  "stage={}",
                  group_req->chunk_id_, responses.size(), ReqCount(group_req), group_req->stage_);
        return -error::kErrorChunkClientNotEnoughShards;
      }
      return 0;
    }
  }
  TLOG_DEBUG(chunkclient_logger, "chunk_id={} group_req have code shard={} decode response have code shard={}",
             group_req->chunk_id_, HasCodeShard(group_req) ? 1 : 0, have_code_shard ? 1 : 0);
  if (have_code_shard) {
    DecodeShardsData(group_req, data, meta, &responses, extent_rsp);
  } else {
    CombineShardsData(group_req, data, meta);
  }
  return 0;
}

// ---- One stripe through the codec ----

// The shared body of both DecodeInEC forms over (shard index, reply) pairs.
template <typename Req>
static int DecodeUnits(ECBackend* backend, const std::vector<std::pair<uint32_t, Req*>>& units, uint32_t s,
                       const std::set<int>& want, char* data_base, char* meta_base, common::IOSlice* data,
                       common::IOSlice* meta) {
  const StripeInfo& sinfo = backend->sinfo();
  const uint32_t n = backend->ec_impl()->get_chunk_count();
  const uint64_t U = sinfo.stripe_unit;
  const uint64_t MU = sinfo.meta_unit;
  // The output pointers cover all n shards, and the units lie back to back, which Decode relies on
  // when it appends the data shards as one run. An input pointer that stays null marks a shard
  // without a reply.
  std::vector<void*> data_dst(n), meta_dst(n), data_in(n, nullptr), meta_in(n, nullptr);
  for (uint32_t i = 0; i < n; ++i) {
    data_dst[i] = data_base + i * U;
    meta_dst[i] = meta_base + i * MU;
  }
  bool decode_data = true;
  size_t meta_count = 0;
  for (const auto& [idx, r] : units) {
    if (idx >= n) {
      TLOG_WARN(chunkclient_logger, "chunk_id={} shard idx={} is no shard of the stripe", r->chunk_id, idx);
      return -5;
    }
    // One meta-only reply turns off data decoding for the whole stripe. Units copied before it was
    // met are simply not used.
    if (MetaOnly(r)) decode_data = false;
    // Stripe s needs the bytes up to (s + 1) * U: with U = 4096, stripe 1 needs 8192. This is
    // tested before the copy so that a short reply fails the stripe with a log line that names its
    // shard.
    if (!MetaOnly(r) && r->data.size() < (s + 1) * U) {
      TLOG_WARN(chunkclient_logger,
                "chunk_id={} shard idx={} have not enough data to decode in EC shard data len={} curr stripe_cnt={}",
                r->chunk_id, idx, r->data.size(), s);
      return -5;
    }
    if (!r->meta.empty() && r->meta.size() < (s + 1) * MU) {
      TLOG_WARN(chunkclient_logger,
                "chunk_id={} shard idx={} have not enough meta to decode in EC shard meta len={} curr stripe_cnt={}",
                r->chunk_id, idx, r->meta.size(), s);
      return -5;
    }
    // The unit is copied to its own shard's slot, so input and output pointers of a present shard
    // are the same.
    if (decode_data) {
      data_in[idx] = data_dst[idx];
      if (r->data.copy_to(data_dst[idx], U, s * U) != U) return -5;
    }
    if (!r->meta.empty()) {
      // The whole meta unit: the append wrote meta parity over all of it.
      meta_in[idx] = meta_dst[idx];
      if (r->meta.copy_to(meta_dst[idx], MU, s * MU) != MU) return -5;
      ++meta_count;
    }
  }
  // Metas are decoded only if each unit brought its own. With one missing there would be fewer
  // inputs than for the data, so the stripe goes out without metas, and the callers notice it from
  // the meta size.
  const bool decode_meta = meta_count == units.size();
  if (decode_data) {
    common::IOSlice stripe_data;
    const int r = backend->Decode(want, data_in, &data_dst, &stripe_data, static_cast<uint32_t>(U));
    if (r != 0) {
      TLOG_WARN(chunkclient_logger, "Decode data failed, r={}", r);
      return -5;
    }
    // Decode appends one unit per data shard, which must add up to the stripe width; later stripes
    // depend on this for their position in data.
    TOLM_ASSERT(stripe_data.size() == sinfo.get_stripe_width());
    data->append(std::move(stripe_data));
  }
  if (decode_meta) {
    common::IOSlice stripe_meta;
    const int r = backend->Decode(want, meta_in, &meta_dst, &stripe_meta, static_cast<uint32_t>(MU));
    if (r != 0) {
      TLOG_WARN(chunkclient_logger, "Decode meta failed, r={}", r);
      return -5;
    }
    meta->append(std::move(stripe_meta));
  }
  return 0;
}

// The map's keys serve as the shard indexes, and all its replies take part in the decode.
template <typename Req>
int ECBackend::DecodeInEC(const std::map<uint32_t, Req*>& responses, uint32_t stripe, const std::set<int>& want,
                          void* data_base, void* meta_base, common::IOSlice* data, common::IOSlice* meta) {
  const std::vector<std::pair<uint32_t, Req*>> units(responses.begin(), responses.end());
  return DecodeUnits(this, units, stripe, want, static_cast<char*>(data_base), static_cast<char*>(meta_base), data,
                     meta);
}

// Takes the index from the request itself. The order of the vector does not matter, since
// DecodeUnits places each unit by its index.
template <typename Req>
int ECBackend::DecodeInEC(std::vector<Req*>& rsps, uint32_t stripe, const std::set<int>& want, void* data_base,
                          void* meta_base, common::IOSlice* data, common::IOSlice* meta) {
  std::vector<std::pair<uint32_t, Req*>> units;
  units.reserve(rsps.size());
  for (Req* r : rsps) units.emplace_back(r->shard_idx, r);
  return DecodeUnits(this, units, stripe, want, static_cast<char*>(data_base), static_cast<char*>(meta_base), data,
                     meta);
}

// ---- Stage 3 ----

template <typename Group>
void ECBackend::SellectResponseToDecode(Group* group_req, ECResponses<Group>* responses) {
  // Unlike CollectResponseToDecode, this keeps more than k replies when there are more, so that
  // ConstructStripesData can choose a fresh set for each stripe and fill in for a shard whose
  // reply ends early.
  const uint32_t k = GetDataShardCnt();
  for (uint32_t i = 0; i < ReqCount(group_req); ++i) {
    auto* r = ReqAt(group_req, i);
    if (!r->replied) continue;
    if (r->ret != 0) {
      TLOG_LIMIT(chunkclient_logger, info, 60, 20, "chunk_id={}, shard_idx={}, ret={}", r->chunk_id, r->shard_idx,
                 r->ret);
      continue;
    }
    uint64_t coded = 0;
    if (r->shard_idx >= k && !CodedLen(r, sinfo_.stripe_unit, &coded)) {
      TLOG_WARN(chunkclient_logger,
                "chunk_id={} shard idx={} code shard reply len={} with extent len={} cannot be placed, skipped",
                r->chunk_id, r->shard_idx, ReplyLen(r), ExtentLength(r));
      continue;
    }
    // The first usable reply of an index wins; a later one for the same shard is ignored.
    responses->emplace(r->shard_idx, r);
  }
}

// Requires exactly one reply per data shard count, which ConstructStripesData ensures by stopping
// its selection at k.
template <typename Req>
int ECBackend::DecodeStripeData(std::vector<Req*>& rsps, uint32_t stripe, std::set<int>& want, void* data_base,
                                void* meta_base, common::IOSlice* data, common::IOSlice* meta) {
  const size_t data_shard_cnt = GetDataShardCnt();
  TOLM_ASSERT(rsps.size() == data_shard_cnt);
  return DecodeInEC(rsps, stripe, want, data_base, meta_base, data, meta);
}

// Appends one whole stripe from the data shards without the codec. The replies must be those of
// shards 0 to k - 1 in that order, and each must reach the end of the stripe; both are asserted.
template <typename Req>
void ECBackend::CombineStripeData(std::vector<Req*>& rsps, uint32_t stripe, common::IOSlice* data,
                                  common::IOSlice* meta) {
  const size_t data_shard_cnt = GetDataShardCnt();
  TOLM_ASSERT(rsps.size() == data_shard_cnt);
  const uint64_t U = sinfo_.stripe_unit;
  const uint64_t off = stripe * U;
  // Metas of the stripe only when every unit has its own.
  bool metas = true;
  // Decided for the whole stripe before anything is appended, so the stripe adds either all of its
  // metas or none.
  for (const Req* r : rsps) metas = metas && r->meta.size() >= (off + U) >> kFooterOrder;
  for (uint32_t i = 0; i < rsps.size(); ++i) {
    Req* single_response = rsps[i];
    TOLM_ASSERT(single_response->shard_idx == i);
    const uint64_t shard_end = off + U;
    const uint64_t data_len = ReplyLen(single_response);
    TOLM_ASSERT(shard_end <= data_len);
    if (!MetaOnly(single_response)) single_response->data.append_to(data, U, off);
    if (metas) single_response->meta.append_to(meta, U >> kFooterOrder, off >> kFooterOrder);
  }
}

// Gathers the last, incomplete stripe from two sources, the leading units of the data shards and
// the replicated extents of the code shards, and keeps the longer. Data and metas are compared
// separately. The result is built in local slices, because an extent replaces what was gathered
// before and must not touch the stripes already in the output.
template <typename Req>
void ECBackend::CombineTailData(const std::map<uint32_t, Req*>& responses, uint32_t stripe, common::IOSlice* data,
                                common::IOSlice* meta) {
  if (responses.empty()) return;
  const uint32_t k = GetDataShardCnt();
  const uint64_t U = sinfo_.stripe_unit;
  const uint64_t T = stripe * U;
  common::IOSlice tail_data, tail_meta;
  bool metas = true;  // every unit so far brought its metas
  // The data shards help only from shard 0 on, as the tail must start at the stripe's first byte.
  // The loop leaves at the first missing index, because bytes behind a gap have no place in a
  // prefix.
  if (responses.count(0) != 0) {
    uint32_t want_idx = 0;
    for (auto it = responses.begin(); it != responses.end() && it->first == want_idx && want_idx < k;
         ++it, ++want_idx) {
      const Req* r = it->second;
      const uint64_t len = ReplyLen(r);
      if (len <= T) break;
      const bool meta_only = MetaOnly(r);
      if (len - T >= U) {
        if (!meta_only) r->data.append_to(&tail_data, U, T);
        metas = metas && r->meta.size() >= (T + U) >> kFooterOrder;
        if (metas) r->meta.append_to(&tail_meta, U >> kFooterOrder, T >> kFooterOrder);
        if (meta_only && !metas) break;
        continue;
      }
      // A partial unit carries no metas; one that does is left out.
      if (!r->meta.empty()) {
        TLOG_WARN(chunkclient_logger,
                  "chunk_id={} shard_idx={} reply has metas on a partial unit, data len={}, left out of the tail",
                  r->chunk_id, it->first, len);
        break;
      }
      if (!meta_only) r->data.append_to(&tail_data, len - T, T);
      break;
    }
  }
  const uint64_t chunk_id = responses.begin()->second->chunk_id;
  TLOG_LIMIT(chunkclient_logger, info, 60, 20,
             "chunk_id={}, after scan data shards, curr max data len={}, curr max meta len={}", chunk_id,
             tail_data.size(), tail_meta.size());
  // Runs backwards from the highest index and stops at the first data shard, so it visits just the
  // code shards.
  for (auto it = responses.rbegin(); it != responses.rend() && it->first >= k; ++it) {
    const Req* r = it->second;
    uint64_t coded = 0;
    // The extent fits only directly behind the stripes already written. A code shard whose coded
    // part is longer or shorter than T has an extent that belongs to another position.
    if (!CodedLen(r, sinfo_.stripe_unit, &coded) || coded != T) continue;
    const uint64_t E = ExtentLength(r);
    // Example with a unit of 4096 and T = 8192: shard 0 gives 4096 bytes and shard 1 is missing. A
    // code shard reply of 13312 with an extent of 5120 has a coded part of 8192, and as 5120
    // exceeds 4096 its extent takes the place of those bytes. On equal length the earlier bytes
    // stay.
    if (!MetaOnly(r) && E > tail_data.size()) {
      tail_data.clear();
      r->data.append_to(&tail_data, E, coded);
    }
    const uint64_t E_meta = E >> kFooterOrder;
    if (!r->meta.empty() && E_meta > tail_meta.size() && CodedMetaLen(r) == coded >> kFooterOrder) {
      tail_meta.clear();
      r->meta.append_to(&tail_meta, E_meta, coded >> kFooterOrder);
    }
  }
  TLOG_LIMIT(chunkclient_logger, info, 60, 20,
             "chunk_id={}, after scan code shards, curr max data len={}, curr max meta len={}", chunk_id,
             tail_data.size(), tail_meta.size());
  if (!tail_data.empty()) data->append(std::move(tail_data));
  if (!tail_meta.empty()) meta->append(std::move(tail_meta));
}

// For each stripe takes the first k replies that reach its end, in index order, so data shards
// come before code shards. Example with k = 2 and a unit of 4096: shard 0 is missing, shard 1
// holds 8192, and code shard 2 holds 9216 with an extent of 1024. Stripes 0 and 1 are decoded, no
// reply reaches stripe 2, and the tail step adds the 1024 bytes.
template <typename Group>
void ECBackend::ConstructStripesData(Group* group_req, ECResponses<Group>& responses, common::IOSlice* data,
                                     common::IOSlice* meta) {
  using Req = ECReadReq<Group>;
  const uint32_t k = GetDataShardCnt();
  const uint32_t n = ec_impl_->get_chunk_count();
  const uint64_t U = sinfo_.stripe_unit;
  const uint32_t total_stripe_cnt = group_req->stripe_cnt_;
  if (total_stripe_cnt == 0) return;
  const uint64_t stripe_metas = uint64_t{k} * sinfo_.meta_unit;
  const size_t bytes = size_t{n} * U + ((size_t{n} * U) >> kFooterOrder);
  char* data_in_ec = nullptr;
  ChunkCore* core = nullptr;
  std::set<int> want;
  // Metas keep step with the data: once a stripe brings none, later
  // stripes and the tail add none either (a metas-only read ends there).
  common::IOSlice discard;
  // Points to the caller's slice until a stripe comes without metas and to discard from then on.
  // The helpers can so be called the same way throughout.
  common::IOSlice* meta_out = meta;
  std::vector<Req*> rsps;
  for (uint32_t i = 0;; ++i) {
    const uint64_t need = uint64_t{i + 1} * U;
    rsps.clear();
    bool code = false;
    for (auto& [idx, r] : responses) {
      uint64_t len = ReplyLen(r);
      uint64_t meta_len = r->meta.size();
      if (idx >= k) {
        if (!CodedLen(r, sinfo_.stripe_unit, &len)) continue;
        meta_len = CodedMetaLen(r);
        code = true;
      }
      // A code shard is measured by its coded part, without the extent. For stripe 1 and a unit of
      // 4096 the need is 8192 bytes and, if the reply has metas at all, 128 of them. A reply
      // without metas still counts, at the price of the stripe's metas.
      if (len >= need && (r->meta.empty() || meta_len >= need >> kFooterOrder)) rsps.push_back(r);
      if (rsps.size() == k) break;
    }
    // Reply lengths do not change and the need grows with i, so no later stripe could find k
    // replies either. What remains can only be the tail, and i is the number of whole stripes
    // written before it.
    if (rsps.size() < k) {
      TLOG_LIMIT(chunkclient_logger, info, 60, 30,
                 "chunk_id={}, combine tail data, curr_stripe_cnt={}, rsps.size()={}, responses.size()={}",
                 group_req->chunk_id_, i, rsps.size(), responses.size());
      CombineTailData(responses, i, data, meta_out);
      break;
    }
    const uint64_t meta_before = meta_out->size();
    // The selection stops as soon as it has k replies, so a code shard is looked at only when the
    // data shards did not suffice. With k replies found, the flag therefore means that at least
    // one of them is a code shard and the codec is needed.
    if (!code) {
      TLOG_LIMIT(chunkclient_logger, info, 60, 30,
                 "chunk_id={}, combine stripe data, curr_stripe_cnt={}, rsps.size()={}", group_req->chunk_id_, i,
                 rsps.size());
      CombineStripeData(rsps, i, data, meta_out);
    } else {
      TLOG_LIMIT(chunkclient_logger, info, 60, 30, "chunk_id={}, need decode in ec, curr_stripe_cnt={}, rsps.size()={}",
                 group_req->chunk_id_, i, rsps.size());
      // The area is made at the first stripe that needs the codec and kept for the later ones, so
      // a read with all its data shards present allocates nothing.
      if (data_in_ec == nullptr) {
        if (!fail_decode_alloc_) data_in_ec = static_cast<char*>(common::AlignedAlloc(kWorkAlign, bytes));
        fail_decode_alloc_ = false;
        if (data_in_ec == nullptr) {
          TLOG_WARN(chunkclient_logger, "chunk_id={} no memory for a work area of {} bytes, stop at stripe {}",
                    group_req->chunk_id_, bytes, i);
          break;
        }
        ++decode_areas_made_;
        core = ReadCore();
        if (core != nullptr) core->AddCacheSlice(bytes);
        GetWantToReadShards(&want);
      }
      // A failed stripe ends the walk without a tail step, since the tail would follow a gap. The
      // stripes before it stay, and the area is freed below the loop.
      if (DecodeStripeData(rsps, i, want, data_in_ec, data_in_ec + size_t{n} * U, data, meta_out) != 0) break;
    }
    // A stripe that added less than its full metas has what it did add taken back, so that meta
    // ends on a stripe boundary. The first test keeps this from running again after the switch to
    // discard.
    if (meta_out == meta && meta_out->size() - meta_before != stripe_metas) {
      meta_out->pop_back(meta_out->size() - meta_before);
      meta_out = &discard;
      if (IsMetaOnly(rsps.front()->io_flag)) break;
    }
    // Metas that went to discard are dropped at each turn, so it does not grow over a long read.
    discard.clear();
    // When the last planned stripe was whole, the walk ends here and CombineTailData is not
    // called.
    if (i + 1 >= total_stripe_cnt) break;
  }
  // All exits of the loop lead here. The pointer is set only if the area was made and accounted,
  // so this undoes exactly what was done.
  if (data_in_ec != nullptr) {
    common::AlignedFree(data_in_ec);
    if (core != nullptr) core->RemoveCacheSlice(bytes);
  }
}

// Returns 0 in every case; how much could be read shows in the size of data and meta.
template <typename Group>
int ECBackend::CollectAllShardsReadData(Group* group_req, common::IOSlice* data, common::IOSlice* meta) {
  // A plan without a code shard (every code shard down) needs no parity:
  // the walk copies what the data shards hold.
  ECResponses<Group> responses;
  SellectResponseToDecode(group_req, &responses);
  TLOG_DEBUG(chunkclient_logger, "curr response cnt={}", responses.size());
  if (responses.size() < GetDataShardCnt()) {
    TLOG_WARN(chunkclient_logger,
              "try to decode data as much as possible, chunk_id={}, can decode response cnt={}, curr read stage={}",
              group_req->chunk_id_, responses.size(), group_req->stage_);
    // With fewer than k shards no stripe can be rebuilt, so only the first one is tried, as a tail
    // at offset 0. A code shard's extent then counts only if its reply has no coded part.
    CombineTailData(responses, 0, data, meta);
  } else {
    ConstructStripesData(group_req, responses, data, meta);
  }
  return 0;
}

// ---- Sparse completion ----

int ECBackend::ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* req) {
  // The group is found through the request that completed, so a null request and a request without
  // a group end in the same error, before any segment is touched.
  auto* group = req != nullptr ? static_cast<ECChunkGroupSparseIORequest*>(GroupOf(req)) : nullptr;
  if (group == nullptr) {
    TLOG_ERROR(chunkclient_logger, " chunk_id={} sparse read completion without a group", ctx->chunk_id);
    return -error::kErrorChunkClientWrongParameters;
  }
  common::IOSlice data, meta;
  // The group's stage picks the collector: the full-stripe stage has its own, and any other stage
  // reaching this point gets the walk over all replies.
  const int ret = group->stage_ == kReadStageFullStripe ? CollectFullStripeData(group, &data, &meta)
                                                        : CollectAllShardsReadData(group, &data, &meta);
  if (ret == 0) {
    // The pool may assemble one group again as more replies arrive: the
    // segments then hold this assembly only.
    for (ReadSegment* seg : ctx->segments) {
      seg->data.clear();
      seg->meta.clear();
    }
    // The segments are cleared and filled only after a successful collection, so a failed one
    // leaves their earlier contents in place.
    FillAioData(ctx, group, data, meta);
  }
  TLOG_DEBUG(chunkclient_logger,
             "chunk_id={} after construct response data, ret={} real data len={} expect data len={}", group->chunk_id_,
             ret, group->read_len_, group->expected_len_);
  return ret;
}

// ---- The instances ----

using NormalGroup = ECChunkGroupIORequest;
using SparseGroup = ECChunkGroupSparseIORequest;

// The template bodies live in this source file, so code elsewhere can link only against the types
// named here. A changed signature or a new family has to be carried through this list.
template int ECBackend::CollectFullStripeData(NormalGroup*, common::IOSlice*, common::IOSlice*);
template int ECBackend::CollectFullStripeData(SparseGroup*, common::IOSlice*, common::IOSlice*);
template int ECBackend::CollectAllShardsReadData(NormalGroup*, common::IOSlice*, common::IOSlice*);
template int ECBackend::CollectAllShardsReadData(SparseGroup*, common::IOSlice*, common::IOSlice*);
template void ECBackend::CombineShardsData(NormalGroup*, common::IOSlice*, common::IOSlice*);
template void ECBackend::CombineShardsData(SparseGroup*, common::IOSlice*, common::IOSlice*);
template bool ECBackend::DecodeInRepLess(NormalGroup*, const ECResponses<NormalGroup>&, bool, ECReadReq<NormalGroup>*,
                                         common::IOSlice*, common::IOSlice*);
template bool ECBackend::DecodeInRepLess(SparseGroup*, const ECResponses<SparseGroup>&, bool, ECReadReq<SparseGroup>*,
                                         common::IOSlice*, common::IOSlice*);
template void ECBackend::CollectResponseToDecode(NormalGroup*, ECResponses<NormalGroup>*, bool*,
                                                 ECReadReq<NormalGroup>**);
template void ECBackend::CollectResponseToDecode(SparseGroup*, ECResponses<SparseGroup>*, bool*,
                                                 ECReadReq<SparseGroup>**);
template void ECBackend::DecodeShardsData(NormalGroup*, common::IOSlice*, common::IOSlice*, ECResponses<NormalGroup>*,
                                          ECReadReq<NormalGroup>*);
template void ECBackend::DecodeShardsData(SparseGroup*, common::IOSlice*, common::IOSlice*, ECResponses<SparseGroup>*,
                                          ECReadReq<SparseGroup>*);
template void ECBackend::SellectResponseToDecode(NormalGroup*, ECResponses<NormalGroup>*);
template void ECBackend::SellectResponseToDecode(SparseGroup*, ECResponses<SparseGroup>*);
template void ECBackend::ConstructStripesData(NormalGroup*, ECResponses<NormalGroup>&, common::IOSlice*,
                                              common::IOSlice*);
template void ECBackend::ConstructStripesData(SparseGroup*, ECResponses<SparseGroup>&, common::IOSlice*,
                                              common::IOSlice*);
// From here on the instances are over the request type, not the group, as these steps work on
// replies already selected.
template int ECBackend::DecodeStripeData(std::vector<SingleChunkIORequest*>&, uint32_t, std::set<int>&, void*, void*,
                                         common::IOSlice*, common::IOSlice*);
template int ECBackend::DecodeStripeData(std::vector<SparseChunkIORequest*>&, uint32_t, std::set<int>&, void*, void*,
                                         common::IOSlice*, common::IOSlice*);
template int ECBackend::DecodeInEC(const std::map<uint32_t, SingleChunkIORequest*>&, uint32_t, const std::set<int>&,
                                   void*, void*, common::IOSlice*, common::IOSlice*);
template int ECBackend::DecodeInEC(const std::map<uint32_t, SparseChunkIORequest*>&, uint32_t, const std::set<int>&,
                                   void*, void*, common::IOSlice*, common::IOSlice*);
template int ECBackend::DecodeInEC(std::vector<SingleChunkIORequest*>&, uint32_t, const std::set<int>&, void*, void*,
                                   common::IOSlice*, common::IOSlice*);
template int ECBackend::DecodeInEC(std::vector<SparseChunkIORequest*>&, uint32_t, const std::set<int>&, void*, void*,
                                   common::IOSlice*, common::IOSlice*);
template void ECBackend::CombineStripeData(std::vector<SingleChunkIORequest*>&, uint32_t, common::IOSlice*,
                                           common::IOSlice*);
template void ECBackend::CombineStripeData(std::vector<SparseChunkIORequest*>&, uint32_t, common::IOSlice*,
                                           common::IOSlice*);
template void ECBackend::CombineTailData(const std::map<uint32_t, SingleChunkIORequest*>&, uint32_t, common::IOSlice*,
                                         common::IOSlice*);
template void ECBackend::CombineTailData(const std::map<uint32_t, SparseChunkIORequest*>&, uint32_t, common::IOSlice*,
                                         common::IOSlice*);

}  // namespace zelbo::tolm::store::cc
