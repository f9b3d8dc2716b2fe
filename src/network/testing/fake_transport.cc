/*
 * Plays the transport in memory: it gives out connection handles and memory slots, keeps the
 * callbacks it receives, and lets a test script results and raise events. mu_ guards the fake's
 * own state and record_->mu the record, which may outlive the fake; where both are held, mu_ is
 * taken first. Connection callbacks and queued work are copied out under mu_ and run after its
 * release, so they may call the fake again. Send completions wait for the next PollCompletion,
 * while accepts, received batches and status changes run at once on the caller's thread. Memory
 * registration and QxWorkerInit succeed only between a successful QxInit and QxExit.
 */
#include "network/testing/fake_transport.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "network/protocol/buf_area.h"

namespace zelbo::tolm::network::test {

namespace {
// Used when QxInit's mask does not carry kQxOptMaxMrNum.
constexpr size_t kDefaultMrSlots = 128;
// Shortest length RegisterLocked accepts; the three parts made by RegisterMems are not held to it.
constexpr uint64_t kMinRegistration = 4096;
}  // namespace

// The returned copy is built before the lock is released, so the caller gets a consistent snapshot
// that later calls do not change.
template <typename T>
static std::vector<T> Copy(std::mutex& mu, const std::vector<T>& v) {
  std::lock_guard<std::mutex> lock(mu);
  return v;
}

std::vector<FakeInit> FakeTransportRecord::Inits() { return Copy(mu, inits); }
std::vector<FakeRegistration> FakeTransportRecord::Registrations() { return Copy(mu, registrations); }
std::vector<uint16_t> FakeTransportRecord::WorkerInits() { return Copy(mu, worker_inits); }
std::vector<uint16_t> FakeTransportRecord::WorkerMasks() { return Copy(mu, worker_masks); }
std::vector<uint16_t> FakeTransportRecord::WorkerExits() { return Copy(mu, worker_exits); }
std::vector<int> FakeTransportRecord::Unregistered() { return Copy(mu, unregistered); }
std::vector<std::vector<iovec>> FakeTransportRecord::Returned() { return Copy(mu, returned); }
std::vector<FakeServerStart> FakeTransportRecord::ServerStarts() { return Copy(mu, server_starts); }
std::vector<int> FakeTransportRecord::PerfSwitches() { return Copy(mu, perf_switches); }

int FakeTransportRecord::ServerStops() {
  std::lock_guard<std::mutex> lock(mu);
  return server_stops;
}

int FakeTransportRecord::Exits() {
  std::lock_guard<std::mutex> lock(mu);
  return exits;
}

// After this record_ is never null. A record passed in must outlive the fake, because the
// destructor still writes to it; without one the fake owns its own.
FakeTransport::FakeTransport(FakeTransportRecord* record) : record_(record) {
  if (record_ == nullptr) {
    own_record_ = std::make_unique<FakeTransportRecord>();
    record_ = own_record_.get();
  }
}

FakeTransport::~FakeTransport() { record_->destroyed.fetch_add(1); }

void FakeTransport::SetTransInfo(int result, const transport::TransInfo& info) {
  std::lock_guard<std::mutex> lock(mu_);
  trans_info_result_ = result;
  trans_info_ = info;
}

std::vector<FakePoll> FakeTransport::Polls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return polls_;
}

// Each QxInit takes one result, in order, and the list replaces what was left of an earlier one. A
// scripted 0 does not force success: the usual checks still follow.
void FakeTransport::ScriptInit(std::vector<int> results) {
  std::lock_guard<std::mutex> lock(mu_);
  init_results_.assign(results.begin(), results.end());
}

void FakeTransport::SetRawMetaBytes(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  raw_meta_bytes_ = bytes;
}

// The count is shared by RegisterMem and RegisterMems and goes down by one with each refusal.
void FakeTransport::RefuseRegistrations(int count) {
  std::lock_guard<std::mutex> lock(mu_);
  refuse_registrations_ = count;
}

void FakeTransport::ScriptPolls(std::vector<int> counts) {
  std::lock_guard<std::mutex> lock(mu_);
  poll_results_.assign(counts.begin(), counts.end());
}

