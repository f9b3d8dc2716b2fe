// Cutting messages into pieces and reassembling them, including the pieces
// that must be dropped.
#include "common/cli/segment.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/cli/testing/local_cli_util.h"

namespace zelbo::tolm::common::cli {
namespace {

using test::Piece;

std::vector<::cli::Segment> Cut(int64_t sn, const std::string* data, int length, int piece) {
  std::vector<::cli::Segment> out;
  SegmentSend(sn, data == nullptr ? nullptr : data->data(), length, piece, [&](const void* p, int size) {
    ::cli::Segment seg;
    EXPECT_TRUE(seg.ParseFromArray(p, size));
    EXPECT_LE(static_cast<std::size_t>(size), kQueueMsgSize);
    out.push_back(seg);
  });
  return out;
}

TEST(SegmentSendTest, PiecesFollowLengthAndPieceSize) {
  const std::string data(1000, 'a');
  struct Case {
    const char* name;
    int64_t sn;
    bool null_data;
    int length;
    int piece;
    std::vector<int> sizes;  // payload size of each piece, in order
  };
  const Case cases[] = {
      {"empty", 7, false, 0, 200, {0}},
      {"null data", 7, true, 50, 200, {0}},
      {"negative length", 7, false, -3, 200, {0}},
      {"exactly one piece", 7, false, 200, 200, {200}},
      {"one byte over", 7, false, 201, 200, {200, 1}},
      {"several", 7, false, 1000, 150, {150, 150, 150, 150, 150, 150, 100}},
      {"piece size 0 sends whole", 7, false, 201, 0, {201}},
      {"negative piece size sends whole", 7, false, 50, -1, {50}},
      {"sn 0 sends nothing", 0, false, 10, 200, {}},
      {"negative sn sends nothing", -4, false, 10, 200, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto segs = Cut(c.sn, c.null_data ? nullptr : &data, c.length, c.piece);
    ASSERT_EQ(segs.size(), c.sizes.size());
    std::string joined;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      EXPECT_EQ(segs[i].sn(), c.sn);
      EXPECT_EQ(segs[i].total(), static_cast<int>(segs.size()));
      EXPECT_EQ(segs[i].index(), static_cast<int>(i));
      EXPECT_EQ(static_cast<int>(segs[i].payload().size()), c.sizes[i]);
      joined += segs[i].payload();
    }
    if (!segs.empty() && !c.null_data && c.length > 0) {
      EXPECT_EQ(joined, data.substr(0, c.length));
    }
  }
}

TEST(SegmentSendTest, EmptySendFunctionSendsNothingAndSendErrorsPass) {
  const std::string data(500, 'b');
  SegmentSend(1, data.data(), 500, 200, SegmentSendFn());  // no crash, nothing to see
  int calls = 0;
  EXPECT_THROW(SegmentSend(1, data.data(), 500, 200,
                           [&](const void*, int) {
                             if (++calls == 2) throw std::runtime_error("full");
                           }),
               std::runtime_error);
  EXPECT_EQ(calls, 2);  // the third piece is never attempted
}

// A receiving loop under test: collects what completes.
class ReceiveCacheTest : public ::testing::Test {
 protected:
  using Cache = SegmentReceiveCache<::cli::Command>;

  static ::cli::Command MakeCommand(const std::string& cmd, std::size_t data_len) {
    ::cli::Command c;
    c.set_cli_name("tool(42)");
    c.set_cmd(cmd);
    (*c.mutable_args())["data"] = std::string(data_len, 'd');
    return c;
  }
  static std::vector<std::string> Wire(int64_t sn, const ::cli::Command& c, int piece = kPieceSize) {
    const std::string bytes = c.SerializeAsString();
    std::vector<std::string> out;
    SegmentSend(sn, bytes.data(), static_cast<int>(bytes.size()), piece,
                [&](const void* p, int size) { out.emplace_back(static_cast<const char*>(p), size); });
    return out;
  }
  void Feed(const std::string& msg) { cache_.HandleMessage(msg.data(), msg.size()); }

