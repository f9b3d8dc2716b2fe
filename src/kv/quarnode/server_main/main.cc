// Program entry. Until the server object exists it only answers --version.
#include <cstdio>
#include <cstring>

#include "quarnode_version.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
    std::printf("quarnode %s\n", QUARNODE_VERSION);
    return 0;
  }
  std::fprintf(stderr, "quarnode: the server is not built yet; try --version\n");
  return 1;
}