// The work runs once, in the next PollCompletion of whichever worker polls first, on that worker's
// thread.
void FakeTransport::QueuePollWork(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mu_);
  poll_work_.push_back(std::move(work));
}

// False when QxInit's mask did not announce a health callback, or the one given was null.
bool FakeTransport::TriggerHealth(int event) {
  transport::qx_health_cb cb = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cb = health_cb_;
  }
  if (cb == nullptr) return false;
  cb(event, nullptr);
  return true;
}

// Lifts just the upper bound on worker numbers; the started check and a RefuseWorkers predicate
// still apply.
void FakeTransport::AcceptAnyWorker() {
  std::lock_guard<std::mutex> lock(mu_);
  any_worker_ = true;
}

void FakeTransport::RefuseWorkers(std::function<bool(uint16_t worker)> refused) {
  std::lock_guard<std::mutex> lock(mu_);
  refused_workers_ = std::move(refused);
}

bool FakeTransport::started() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

// Stays in force for each later start until set again, unlike the lists of ScriptInit and
// ScriptPolls, which are used up.
void FakeTransport::ScriptServerStart(int result) {
  std::lock_guard<std::mutex> lock(mu_);
  server_start_result_ = result;
}

bool FakeTransport::Accept(uint64_t conn) {
  QxAcceptCb cb = nullptr;
  void* ctx = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (accept_cb_ == nullptr) return false;
    cb = accept_cb_;
    ctx = accept_ctx_;
    // Noted before the callback runs, so a StopServer called from inside it already reports this
    // connection as closed.
    accepted_.push_back(conn);
  }
  cb(conn, nullptr, 0, ctx);
  return true;
}

// Looks up the connection's own callback and does not fall back to connection 0, as CompleteSends
// does.
QxSendDoneCb FakeTransport::SendCallback(uint64_t conn) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = send_cbs_.find(conn);
  return it == send_cbs_.end() ? nullptr : it->second;
}

void FakeTransport::SetWorkerStat(std::function<std::string()> text) {
  std::lock_guard<std::mutex> lock(mu_);
  worker_stat_ = std::move(text);
}

void FakeTransport::SetGlobalStat(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  global_stat_ = std::move(text);
}

void FakeTransport::ScriptSet(int result) {
  std::lock_guard<std::mutex> lock(mu_);
  set_result_ = result;
}

int FakeTransport::StartServer(transport::EntityAddrT* addr, int worker_num, QxAcceptCb cb, void* ctx) {
  Hit(FakeOp::kStartServer);
  std::lock_guard<std::mutex> lock(mu_);
  const int result = server_start_result_;
  {
    std::lock_guard<std::mutex> rl(record_->mu);
    record_->server_starts.push_back({*addr, worker_num, result});
  }
  // A failed start is recorded, but leaves the accept callback as it was.
  if (result == 0) {
    accept_cb_ = cb;
    accept_ctx_ = ctx;
  }
  return result;
}

int FakeTransport::StopServer(transport::EntityAddrT*) {
  Hit(FakeOp::kStopServer);
  std::vector<uint64_t> closed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The swap empties the list under the lock, so a second stop does not report the same
    // connections again.
    closed.swap(accepted_);
    accept_cb_ = nullptr;
    accept_ctx_ = nullptr;
    std::lock_guard<std::mutex> rl(record_->mu);
    ++record_->server_stops;
  }
  // Outside the lock, because FireStatus takes mu_ itself and a std::mutex cannot be locked twice
  // by one thread. Connections without a status callback are passed over.
  for (uint64_t conn : closed) FireStatus(conn, 3);
  return 0;
}

