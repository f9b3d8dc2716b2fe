/*
 * Checks ParseCommandLine by its return code, the text it prints and the values it stores. Parse
 * builds the option descriptions and an argv, runs the call with both output streams captured, and
 * returns the lot as a Parsed. The table covers the results -1, 0 and 2, and a last call looks
 * into the variables map.
 */
#include "tools/standin_common/program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelbo::tolm::tools::standin_common {
namespace {

namespace po = boost::program_options;

struct Parsed {
  int rc = 0;
  po::variables_map vm;
  std::string out;
  std::string err;
};

Parsed Parse(std::vector<std::string> words, bool with_positional) {
  po::options_description shown("test options");
  shown.add_options()("help", "this text")("listen", po::value<std::string>()->default_value("127.0.0.1:1"), "where");
  po::options_description hidden;
  hidden.add_options()("command", po::value<std::vector<std::string>>(), "admin command");
  po::positional_options_description positional;
  // -1 sets no limit on the count, so each stray word goes to `command`.
  positional.add("command", -1);
  // The parser skips argv[0]; without a program name the first real word would be lost.
  words.insert(words.begin(), "prog");
  std::vector<char*> argv;
  // These pointers aim into the strings of `words`, which must stay unchanged until the parse is
  // over.
  for (std::string& w : words) argv.push_back(w.data());
  Parsed p;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  p.rc = ParseCommandLine("prog", static_cast<int>(argv.size()), argv.data(), shown, &p.vm,
                          with_positional ? &hidden : nullptr, with_positional ? &positional : nullptr);
  p.err = testing::internal::GetCapturedStderr();
  p.out = testing::internal::GetCapturedStdout();
  return p;
}

TEST(StandinCommandLine, ExitCodesAndWhereTheTextGoes) {
  struct Case {
    std::vector<std::string> words;
    bool positional;
    int rc;
    const char* out;  // a part of stdout, "" for none
    const char* err;  // the start of stderr, "" for none
  };
  const Case cases[] = {
      {{"--listen=127.0.0.1:2"}, false, -1, "", ""},
      {{"--help"}, false, 0, "test options", ""},
      {{"--bogus"}, false, 2, "", "prog: unrecognised option '--bogus'\ntest options"},
      {{"--listen"}, false, 2, "", "prog: the required argument for option '--listen' is missing"},
      // Without positional arguments a stray word is left unused; with them
      // it is collected.
      {{"stray"}, false, -1, "", ""},
      {{"stray", "words"}, true, -1, "", ""},
  };
  for (const Case& c : cases) {
    const std::string name = c.words.front();
    const Parsed p = Parse(c.words, c.positional);
    EXPECT_EQ(c.rc, p.rc) << name;
    if (*c.out == '\0') {
      EXPECT_EQ("", p.out) << name;
    } else {
      EXPECT_NE(std::string::npos, p.out.find(c.out)) << name << ": " << p.out;
    }
    if (*c.err == '\0') {
      EXPECT_EQ("", p.err) << name;
    } else {
      // Position 0 makes this a prefix check, while stdout above may hold its text anywhere.
      EXPECT_EQ(0u, p.err.find(c.err)) << name << ": " << p.err;
    }
  }
  const Parsed words = Parse({"stray", "words"}, true);
  // Two words still count as 1, because they are gathered in one vector under one option. The
  // assert stops the test before as<>() would throw on a missing value.
  ASSERT_EQ(1u, words.vm.count("command"));
  EXPECT_EQ((std::vector<std::string>{"stray", "words"}), words.vm["command"].as<std::vector<std::string>>());
  // No --listen was given, so this is the default that the parse filled in.
  EXPECT_EQ("127.0.0.1:1", words.vm["listen"].as<std::string>());
}

}  // namespace
}  // namespace zelbo::tolm::tools::standin_common
