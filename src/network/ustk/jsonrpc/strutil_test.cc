#include "network/ustk/jsonrpc/strutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace zelbo::tolm::network::ustk {
namespace {

TEST(UstkStrutilTest, ParseCapacity) {
  struct Case {
    const char* text;
    int rc;
    uint64_t value;
    bool suffix;
  } cases[] = {
      {"10", 0, 10, false},        {"4k", 0, 4096, true},    {"2M", 0, 2U << 20, true},
      {"1G", 0, 1073741824, true}, {"3x", -EINVAL, 3, true}, {"", -EINVAL, 0, false},
  };
  for (const auto& c : cases) {
    uint64_t value = 0;
    bool suffix = false;
    EXPECT_EQ(ustk_parse_capacity(c.text, &value, &suffix), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(value, c.value) << c.text;
      EXPECT_EQ(suffix, c.suffix) << c.text;
    }
  }
}

TEST(UstkStrutilTest, ParseIpAddr) {
  struct Case {
    const char* text;
    int rc;
    const char* host;
    const char* port;
  } cases[] = {
      {"[::1]:80", 0, "::1", "80"},         {"[::1]x", -EINVAL, nullptr, nullptr}, {"[::1", -EINVAL, nullptr, nullptr},
      {"10.0.0.1", 0, "10.0.0.1", nullptr}, {"10.0.0.1:", 0, "10.0.0.1", nullptr}, {"h:5260", 0, "h", "5260"},
      {"[::1]", 0, "::1", nullptr},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    char* host = nullptr;
    char* port = nullptr;
    ASSERT_EQ(ustk_parse_ip_addr(text.data(), &host, &port), c.rc) << c.text;
    if (c.rc != 0) continue;
    EXPECT_STREQ(host, c.host) << c.text;
    if (c.port == nullptr) {
      EXPECT_EQ(port, nullptr) << c.text;
    } else {
      EXPECT_STREQ(port, c.port) << c.text;
    }
  }
  char* host = nullptr;
  char* port = nullptr;
  EXPECT_EQ(ustk_parse_ip_addr(nullptr, &host, &port), -EINVAL);
}

TEST(UstkStrutilTest, Strtol) {
  EXPECT_EQ(ustk_strtol("-1", 10), -ERANGE);
  EXPECT_EQ(ustk_strtol("12ab", 10), -EINVAL);
  EXPECT_EQ(ustk_strtol("0x10", 16), 16);
  EXPECT_EQ(ustk_strtoll("99999999999999999999", 10), -ERANGE);
  EXPECT_EQ(ustk_strtoll("123", 10), 123);
}

std::vector<std::string> Tokens(const char* text, const char* delims) {
  std::string copy = text;
  char* cursor = copy.data();
  std::vector<std::string> out;
  while (char* token = ustk_strsepq(&cursor, delims)) out.emplace_back(token);
  return out;
}

TEST(UstkStrutilTest, StrsepqHonoursQuotesAndEscapes) {
  EXPECT_EQ(Tokens("a \"b c\" d", " "), (std::vector<std::string>{"a", "b c", "d"}));
  EXPECT_EQ(Tokens("a\\ b  'x\\y' \"q\\\"z\"", " "), (std::vector<std::string>{"a b", "x\\y", "q\"z"}));
  // A newline that is no delimiter ends the input.
  EXPECT_EQ(Tokens("a b\nc", " "), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Tokens("a\nb", " \n"), (std::vector<std::string>{"a", "b"}));
  char* cursor = nullptr;
  EXPECT_EQ(ustk_strsepq(&cursor, " "), nullptr);
}

TEST(UstkStrutilTest, TrimChompPadAndFormat) {
  std::string blanks = "   ";
  EXPECT_STREQ(ustk_str_trim(blanks.data()), "");
  std::string padded = "  x y \t";
  EXPECT_STREQ(ustk_str_trim(padded.data()), "x y");
  std::string line = "x\r\n\n";
  EXPECT_EQ(ustk_str_chomp(line.data()), 3U);
  EXPECT_EQ(line.c_str(), std::string("x"));
  char field[6];
  ustk_strcpy_pad(field, "abc", sizeof(field), ' ');
  EXPECT_EQ(std::string(field, sizeof(field)), "abc   ");
  EXPECT_EQ(ustk_strlen_pad(field, sizeof(field), ' '), 3U);
  EXPECT_EQ(ustk_strlen_pad("    ", 4, ' '), 0U);
  EXPECT_TRUE(ustk_mem_all_zero("", 0));
  EXPECT_FALSE(ustk_mem_all_zero("\0\0\1", 3));

  char* s = ustk_sprintf_append_realloc(nullptr, "%d", 12);
  s = ustk_sprintf_append_realloc(s, "-%s", "ab");
  EXPECT_STREQ(s, "12-ab");
  free(s);
  std::string upper = "AbC";
  EXPECT_STREQ(ustk_strlwr(upper.data()), "abc");
  EXPECT_STRNE(ustk_strerror(ENOENT), "");
  char buf[64];
  ustk_strerror_r(99999, buf, sizeof(buf));
  EXPECT_STREQ(buf, "Unknown error 99999");
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