// Each attempt is listed in Opens(), refused ones too, but a refusal uses up no handle. With a
// first handle of 10, one refused open and two more return 0, 10 and 11. The status callback
// passed here is not kept; FireStatus uses the registered ones.
uint64_t FakeTransport::OpenConnection(transport::EntityAddrT*, transport::ConnOptions* options, QxConnStatusCb,
                                       void*) {
  Hit(FakeOp::kOpenConnection);
  std::lock_guard<std::mutex> lock(mu_);
  opens_.push_back(*options);
  if (refuse_opens_ > 0) {
    --refuse_opens_;
    return 0;
  }
  return next_handle_ == 0 ? 0 : next_handle_++;
}
int FakeTransport::CloseConnection(uint64_t conn) {
  std::function<void(uint64_t)> work;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closes_.push_back(conn);
    work = on_close_;
  }
  // Runs without the lock and before Hit, so the hook may call the fake again. ResetConnection
  // works the same way.
  if (work) work(conn);
  return Hit(FakeOp::kCloseConnection);
}
int FakeTransport::ResetConnection(uint64_t conn) {
  std::function<void(uint64_t)> work;
  {
    std::lock_guard<std::mutex> lock(mu_);
    resets_.push_back(conn);
    work = on_reset_;
  }
  if (work) work(conn);
  return Hit(FakeOp::kResetConnection);
}
void FakeTransport::OnReset(std::function<void(uint64_t conn)> work) {
  std::lock_guard<std::mutex> lock(mu_);
  on_reset_ = std::move(work);
}
void FakeTransport::OnClose(std::function<void(uint64_t conn)> work) {
  std::lock_guard<std::mutex> lock(mu_);
  on_close_ = std::move(work);
}
// The caller holds mu_. A failure set by FailRegistration is removed when it is taken, so it hits
// one call and the next succeeds; 0 means none was set.
int FakeTransport::TakeFailure(FakeOp op) {
  auto it = failures_.find(op);
  if (it == failures_.end()) return 0;
  const int r = it->second;
  failures_.erase(it);
  return r;
}
int FakeTransport::RegisterConnStatusCallback(uint64_t conn, QxConnStatusCb cb, void* ctx) {
  Hit(FakeOp::kRegisterConnStatusCallback);
  std::lock_guard<std::mutex> lock(mu_);
  // Checked before the map is written, so a failed registration keeps the earlier callback.
  if (const int r = TakeFailure(FakeOp::kRegisterConnStatusCallback); r != 0) return r;
  status_cbs_[conn] = {cb, ctx};
  return 0;
}
int FakeTransport::RegisterSendCallback(uint64_t conn, QxSendDoneCb cb) {
  Hit(FakeOp::kRegisterSendCallback);
  std::lock_guard<std::mutex> lock(mu_);
  if (const int r = TakeFailure(FakeOp::kRegisterSendCallback); r != 0) return r;
  send_cbs_[conn] = cb;
  return 0;
}
// Only the first message's buffer entries are copied, and not the bytes they point to, so a test
// must look at the contents while the sender's buffers are alive.
int FakeTransport::SendMessage(uint64_t conn, uint16_t worker, transport::BufVectorT* messages, int count,
                               transport::Mode* mode, void* ctx, int* sent) {
  Hit(FakeOp::kSendMessage);
  std::lock_guard<std::mutex> lock(mu_);
  FakeSend s;
  s.conn = conn;
  s.worker = worker;
  if (count > 0) s.iov.assign(messages[0].iov, messages[0].iov + messages[0].iov_num);
  s.mode = *mode;
  s.ctx = ctx;
  // A scripted result comes before the queue limit, so a scripted 0 gets through even when the
  // queue is full. Otherwise, with a depth of 2, the third send fails until CompleteSends frees a
  // place; depth 0 sets no limit.
  if (!send_results_.empty()) {
    s.result = send_results_.front();
    send_results_.pop_front();
  } else if (send_queue_depth_ != 0 && held_.size() >= send_queue_depth_) {
    s.result = transport::kQxErrSendQueueFull;
  }
  // Refused sends are listed as well, but only accepted ones are held for completion.
  sends_.push_back(s);
  if (s.result == 0) held_.push_back({conn, ctx});
  if (sent != nullptr) *sent = s.result == 0 ? count : 0;
  return s.result;
}
int FakeTransport::RegisterReceiveCallback(uint64_t conn, uint16_t sub_queue, QxReceiveCb cb) {
  Hit(FakeOp::kRegisterReceiveCallback);
  std::lock_guard<std::mutex> lock(mu_);
  if (const int r = TakeFailure(FakeOp::kRegisterReceiveCallback); r != 0) return r;
  recv_cbs_[{conn, sub_queue}] = cb;
  return 0;
}
int FakeTransport::RegisterConnectionRxContext(uint64_t conn, uint16_t sub_queue, void* ctx) {
  Hit(FakeOp::kRegisterConnectionRxContext);
  std::lock_guard<std::mutex> lock(mu_);
  if (const int r = TakeFailure(FakeOp::kRegisterConnectionRxContext); r != 0) return r;
  rx_ctxs_[{conn, sub_queue}] = ctx;
  return 0;
}

