// Whole-file reads for tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace zelbo::tolm::test {

// The file's bytes; empty when it cannot be read. Read in blocks: tests read
// a server's whole console output, hundreds of MB with its debug records,
// often while polling, and a character at a time in a test's -O0 build took
// seconds of CPU each time.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  char block[1 << 16];
  while (in.read(block, sizeof block) || in.gcount() > 0) bytes.append(block, static_cast<size_t>(in.gcount()));
  return bytes;
}

}  // namespace zelbo::tolm::test
