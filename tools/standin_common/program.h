// What the stand-in programs' main() shares: the command line, where the RPC
// layer's own lines go, and stopping on SIGINT or SIGTERM. Only for main():
// it brings Boost's program options.
#pragma once

#include <boost/program_options.hpp>

namespace zelbo::tolm::tools::standin_common {

// Sends the RPC layer's warnings and errors to stderr as
// "<program>: rpc FILE:LINE: TEXT", so that stdout carries only the
// stand-in's own lines. For the whole process, at its start: it also turns
// abseil's lock graph off, as the server does (only test programs pay for
// it inside gRPC's locks).
void LogRpcToStderr(const char* program);

// Parses the command line against `shown` (the options --help lists) and,
// when given, `hidden` options and `positional` arguments. -1 to go on;
// otherwise the exit code: 0 after --help (`shown` on stdout), 2 when it does
// not parse (why and `shown` on stderr, after "<program>: ").
int ParseCommandLine(const char* program, int argc, char** argv,
                     const boost::program_options::options_description& shown,
                     boost::program_options::variables_map* vm,
                     const boost::program_options::options_description* hidden = nullptr,
                     const boost::program_options::positional_options_description* positional = nullptr);

// Blocks SIGINT and SIGTERM for the calling thread and the threads it starts
// later, so that only WaitForStopSignal takes them. Called before any thread
// is started.
void BlockStopSignals();
// Returns once SIGINT or SIGTERM arrives.
void WaitForStopSignal();

}  // namespace zelbo::tolm::tools::standin_common