void FakeTransport::ScriptSends(std::vector<int> results) {
  std::lock_guard<std::mutex> lock(mu_);
  send_results_.assign(results.begin(), results.end());
}
// Applies to sends from now on; entries already held stay, even if they exceed the new depth.
void FakeTransport::SetSendQueueDepth(size_t depth) {
  std::lock_guard<std::mutex> lock(mu_);
  send_queue_depth_ = depth;
}
std::vector<FakeSend> FakeTransport::Sends() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sends_;
}
size_t FakeTransport::HeldCompletions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_.size();
}
void* FakeTransport::RxContext(uint64_t conn, uint16_t sub_queue) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = rx_ctxs_.find({conn, sub_queue});
  return it == rx_ctxs_.end() ? nullptr : it->second;
}
// Completes the oldest held sends first: with five held, a count of 2 takes two, a negative count
// takes all five, and 0 takes none. Their places in the queue are free at once, while the
// callbacks wait for the next poll.
void FakeTransport::CompleteSends(uint32_t result, int count) {
  std::vector<std::pair<QxSendDoneCb, Held>> calls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (!held_.empty() && count != 0) {
      const Held h = held_.front();
      held_.pop_front();
      // A connection without its own callback has the default one
      // (connection 0), as the transport copies it into new connections.
      auto it = send_cbs_.find(h.conn);
      if (it == send_cbs_.end()) it = send_cbs_.find(0);
      if (it != send_cbs_.end()) calls.push_back({it->second, h});
      if (count > 0) --count;
    }
  }
  // Called after the lock is released, since QueuePollWork locks mu_. The pairs are captured by
  // value because `calls` is gone when the poll runs.
  QueuePollWork([calls, result] {
    for (const auto& c : calls) c.first(c.second.conn, c.second.ctx, result);
  });
}
bool FakeTransport::DeliverBatch(uint64_t conn, uint16_t sub_queue, uint8_t priority,
                                 std::vector<transport::BufVectorT> batch) {
  QxReceiveCb cb = nullptr;
  void* ctx = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Sub-queue 0xFFFF registers for every worker.
    auto it = recv_cbs_.find({conn, sub_queue});
    // An exact sub-queue match wins over the 0xFFFF entry; with neither, nothing is delivered and
    // the result is false.
    if (it == recv_cbs_.end()) it = recv_cbs_.find({conn, uint16_t{0xFFFF}});
    if (it == recv_cbs_.end()) return false;
    cb = it->second;
    // Looked up apart from the callback, so one may come from the exact sub-queue and the other
    // from 0xFFFF. Without a context the callback gets null.
    auto c = rx_ctxs_.find({conn, sub_queue});
    if (c == rx_ctxs_.end()) c = rx_ctxs_.find({conn, uint16_t{0xFFFF}});
    if (c != rx_ctxs_.end()) ctx = c->second;
  }
  // `batch` is the fake's own copy and ends with this call, so a callback must not keep the
  // pointer to its elements.
  cb(conn, sub_queue, priority, batch.data(), static_cast<int>(batch.size()), ctx);
  return true;
}
bool FakeTransport::FireStatus(uint64_t conn, int status) {
  std::pair<QxConnStatusCb, void*> cb{nullptr, nullptr};
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = status_cbs_.find(conn);
    if (it == status_cbs_.end()) return false;
    cb = it->second;
  }
  cb.first(cb.second, conn, status);
  return true;
}
// Handles count up from `first`; with 0, each open returns 0.
void FakeTransport::SetOpenHandles(uint64_t first) {
  std::lock_guard<std::mutex> lock(mu_);
  next_handle_ = first;
}
void FakeTransport::RefuseOpens(int count) {
  std::lock_guard<std::mutex> lock(mu_);
  refuse_opens_ = count;
}
std::vector<transport::ConnOptions> FakeTransport::Opens() const {
  std::lock_guard<std::mutex> lock(mu_);
  return opens_;
}
std::vector<uint64_t> FakeTransport::Closes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closes_;
}
std::vector<uint64_t> FakeTransport::Resets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return resets_;
}
void FakeTransport::FailRegistration(FakeOp op, int result) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_[op] = result;
}
void FakeTransport::SetConnInfo(uint64_t conn, const transport::ConnInfo& info) {
  std::lock_guard<std::mutex> lock(mu_);
  conn_infos_[conn] = info;
  // Setting an info also ends an earlier HideConnInfo for the connection.
  hidden_infos_.erase(conn);
}
void FakeTransport::HideConnInfo(uint64_t conn) {
  std::lock_guard<std::mutex> lock(mu_);
  hidden_infos_[conn] = true;
}

