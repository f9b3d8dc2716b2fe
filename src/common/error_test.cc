/*
 * Pins down how an error code is stored, compared, printed and turned into text, and what the code
 * catalogue contains. The ErrorTest cases work on the Error value: its sign rule, its shared text,
 * and what copying, moving and Clear do to that text. The ErrorCodeTest cases go to the lookup
 * functions underneath, which choose between catalogue text, RPC name and system text. Expected
 * numbers and strings are written out as literals, so a change to the catalogue has to be repeated
 * here by hand.
 */
#include "common/error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/rpc_errno.h"

namespace zelbo::tolm::common {
namespace {

// Uses the stream operator directly. The fmt formatter for Error is built on the same operator, so
// both routes have to give the same text.
std::string Print(const Error& e) {
  std::ostringstream os;
  os << e;
  return os.str();
}

TEST(ErrorTest, CodesAreStoredNegated) {
  for (int code : {7, -7}) {
    EXPECT_EQ(Error(code).Code(), -7);
  }
  EXPECT_EQ(Error::NewError(7).Code(), -7);
  // The cast selects the ErrorCode overload, while a plain 7 selects the int one; both have to
  // negate.
  EXPECT_EQ(Error::NewError(error::ErrorCode(13151)).Code(), -13151);
  EXPECT_EQ(Error(error::ErrorCode(13151)).Code(), -13151);
  EXPECT_EQ(Error::WithMessage(7, "x").Code(), -7);
  EXPECT_EQ(Error().Code(), 0);
  EXPECT_EQ(Error(nullptr).Code(), 0);
  EXPECT_EQ(Error::NoError().Code(), 0);
  // The most negative int has no positive counterpart and stays as it is.
  EXPECT_EQ(Error(INT_MIN).Code(), INT_MIN);
  // INT_MAX is the largest value that can be negated: -2147483647 still fits, one above INT_MIN.
  EXPECT_EQ(Error(INT_MAX).Code(), -INT_MAX);
}

TEST(ErrorTest, OkAndIsCompareWithTheNegatedCode) {
  // made_from goes to the constructor and asked goes to Is. Both are negated when positive, so the
  // sign of either must not matter.
  struct Case {
    int made_from;
    int asked;
    bool ok;
    bool is;
  };
  const Case cases[] = {
      {0, 0, true, true},
      {0, 13151, true, false},
      {13151, 13151, false, true},
      {13151, -13151, false, true},
      {-13151, 13151, false, true},
      {-13151, -13151, false, true},
      {13151, 13153, false, false},
      {13151, 0, false, false},
      {-5, 5, false, true},
      {INT_MIN, INT_MIN, false, true},
      {INT_MIN, INT_MAX, false, false},
      {INT_MAX, INT_MAX, false, true},
      {INT_MAX, -INT_MAX, false, true},
      {INT_MAX, INT_MIN, false, false},
  };
  // Row {13151, -13151}: the stored code is -13151, asking for -13151 leaves it as it is, and the
  // two match. Row {INT_MIN, INT_MAX}: -2147483648 is stored and -2147483647 is asked for, so
  // neighbours at the edge stay distinct.
  for (const Case& c : cases) {
    const Error e(c.made_from);
    EXPECT_EQ(e.ok(), c.ok) << c.made_from;
    EXPECT_EQ(e.Is(c.asked), c.is) << c.made_from << " is " << c.asked;
  }
  // The enumerator overload, and a held text that changes nothing.
  EXPECT_TRUE(Error(13151).Is(error::kErrorSSSlotNotFound));
  // Crosses the overloads: made from an enumerator, asked with a negative int.
  EXPECT_TRUE(Error(error::kErrorSSSlotNotFound).Is(-13151));
  EXPECT_FALSE(Error(13151).Is(error::kErrorSSRegionNotFound));
  EXPECT_TRUE(Error().Is(error::kErrorOK));
  Error with_text = Error::WithMessage(-12537, "gone");
  EXPECT_TRUE(with_text.Is(error::kErrorClientDead));
  // Clear resets the code as well as the text, which turns the error into success.
  with_text.Clear();
  EXPECT_TRUE(with_text.ok());
}

TEST(ErrorTest, MessagesAndPrinting) {
  struct Case {
    const char* name;
    Error err;
    const char* message;
    // The message part is left out of the printed form whenever Message() is empty, whatever the
    // code is.
    const char* printed;
  };
  const Case cases[] = {
      {"success", Error(), "", "{code: 0}"},
      {"catalogue text", Error(13151), "slot server slot not found",
       "{code: -13151, message: \"slot server slot not found\"}"},
      {"negative catalogue code", Error(-13151), "slot server slot not found",
       "{code: -13151, message: \"slot server slot not found\"}"},
      {"empty catalogue text", Error(12109), "", "{code: -12109}"},
      {"explicit text", Error(13151, "custom"), "custom", "{code: -13151, message: \"custom\"}"},
      // A held text wins over the catalogue, even an empty one.
      {"null text is held empty", Error(5, nullptr), "", "{code: -5}"},
      {"empty text is held", Error(13151, ""), "", "{code: -13151}"},
      // Code 0 never has a message, whatever text is held.
      {"success with text", Error(0, "ignored"), "", "{code: 0}"},
      {"rpc number", Error(1008), "ERPCTIMEDOUT", "{code: -1008, message: \"ERPCTIMEDOUT\"}"},
  };
  // Message() runs first, so a text found by lookup is already attached when the error is printed.
  // Printing has to give the same result as asking.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.err.Message(), c.message);
    EXPECT_EQ(Print(c.err), c.printed);
    EXPECT_EQ(fmt::format("{}", c.err), c.printed);
  }
  const std::string eio = std::generic_category().message(EIO);
  // No Message() call comes before this one, so printing has to do the lookup itself. EIO is 5 on
  // Linux, which the literal -5 relies on. The same number with a null text printed no message in
  // the table, so there the held empty text did suppress the system's.
  EXPECT_EQ(Print(Error(EIO)), "{code: -5, message: \"" + eio + "\"}");
}

TEST(ErrorTest, CopiesShareTheTextAndClearEmptiesItForAll) {
  Error a(13151, "shared text");
  Error b(a);
  Error c;
  c = a;
  // Both sides are const char*, so EXPECT_EQ compares addresses here, not characters.
  EXPECT_EQ(b.Message(), a.Message());  // one text object, not a copy
  EXPECT_EQ(c.Message(), a.Message());

  // The code belongs to each object but the text belongs to all copies. After the Clear, b and c
  // keep -13151 and lose their words.
  a.Clear();
  EXPECT_EQ(a.Code(), 0);
  EXPECT_EQ(b.Code(), -13151);
  EXPECT_STREQ(b.Message(), "");
  EXPECT_STREQ(c.Message(), "");
  // 13151 has a catalogue text, yet none is printed: b still holds the shared text, now empty, and
  // a held text is not looked up again.
  EXPECT_EQ(Print(b), "{code: -13151}");

  // A copy of an error whose text was looked up lazily shares that text.
  Error d(12401);
  // This call has to come before the copy: it attaches the text to d, so that e has something to
  // share.
  EXPECT_STREQ(d.Message(), "ETCD abnormal");
  Error e(d);
  EXPECT_EQ(e.Message(), d.Message());
}

TEST(ErrorTest, AssignmentAndMove) {
  Error with_text(13151, "text");
  Error target(12401);
  EXPECT_STREQ(target.Message(), "ETCD abnormal");  // creates the holder

  // Both have holders: the target now shares the source's text.
  target = with_text;
  // The target takes over the code too, and the address check that follows shows that the text was
  // not duplicated.
  EXPECT_EQ(target.Code(), -13151);
  EXPECT_EQ(target.Message(), with_text.Message());

  // Source without holder: the target drops its text and looks up afresh.
  target = Error(12401);
  // Had the target kept its former holder, this would still read "text".
  EXPECT_STREQ(target.Message(), "ETCD abnormal");

  // Moving takes both code and text and leaves the source as a plain success: code 0, and
  // therefore no message.
  Error moved(std::move(with_text));
  EXPECT_EQ(moved.Code(), -13151);
  EXPECT_STREQ(moved.Message(), "text");
  EXPECT_EQ(with_text.Code(), 0);  // NOLINT(bugprone-use-after-move)
  EXPECT_STREQ(with_text.Message(), "");

  Error assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.Code(), -13151);
  EXPECT_STREQ(assigned.Message(), "text");
  EXPECT_EQ(moved.Code(), 0);  // NOLINT(bugprone-use-after-move)

