/*
 * Turns the program's arguments into a CommandLine and the process-wide Env flags. Parsing, the
 * check for stray words and the storing of values all come before po::notify, which alone writes
 * the node name and the flags, so a line refused in those steps leaves Env untouched.
 */
#include "kv/quarnode/server_main/command_line.h"

#include <boost/program_options.hpp>
#include <exception>
#include <stdexcept>

#include "kv/quarnode/conf.h"
#include "kv/quarnode/server_main/server_name.h"

namespace zelbo::tolm::kv::qn {

namespace po = boost::program_options;

CommandLine ParseCommandLine(int argc, const char* const* argv, const std::string& banner, std::ostream& out,
                             std::ostream& err) {
  CommandLine cl;
  po::options_description desc("QuarNode options");
  desc.add_options()("help,h", "Help message")("version,v", "version information")(
      "node,n", po::value<std::string>(&cl.node)->default_value("quarnode"), "node name of server")(
      "memstore,m", po::value<bool>()->default_value(false, "0")->implicit_value(true, "1")->notifier([](bool on) {
        // Runs from po::notify, and through the default value also when the option is absent, so a
        // flag set earlier is cleared.
        Env::get_env()->memstore = on ? 1 : 0;
      }),
      "read / write to memory")(
      "nop,o", po::value<bool>()->default_value(false, "0")->implicit_value(true, "1")->notifier([](bool on) {
        Env::get_env()->nop = on ? 1 : 0;
      }),
      "nop mode: read up / write down nothing");

  po::variables_map vm;
  try {
    const po::parsed_options parsed = po::parse_command_line(argc, argv, desc);
    // Boost keeps a word that is no option aside and stores nothing of it:
    // "quarnode memstore" ran the durable server.
    for (const po::option& o : parsed.options) {
      // Boost gives option tokens a position_key of -1 and free words 0 or more. In "-n 7 extra"
      // the 7 belongs to -n, and only "extra" is caught here.
      if (o.position_key >= 0 && !o.original_tokens.empty()) {
        throw std::invalid_argument("unexpected argument '" + o.original_tokens.front() +
                                    "': quarnode takes only the options below");
      }
    }
    po::store(parsed, vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    err << "Parse command line arguments error: " << e.what() << std::endl;
    out << desc << std::endl;
    cl.result = 1;
    return cl;
  }
  // Neither option has a default, so its count is 0 unless it was given.
  if (vm.count("help")) {
    out << desc << std::endl;
    cl.result = -1;
  } else if (vm.count("version")) {
    out << banner << std::endl;
    cl.result = -1;
  } else {
    cl.server_name = ServerNameOfNode(cl.node);
  }
  return cl;
}

}  // namespace zelbo::tolm::kv::qn