// The budget is recorded but does not limit the work or the result.
int FakeTransport::PollCompletion(uint16_t worker, int service_type, int channel_priority, int budget) {
  Hit(FakeOp::kPollCompletion);
  std::vector<std::function<void()>> work;
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    polls_.push_back({worker, service_type, channel_priority, budget});
    // Swapped out, so work that queues more work while it runs leaves that for the next poll and
    // cannot keep this one going.
    work.swap(poll_work_);
    if (!poll_results_.empty()) {
      result = poll_results_.front();
      poll_results_.pop_front();
    }
  }
  // Runs without mu_, so the work may send, close or queue again.
  for (auto& w : work) w();
  return result;
}

// The caller holds mu_. The lowest free slot becomes the id, so ids are reused after
// UnRegisterMem. A full table is reported before a bad address or length, and a scripted refusal
// is spent only on a request that passed those checks.
int FakeTransport::RegisterLocked(void* addr, uint64_t length, int flags) {
  if (!started_) return transport::kQxErrInvalid;
  size_t slot = 0;
  while (slot < slots_.size() && slots_[slot]) ++slot;
  if (slot == slots_.size()) return transport::kQxErrTooManyMr;
  if (addr == nullptr || length < kMinRegistration) return transport::kQxErrBadMr;
  if (refuse_registrations_ > 0) {
    --refuse_registrations_;
    return transport::kQxErrBadMr;
  }
  slots_[slot] = true;
  std::lock_guard<std::mutex> rl(record_->mu);
  record_->registrations.push_back({static_cast<int>(slot), addr, length, flags, false});
  return static_cast<int>(slot);
}

int FakeTransport::RegisterMem(void* addr, uint64_t length, int flags) {
  Hit(FakeOp::kRegisterMem);
  std::lock_guard<std::mutex> lock(mu_);
  return RegisterLocked(addr, length, flags);
}

int FakeTransport::UnRegisterMem(int id) {
  Hit(FakeOp::kUnRegisterMem);
  std::lock_guard<std::mutex> lock(mu_);
  std::lock_guard<std::mutex> rl(record_->mu);
  record_->unregistered.push_back(id);
  // An unknown or already free id still returns 0, but has been noted in the record above.
  if (id < 0 || static_cast<size_t>(id) >= slots_.size() || !slots_[static_cast<size_t>(id)]) return 0;
  slots_[static_cast<size_t>(id)] = false;
  // Searched from the newest entry: ids are reused, and entries left by a QxExit are never marked
  // dropped, so an older one may carry the same id.
  for (auto it = record_->registrations.rbegin(); it != record_->registrations.rend(); ++it) {
    if (it->id == id && !it->dropped) {
      it->dropped = true;
      break;
    }
  }
  return 0;
}