  // Self-assignment changes nothing.
  Error& self = assigned;
  assigned = self;
  EXPECT_EQ(assigned.Code(), -13151);
  EXPECT_STREQ(assigned.Message(), "text");
  // Source and target are one object. A move that reset its source without checking for this would
  // leave code 0 and no text.
  assigned = std::move(self);
  EXPECT_EQ(assigned.Code(), -13151);
  EXPECT_STREQ(assigned.Message(), "text");
}

// A new catalogue entry changes the total and the count of its band, and possibly the number of
// empty texts. The band is the code divided by 100, so 13151 falls in band 131.
TEST(ErrorCodeTest, CatalogueBands) {
  // Number of catalogue entries per band of one hundred codes.
  const std::map<int, int> expected = {
      {110, 6},  {112, 3},  {113, 1}, {118, 39}, {119, 6},  {121, 49}, {122, 11}, {123, 11}, {124, 27},
      {125, 39}, {126, 70}, {130, 7}, {131, 70}, {132, 64}, {133, 31}, {134, 9},  {135, 1},  {136, 4},
  };
  std::map<int, int> counted;
  int total = 0;
  int empty_texts = 0;
  // The scan reaches beyond the lowest and highest band, and a band gets a key only when a code is
  // found in it. A stray entry such as 14005 would therefore show up as an extra key and fail the
  // map comparison.
  for (int code = 10000; code <= 15000; ++code) {
    if (!error::IsTolmError(code)) continue;
    ++counted[code / 100];
    ++total;
    // The enumerator overload knows the catalogue alone, so an empty result means an empty
    // catalogue text and is not filled in from the system.
    if (error::GetErrorMessage(error::ErrorCode(code))[0] == '\0') ++empty_texts;
  }
  EXPECT_EQ(total, 448);
  EXPECT_EQ(counted, expected);
  EXPECT_EQ(empty_texts, 5);

  // Gaps inside bands.
  for (int absent : {11806, 11814, 12309, 12311, 12405, 12406, 12644, 13104, 13148, 13176, 13179, 13238, 13239, 13303,
                     13334, 13403, 13407}) {
    EXPECT_FALSE(error::IsTolmError(absent)) << absent;
  }
}

