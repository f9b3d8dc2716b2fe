/*
 * Pins down what MsgBuffer does with present and absent sequence numbers, and the exact text it
 * prints. The tests use made-up context pointers and pre-filled outputs, so an entry or output
 * changed by mistake shows up as a different value. Each test builds its own buffer, so none
 * depends on another.
 */
#include "network/protocol/msg_buffer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/error.h"

namespace zelbo::tolm::network {
namespace {

// Turns a number into a recognisable pointer; it is only compared, never dereferenced, so the
// incomplete type is enough.
SendMsgCtx* Ctx(uintptr_t n) { return reinterpret_cast<SendMsgCtx*>(n); }

TEST(NetMsgBuffer, APushOfAPresentSeqKeepsTheFirstEntry) {
  MsgBuffer buffer(256);
  buffer.Push(7, {Ctx(0x10), MSG_POSTED});
  buffer.ModifyMsgState(7, MSG_SEND_DONE);
  // Differs from the stored entry in both pointer and state, so a partial overwrite would be
  // caught as well as a full one.
  buffer.Push(7, {Ctx(0x20), MSG_REPOSTED});
  ASSERT_EQ(buffer.GetMap().size(), 1u);
  MsgInfo out;
  ASSERT_EQ(buffer.Pop(7, &out), 0);
  EXPECT_EQ(out.send_ctx, Ctx(0x10));
  EXPECT_EQ(out.state, MSG_SEND_DONE);
  EXPECT_TRUE(buffer.GetMap().empty());
}

TEST(NetMsgBuffer, AMissingSeqPopsAsNotInTheBufferAndLeavesTheOutputAlone) {
  MsgBuffer buffer;
  buffer.Push(-3, {Ctx(0x30), MSG_POSTED});  // negative numbers are ordinary keys
  MsgInfo out{Ctx(0x99), MSG_SEND_FAILED};
  EXPECT_EQ(buffer.Pop(3, &out), -error::kErrorNetworkMessageNotInSendBuffer);
  EXPECT_EQ(out.send_ctx, Ctx(0x99));
  EXPECT_EQ(out.state, MSG_SEND_FAILED);
  EXPECT_EQ(buffer.Pop(-3, &out), 0);
  EXPECT_EQ(out.send_ctx, Ctx(0x30));
  EXPECT_EQ(out.state, MSG_POSTED);
  // The entry left with the pop before, so the same key now misses; new values in the output show
  // that this miss writes nothing either.
  out = {Ctx(0x98), MSG_REPOSTED};
  EXPECT_EQ(buffer.Pop(-3, &out), -11823);
  EXPECT_EQ(out.send_ctx, Ctx(0x98));
}

TEST(NetMsgBuffer, StatesAndErasesTouchOnlyPresentEntries) {
  MsgBuffer buffer;
  buffer.ModifyMsgState(1, MSG_SEND_DONE);
  EXPECT_TRUE(buffer.GetMap().empty());
  buffer.Push(1, {nullptr, MSG_POSTED});
  buffer.Push(2, {nullptr, MSG_POSTED});
  // Entry 1 stays at MSG_POSTED throughout, which shows that a change reaches only the entry
  // named.
  for (MsgState s : {MSG_REPOSTED, MSG_SEND_FAILED, MSG_SEND_DONE}) {
    buffer.ModifyMsgState(2, s);
    EXPECT_EQ(buffer.GetMap().at(2).state, s);
    EXPECT_EQ(buffer.GetMap().at(1).state, MSG_POSTED);
  }
  EXPECT_EQ(buffer.Erase(1), 1);
  EXPECT_EQ(buffer.Erase(1), 0);
  EXPECT_EQ(buffer.GetMap().count(2), 1u);
}

TEST(NetMsgBuffer, PrintsATotalLineThenOneLinePerEntry) {
  const std::string pad(15, ' ');
  MsgBuffer buffer;
  std::ostringstream empty;
  empty << buffer;
  EXPECT_EQ(empty.str(), pad + "total : 0\n");

  buffer.Push(9, {nullptr, MSG_SEND_FAILED});
  buffer.Push(-2, {nullptr, MSG_REPOSTED});
  std::ostringstream os;
  os << buffer;
  // The lines after the total come in the map's order.
  std::string want = pad + "total : 2\n";
  // An unordered_map promises no order, so the expected text walks the same unmodified map the
  // printing walked.
  for (const auto& [seq, info] : buffer.GetMap()) {
    want += pad + "seq: " + std::to_string(seq) + ", state: " + std::to_string(static_cast<int>(info.state)) + "\n";
  }
  EXPECT_EQ(os.str(), want);
  // Literal lines check the numbers without going through the map: MSG_REPOSTED prints as 3.
  EXPECT_NE(os.str().find(pad + "seq: -2, state: 3\n"), std::string::npos);
  EXPECT_NE(os.str().find(pad + "seq: 9, state: 5\n"), std::string::npos);
}

}  // namespace
}  // namespace zelbo::tolm::network
