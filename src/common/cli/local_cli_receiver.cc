#include "common/cli/local_cli_receiver.h"

#include <pthread.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cerrno>
#include <exception>

#include "common/cli/local_queue.h"
#include "common/cli/segment.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common::cli {

namespace {

constexpr auto kReceiveWait = boost::posix_time::milliseconds(100);

// Outside text made safe for one log line.
std::string Printable(const std::string& text) {
  std::string out = text.substr(0, 256);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (text.size() > out.size()) out += "...";
  return out;
}

}  // namespace

LocalCliReceiver::LocalCliReceiver(const std::string& endpoint)
    : endpoint_(endpoint), queue_name_(LocalCliName(endpoint)), owner_(std::make_unique<QueueOwnerLock>()) {
  owner_error_ = owner_->Acquire(queue_name_);
  // Only the owner may clear a leftover of an earlier process: the queue of
  // a live server stays untouched.
  if (owner_error_.Code() == 0) {
    RemoveQueue(queue_name_);
    // Reply queues of console tools and forwarded commands that were
    // killed (this server's previous life among them).
    if (const int n = RemoveDeadEndpointQueues(); n > 0) {
      TLOG_INFO(common_logger, "removed {} local console reply queues of ended processes", n);
    }
    // Queues of servers killed under other names (test runs name their
    // servers apart, and no later start of the same name takes them back).
    if (const int n = RemoveDeadOwnerQueues(); n > 0) {
      TLOG_INFO(common_logger, "removed {} local console queues of ended servers", n);
    }
  }
}

LocalCliReceiver::~LocalCliReceiver() {
  Stop();
  Join();
  if (owner_->Held()) {
    RemoveQueue(queue_name_);
    owner_->Release();
  }
}

void LocalCliReceiver::SetHandler(const std::string& cmd, Handler handler) { handlers_[cmd] = std::move(handler); }

common::Error LocalCliReceiver::Start() {
  if (thread_.joinable()) return common::Error::NoError();
  if (owner_error_.Code() != 0) {
    TLOG_ERROR(common_logger, "local console receiver not started: {}", owner_error_.Message());
    return owner_error_;
  }
  run_error_ = common::Error::NoError();
  ready_.store(true, std::memory_order_release);
  stop_.store(false, std::memory_order_release);
  thread_ = std::thread(&LocalCliReceiver::Run, this);
  while (ready_.load(std::memory_order_acquire)) std::this_thread::yield();
  if (run_error_.Code() != 0) {
    thread_.join();
    TLOG_ERROR(common_logger, "local console receiver not started: {}", run_error_.Message());
    return run_error_;
  }
  return common::Error::NoError();
}

void LocalCliReceiver::Stop() { stop_.store(true, std::memory_order_release); }

void LocalCliReceiver::Join() {
  if (thread_.joinable()) thread_.join();
}

void LocalCliReceiver::Run() {
  const int ret = ::pthread_setname_np(::pthread_self(), "cli-receiver");
  TLOG_INFO(common_logger, "set thread name 'cli-receiver', ret: {}", ret);

  std::unique_ptr<MessageQueue> mq;
  try {
    mq = OpenOwnQueue(queue_name_);
  } catch (const boost::interprocess::interprocess_exception& e) {
    const int err = e.get_native_error() != 0 ? e.get_native_error() : EIO;
    run_error_ = common::Error(err, ("cannot open local console queue '" + queue_name_ + "': " + e.what()).c_str());
    ready_.store(false, std::memory_order_release);
    return;
  }
  ready_.store(false, std::memory_order_release);

  SegmentReceiveCache<::cli::Command> cache(
      [this](int64_t sn, ::cli::Command&& cmd) { HandleCommand(sn, std::move(cmd)); });
  char buf[kQueueMsgSize];
  while (!stop_.load(std::memory_order_acquire)) {
    std::size_t received = 0;
    unsigned priority = 0;
    bool got = false;
    try {
      got = mq->timed_receive(buf, sizeof(buf), received, priority,
                              boost::posix_time::microsec_clock::universal_time() + kReceiveWait);
    } catch (const boost::interprocess::interprocess_exception& e) {
      TLOG_LIMIT(common_logger, warning, 10, 1, "receive on local console queue '{}' failed: {}", queue_name_,
                 e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (got) {
      cache.HandleMessage(buf, received);
    } else {
      cache.EraseExpired(SegmentReceiveCache<::cli::Command>::Clock::now());
    }
  }
  cache.Clear();
}

void LocalCliReceiver::HandleCommand(int64_t sn, ::cli::Command&& cmd) {
  // The reply queue is named by the command itself: answer only a sender's
  // endpoint, never a path, a foreign object or this receiver's own queue.
  if (!IsValidReplyEndpoint(cmd.cli_name(), endpoint_)) {
    TLOG_LIMIT(common_logger, warning, 10, 5, "dropped console command '{}' with unusable reply endpoint '{}'",
               Printable(cmd.cmd()), Printable(cmd.cli_name()));
    return;
  }
  std::string cli_name = cmd.cli_name();
  auto it = handlers_.find(cmd.cmd());
  if (it == handlers_.end()) {
    std::string names;
    for (const auto& [name, handler] : handlers_) names += name + "/";
    if (!names.empty()) names.pop_back();
    Response(sn, 22, "[" + names + "]", cli_name);
    return;
  }
  std::string output;
  int code = 0;
  try {
    code = it->second(std::move(cmd), &output);
  } catch (const std::exception& e) {
    code = 22;
    output = e.what();
  } catch (...) {
    code = 22;
    output = "unknown exception";
  }
  Response(sn, code, output, cli_name);
}

void LocalCliReceiver::Response(int64_t sn, int code, const std::string& output, const std::string& cli_name) {
  ::cli::Result result;
  result.set_code(code);
  result.set_msg(output);
  std::string wire;
  result.SerializeToString(&wire);
  if (wire.size() > kMaxMessageBytes) {
    // The sender would drop it and wait out its reply time: say so instead.
    TLOG_WARN(common_logger, "answer of {} bytes to '{}' is over the console's limit of {} bytes", wire.size(),
              Printable(cli_name), kMaxMessageBytes);
    result.set_code(kTooLargeCode);
    result.set_msg("answer of " + std::to_string(wire.size()) + " bytes is over the console's limit of " +
                   std::to_string(kMaxMessageBytes) + " bytes");
    wire.clear();
    result.SerializeToString(&wire);
  }
  const std::string mq_name = LocalCliName(cli_name);
  int sent = 0;
  try {
    auto mq = OpenPeerQueue(mq_name);
    SegmentSend(sn, wire.data(), static_cast<int>(wire.size()), kPieceSize,
                TimedQueueSender(*mq, reply_send_wait_, &sent));
  } catch (const QueueSendTimeout& e) {
    // A console tool that stopped reading (killed, hung) must not hold the
    // receiver: the rest of this reply is dropped.
    const int total = wire.empty() ? 1 : static_cast<int>((wire.size() + kPieceSize - 1) / kPieceSize);
    TLOG_WARN(common_logger, "reply to '{}' dropped after {} of {} pieces: {}", Printable(cli_name), sent, total,
              e.what());
  } catch (const std::exception& e) {
    TLOG_DEBUG(common_logger, " cli_name: {}, mq_name: {}, err: {}", Printable(cli_name), Printable(mq_name), e.what());
  }
}

}  // namespace zelbo::tolm::common::cli