// The enumerators are generated from the catalogue file, so these literals are a second,
// independent record of the numbers.
TEST(ErrorCodeTest, NamedCodesHaveTheirWireNumbers) {
  // Peers and stored replies carry the numbers; a name must never move.
  EXPECT_EQ(error::kErrorOK, 0);
  EXPECT_EQ(error::kErrorInfoNotExist, 11002);
  EXPECT_EQ(error::kErrorNetworkIpAddr, 11811);
  EXPECT_EQ(error::kErrorClientDead, 12537);
  EXPECT_EQ(error::kErrorKvInvalidParameters, 13000);
  EXPECT_EQ(error::kErrorSSSlotOpening, 13118);
  EXPECT_EQ(error::kErrorSSSlotAlreadyClosed, 13122);
  EXPECT_EQ(error::kErrorSSSlotUnwritable, 13123);
  EXPECT_EQ(error::kErrorSSSlotNotFound, 13151);
  EXPECT_EQ(error::kErrorSSRegionNotFound, 13153);
  EXPECT_EQ(error::kErrorISDbStopped, 13604);
  EXPECT_STREQ(error::GetErrorMessage(error::kErrorSSSlotNotFound), "slot server slot not found");
}

TEST(ErrorCodeTest, CatalogueTexts) {
  struct Case {
    int code;
    const char* text;
  };
  // First and last code of every band, the texts other modules print, and
  // the texts whose spelling and final stops are kept as the peers send them.
  const Case cases[] = {
      {11001, "no memory available"},
      {11006, "invalid arguments"},
      {11201, "coroutine collector empty"},
      {11203, "read config failed"},
      {11301, "BRPC No Method"},
      {11801, "invalid network header"},
      {11817, "failed to set recieve callback function"},
      {11840, "network unknown error"},
      {11901, "coordinator: no watch"},
      {11906, "coordinator: lock deadline exceeded"},
      {12101, "offset does not match current chunk length"},
      {12109, ""},
      {12111, ""},
      {12118, "shard count of provided insufficient."},
      {12119, ""},
      {12120, ""},
      {12123, ""},
      {12145, "fastseal faild. try original seal process."},
      {12149, "Invalid source shards of recovering."},
      {12201, "pool is not exist"},
      {12211, "alloc chunk count greater than config, default:512."},
      {12300, "new object mem error"},
      {12312, "last append chunk error"},
      {12401, "ETCD abnormal"},
      {12403, "filesyste is not exist"},
      {12411, "applying cliend ID failed"},
      {12429, "directory or file is already deleted"},
      {12501, "pool is opening"},
      {12539, "Bad read length."},
      {12600, "mds local fs version is larger than received"},
      {12605, "filesystem is deleteing, redo in 1 sec"},
      {12645, "Internal error: task stage is not support."},
      {12670, "bad wal log version in DB."},
      {13000, "kv layer received invalid parameters"},
      {13006, "invalid brpc stream id"},
      {13100, "da rurure cannot load master endpoint from config file"},
      {13117, "Too many regions."},
      {13151, "slot server slot not found"},
      {13168, "slot server: write version earlier than current version"},
      {13190, "slot flush db error"},
      {13192, "memory store: chunk lost with an earlier process"},
      {13201, "region not exists"},
      {13207, "quarhead get/write data from coodinator exception"},
      {13241, "space alreay exists"},
      {13258, "client input regions not rgiht"},
      {13266, "fs not exists or abnormal, please check"},
      {13301, "create client failed"},
      {13342, "quarlink no subqueue cache info"},
      {13400, "gc server shutdown"},
      {13409, "parese stream fail"},
      {13411, "stream callback doesn't return in limited time"},
      {13500, "TSO Not Leader"},
      {13601, "index server db failed"},
      {13604, "index server db stopped"},
  };
  for (const Case& c : cases) {
    // Puts the code in the output of any check that fails in this round.
    SCOPED_TRACE(c.code);
    EXPECT_TRUE(error::IsTolmError(c.code));
    EXPECT_TRUE(error::IsTolmError(-c.code));
    // The enumerator overload is given the positive number; the int overload has to accept both
    // signs.
    EXPECT_STREQ(error::GetErrorMessage(error::ErrorCode(c.code)), c.text);
    EXPECT_STREQ(error::GetErrorMessage(c.code), c.text);
    EXPECT_STREQ(error::GetErrorMessage(-c.code), c.text);
    // The leading :: selects the global forwarders, which have to handle a negated code like the
    // functions in the error namespace.
    EXPECT_STREQ(::ErrorMessage(-c.code), c.text);
    EXPECT_TRUE(::IsTolmError(-c.code));
  }
}

