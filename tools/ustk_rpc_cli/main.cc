/*
 * Passes the command line and standard streams to UstkRpcCliMain, whose result becomes the exit
 * status.
 */
#include <cstdio>

#include "network/ustk/jsonrpc/rpc_cli.h"

int main(int argc, char** argv) { return zelbo::tolm::network::ustk::UstkRpcCliMain(argc, argv, stdout, stderr); }
