#include "kv/quarnode/slot/slot_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace zelbo::tolm::kv::qn {
namespace {

struct WriteAnswer {
  int32_t code;
  uint32_t bytes;
};

TEST(SlotServiceIOTest, WriteCommitAnswersBytesForEveryCodeAndFreesTheRequest) {
  for (int code : {0, -error::kErrorSSDataNeedPadding}) {
    SCOPED_TRACE(code);
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    std::vector<WriteAnswer> answers;
    auto* io = new SlotServiceWriteIO;
    io->type_ = kTypeWrite;
    io->offset_ = 4095;
    io->length_ = 2;
    io->written_.length = 8192;
    io->callback_ = [&answers, alive = std::move(alive)](int32_t c, uint32_t bytes) { answers.push_back({c, bytes}); };
    io->Commit(code);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(code, answers[0].code);
    EXPECT_EQ(2u, answers[0].bytes);
    EXPECT_TRUE(watch.expired());  // the request and its callback are gone
  }
}

TEST(SlotServiceIOTest, ReadCommitHandsOverTheReadData) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  int calls = 0;
  auto* io = new SlotServiceReadIO;
  io->read_.Init(3584, 1024);
  io->callback_ = [&calls, alive = std::move(alive)](int32_t code, const ReadData& rd) {
    ++calls;
    EXPECT_EQ(-error::kErrorSSRegionNotReady, code);
    EXPECT_EQ(3584, rd.offset_);
    EXPECT_EQ(2u, rd.last_lba_);
  };
  io->Commit(-error::kErrorSSRegionNotReady);
  EXPECT_EQ(1, calls);
  EXPECT_TRUE(watch.expired());
}

TEST(SlotServiceIOTest, ThrowingCallbackStillFreesTheRequest) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  auto* w = new SlotServiceWriteIO;
  w->callback_ = [alive](int32_t, uint32_t) { throw std::runtime_error("callback"); };
  EXPECT_THROW(w->Commit(0), std::runtime_error);
  auto* r = new SlotServiceReadIO;
  r->callback_ = [alive](int32_t, const ReadData&) { throw std::runtime_error("callback"); };
  EXPECT_THROW(r->Commit(0), std::runtime_error);
  alive.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