TEST(ErrorCodeTest, OwnCodeRangeAndEnumOverload) {
  EXPECT_TRUE(error::IsTolmError(-13151));
  EXPECT_FALSE(error::IsTolmError(11806));  // in range, not catalogued
  EXPECT_FALSE(error::IsTolmError(10999));
  EXPECT_FALSE(error::IsTolmError(14000));
  EXPECT_FALSE(error::IsTolmError(0));
  // INT_MIN cannot be made positive, so dropping the sign must not bring it into the catalogue's
  // range.
  EXPECT_FALSE(error::IsTolmError(INT_MIN));
  // The enum overload knows catalogue values only; a negated one is absent.
  EXPECT_STREQ(error::GetErrorMessage(error::ErrorCode(-13151)), "");
  // ErrorCode has int as its fixed underlying type, so casting a number without an enumerator is
  // well defined. It gives an empty text, where the int overload would go on to the system's.
  EXPECT_STREQ(error::GetErrorMessage(error::ErrorCode(11806)), "");
  // As an int, 2 has a system text; as an ErrorCode it has none.
  EXPECT_STREQ(error::GetErrorMessage(error::ErrorCode(2)), "");
}

TEST(ErrorCodeTest, RpcErrorNumbersAreNamed) {
  const std::map<int, std::string> names = {
      {1001, "ENOSERVICE"},    {1002, "ENOMETHOD"},      {1003, "EREQUEST"},     {1004, "ERPCAUTH"},
      {1005, "ETOOMANYFAILS"}, {1007, "EBACKUPREQUEST"}, {1008, "ERPCTIMEDOUT"}, {1009, "EFAILEDSOCKET"},
      {1010, "EHTTP"},         {1011, "EOVERCROWDED"},   {2001, "EINTERNAL"},    {2002, "ERESPONSE"},
      {2003, "ELOGOFF"},       {2004, "ELIMIT"},         {2005, "ECLOSE"},       {2006, "EITP"},
  };
  for (const auto& [n, name] : names) {
    EXPECT_TRUE(rpc::ErrnoIsValid(n));
    // One side is a std::string, so this compares characters, not addresses.
    EXPECT_EQ(error::GetErrorMessage(n), name);
    EXPECT_EQ(error::GetErrorMessage(-n), name);
  }
  EXPECT_STREQ(error::GetErrorMessage(-1008), "ERPCTIMEDOUT");
  EXPECT_EQ(rpc::ERPCTIMEDOUT, 1008);
  // Gaps in the RPC numbering fall through to the system's text.
  for (int n : {1000, 1006, 1012, 2000, 2007}) {
    EXPECT_FALSE(rpc::ErrnoIsValid(n)) << n;
    EXPECT_EQ(error::GetErrorMessage(n), std::generic_category().message(n)) << n;
  }
}

