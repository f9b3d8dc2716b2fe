/*
 * Checks on the shared queue that a lookup returns the earliest added dispatcher accepting the
 * type, and that Clear deletes each dispatcher once. A subclass that logs its own destruction
 * makes the deletions visible.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "network/network.h"

namespace zelbo::tolm::network {
namespace {

class TypeDispatcher : public Dispatcher {
 public:
  TypeDispatcher(std::set<int> types, std::vector<std::string>* deaths, std::string name)
      : types_(std::move(types)), deaths_(deaths), name_(std::move(name)) {}
  // Writes to the test's vector, which must therefore outlive the dispatcher.
  ~TypeDispatcher() override { deaths_->push_back(name_); }
  bool MsgCanDispatch(int msg_type) override { return types_.count(msg_type) != 0; }

 private:
  std::set<int> types_;
  std::vector<std::string>* deaths_;
  std::string name_;
};

TEST(NetDispatcher, FirstAcceptorWinsAndClearDeletesEachOnce) {
  DispatcherQueue* q = DispatcherQueue::GetDispatcherQueue();
  EXPECT_EQ(q, DispatcherQueue::GetDispatcherQueue());
  for (int type = 0; type <= 37; ++type) EXPECT_EQ(q->GetDispatcher(type), nullptr);
  q->Clear();  // empty: nothing to do

  std::vector<std::string> deaths;
  auto* base = new Dispatcher;  // accepts nothing
  auto* first = new TypeDispatcher({3, 4}, &deaths, "first");
  auto* second = new TypeDispatcher({3, 6}, &deaths, "second");
  q->AddDispatch(base);
  q->AddDispatch(first);
  q->AddDispatch(second);
  // Both accept 3, so the one added earlier wins; 6 is refused by base and first before second
  // takes it.
  EXPECT_EQ(q->GetDispatcher(3), first);
  EXPECT_EQ(q->GetDispatcher(4), first);
  EXPECT_EQ(q->GetDispatcher(6), second);
  EXPECT_EQ(q->GetDispatcher(5), nullptr);

  q->Clear();
  EXPECT_EQ(deaths, (std::vector<std::string>{"first", "second"}));
  for (int type = 0; type <= 37; ++type) EXPECT_EQ(q->GetDispatcher(type), nullptr);
  // The count stays at 2, so nothing is deleted a second time.
  q->Clear();
  EXPECT_EQ(deaths.size(), 2u);
}

}  // namespace
}  // namespace zelbo::tolm::network
