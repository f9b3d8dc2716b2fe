// The command line table: results, server names and the process flags.
#include "kv/quarnode/server_main/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kv/quarnode/conf.h"

namespace zelbo::tolm::kv::qn {
namespace {

struct Parsed {
  CommandLine cl;
  std::string out;
  std::string err;
};

// Runs the parser on args with a program name put in front, since parsing starts after argv[0].
// The argv pointers borrow from the strings in args, so args must not change once they are
// collected.
Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quarnode");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out;
  std::ostringstream err;
  Parsed p;
  p.cl = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), "BANNER", out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

TEST(CommandLine, ServerNamesAndProcessFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string server_name;
    int memstore;
    int nop;
    int chunk_init_flag;
  };
  // An empty node name falls back to "quarnode", a bare number such as "3" becomes "quarnode.3",
  // and other names pass unchanged. The last column is 2 for memstore alone, 3 for memstore with
  // nop, and 0 whenever memstore is off.
  const std::vector<Case> cases = {
      {{}, "quarnode", 0, 0, 0},
      {{"-n", ""}, "quarnode", 0, 0, 0},
      {{"--node=quarnode"}, "quarnode", 0, 0, 0},
      {{"-n", "quarnodeA"}, "quarnodeA", 0, 0, 0},
      {{"-n", "quarnode.7"}, "quarnode.7", 0, 0, 0},
      {{"-n", "3"}, "quarnode.3", 0, 0, 0},
      {{"-m"}, "quarnode", 1, 0, 2},
      {{"--memstore=0"}, "quarnode", 0, 0, 0},
      {{"-o"}, "quarnode", 0, 1, 0},  // nop alone changes nothing
      {{"-m", "-o"}, "quarnode", 1, 1, 3},
      {{"--nop=yes", "--memstore=on"}, "quarnode", 1, 1, 3},
  };
  for (const auto& c : cases) {
    // Flags left set by an earlier run are written again, also to false.
    Env::get_env()->memstore = 1;
    Env::get_env()->nop = 1;
    Parsed p = Parse(c.args);
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(0, p.cl.result) << what << p.err;
    EXPECT_EQ(c.server_name, p.cl.server_name) << what;
    EXPECT_EQ(c.memstore, Env::get_env()->memstore) << what;
    EXPECT_EQ(c.nop, Env::get_env()->nop) << what;
    EXPECT_EQ(c.chunk_init_flag, Env::ChunkInitFlag()) << what;
    // A successful parse prints nothing to either stream.
    EXPECT_EQ("", p.out + p.err) << what;
  }
}

TEST(CommandLine, InformationRequestsAndRefusals) {
  Parsed help = Parse({"-v", "-h"});  // help wins
  EXPECT_EQ(-1, help.cl.result);
  // Position 0 means the option list is the first thing printed, with no text before it.
  EXPECT_EQ(0u, help.out.find("QuarNode options:\n"));
  EXPECT_EQ(std::string::npos, help.out.find("BANNER"));
  EXPECT_EQ("", help.err);

  Parsed version = Parse({"--version"});
  EXPECT_EQ(-1, version.cl.result);
  EXPECT_EQ("BANNER\n", version.out);

  // Each line is refused for one reason: an unknown option, alone or after a valid one, a value
  // that is no boolean, a missing value, or a stray word. In "-m 1 2" at least the 2 is left over,
  // whether or not -m takes the 1.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"-m", "-x"},
        std::vector<std::string>{"--memstore=maybe"}, std::vector<std::string>{"-n"},
        // A word without its dash, or one past an option's value, ran the
        // server as if it was not there (durable, for a memory store asked).
        std::vector<std::string>{"memstore"}, std::vector<std::string>{"-n", "7", "extra"},
        std::vector<std::string>{"-m", "1", "2"}}) {
    Parsed p = Parse(args);
    EXPECT_EQ(1, p.cl.result) << args.back();
    EXPECT_EQ(0u, p.err.find("Parse command line arguments error: ")) << p.err;
    EXPECT_EQ(0u, p.out.find("QuarNode options:\n")) << args.back();
    // An empty server name keeps a refused line from looking like a request to start the default
    // server.
    EXPECT_EQ("", p.cl.server_name);
  }
  // The reason must name the word that was not consumed: 7 is the value of -n, so "extra" is
  // reported.
  Parsed stray = Parse({"-n", "7", "extra"});
  EXPECT_NE(std::string::npos, stray.err.find("unexpected argument 'extra'")) << stray.err;
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
