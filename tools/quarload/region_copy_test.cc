/*
 * Tests the copy mode from its flags to its printed outcome, without a server or a master.
 * ParseCopy makes Options from real flags, and RunCopy runs against a ScriptedCopyChannel, which
 * plays back prepared answers and records each request. For the runs that follow owners,
 * SlotOwners stands in for the master behind an OwnerFollow, and the scripted channel is
 * registered under the target owner's address. The tests then compare the CopyResult, the recorded
 * requests and the text from FormatCopy with tables of cases.
 */
#include "tools/quarload/region_copy.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/rpc/controller.h"

namespace zelbo::tolm::quarload {
namespace {

using slotserverpb::CopyStatus;

// Puts --rw=copy in front, so that callers list only the flags that matter to them. The check is
// an EXPECT because a gtest ASSERT does not compile in a function that returns a value.
Options ParseCopy(std::vector<std::string> args) {
  args.insert(args.begin(), "--rw=copy");
  Options o;
  EXPECT_EQ("", ParseOptions(args, &o));
  return o;
}

// The first case leaves out the source's server and slot and expects the target's own, slot 3
// included. The second names both, which makes region 7 to region 7 a valid copy between two
// slots.
TEST(CopyOptionsTest, TheRequestCarriesTheFlags) {
  const struct {
    std::vector<std::string> args;
    std::string source;  // as sent
    int32_t source_slot;
  } cases[] = {
      {{"--server=10.0.0.1:9050", "--slot=3", "--region=7", "--source_region=5", "--version=4"}, "10.0.0.1:9050", 3},
      {{"--server=10.0.0.1:9050", "--slot=3", "--region=7", "--source_server=10.0.0.2:9060", "--source_slot=2",
        "--source_region=7", "--version=9"},
       "10.0.0.2:9060",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Options o = ParseCopy(c.args);
    EXPECT_FALSE(o.follow);
    EXPECT_EQ(c.source, o.source_server);
    const slotserverpb::CopyRegionsVersionRequest req = CopyRequest(o, o.source_server);
    EXPECT_EQ(3, req.slot_sn());
    // An ASSERT, because the next line reads entry 0 and must not run when there is none.
    ASSERT_EQ(1, req.copy_paremeters_size());
    const auto& p = req.copy_paremeters(0);
    EXPECT_EQ(c.source_slot, p.source_slot_sn());
    EXPECT_EQ(o.source_region, p.source_region_sn());
    EXPECT_EQ(c.source, p.source_slot_addr());
    EXPECT_EQ(o.version, p.copy_version());
    EXPECT_EQ(7, p.region_sn());
  }
  // Following the slot's owner, the source is the source slot's owner.
  const Options follow = ParseCopy({"--master=127.0.0.1:9001", "--source_region=5", "--version=1", "--region=6"});
  // The empty source_server matters to RunCopy: it is the sign to ask the master for the source
  // slot's owner. The 50 ms between polls and the 600000 ms (ten minutes) for the whole copy are
  // defaults, as no flag sets them here.
  EXPECT_TRUE(follow.follow);
  EXPECT_EQ("", follow.source_server);
  EXPECT_EQ(50, follow.poll_ms);
  EXPECT_EQ(600000, follow.copy_timeout_ms);
}

TEST(CopyOptionsTest, Refused) {
  // Each row breaks one rule, and `want` is a part of the message, not all of it. The "into
  // itself" rows show that spelling out the default server's address does not make it a different
  // source. The last two rows test the other direction: copy flags are refused in the read and
  // write modes.
  const struct {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"--rw=copy", "--version=1"}, "needs --source_region"},
      {{"--rw=copy", "--source_region=2"}, "needs --version=N"},
      {{"--rw=copy", "--source_region=1", "--version=1"}, "into itself"},
      {{"--rw=copy", "--source_region=1", "--version=1", "--source_server=127.0.0.1:9050"}, "into itself"},
      {{"--rw=copy", "--source_region=0", "--version=1"}, "not a number from 1"},
      {{"--rw=copy", "--source_region=2", "--version=1", "--source_server=localhost:9050"},
       "an IPv4 address and a port"},
      {{"--rw=copy", "--source_region=2", "--version=1", "--source_server=10.0.0.1"}, "an IPv4 address and a port"},
      {{"--rw=copy", "--source_region=2", "--version=1", "--verify"}, "--verify does not apply to --rw=copy"},
      {{"--rw=copy", "--source_region=2", "--version=1", "--bs=64k"}, "--bs does not apply to --rw=copy"},
      {{"--rw=copy", "--source_region=2", "--version=1", "--door=data"}, "--door does not apply to --rw=copy"},
      {{"--rw=copy", "--source_region=2", "--version=1", "--ack_log=/tmp/x"}, "does not apply to --rw=copy"},
      {{"--rw=copy", "--source_region=2", "--version=1", "--poll_ms=0"}, "not a number from 1"},
      {{"--rw=copy", "--source_region=2", "--version=1", "--region_size=6000"}, "multiple of 4096"},
      {{"--rw=write", "--source_region=2"}, "--source_region applies to --rw=copy only"},
      {{"--rw=read", "--copy_timeout_ms=5"}, "--copy_timeout_ms applies to --rw=copy only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Options o;
    EXPECT_NE(std::string::npos, ParseOptions(c.args, &o).find(c.want)) << ParseOptions(c.args, &o);
  }
}

// One answer of the server to a copy call.
struct CopyAnswerStep {
  // A step made with no fields set means "still processing". When several are set, the channel
  // looks at transport first, then at code, then at status.
  CopyStatus status = slotserverpb::kProcessing_Copy;
  int code = 0;  // a refusal
  std::string msg;
  bool transport = false;  // the call fails as an unreachable server's
};

// Answers the copy calls from a script, its last answer from then on, and
// keeps what each call asked.
struct ScriptedCopyChannel : google::protobuf::RpcChannel {
  // The script must hold at least one step, since the last one is repeated without end.
  explicit ScriptedCopyChannel(std::vector<CopyAnswerStep> script) : script(std::move(script)) {}
  void CallMethod(const google::protobuf::MethodDescriptor* m, google::protobuf::RpcController* c,
                  const google::protobuf::Message* req, google::protobuf::Message* resp,
                  google::protobuf::Closure* done) override {
    EXPECT_EQ("CopyRegionsVersion", m->name());
    const auto& in = static_cast<const slotserverpb::CopyRegionsVersionRequest&>(*req);
    // Recorded before the answer is chosen, so calls that fail or are refused are counted too, and
    // the size is the number of the current call.
    asked.push_back(in);
    // With a script of two steps, call 1 gets index 0, call 2 gets index 1, and call 3 and later
    // ones get min(3, 2) - 1 = 1 again.
    const CopyAnswerStep& a = script[std::min(asked.size(), script.size()) - 1];
    auto* out = static_cast<slotserverpb::CopyRegionsVersionResponse*>(resp);
    if (a.transport) {
      // The cast relies on AskCopy passing a common::rpc::Controller. The response is left empty,
      // as RunCopy must not look at it after a failure.
      static_cast<common::rpc::Controller*>(c)->SetFailed(1008, "reached timeout");
    } else if (a.code != 0) {
      out->mutable_header()->mutable_err()->set_code(a.code);
      out->mutable_header()->mutable_err()->set_msg(a.msg);
    } else {
      // The region number is echoed from the request because AskCopy takes a result for another
      // region as a failed call.
      auto* r = out->add_results();
      r->set_slot_sn(in.slot_sn());
      r->set_region_sn(in.copy_paremeters(0).region_sn());
      r->set_status(a.status);
    }
    // AskCopy calls without a closure, so `done` is null in these tests.
    if (done != nullptr) done->Run();
  }
  std::vector<CopyAnswerStep> script;
  std::vector<slotserverpb::CopyRegionsVersionRequest> asked;
};

// The same request is sent until the copy is finished or failed; a refusal,
// a failed call or the copy's time-out ends it at once.
TEST(RunCopyTest, PollsToEachEnd) {
  const CopyAnswerStep processing, finished{.status = slotserverpb::kFinish_Copy},
      failed{.status = slotserverpb::kError_Copy};
  const struct {
    const char* name;
    std::vector<CopyAnswerStep> script;
    CopyEnd end;
    uint64_t calls;  // 0: as many as the time-out lets through
    bool earlier, restarted;
    int code;
    const char* text;
  } cases[] = {
      {"finished", {processing, processing, processing, finished}, CopyEnd::kFinished, 4, false, false, 0, ""},
      {"finished before", {finished}, CopyEnd::kFinished, 1, true, false, 0, ""},
      {"failed", {processing, processing, failed}, CopyEnd::kFailed, 3, false, false, 0, ""},
      // An earlier job's failure is told first: asked again, the server
      // starts the copy anew.
      {"earlier failure", {failed, processing, finished}, CopyEnd::kFinished, 3, false, true, 0, ""},
      {"failed again", {failed, processing, failed}, CopyEnd::kFailed, 3, false, true, 0, ""},
      {"refused",
       {{.code = -13187, .msg = "other version copy is processing"}},
       CopyEnd::kRefused,
       1,
       false,
       false,
       -13187,
       "other version copy is processing"},
      {"refused later", {processing, {.code = -13153}}, CopyEnd::kRefused, 2, false, false, -13153, ""},
      {"unreachable",
       {processing, {.transport = true}},
       CopyEnd::kUnreachable,
       2,
       false,
       false,
       1008,
       "reached timeout"},
      {"timed out", {processing}, CopyEnd::kTimedOut, 0, false, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The short poll and time-out keep the endless "timed out" script to about 300 ms, while the
    // other scripts end after a few polls of 5 ms.
    Options o = ParseCopy(
        {"--slot=2", "--region=7", "--source_region=5", "--version=3", "--poll_ms=5", "--copy_timeout_ms=300"});
    ScriptedCopyChannel channel(c.script);
    const CopyResult r = RunCopy(o, &channel, nullptr, nullptr);
    EXPECT_EQ(c.end, r.end);
    EXPECT_EQ(c.earlier, r.earlier);
    EXPECT_EQ(c.restarted, r.restarted);
    EXPECT_EQ(c.code, r.code);
    // An empty text in the table means "not compared". The "refused later" case sends a code
    // without a message, and its text then comes from the code, which the next check only requires
    // to be there.
    if (*c.text != '\0') EXPECT_EQ(c.text, r.text);
    if (c.end == CopyEnd::kRefused) EXPECT_FALSE(r.text.empty()) << "a refusal names its code's text";
    if (c.calls != 0) {
      EXPECT_EQ(c.calls, channel.asked.size());
    } else {
      // RunCopy times out only once its clock has reached the deadline, so the seconds cannot be
      // below 0.3. The number of calls depends on scheduling and gets just a lower bound.
      EXPECT_GE(r.seconds, 0.3);
      EXPECT_GE(channel.asked.size(), 2u) << "asked again until the time-out";
    }
    for (const auto& req : channel.asked) {
      // Every poll has to equal the first request, since a changed one would ask for another copy.
      // The address is the default server's, as the flags name neither a server nor a source.
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(CopyRequest(o, "127.0.0.1:9050"), req));
    }
  }
}

// Owners per slot, named in turn, the last one from then on.
class SlotOwners : public OwnerSource {
 public:
  // Every slot asked for needs an entry with at least one address: at() throws on an unknown slot,
  // and the index is capped at size - 1.
  explicit SlotOwners(std::map<int32_t, std::vector<std::string>> answers) : answers_(std::move(answers)) {}
  std::string Owner(int32_t slot, std::string* addr) override {
    // Guards next_, which each question changes: asking moves that slot on to its next owner.
    std::lock_guard<std::mutex> l(mu_);
    const std::vector<std::string>& a = answers_.at(slot);
    *addr = a[std::min(next_[slot]++, a.size() - 1)];
    return "";
  }

