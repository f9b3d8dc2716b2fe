/*
 * Runs the three non-throwing configuration calls against real registries and temporary files,
 * comparing each result with a table of expected outcomes. Every case builds its own Configs, so a
 * value set in one cannot hide a failure in the next. File cases also look at the values left
 * behind, which shows how far a read got before it failed.
 */
#include "common/config_read.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <typeinfo>

#include "common/testing/temp_dir.h"

namespace zelbo::tolm::common {
namespace {

// Expected as the whole message when a single value is set, but only as a part of it when a file
// is read.
constexpr char kBadCast[] = "bad lexical cast: source type value could not be interpreted as target";

class ConfigReadTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tolm::test::MakeTempDir("config-read"); }
  void TearDown() override { tolm::test::RemoveTempDir(dir_); }
  std::string File(const std::string& text) {
    const std::string path = dir_ + "/tolm.conf";
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

// The registry's failures must arrive as the error, with the thrown text,
// and leave applied what the throwing form leaves applied.
TEST_F(ConfigReadTest, FileFailuresBecomeTheReadConfigError) {
  // The refused-value row puts a good entry before the bad one and another after it: test_int
  // becomes 5, while test_str must keep its default because reading stops at test_uint.
  const struct {
    const char* name;
    std::string text;  // empty: no file at all
    bool ok;
    const char* message_part;
    long test_int;  // after the read
  } cases[] = {
      {"good file", "[global]\ntest_int=5\n", true, "", 5},
      {"missing file", "", true, "", -1},
      {"malformed file", "[global\ntest_int=5\n", false, "tolm.conf", -1},
      {"refused value", "[global]\ntest_int=5\ntest_uint=x\ntest_str=late\n", false, kBadCast, 5},
  };
  for (const auto& c : cases) {
    Configs configs("global");
    const std::string path = c.text.empty() ? dir_ + "/absent.conf" : File(c.text);
    // The registry reports a missing file on stderr; capturing keeps that line out of the test
    // output, and the text is discarded.
    testing::internal::CaptureStderr();
    const Error err = ReadConfigFile(configs, path);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(err.Is(error::kErrorReadConfigFailed)) << c.name << ": " << err;
      EXPECT_NE(std::string(err.Message()).find(c.message_part), std::string::npos) << c.name << ": " << err;
    }
    EXPECT_EQ(configs.test_int, c.test_int) << c.name;
    if (!c.ok) EXPECT_EQ(configs.test_str, "str test") << c.name;
  }
}

TEST_F(ConfigReadTest, SetValueAnswersRefusalsAndKeepsTheValue) {
  const struct {
    const char* key;
    const char* text;
    bool ok;
    const char* message;
  } cases[] = {
      {"test_int", "12", true, ""},
      {"test_int", "twelve", false, kBadCast},
      {"test_bool", "maybe", false, std::bad_cast().what()},
      {"no_such_key", "1", true, ""},
  };
  for (const auto& c : cases) {
    Configs configs("global");
    // Taken before the attempt, so a refusal can be shown to leave the raw value unchanged.
    const std::string before = configs.GetRawVal(c.key);
    const Error err = SetConfigValue(configs, c.key, c.text);
    EXPECT_EQ(err.ok(), c.ok) << c.key << "=" << c.text;
    // Accepted rows end here, so the unknown key is checked only for its OK result.
    if (c.ok) continue;
    EXPECT_TRUE(err.Is(error::kErrorReadConfigFailed)) << err;
    EXPECT_STREQ(err.Message(), c.message);
    EXPECT_EQ(configs.GetRawVal(c.key), before) << c.key;
  }
}

// The check answers as the set would, without touching a value: what it
// takes the set takes, and its refusal is the registry's own reason.
TEST_F(ConfigReadTest, CheckValueAgreesWithTheSetAndCarriesTheReason) {
  const struct {
    const char* key;
    const char* text;
    const char* reason;  // "" when taken
  } cases[] = {
      {"test_int", "-12", ""},
      {"test_int", "twelve", "not a whole number (int: "},
      {"test_bool", "maybe", "not a boolean (bool: "},
      {"no_such_key", "1", "no such key"},
  };
  for (const auto& c : cases) {
    const Error err = CheckConfigValue(c.key, c.text);
    EXPECT_EQ(std::string(err.Message()), Configs::ValueError(c.key, c.text)) << c.key << "=" << c.text;
    // The unknown key has a reason and so skips the set below, which would accept it.
    if (*c.reason == '\0') {
      EXPECT_TRUE(err.ok()) << err;
      Configs configs("global");
      EXPECT_TRUE(SetConfigValue(configs, c.key, c.text).ok()) << c.key;
      continue;
    }
    EXPECT_TRUE(err.Is(error::kErrorReadConfigFailed)) << err;
    EXPECT_NE(std::string(err.Message()).find(c.reason), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace zelbo::tolm::common