int FakeTransport::RegisterMems(void* addr, uint64_t length) {
  Hit(FakeOp::kRegisterMems);
  std::unique_lock<std::mutex> lock(mu_);
  if (!started_ || length <= raw_meta_bytes_) return transport::kQxErrInvalid;
  // Three consecutive free slots.
  size_t first = 0;
  while (first + 3 <= slots_.size() && (slots_[first] || slots_[first + 1] || slots_[first + 2])) ++first;
  // The three slots must be adjacent: with five slots and 0 and 2 taken, the search stops at 3,
  // and 3 + 3 is more than 5, although three are free. The loop tests the bound first, so it reads
  // no slot past the end.
  if (first + 3 > slots_.size()) return transport::kQxErrTooManyMr;
  char* base = static_cast<char*>(addr);
  const uint64_t half = raw_meta_bytes_ / 2;
  // The first raw_meta_bytes_ are cut in two and the rest is the third part: 8192 of 20480 bytes
  // give 4096, 4096 and 12288. With an odd size the second part gets the extra byte.
  const uint64_t lens[3] = {half, raw_meta_bytes_ - half, length - raw_meta_bytes_};
  const int flags[3] = {0x3, 0xC, 0x10};
  uint64_t off = 0;
  int ids[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    // The fake's own sub-ranges may be short; only refusals count here.
    if (refuse_registrations_ > 0) {
      --refuse_registrations_;
      // UnRegisterMem locks mu_ itself, so it has to be released first.
      lock.unlock();
      for (int j = 0; j < i; ++j) UnRegisterMem(ids[j]);
      return transport::kQxErrBadMr;
    }
    slots_[first + static_cast<size_t>(i)] = true;
    ids[i] = static_cast<int>(first) + i;
    std::lock_guard<std::mutex> rl(record_->mu);
    record_->registrations.push_back({ids[i], base + off, lens[i], flags[i], false});
    off += lens[i];
  }
  // The first id stands for all three, which works because the slots are consecutive;
  // UnRegisterMems counts up from it.
  return ids[0];
}

int FakeTransport::UnRegisterMems(int id) {
  Hit(FakeOp::kUnRegisterMems);
  {
    std::lock_guard<std::mutex> rl(record_->mu);
    record_->mems_unregistered.push_back(id);
  }
  // Goes through UnRegisterMem, so one call here also adds three entries to the record's
  // unregistered list. The record's lock is released before, as UnRegisterMem takes it.
  for (int i = 0; i < 3; ++i) UnRegisterMem(id + i);
  return 0;
}

int FakeTransport::ReturnMem(transport::BufVectorT* buffers) {
  std::lock_guard<std::mutex> rl(record_->mu);
  ++record_->returned_mems;
  // Copies the buffer entries, not the memory they point to.
  record_->returned.emplace_back(buffers->iov, buffers->iov + buffers->iov_num);
  return Hit(FakeOp::kReturnMem);
}
int FakeTransport::GetConnInfo(uint64_t conn, transport::ConnInfo* out) {
  Hit(FakeOp::kGetConnInfo);
  std::lock_guard<std::mutex> lock(mu_);
  // Hidden connections fail with -1. One with no info set returns 0 and leaves `out` as the caller
  // filled it.
  if (hidden_infos_.count(conn) != 0) return -1;
  if (auto it = conn_infos_.find(conn); it != conn_infos_.end()) *out = it->second;
  return 0;
}
int FakeTransport::GetTransInfo(transport::TransInfo* out) {
  Hit(FakeOp::kGetTransInfo);
  std::lock_guard<std::mutex> lock(mu_);
  if (trans_info_result_ == 0) {
    *out = trans_info_;
  }
  return trans_info_result_;
}
namespace {
// Cuts the text to the buffer and ends it with a zero only if there is room: five characters in a
// buffer of 5 get none, in a buffer of 6 they do. A null or empty buffer is left alone.
int WriteText(const std::string& text, char* buffer, int length) {
  if (buffer == nullptr || length <= 0) return 0;
  const size_t n = std::min(text.size(), static_cast<size_t>(length));
  std::memcpy(buffer, text.data(), n);
  if (n < static_cast<size_t>(length)) buffer[n] = '\0';
  return 0;
}
}  // namespace

