/*
 * Each append takes one fault from the script or the standing settings, is recorded, and then
 * fails here, goes to the inner client or is parked in late_. Answers pass through one deliver
 * step, which fills in the record and calls the caller back, at once or from a later Completion.
 * So a parked append finishes only if its thread keeps calling Completion. The mutex guards
 * settings and record, and is not held while the inner client or a callback runs.
 */
#include "kv/quarnode/testing/fault_chunk.h"

#include <thread>
#include <utility>

#include "common/error.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::test {

using communal::chunk::ChunkClient;

FaultChunk::FaultChunk(std::shared_ptr<ChunkClient> inner) : ForwardingChunkClient(std::move(inner)) {}

std::shared_ptr<FaultChunk> FaultChunk::Install(std::shared_ptr<ChunkClient> inner) {
  auto client = std::make_shared<FaultChunk>(std::move(inner));
  std::shared_ptr<ChunkClient> base = client;
  communal::chunk::SetTlsClient(std::move(base));
  return client;
}

void FaultChunk::ScriptAppends(std::vector<AppendFault> faults) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces whatever is left of an earlier script.
  script_.assign(faults.begin(), faults.end());
}

void FaultChunk::FailAllAppends(int code) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_all_ = code;
}

void FaultChunk::SetStripe(uint64_t chunk_id, uint32_t stripe) {
  std::lock_guard<std::mutex> lock(mu_);
  stripes_[chunk_id] = stripe;
}

void FaultChunk::SetMaxAppend(uint32_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  max_append_ = bytes;
}

uint32_t FaultChunk::GetMaxAppendSize(uint64_t chunk_id) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (max_append_ != 0) return max_append_;
  }
  return inner_->GetMaxAppendSize(chunk_id);
}

std::vector<FaultChunk::AppendCall> FaultChunk::appends() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

size_t FaultChunk::append_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.size();
}

uint32_t FaultChunk::GetStripeSize(uint64_t chunk_id) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = stripes_.find(chunk_id);
    if (it != stripes_.end()) return it->second;
  }
  return inner_->GetStripeSize(chunk_id);
}

int FaultChunk::Completion(int max) {
  // The limit goes to the inner client only: if that returns 2 and 3 late ones are due, the result
  // is 5.
  int n = inner_->Completion(max);
  const auto now = std::chrono::steady_clock::now();
  // Due ones only; callbacks may queue more, which wait for the next round.
  std::deque<Late> due;
  // Moved out before any runs, because a callback that appends may push to late_ and invalidate
  // the iterators of this loop.
  for (auto it = late_.begin(); it != late_.end();) {
    if (it->due <= now && (!it->held || released_.load())) {
      due.push_back(std::move(*it));
      it = late_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& l : due) {
    l.run();
    ++n;
  }
  return n;
}

void FaultChunk::Finish(size_t index, int result) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_[index].result = result;
}

int FaultChunk::AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                            const AppendOptions& options, AppendChunkCallback callback) {
  AppendFault fault;
  size_t index = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A scripted entry wins over the other settings, so even a default one lets an oversized
    // append through. With a limit of 4096, 4096 bytes of data pass and 4097 fail; meta is not
    // counted.
    if (!script_.empty()) {
      fault = script_.front();
      script_.pop_front();
    } else if (fail_all_ != 0) {
      fault.code = fail_all_;
    } else if (max_append_ != 0 && data.size() > max_append_) {
      fault.code = -error::kErrorChunkClientConnectFail;
    }
    // The index stays valid for Finish because calls_ only grows.
    index = calls_.size();
    calls_.push_back(AppendCall{chunk_id, data, meta, options.priority, 1, depth_});
  }
  ++depth_;
  const bool send_late = fault.held && fault.sent_on_release && fault.code == 0;
  // Cleared before deliver copies the fault, or the answer would be parked a second time.
  if (send_late) fault.held = false;  // answered as soon as it landed
  // What the caller finally hears, after the fault had its say.
  auto deliver = [this, index, fault, callback = std::move(callback)](int r, uint32_t length) {
    // Applies to failures too, which otherwise report length 0.
    if (fault.length) length = *fault.length;
    auto run = [this, index, r, length, callback] {
      // Recorded first, so the callback already sees its own result in appends().
      Finish(index, r);
      callback(r, length);
    };
    if (fault.delay.count() > 0 || fault.held) {
      late_.push_back(Late{std::chrono::steady_clock::now() + fault.delay, std::move(run), fault.held});
    } else {
      run();
    }
  };
  if (fault.code != 0) {
    if (fault.inline_done && fault.delay.count() == 0) {
      deliver(fault.code, 0);
    } else {
      late_.push_back(
          Late{std::chrono::steady_clock::now() + fault.delay, [deliver, code = fault.code] { deliver(code, 0); }});
    }
  } else if (send_late) {
    late_.push_back(Late{
        std::chrono::steady_clock::now(),
        [this, chunk_id, data, meta, options, deliver] { inner_->AppendChunk(chunk_id, data, meta, options, deliver); },
        true});
  } else if (fault.inline_done) {
    // The inner client answers from its queue: drain it here.
    bool answered = false;
    int result = 0;
    uint32_t length = 0;
    // The lambda refers to locals of this call, so the loop must not end before the answer came.
    inner_->AppendChunk(chunk_id, data, meta, options, [&](int r, uint32_t len) {
      answered = true;
      result = r;
      length = len;
    });
    while (!answered) inner_->Completion(-1);
    deliver(result, length);
  } else {
    inner_->AppendChunk(chunk_id, data, meta, options, std::move(deliver));
  }
  // Faults reach the caller through the callback only; the call itself returns 0.
  --depth_;
  return 0;
}

}  // namespace zelbo::tolm::kv::qn::test
