// The local console channel end to end: a receiver serving from a forked
// process (or a thread of this one), senders and forged queue messages from
// this process.
#include "common/cli/local_cli_receiver.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/cli/local_cli_sender.h"
#include "common/cli/local_queue.h"
#include "common/cli/segment.h"
#include "common/cli/testing/local_cli_util.h"
#include "common/testing/log_capture.h"

namespace zelbo::tolm::common::cli {
namespace {

using namespace std::chrono_literals;
using test::Exec;
using test::Piece;
using test::UniqueName;

// Permission bits of a queue, 0 when it does not exist.
unsigned QueueMode(const std::string& queue_name) {
  struct stat st {};
  if (::stat(("/dev/shm/" + queue_name).c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The commands every test receiver serves.
void RegisterHandlers(LocalCliReceiver& r, int* marks) {
  r.SetHandler("echo", [](::cli::Command&& c, std::string* out) {
    *out = c.args().count("data") ? c.args().at("data") : "";
    return 0;
  });
  r.SetHandler("big", [](::cli::Command&& c, std::string* out) {
    *out = Pattern(std::stoul(c.args().at("size")));
    return 0;
  });
  r.SetHandler("empty", [](::cli::Command&&, std::string*) { return 0; });
  r.SetHandler("fail", [](::cli::Command&&, std::string* out) {
    *out = "failed here";
    return 7;
  });
  r.SetHandler("throw", [](::cli::Command&&, std::string*) -> int { throw std::runtime_error("boom"); });
  r.SetHandler("throw other", [](::cli::Command&&, std::string*) -> int { throw 42; });
  r.SetHandler("mark", [marks](::cli::Command&&, std::string* out) {
    ++*marks;
    *out = "marked";
    return 0;
  });
  r.SetHandler("marks", [marks](::cli::Command&&, std::string* out) {
    *out = std::to_string(*marks);
    return 0;
  });
}

const std::set<std::string> kHandlerNames = {"echo", "big", "empty", "fail", "throw", "throw other", "mark", "marks"};

// A receiver serving `endpoint` in a child process until Stop, Kill, or the
// end of this process.
class ReceiverProcess {
 public:
  explicit ReceiverProcess(const std::string& endpoint, std::chrono::milliseconds reply_send_wait = 3s) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    // Nothing buffered may be written twice.
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      int status = 0;
      {
        int marks = 0;
        LocalCliReceiver r(endpoint);
        RegisterHandlers(r, &marks);
        r.SetReplySendWait(reply_send_wait);
        const bool started = r.Start().Code() == 0;
        const char state = started ? 'R' : 'E';
        if (::write(from_child[1], &state, 1) != 1 || !started) ::_exit(2);
        char c;
        while (::read(to_child[0], &c, 1) < 0 && errno == EINTR) {
        }
        r.Stop();
        r.Join();
      }
      ::_exit(status);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    char state = 0;
    ready_ = ::read(from_child[0], &state, 1) == 1 && state == 'R';
    ::close(from_child[0]);
  }
  ~ReceiverProcess() {
    if (pid_ > 0) Stop();
  }

  bool Ready() const { return ready_; }
  pid_t Pid() const { return pid_; }

  // Ends the child in order; returns its exit code (128 + signal when killed).
  int Stop() {
    if (pid_ <= 0) return -1;
    const char c = 'q';
    if (::write(to_child_, &c, 1) != 1) {
      // The child has gone already; waitpid tells how.
    }
    return Reap();
  }
  // Ends the child without any clean-up (queue and owner lock stay behind).
  int Kill() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGKILL);
    return Reap();
  }

 private:
  int Reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(to_child_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  bool ready_ = false;
};

// Writes a command into a queue the way a sender would, with any reply
// endpoint and sequence number.
void SendRaw(const std::string& endpoint, int64_t sn, const std::string& cli_name, const std::string& cmd,
             const std::map<std::string, std::string>& args = {}) {
  ::cli::Command c;
  c.set_cli_name(cli_name);
  c.set_cmd(cmd);
  for (const auto& [k, v] : args) (*c.mutable_args())[k] = v;
  const std::string wire = c.SerializeAsString();
  auto mq = OpenPeerQueue(LocalCliName(endpoint));
  SegmentSend(sn, wire.data(), static_cast<int>(wire.size()), kPieceSize, TimedQueueSender(*mq, 2s));
}

void SendBytes(const std::string& endpoint, const std::string& bytes) {
  auto mq = OpenPeerQueue(LocalCliName(endpoint));
  mq->send(bytes.data(), bytes.size(), 0);
}

bool WaitForMessages(MessageQueue& mq, std::size_t n, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (mq.get_num_msg() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(LocalCliTest, CommandsAndAnswersTravelWholeBetweenProcesses) {
  const std::string ep = UniqueName("rt");
  ReceiverProcess server(ep);
  ASSERT_TRUE(server.Ready());
  LocalCliSender sender("clitest");

  const std::string long_data = Pattern(3000);  // a 15-piece command
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string output;
  };
  const Case cases[] = {
      {{"echo", "--data=short"}, 0, "short"},
      {{"echo", "--data=" + long_data}, 0, long_data},
      {{"big", "--size=100000"}, 0, Pattern(100000)},  // 500 pieces, beyond the queue's 128
      {{"empty"}, 0, ""},
      {{"fail"}, 7, "failed here"},
      {{"throw"}, 22, "usage:\n  quarlink " + ep + " boom"},
      {{"throw", "other"}, 22, "usage:\n  quarlink " + ep + " unknown exception"},
  };
  int64_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0]);
    std::string out = "untouched";
    EXPECT_EQ(Exec(sender, ep, c.words, &out), c.code);
    EXPECT_EQ(out.size(), c.output.size());
    EXPECT_TRUE(out == c.output);
    EXPECT_EQ(sender.LastSn(), ++sent);  // 1, 2, 3, ...
  }