int FakeTransport::QxDumpStat(char* buffer, int length) {
  Hit(FakeOp::kQxDumpStat);
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mu_);
    text = global_stat_;
  }
  return WriteText(text, buffer, length);
}

int FakeTransport::QxDumpWorkerStat(char* buffer, int length) {
  Hit(FakeOp::kQxDumpWorkerStat);
  std::function<std::string()> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn = worker_stat_;
  }
  // The function is called at each dump, on the dumping thread and without mu_, so its text can
  // depend on that thread.
  return WriteText(fn ? fn() : std::string(), buffer, length);
}

int FakeTransport::QxInit(transport::InitOptions* options, uint32_t mask) {
  Hit(FakeOp::kQxInit);
  std::lock_guard<std::mutex> lock(mu_);
  {
    std::lock_guard<std::mutex> rl(record_->mu);
    // Recorded before the checks, so failed attempts show up in Inits() too.
    record_->inits.push_back({*options, mask});
  }
  int result = 0;
  if (!init_results_.empty()) {
    result = init_results_.front();
    init_results_.pop_front();
  }
  if (result == 0 && started_) result = transport::kQxErrAlreadyInit;
  if (result == 0 && (options->worker_num < 1 || options->worker_num > transport::kQxMaxWorkers)) {
    result = transport::kQxErrWorkerNum;
  }
  // Last of the checks, as it is the one that sets something up. The first non-zero result in the
  // chain is returned, and the fake's state below stays unchanged.
  if (result == 0) result = protocol::SetUpOwnBufArea(kOwnBufAreaBytes);
  if (result != 0) return result;
  started_ = true;
  worker_num_ = options->worker_num;
  health_cb_ = (mask & transport::kQxOptHealthCb) != 0 ? options->health_cb : nullptr;
  const size_t slots = (mask & transport::kQxOptMaxMrNum) != 0 ? options->max_mr_num : kDefaultMrSlots;
  // Starts with each slot free; the number of slots caps how many registrations can be held at
  // once.
  slots_.assign(slots, false);
  return 0;
}

void FakeTransport::QxExit() {
  Hit(FakeOp::kQxExit);
  std::lock_guard<std::mutex> lock(mu_);
  started_ = false;
  // With no slots left, a later UnRegisterMem is merely recorded. The registered callbacks are
  // kept.
  slots_.clear();
  std::lock_guard<std::mutex> rl(record_->mu);
  ++record_->exits;
}

int FakeTransport::QxWorkerInit(uint16_t worker, transport::WorkerInitOptions* options) {
  Hit(FakeOp::kQxWorkerInit);
  std::lock_guard<std::mutex> lock(mu_);
  if (!started_ || (!any_worker_ && worker >= worker_num_)) return transport::kQxErrNotInit;
  // The predicate runs with mu_ held, so it must not call a method of the fake that locks it.
  if (refused_workers_ && refused_workers_(worker)) return transport::kQxErrNotInit;
  std::lock_guard<std::mutex> rl(record_->mu);
  // Worker and mask are added together, so the same index in WorkerInits() and WorkerMasks()
  // belongs to one attach.
  record_->worker_inits.push_back(worker);
  record_->worker_masks.push_back(options->service_type_mask);
  return 0;
}

// Records the exit without checking that the worker was ever accepted, so a test finds a stray
// exit by comparing the lists.
int FakeTransport::QxWorkerExit(uint16_t worker) {
  Hit(FakeOp::kQxWorkerExit);
  std::lock_guard<std::mutex> rl(record_->mu);
  record_->worker_exits.push_back(worker);
  return 0;
}
int FakeTransport::QxSet(transport::SetOptions* options, uint32_t mask) {
  Hit(FakeOp::kQxSet);
  std::lock_guard<std::mutex> lock(mu_);
  // The switch is recorded when bit 0 of the mask is set, even if the scripted result is a
  // failure.
  if ((mask & 1u) != 0) {
    std::lock_guard<std::mutex> rl(record_->mu);
    record_->perf_switches.push_back(options->measure_pollers);
  }
  return set_result_;
}

}  // namespace zelbo::tolm::network::test