  std::vector<std::pair<int64_t, ::cli::Command>> done_;
  Cache cache_{[this](int64_t sn, ::cli::Command&& c) { done_.emplace_back(sn, std::move(c)); }};
};

TEST_F(ReceiveCacheTest, WholeAndMultiPieceMessagesComplete) {
  const auto small = MakeCommand("slot", 10);
  for (const auto& m : Wire(3, small)) Feed(m);
  EXPECT_EQ(cache_.PartialCount(), 0u);  // a single piece never enters the cache

  const auto big = MakeCommand("meta", 5000);
  const auto pieces = Wire(4, big);
  ASSERT_GT(pieces.size(), 20u);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) Feed(pieces[i]);
  EXPECT_EQ(cache_.PartialCount(), 1u);
  Feed(pieces.back());
  EXPECT_EQ(cache_.PartialCount(), 0u);

  ASSERT_EQ(done_.size(), 2u);
  EXPECT_EQ(done_[0].first, 3);
  EXPECT_EQ(done_[0].second.SerializeAsString(), small.SerializeAsString());
  EXPECT_EQ(done_[1].first, 4);
  EXPECT_EQ(done_[1].second.args().at("data").size(), 5000u);
}

TEST_F(ReceiveCacheTest, EmptyMessageCompletesAsEmpty) {
  std::vector<std::string> wire;
  SegmentSend(9, nullptr, 0, kPieceSize,
              [&](const void* p, int n) { wire.emplace_back(static_cast<const char*>(p), n); });
  ASSERT_EQ(wire.size(), 1u);
  Feed(wire[0]);
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(done_[0].first, 9);
  EXPECT_TRUE(done_[0].second.cmd().empty());
}

TEST_F(ReceiveCacheTest, InterleavedSequenceNumbersReassembleApart) {
  const auto a = MakeCommand("a", 700);
  const auto b = MakeCommand("b", 900);
  const auto wa = Wire(1, a);
  const auto wb = Wire(2, b);
  for (std::size_t i = 0; i < std::max(wa.size(), wb.size()); ++i) {
    if (i < wb.size()) Feed(wb[i]);
    if (i < wa.size()) Feed(wa[i]);
  }
  ASSERT_EQ(done_.size(), 2u);
  for (const auto& [sn, c] : done_) {
    EXPECT_EQ(c.SerializeAsString(), (sn == 1 ? a : b).SerializeAsString());
  }
}

// Every sender numbers its commands from 1: pieces of two senders under the
// same sn are put together apart.
TEST_F(ReceiveCacheTest, SendersWithTheSameSnReassembleApart) {
  const auto a = MakeCommand("a", 50 * 1024);
  const auto b = MakeCommand("b", 50 * 1024);
  auto wire = [](uint64_t sender, const ::cli::Command& c) {
    const std::string bytes = c.SerializeAsString();
    std::vector<std::string> out;
    SegmentSend(
        1, bytes.data(), static_cast<int>(bytes.size()), kPieceSize,
        [&](const void* p, int size) { out.emplace_back(static_cast<const char*>(p), size); }, sender);
    return out;
  };
  const auto wa = wire(NewSenderId(), a);
  const auto wb = wire(NewSenderId(), b);
  for (std::size_t i = 0; i < std::max(wa.size(), wb.size()); ++i) {
    if (i < wa.size()) Feed(wa[i]);
    if (i < wb.size()) Feed(wb[i]);
  }
  ASSERT_EQ(done_.size(), 2u);
  EXPECT_EQ(done_[0].second.cmd(), "a");
  EXPECT_EQ(done_[1].second.cmd(), "b");
  EXPECT_EQ(cache_.PartialBytes(), 0u);
}

// A flood of first pieces, or one endless message, stays within the bounds.
TEST_F(ReceiveCacheTest, PartialsAreBoundedInCountAndBytes) {
  const std::string payload(kPieceSize, 'p');
  for (int64_t sn = 1; sn <= static_cast<int64_t>(kMaxPartials) * 4; ++sn) Feed(Piece(sn, 3, 0, payload));
  EXPECT_EQ(cache_.PartialCount(), kMaxPartials);
  cache_.Clear();
  // One message of (nearly) two billion pieces: dropped at the size bound.
  for (int i = 0; i < static_cast<int>(kMaxMessageBytes / kPieceSize) + 10; ++i) {
    Feed(Piece(7, 2000000000, i, payload));
  }
  EXPECT_EQ(cache_.PartialCount(), 0u);
  EXPECT_EQ(cache_.PartialBytes(), 0u);
  EXPECT_TRUE(done_.empty());
}

TEST_F(ReceiveCacheTest, DroppedPieces) {
  const auto big = MakeCommand("x", 500);  // three pieces
  const auto w = Wire(5, big);
  ASSERT_EQ(w.size(), 3u);

  // A continuation with no entry is dropped, and so is the later last piece.
  Feed(w[1]);
  Feed(w[2]);
  EXPECT_TRUE(done_.empty());
  EXPECT_EQ(cache_.PartialCount(), 0u);

  // A second first piece leaves the open entry as it was.
  Feed(w[0]);
  Feed(Piece(5, 3, 0, "something else"));
  Feed(w[1]);
  Feed(w[2]);
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(done_[0].second.args().at("data").size(), 500u);
  done_.clear();

  // Out of order: a skipped or repeated index, or a changed total, is not
  // appended; the entry waits for its real next piece.
  Feed(w[0]);
  Feed(w[2]);                  // skips index 1
  Feed(Piece(5, 4, 1, "zz"));  // other total
  Feed(w[1]);
  Feed(w[1]);  // repeat of index 1
  EXPECT_TRUE(done_.empty());
  Feed(w[2]);
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(done_[0].second.SerializeAsString(), big.SerializeAsString());
}

TEST_F(ReceiveCacheTest, MalformedInputIsDroppedWithoutHarm) {
  // Not a segment at all.
  Feed(std::string(256, '\xff'));
  Feed(std::string("\x08", 1));  // truncated varint
  // A whole message whose payload is not a Command (invalid UTF-8 text).
  Feed(Piece(1, 1, 0, std::string("\x12\x02\xff\xfe", 4)));
  // A reassembled payload that does not parse: its entry is erased.
  Feed(Piece(2, 2, 0, std::string("\x12\x05", 2)));
  Feed(Piece(2, 2, 1, "ab"));  // declares 5 bytes, has 2
  EXPECT_EQ(cache_.PartialCount(), 0u);
  // Negative totals and indexes count as whole messages or continuations.
  Feed(Piece(3, -5, 0, ""));
  Feed(Piece(4, 3, -1, "x"));
  // Random bytes.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string junk(rng() % 257, '\0');
    for (char& ch : junk) ch = static_cast<char>(rng());
    Feed(junk);
  }
  // Only the empty whole message of sn 3 can have completed.
  for (const auto& [sn, c] : done_) EXPECT_NE(sn, 1);
  // The cache still works afterwards.
  cache_.Clear();
  done_.clear();
  for (const auto& m : Wire(8, MakeCommand("ok", 450))) Feed(m);
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(done_[0].second.cmd(), "ok");
}

TEST_F(ReceiveCacheTest, PartialsExpireAfterTenSeconds) {
  Feed(Piece(1, 3, 0, "a"));
  const auto now = Cache::Clock::now();
  EXPECT_EQ(cache_.EraseExpired(now + std::chrono::seconds(9)), 0u);
  EXPECT_EQ(cache_.PartialCount(), 1u);
  EXPECT_EQ(cache_.EraseExpired(now + std::chrono::seconds(11)), 1u);
  EXPECT_EQ(cache_.PartialCount(), 0u);
  // An append refreshes the entry's time.
  Feed(Piece(2, 3, 0, "a"));
  Feed(Piece(2, 3, 1, "b"));
  EXPECT_EQ(cache_.EraseExpired(Cache::Clock::now() + std::chrono::seconds(9)), 0u);
}

TEST(LocalCliNameTest, PrefixesTheEndpoint) {
  EXPECT_EQ(LocalCliName("7"), "tolmlocalcli-7");
  EXPECT_EQ(LocalCliName("tolm(4711)"), "tolmlocalcli-tolm(4711)");
}

}  // namespace
}  // namespace zelbo::tolm::common::cli