  // An unknown command text (more words than a registered one) is answered
  // with the list of known ones.
  std::string out;
  EXPECT_EQ(Exec(sender, ep, {"echo", "list"}, &out), 22);
  const std::string head = "usage:\n  quarlink " + ep + " [";
  ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
  ASSERT_EQ(out.back(), ']');
  std::set<std::string> names;
  std::string list = out.substr(head.size(), out.size() - head.size() - 1);
  for (std::size_t pos = 0;;) {
    const std::size_t slash = list.find('/', pos);
    names.insert(list.substr(pos, slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  EXPECT_EQ(names, kHandlerNames);

  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(QueueMode(LocalCliName(ep)), 0u);  // removed by its owner
}

TEST(LocalCliTest, QueuesAreOwnerOnly) {
  const std::string ep = UniqueName("perm");
  const mode_t old_umask = ::umask(0);  // the mode must not depend on the umask
  ReceiverProcess server(ep);
  ASSERT_TRUE(server.Ready());
  LocalCliSender sender("permtest");
  std::string out;
  EXPECT_EQ(Exec(sender, ep, {"empty"}, &out), 0);
  ::umask(old_umask);
  EXPECT_EQ(QueueMode(LocalCliName(ep)), 0600u);
  EXPECT_EQ(QueueMode(LocalCliName(sender.CliName())), 0600u);
  EXPECT_EQ(QueueMode(LocalCliName(ep) + ".owner"), 0600u);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(LocalCliTest, MalformedAndForgedInputLeavesTheReceiverServing) {
  const std::string ep = UniqueName("bad");
  ReceiverProcess server(ep);
  ASSERT_TRUE(server.Ready());
  LocalCliSender sender("badtest");

  // Queue messages that are not commands.
  SendBytes(ep, std::string(256, '\xff'));
  SendBytes(ep, "");
  SendBytes(ep, std::string("\x08", 1));
  SendBytes(ep, Piece(50, 1, 0, std::string("\x12\x02\xff\xfe", 4)));  // cmd not UTF-8
  SendBytes(ep, Piece(51, 1, 0, std::string("\x12\x09mark", 6)));      // truncated command
  SendBytes(ep, Piece(52, 3, 1, "continuation without a first piece"));
  SendBytes(ep, Piece(53, -1, -1, ""));  // empty command, bad reply name
  // A command cut short: its first piece only.
  {
    ::cli::Command c;
    c.set_cli_name(sender.CliName());
    c.set_cmd("mark");
    (*c.mutable_args())["data"] = Pattern(600);
    const std::string wire = c.SerializeAsString();
    std::vector<std::string> pieces;
    SegmentSend(54, wire.data(), static_cast<int>(wire.size()), kPieceSize,
                [&](const void* p, int n) { pieces.emplace_back(static_cast<const char*>(p), n); });
    ASSERT_GT(pieces.size(), 2u);
    SendBytes(ep, pieces[0]);
    SendBytes(ep, pieces[2]);  // a gap: never appended
  }

  // Commands whose reply endpoint must not be answered are not run.
  const std::string forged[] = {"",        "tool",
                                "tool()",  "tool(12a)",
                                "../x(1)", "a/b(1)",
                                "(1)",     "tool(12345678901)",
                                ep,        std::string(200, 'n') + "(1)"};
  for (const auto& name : forged) SendRaw(ep, 60, name, "mark");

  std::string out;
  EXPECT_EQ(Exec(sender, ep, {"marks"}, &out), 0);
  EXPECT_EQ(out, "0");
  // A well-formed endpoint whose queue is gone: the command runs, the reply
  // is dropped.
  SendRaw(ep, 61, fmt::format("gone{}(1)", ::getpid()), "mark");
  EXPECT_EQ(Exec(sender, ep, {"marks"}, &out), 0);
  EXPECT_EQ(out, "1");
  EXPECT_EQ(Exec(sender, ep, {"echo", "--data=" + Pattern(700)}, &out), 0);
  EXPECT_EQ(out, Pattern(700));

  EXPECT_EQ(server.Stop(), 0);  // exited normally: nothing crashed
}

TEST(LocalCliTest, SenderTakesOnlyTheAnswerToItsCommand) {
  const std::string ep = UniqueName("sn");
  ReceiverProcess server(ep);
  ASSERT_TRUE(server.Ready());
  LocalCliSender sender("sntest");
  // A late answer to an older command waits in the reply queue.
  auto reply_mq = OpenOwnQueue(LocalCliName(sender.CliName()));
  SendRaw(ep, 99, sender.CliName(), "echo", {{"data", "stale " + Pattern(500)}});
  ASSERT_TRUE(WaitForMessages(*reply_mq, 3, 5s));
  std::string out;
  EXPECT_EQ(Exec(sender, ep, {"echo", "--data=fresh"}, &out), 0);
  EXPECT_EQ(out, "fresh");
  EXPECT_EQ(sender.LastSn(), 1);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(LocalCliTest, ConsoleToolThatStopsReadingCannotBlockTheReceiver) {
  const std::string ep = UniqueName("dead");
  ReceiverProcess server(ep, 200ms);
  ASSERT_TRUE(server.Ready());
  // A reply queue that nobody reads, as a killed console tool leaves it.
  const std::string dead = fmt::format("dead{}(1)", ::getpid());
  auto dead_mq = OpenOwnQueue(LocalCliName(dead));
  SendRaw(ep, 1, dead, "big", {{"size", "60000"}});  // 300 pieces

  LocalCliSender sender("alivetest");
  sender.SetReplyWait(10s);
  const auto start = std::chrono::steady_clock::now();
  std::string out;
  EXPECT_EQ(Exec(sender, ep, {"echo", "--data=alive"}, &out), 0);
  EXPECT_EQ(out, "alive");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(dead_mq->get_num_msg(), kQueueMaxMsgs);  // filled, then the rest dropped
  dead_mq.reset();
  RemoveQueue(LocalCliName(dead));
  EXPECT_EQ(server.Stop(), 0);
}

TEST(LocalCliTest, SecondReceiverCannotTakeALiveQueueButReplacesADeadOne) {
  const std::string ep = UniqueName("own");
  ReceiverProcess server(ep);
  ASSERT_TRUE(server.Ready());
  LocalCliSender sender("owntest");
  std::string out;
  {
    LocalCliReceiver second(ep);
    const Error err = second.Start();
    EXPECT_EQ(err.Code(), -EBUSY);
    EXPECT_NE(std::string(err.Message()).find(fmt::format("in use by live process {}", server.Pid())),
              std::string::npos)
        << err.Message();
    EXPECT_EQ(Exec(sender, ep, {"echo", "--data=first"}, &out), 0);
    EXPECT_EQ(out, "first");
  }
  // The refused receiver left the live one's queue alone.
  EXPECT_EQ(Exec(sender, ep, {"echo", "--data=still"}, &out), 0);
  EXPECT_EQ(out, "still");

  // Killed: queue and lock stay behind (until a receiver's start anywhere
  // removes them), and the next receiver takes over.
  EXPECT_EQ(server.Kill(), 128 + SIGKILL);
  {
    int marks = 0;
    LocalCliReceiver next(ep);
    RegisterHandlers(next, &marks);
    ASSERT_EQ(next.Start().Code(), 0);
    EXPECT_EQ(Exec(sender, ep, {"echo", "--data=next"}, &out), 0);
    EXPECT_EQ(out, "next");
  }
  EXPECT_EQ(QueueMode(LocalCliName(ep)), 0u);
  EXPECT_EQ(QueueMode(LocalCliName(ep) + ".owner"), 0u);
}

// Runs `fn` in a child process under `uid` (0: as this process); the text
// it returns.
std::string RunAs(uid_t uid, const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
    const std::string text = fn();
    if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : fmt::format("child failed: {}", status);
}

// A shared-memory object made with exactly `mode`.
bool MakeObject(const std::string& name, mode_t mode) {
  const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  const bool ok = ::fchmod(fd, mode) == 0 && ::ftruncate(fd, 4096) == 0;
  ::close(fd);
  return ok;
}

uid_t OwnerOf(const std::string& name) {
  struct stat st {};
  return ::stat(("/dev/shm/" + name).c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Test runs start servers under names of their own and kill them, and no
// later start of the same name takes those queues back: the start of a
// receiver under any name removes every queue whose owner has ended, and
// leaves a live owner's queue serving.
TEST(LocalCliTest, StartRemovesQueuesOfEndedOwnersOfAnyName) {
  const std::string dead = UniqueName("killed");
  const std::string live = UniqueName("alive");
  const std::string bare = UniqueName("bare");  // killed between lock and queue
  ReceiverProcess killed(dead);
  ReceiverProcess alive(live);
  ASSERT_TRUE(killed.Ready());
  ASSERT_TRUE(alive.Ready());
  EXPECT_EQ(killed.Kill(), 128 + SIGKILL);
  ASSERT_TRUE(MakeObject(LocalCliName(bare) + ".owner", 0600));
  {
    LocalCliReceiver other(UniqueName("other"));
    for (const std::string& object :
         {LocalCliName(dead), LocalCliName(dead) + ".owner", LocalCliName(bare) + ".owner"}) {
      EXPECT_EQ(QueueMode(object), 0u) << object;
    }
    EXPECT_EQ(QueueMode(LocalCliName(live)), 0600u);
    EXPECT_EQ(QueueMode(LocalCliName(live) + ".owner"), 0600u);
  }
  LocalCliSender sender("sweeptest");
  std::string out;
  EXPECT_EQ(Exec(sender, live, {"echo", "--data=kept"}, &out), 0);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(alive.Stop(), 0);
}

// Another local user may make the queue or its owner lock before a server
// starts: the server never adopts the queue nor shares the lock. It refuses
// both; only root, which may remove the other user's queue once it holds
// the lock, makes its own queue instead.
TEST(LocalCliTest, QueueOrOwnerLockOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  constexpr uid_t kOther = 65534;
  constexpr uid_t kServer = 65533;
  struct Case {
    const char* object;  // "queue" or "owner"
    mode_t mode;
    uid_t server;
  };
  const Case cases[] = {
      {"queue", 0666, 0},       {"queue", 0600, 0},       {"owner", 0666, 0},       {"owner", 0600, 0},
      {"queue", 0666, kServer}, {"queue", 0600, kServer}, {"owner", 0666, kServer}, {"owner", 0600, kServer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {:o} server uid {}", c.object, c.mode, c.server));
    const std::string ep = UniqueName("foreign");
    const std::string object = LocalCliName(ep) + (std::string(c.object) == "owner" ? ".owner" : "");
    ASSERT_EQ(RunAs(kOther, [&] { return MakeObject(object, c.mode) ? "made" : "not made"; }), "made");
    const std::string started = RunAs(c.server, [&] {
      LocalCliReceiver r(ep);
      return std::string(r.Start().Message());
    });
    if (c.server == 0 && std::string(c.object) == "queue") {
      EXPECT_EQ(started, "") << started;
      EXPECT_EQ(OwnerOf(object), static_cast<uid_t>(-1));  // removed with the receiver
    } else {
      EXPECT_NE(started.find(fmt::format("belongs to user {}: refused", kOther)), std::string::npos) << started;
      EXPECT_EQ(OwnerOf(object), kOther);
    }
    ::shm_unlink(("/" + object).c_str());
  }
}

// Our own leftovers with wider modes are made afresh; a peer's queue that
// others may write is not sent to.
TEST(LocalCliTest, OwnLeftoversWithWiderModesAreReplacedAndOpenPeerQueuesRefused) {
  const std::string ep = UniqueName("wide");
  ASSERT_TRUE(MakeObject(LocalCliName(ep) + ".owner", 0644));
  {
    auto mq = OpenOwnQueue(LocalCliName(ep));
    ASSERT_EQ(::chmod(("/dev/shm/" + LocalCliName(ep)).c_str(), 0666), 0);
  }
  {
    int marks = 0;
    LocalCliReceiver r(ep);
    RegisterHandlers(r, &marks);
    ASSERT_EQ(r.Start().Code(), 0);
    EXPECT_EQ(QueueMode(LocalCliName(ep)), 0600u);
    EXPECT_EQ(QueueMode(LocalCliName(ep) + ".owner"), 0600u);
    LocalCliSender sender("widetest");
    std::string out;
    EXPECT_EQ(Exec(sender, ep, {"echo", "--data=fresh"}, &out), 0);
    EXPECT_EQ(out, "fresh");

    ASSERT_EQ(::chmod(("/dev/shm/" + LocalCliName(ep)).c_str(), 0622), 0);
    EXPECT_THROW(OpenPeerQueue(LocalCliName(ep)), boost::interprocess::interprocess_exception);
    EXPECT_EQ(Exec(sender, ep, {"echo", "--data=lost"}, &out), -1);
  }
}

// kill -9 leaves reply queues behind; the next server start removes those
// of ended processes and keeps those of live ones.
TEST(LocalCliTest, ReplyQueuesOfKilledProcessesGoAtTheNextStart) {
  const std::string live_name = LocalCliName(fmt::format("{}({})", UniqueName("live"), ::getpid()));
  auto live_mq = OpenOwnQueue(live_name);
  std::fflush(stdout);
  std::fflush(stderr);
  const std::string tag = UniqueName("killed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto mq = OpenOwnQueue(LocalCliName(fmt::format("{}({})", tag, ::getpid())));
    ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::string dead_name = LocalCliName(fmt::format("{}({})", tag, pid));
  ASSERT_EQ(QueueMode(dead_name), 0600u);

  LocalCliReceiver next(UniqueName("next"));
  ASSERT_EQ(next.Start().Code(), 0);
  EXPECT_EQ(QueueMode(dead_name), 0u);
  EXPECT_EQ(QueueMode(live_name), 0600u);
  live_mq.reset();
  RemoveQueue(live_name);
}

TEST(LocalCliReceiverTest, LifecycleInProcess) {
  const std::string ep = UniqueName("life");
  LocalCliReceiver r(ep);
  r.SetHandler("slot", [](::cli::Command&&, std::string* out) {
    *out = "slots";
    return 0;
  });
  ASSERT_EQ(r.Start().Code(), 0);
  ASSERT_EQ(r.Start().Code(), 0);  // already running: nothing happens
  LocalCliSender sender("lifetest");
  std::string out;
  EXPECT_EQ(Exec(sender, ep, {"slot"}, &out), 0);
  EXPECT_EQ(out, "slots");
  EXPECT_EQ(Exec(sender, ep, {"slot", "list"}, &out), 22);
  EXPECT_EQ(out, "usage:\n  quarlink " + ep + " [slot]");
  EXPECT_EQ(Exec(sender, ep, {"--list"}, &out), 22);  // empty command text
  EXPECT_EQ(out, "usage:\n  quarlink " + ep + " [slot]");

  // Stop is seen within one wait.
  const auto start = std::chrono::steady_clock::now();
  r.Stop();
  r.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(QueueMode(LocalCliName(ep)), 0600u);  // Stop and Join keep the queue

  // A restart opens the same queue again.
  ASSERT_EQ(r.Start().Code(), 0);
  EXPECT_EQ(Exec(sender, ep, {"slot"}, &out), 0);
  EXPECT_EQ(out, "slots");
}

TEST(LocalCliReceiverTest, UndeliverableRepliesAreLoggedAndDropped) {
  const std::string ep = UniqueName("log");
  tolm::test::ScopedCapture capture;
  int marks = 0;
  LocalCliReceiver r(ep);
  RegisterHandlers(r, &marks);
  r.SetReplySendWait(100ms);
  ASSERT_EQ(r.Start().Code(), 0);

  const std::string gone = fmt::format("gone{}(2)", ::getpid());
  const std::string stuck = fmt::format("stuck{}(2)", ::getpid());
  auto stuck_mq = OpenOwnQueue(LocalCliName(stuck));
  SendRaw(ep, 1, gone, "mark");
  SendRaw(ep, 2, stuck, "big", {{"size", "30000"}});
  SendRaw(ep, 3, "no reply endpoint", "mark");
  LocalCliSender sender("logtest");
  std::string out;
  ASSERT_EQ(Exec(sender, ep, {"marks"}, &out), 0);  // runs after the three above
  EXPECT_EQ(out, "1");
  r.Stop();
  r.Join();

  auto has = [&](int severity, const std::string& text) {
    for (const auto& rec : capture.Records()) {
      if (rec.severity == severity && rec.message.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(1, " cli_name: " + gone + ", mq_name: tolmlocalcli-" + gone + ", err: "));
  EXPECT_TRUE(has(3, "reply to '" + stuck + "' dropped after 128 of 151 pieces"));
  EXPECT_TRUE(has(3, "dropped console command 'mark' with unusable reply endpoint 'no reply endpoint'"));
  stuck_mq.reset();
  RemoveQueue(LocalCliName(stuck));
}

// A command or an answer larger than the other end takes would be dropped
// there and its sender left waiting: both are refused with code 7 (E2BIG)
// and a text at once, and one just within the bound still travels whole.
TEST(LocalCliTest, MessagesPastTheBoundAreAnsweredNotDropped) {
  const std::string ep = UniqueName("bound");
  ReceiverProcess server(ep);
  ASSERT_TRUE(server.Ready());
  LocalCliSender sender("boundtest");
  // Far more than either side needs, and far less than the default.
  sender.SetReplyWait(5s);

  std::string out;
  EXPECT_EQ(Exec(sender, ep, {"mark", "--data=" + Pattern(kMaxMessageBytes)}, &out), 7);
  EXPECT_EQ(out.rfind("command of ", 0), 0u) << out.substr(0, 200);
  EXPECT_NE(out.find(fmt::format(" bytes is over the console's limit of {} bytes", kMaxMessageBytes)),
            std::string::npos)
      << out.substr(0, 200);
  EXPECT_EQ(sender.LastSn(), 0);  // nothing went out
  ASSERT_EQ(Exec(sender, ep, {"marks"}, &out), 0);
  EXPECT_EQ(out, "0");

  EXPECT_EQ(Exec(sender, ep, {"big", fmt::format("--size={}", kMaxMessageBytes)}, &out), 7);
  EXPECT_EQ(out.rfind("answer of ", 0), 0u) << out.substr(0, 200);
  EXPECT_NE(out.find(fmt::format(" bytes is over the console's limit of {} bytes", kMaxMessageBytes)),
            std::string::npos)
      << out.substr(0, 200);

  // The answer's own fields take a few bytes beside the text.
  const std::size_t within = kMaxMessageBytes - 16;
  EXPECT_EQ(Exec(sender, ep, {"big", fmt::format("--size={}", within)}, &out), 0);
  EXPECT_EQ(out.size(), within);
  EXPECT_TRUE(out == Pattern(within));
}

TEST(LocalCliReceiverTest, StartReportsAQueueThatCannotBeOpened) {
  for (const std::string& ep : {std::string("a/b"), std::string(300, 'x')}) {
    LocalCliReceiver r(ep);
    EXPECT_NE(r.Start().Code(), 0);
  }
}

}  // namespace
}  // namespace zelbo::tolm::common::cli
