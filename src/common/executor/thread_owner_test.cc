/*
 * Checks the order in which a group calls its members. Fakes append one line per call to a log
 * they share, so the log shows the order across members and not just within one. One test walks a
 * full life, the other a start that fails halfway.
 */
#include "common/executor/thread_owner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelbo::tolm::common {
namespace {

class Recording : public ThreadOwner {
 public:
  Recording(std::string name, std::vector<std::string>* log, int start_ret = 0)
      : name_(std::move(name)), log_(log), start_ret_(start_ret) {}
  int Start() override {
    log_->push_back("start " + name_);
    // The call is logged before its result is returned, so a failing start leaves a line too.
    return start_ret_;
  }
  void Stop() override { log_->push_back("stop " + name_); }
  void Join() override { log_->push_back("join " + name_); }
  void Shutdown() override { log_->push_back("shutdown " + name_); }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  int start_ret_;
};

TEST(ThreadOwnerGroupTest, StopsInReverseOrderOfStart) {
  std::vector<std::string> log;
  Recording exec("exec", &log), timer("timer", &log), sched("sched", &log);
  ThreadOwnerGroup group;
  group.Add(&exec);
  // Not stored, so each walk below logs three lines.
  group.Add(nullptr);
  group.Add(&timer);
  group.Add(&sched);
  ASSERT_EQ(group.StartAll(), 0);
  group.StopAll();
  group.JoinAll();
  group.ShutdownAll();
  EXPECT_EQ(log, (std::vector<std::string>{"start exec", "start timer", "start sched", "stop sched", "stop timer",
                                           "stop exec", "join sched", "join timer", "join exec", "shutdown sched",
                                           "shutdown timer", "shutdown exec"}));
}

TEST(ThreadOwnerGroupTest, AFailedStartStopsOnlyWhatStarted) {
  std::vector<std::string> log;
  Recording a("a", &log), bad("bad", &log, -3), c("c", &log);
  ThreadOwnerGroup group;
  group.Add(&a);
  group.Add(&bad);
  group.Add(&c);
  EXPECT_EQ(group.StartAll(), -3);
  EXPECT_EQ(group.started(), 1u);
  group.JoinAll();
  // "bad" was tried but not counted as started, so it gets no join; "c" was not reached.
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start bad", "join a"}));
}

}  // namespace
}  // namespace zelbo::tolm::common
