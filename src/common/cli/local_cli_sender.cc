/*
 * Sends a console command to the target's queue and waits for the matching answer on a reply queue
 * named after this process. ExecuteCommand parses the words, opens the reply queue, sends the
 * serialized command in pieces and feeds incoming pieces to a cache until the answer with its
 * sequence number is whole. State carries the names, waits and sequence counter from one call to
 * the next without locking, so calls on one instance must not overlap.
 */
#include "common/cli/local_cli_sender.h"

#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <iostream>
#include <optional>

#include "common/cli/console_request.h"
#include "common/cli/local_queue.h"
#include "common/cli/segment.h"
#include "tolmconsole.pb.h"

namespace zelbo::tolm::common::cli {

struct LocalCliSender::State {
  std::string cli_name;
  std::string queue_name;
  int64_t sn = 0;
  uint64_t sender = NewSenderId();
  std::chrono::milliseconds reply_wait{20000};
  std::chrono::milliseconds send_wait{20000};
  // When empty, the reply wait is not sliced and runs straight to its deadline.
  std::function<bool()> canceled;
};

LocalCliSender::LocalCliSender(const std::string& name) : state_(std::make_unique<State>()) {
  // Name "tool" in process 42 gives "tool(42)" and queue "tolmlocalcli-tool(42)". Two live senders
  // in one process need different names, because constructing or destroying one removes the queue
  // of that name.
  state_->cli_name = name + "(" + std::to_string(::getpid()) + ")";
  state_->queue_name = LocalCliName(state_->cli_name);
  RemoveQueue(state_->queue_name);
}

LocalCliSender::~LocalCliSender() { RemoveQueue(state_->queue_name); }

void LocalCliSender::SetReplyWait(std::chrono::milliseconds wait) { state_->reply_wait = wait; }
void LocalCliSender::SetSendWait(std::chrono::milliseconds wait) { state_->send_wait = wait; }
void LocalCliSender::SetCancel(std::function<bool()> canceled) { state_->canceled = std::move(canceled); }
const std::string& LocalCliSender::CliName() const { return state_->cli_name; }
int64_t LocalCliSender::LastSn() const { return state_->sn; }

namespace {

constexpr int kCanceled = 125;  // ECANCELED
const boost::posix_time::milliseconds kCancelSlice(100);

// The reply wait counts from the current whole second when it is a whole
// number of seconds, so a 20 s wait lasts between 19 and 20 seconds.
boost::posix_time::ptime ReplyDeadline(std::chrono::milliseconds wait) {
  namespace pt = boost::posix_time;
  // With 20000 ms at 12:00:00.7 the deadline is 12:00:20.0, 19.3 s away; 1500 ms takes the
  // microsecond clock below and keeps its full length.
  if (wait.count() > 0 && wait.count() % 1000 == 0) {
    return pt::second_clock::universal_time() + pt::milliseconds(wait.count());
  }
  return pt::microsec_clock::universal_time() + pt::milliseconds(wait.count());
}

}  // namespace

int LocalCliSender::ExecuteCommand(int argc, const char* const argv[], std::string* output) {
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  if (argc < 3) {
    std::string usage = "usage:\n  " + program;
    usage += argc == 2 ? std::string(" ") + "quarlink" : std::string(" [module]");
    usage += " [set/log/perf/stat] [--arg0=value]";
    if (output != nullptr) *output = usage;
    return 22;
  }
  const std::string target = argv[1] != nullptr ? argv[1] : "";

  ::console::CommandRequest request;
  for (int i = 2; i < argc; ++i) request.add_command(argv[i] != nullptr ? argv[i] : "");
  std::string cmd_text;
  console::CommandOptions options;
  bool help = false;
  if (!console::ParsingCommandRequest(&request, &cmd_text, &options, &help)) {
    if (output != nullptr) *output = "Invalid parameter format.";
    return 22;
  }

  ::cli::Command command;
  command.set_cli_name(state_->cli_name);
  command.set_cmd(cmd_text);
  for (const auto& [key, value] : options) (*command.mutable_args())[key] = value;

  // Failures of the own queue are the caller's to see.
  std::unique_ptr<MessageQueue> reply_mq = OpenOwnQueue(state_->queue_name);

  std::string wire;
  command.SerializeToString(&wire);
  // The receiver drops a message past its bound without a word: refuse it
  // here, before any piece goes out.
  if (wire.size() > kMaxMessageBytes) {
    if (output != nullptr) {
      *output = "command of " + std::to_string(wire.size()) + " bytes is over the console's limit of " +
                std::to_string(kMaxMessageBytes) + " bytes";
    }
    return kTooLargeCode;
  }
  int64_t sn = 0;
  try {
    auto target_mq = OpenPeerQueue(LocalCliName(target));
    // Advances only once the target queue is open, so a refused or unreachable command uses up no
    // number, while a send that fails midway does.
    sn = ++state_->sn;
    SegmentSend(sn, wire.data(), static_cast<int>(wire.size()), kPieceSize,
                TimedQueueSender(*target_mq, state_->send_wait), state_->sender);
  } catch (const std::exception& e) {
    std::cerr << "Send command to node '" << target << "' error: " << e.what() << "\n";
    std::cerr.flush();
    return -1;
  }

  // Only the answer to this command counts: a late answer to an earlier,
  // timed-out command may still be waiting in the reply queue.
  std::optional<::cli::Result> result;
  SegmentReceiveCache<::cli::Result> cache([&](int64_t got_sn, ::cli::Result&& r) {
    if (got_sn == sn) result = std::move(r);
  });
  // timed_receive throws if the buffer is smaller than the queue's maximum message size.
  char buf[kQueueMsgSize];
  while (!result) {
    std::size_t received = 0;
    unsigned priority = 0;
    // The quiet-period deadline restarts with every message; a cancel check
    // cuts the wait into slices.
    const boost::posix_time::ptime deadline = ReplyDeadline(state_->reply_wait);
    bool got = false;
    while (!got) {
      if (state_->canceled && state_->canceled()) {
        if (output != nullptr) *output = "canceled while waiting for the reply";
        return kCanceled;
      }
      boost::posix_time::ptime until = deadline;
      // With a cancel check and a 250 ms wait, the slices end at about 100, 200 and 250 ms.
      if (state_->canceled) until = std::min(until, boost::posix_time::microsec_clock::universal_time() + kCancelSlice);
      got = reply_mq->timed_receive(buf, sizeof(buf), received, priority, until);
      // An expired slice alone is no timeout: 110 (ETIMEDOUT) is returned only when the wait that
      // failed ran to the full deadline. The output stays untouched.
      if (!got && until >= deadline) {
        cache.Clear();
        return 110;
      }
    }
    // One message may be just a piece of the answer, or belong to another command; result then
    // stays empty and the outer loop waits again.
    cache.HandleMessage(buf, received);
  }

  if (output != nullptr) {
    // Code 22 means bad usage, so the text is completed with the caller's program and target:
    // "boom" from target "ep" becomes "usage:", then "quarlink ep boom" on the next line when the
    // program is "quarlink".
    if (result->code() == 22) {
      *output = "usage:\n  " + program + " " + target + " " + result->msg();
    } else {
      *output = result->msg();
    }
  }
  return result->code();
}

}  // namespace zelbo::tolm::common::cli
