// The command-line client of the management service (tools/ustk_rpc_cli):
//   ustk_rpc_cli (-s <socket path> | -a <host[:port]>) [-t <ms>] <method> [<params JSON>]
// Prints the reply as one compact JSON line on `out` and errors on `err`.
// Returns 0 when the reply holds a result, 1 otherwise.
#pragma once

#include <cstdio>

namespace zelbo::tolm::network::ustk {

int UstkRpcCliMain(int argc, char** argv, FILE* out, FILE* err);

}  // namespace zelbo::tolm::network::ustk
