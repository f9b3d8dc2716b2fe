// Helpers shared by the registry's tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/configs.h"

namespace zelbo::tolm::test {

// The plain listing of a registry that holds the defaults, kept beside the
// tests as the reference for every key's name, order and default.
inline std::string DefaultListing() {
  std::ifstream in(CONFIG_TESTDATA_DIR "/default_listing.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string SimpleListing(const Configs& c) {
  std::ostringstream os;
  c.DumpSimpleConfigs(os);
  return os.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Key names in declaration order, taken from a plain listing.
inline std::vector<std::string> KeysOf(const std::string& listing) {
  std::vector<std::string> keys;
  for (const std::string& line : Lines(listing)) keys.push_back(line.substr(0, line.find('=')));
  return keys;
}

}  // namespace zelbo::tolm::test
