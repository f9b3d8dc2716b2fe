// The command line of quarnode: "help,h", "version,v", "node,n",
// "memstore,m" and "nop,o" (Boost.Program_options).
#pragma once

#include <ostream>
#include <string>

namespace zelbo::tolm::kv::qn {

struct CommandLine {
  // 0: run the server; -1: an information request was answered; 1: the
  // command line was refused.
  int result = 0;
  std::string node;         // "quarnode" unless -n gives another
  std::string server_name;  // ServerNameOfNode(node); empty unless result is 0
};

// Parses the arguments and commits them: the memstore and nop process
// flags (Env) are written on every successful parse, false when their
// option is absent (-m and -o alone mean true). Help (which wins over
// version) prints the option list to `out`; version prints `banner`; each
// followed by a line end. A command line with a word that is no option or
// an option's value is refused. A refused command line writes "Parse command line
// arguments error: " and the reason to `err`, then the option list to
// `out`.
CommandLine ParseCommandLine(int argc, const char* const* argv, const std::string& banner, std::ostream& out,
                             std::ostream& err);

}  // namespace zelbo::tolm::kv::qn