 private:
  std::mutex mu_;
  std::map<int32_t, std::vector<std::string>> answers_;
  // A slot not asked for yet starts at 0, because operator[] creates the entry with that value.
  std::map<int32_t, size_t> next_;
};

// Following the owners, a job that failed because its source slot moved
// starts again with the source's new owner; a few times, then it gives up
// and says so. A source the master still names where it was is a plain
// failure.
TEST(RunCopyTest, ASourceThatMovedIsFoundAgain) {
  // Slot 2 is the target and keeps one owner, while slot 3 is the source and moves through the
  // listed ones. In "moving on and on" the second call fails at a, then the calls at b, c and d
  // fail in turn. The first three moves restart the copy; the fourth, to e, is over the limit, so
  // e is named in the text but no request carries it.
  const CopyAnswerStep processing, finished{.status = slotserverpb::kFinish_Copy},
      failed{.status = slotserverpb::kError_Copy};
  const std::string a = "127.0.0.1:9201", b = "127.0.0.1:9202", c = "127.0.0.1:9203", d = "127.0.0.1:9204",
                    e = "127.0.0.1:9205";
  const struct Case {
    const char* name;
    std::vector<std::string> sources;  // the master's answers for slot 3
    std::vector<CopyAnswerStep> script;
    CopyEnd end;
    std::vector<std::string> sent;  // the source each request carried
    int moves;
    const char* text;
  } cases[] = {
      {"moved once", {a, b}, {processing, failed, processing, finished}, CopyEnd::kFinished, {a, a, b, b}, 1, ""},
      {"moving on and on",
       {a, b, c, d, e},
       {processing, failed},
       CopyEnd::kFailed,
       {a, a, b, c, d},
       3,
       "the source slot 3 moved 4 times during the copy, last to 127.0.0.1:9205; gave up"},
      {"not moved", {a}, {processing, failed}, CopyEnd::kFailed, {a, a}, 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The 100 ms call time-out is also how long RunCopy waits for the master to name a new source,
    // which is what "not moved" sits through. The copy's 5000 ms leave room for all the restarts.
    Options o = ParseCopy({"--master=127.0.0.1:1", "--slot=2", "--region=7", "--source_slot=3", "--source_region=5",
                           "--version=3", "--poll_ms=5", "--timeout_ms=100", "--copy_timeout_ms=5000"});
    // Declared before `owners`, which is given a pointer to it, so that it is destroyed after it.
    SlotOwners source({{2, {"127.0.0.1:9100"}}, {3, k.sources}});
    OwnerFollow owners(&source, o.timeout_ms);
    auto scripted = std::make_unique<ScriptedCopyChannel>(k.script);
    // The raw pointer is taken before the channel is moved into `owners`, to read the recorded
    // requests later. It is valid as long as `owners` keeps the channel.
    ScriptedCopyChannel* target = scripted.get();
    owners.UseChannel("127.0.0.1:9100", std::move(scripted));
    std::ostringstream progress;
    // The null channel is never called: with owners set, CopyRoute replaces it with the channel of
    // slot 2's owner.
    const CopyResult r = RunCopy(o, nullptr, &owners, &progress);
    EXPECT_EQ(k.end, r.end) << progress.str();
    EXPECT_EQ(k.moves, r.source_moves);
    EXPECT_EQ(k.text, r.text);
    std::vector<std::string> sent;
    for (const auto& req : target->asked) sent.push_back(req.copy_paremeters(0).source_slot_addr());
    // In "moved once" both a's show that a poll does not move the source on by itself: SlotOwners
    // would name b at a second question, so the new address may come only after the failed job.
    EXPECT_EQ(k.sent, sent);
    if (k.moves > 0) {
      // The first move leads to b in each case that moves at all, so this line is expected
      // whatever follows it.
      EXPECT_NE(std::string::npos, progress.str().find("slot 3 moved to " + b + ", starting the copy again there"));
      EXPECT_NE(std::string::npos, FormatCopy(o, r, 0).find("source moved " + std::to_string(k.moves)));
    }
    if (*k.text != '\0') EXPECT_NE(std::string::npos, FormatCopy(o, r, 0).find(k.text));
  }
}

// 16 << 20 is 16777216 bytes, or 16.0 MiB, which over 2 s makes 8.00 MiB/s. The same result turned
// into a refusal gives 0.00 in the JSON, since the rate is kept for finished copies. The quotes in
// the text check the escaping: they are printed plain in the text line and escaped in JSON.
TEST(RunCopyTest, TheOutcomeGivesTheTimeAndMiBPerSecond) {
  Options o = ParseCopy({"--region=7", "--source_region=5", "--version=3"});
  CopyResult r;
  r.end = CopyEnd::kFinished;
  r.seconds = 2;
  r.polls = 41;
  EXPECT_EQ("copy: finished in 2.000 s, 16.0 MiB region at 8.00 MiB/s (polls=41)\n", FormatCopy(o, r, 16 << 20));
  r.end = CopyEnd::kRefused;
  r.code = -13187;
  r.text = "other \"copy\"";
  EXPECT_NE(std::string::npos, FormatCopy(o, r, 16 << 20)
                                   .find("refused by the server after 2.000 s: other \"copy\" "
                                         "(-13187)"));
  o.json = true;
  EXPECT_EQ(
      "{\"copy\":\"refused\",\"seconds\":2.000,\"bytes\":16777216,\"mib_per_s\":0.00,\"polls\":41,\"earlier\":false,"
      "\"restarted\":false,\"code\":-13187,\"text\":\"other \\\"copy\\\"\"}\n",
      FormatCopy(o, r, 16 << 20));
}

}  // namespace
}  // namespace zelbo::tolm::quarload