TEST(ErrorCodeTest, SystemNumbersUseTheLibraryTextAndAreCached) {
  // 0 is answered with an empty text before any system lookup, which fits an Error of code 0
  // having no message.
  EXPECT_STREQ(error::GetErrorMessage(0), "");
  EXPECT_EQ(error::GetErrorMessage(2), std::generic_category().message(2));
  EXPECT_EQ(error::GetErrorMessage(-2), std::generic_category().message(2));
  // In the own range but not catalogued: falls through to the system text.
  EXPECT_EQ(error::GetErrorMessage(11806), std::generic_category().message(11806));
  // INT_MIN has no positive form, so it goes to the system lookup unchanged.
  EXPECT_EQ(error::GetErrorMessage(INT_MIN), std::generic_category().message(INT_MIN));

  // Every thread gets the one cached text for a number.
  constexpr int kThreads = 8;
  constexpr int kNumbers = 64;
  // Sized in full before the threads start. Each thread writes to its own row, so the writes need
  // no lock.
  std::vector<std::vector<const char*>> seen(kThreads, std::vector<const char*>(kNumbers));
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined before it is read.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kNumbers; ++i) seen[t][i] = error::GetErrorMessage(-(50000 + i));
    });
  }
  for (auto& th : ts) th.join();
  for (int i = 0; i < kNumbers; ++i) {
    // Compares addresses: a second copy of the same words would fail.
    for (int t = 0; t < kThreads; ++t) ASSERT_EQ(seen[t][i], seen[0][i]);
    EXPECT_EQ(seen[0][i], std::generic_category().message(50000 + i));
    // The threads asked with negative numbers. The positive form has to find the same entry, so
    // the sign is dropped before the cache is consulted.
    EXPECT_EQ(error::GetErrorMessage(50000 + i), seen[0][i]);
  }
}

}  // namespace
}  // namespace zelbo::tolm::common
