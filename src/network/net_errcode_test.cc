#include "network/net_errcode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/log_capture.h"

namespace zelbo::tolm::network {
namespace {

using tolm::test::ScopedCapture;

int CodeOfStatus(int status) {
  switch (status) {
    case 0:
      return 0;
    case 2:
      return -11801;
    case 3:
      return -11836;
    case 4:
      return -11834;
    case 5:
      return -12524;  // the server had no room for the request: try again
    default:
      return -11840;
  }
}

TEST(NetErrCode, EveryStatusByteReadsAsItsCodeAndComesBack) {
  for (int s = 0; s <= 255; ++s) {
    SCOPED_TRACE(s);
    const int code = InnerToExt(static_cast<uint8_t>(s));
    EXPECT_EQ(code, CodeOfStatus(s));
    EXPECT_EQ(ExtToInner(code), s <= 5 ? s : 1);
  }
}

TEST(NetErrCode, CodesOfEitherSignMapToTheirStatus) {
  struct Case {
    int code;
    int status;
    int back;  // InnerToExt of the status
  };
  const Case cases[] = {
      {0, 0, 0},           {11801, 2, -11801},  {-11801, 2, -11801}, {11836, 3, -11836},
      {-11836, 3, -11836}, {11834, 4, -11834},  {-11834, 4, -11834}, {-11840, 1, -11840},
      {-11816, 1, -11840}, {-11802, 1, -11840}, {1, 1, -11840},      {-1, 1, -11840},
      {2, 1, -11840},      {-1700, 1, -11840},  {12524, 5, -12524},  {-12524, 5, -12524},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ExtToInner(c.code), c.status);
    EXPECT_EQ(InnerToExt(static_cast<uint8_t>(ExtToInner(c.code))), c.back);
  }
}

std::vector<std::string> Messages(ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.Records()) {
    EXPECT_EQ(r.channel, "network");
    EXPECT_EQ(r.severity, 2) << r.message;
    out.push_back(r.message);
  }
  return out;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Success leaves no line; every mapping of a failure leaves one at info, every
// time (no limiter).
TEST(NetErrCode, FailuresAreLoggedAtInfoAndSuccessIsNot) {
  ScopedCapture capture;
  EXPECT_EQ(InnerToExt(0), 0);
  EXPECT_EQ(ExtToInner(0), 0);
  EXPECT_TRUE(Messages(capture).empty());
  for (int i = 0; i < 3; ++i) {
    InnerToExt(3);
  }
  ExtToInner(-11816);
  InnerToExt(200);
  const std::vector<std::string> lines = Messages(capture);
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(EndsWith(lines[i], "error code: 3 --> -11836")) << lines[i];
  }
  EXPECT_TRUE(EndsWith(lines[3], "error code: -11816 --> 1")) << lines[3];
  EXPECT_TRUE(EndsWith(lines[4], "error code: 200 --> -11840")) << lines[4];
}

}  // namespace
}  // namespace zelbo::tolm::network
