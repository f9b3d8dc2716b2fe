// The single-node configuration file (scripts/lib/single_node.conf, the one
// run-server.sh and the process tests read) for the C++ tests: a group's
// lines with the run's values filled in. The build names the file
// (QN_SINGLE_NODE_CONF); the tests read it as it stands in the tree.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zelbo::tolm::common::test {

class SingleNodeConf {
 public:
  using Values = std::map<std::string, std::string>;

#ifdef QN_SINGLE_NODE_CONF
  SingleNodeConf() : SingleNodeConf(QN_SINGLE_NODE_CONF) {}
#endif
  explicit SingleNodeConf(std::string path) : path_(std::move(path)) {}

  // The lines of [group] (comments and blank lines left out), each {name}
  // filled from `values`, else from the file's [defaults] (data_port:
  // cntl_port + 1; signal_threads: twice workers). A group the file
  // lacks, or a {name} neither gives, fails the calling test and yields "".
  std::string Group(const std::string& group, const Values& values = {}) const {
    bool found = false;
    const std::vector<std::string> lines = Lines(group, &found);
    if (!found) {
      ADD_FAILURE() << "no group [" << group << "] in " << path_;
      return "";
    }
    Values all;
    for (const std::string& line : Lines("defaults", nullptr)) all[Key(line)] = Value(line);
    for (const auto& [name, value] : values) all[name] = value;
    // As the shell reader: the data door after the RPC door, two signal
    // threads a slot pool worker.
    for (const char* name : {"cntl_port", "workers"}) {
      const auto it = all.find(name);
      if (it != all.end() && (it->second.empty() || it->second.size() > 9 ||
                              it->second.find_first_not_of("0123456789") != std::string::npos)) {
        ADD_FAILURE() << name << " must be a number, not '" << it->second << "'";
        return "";
      }
    }
    if (!all.count("data_port") && all.count("cntl_port")) {
      all["data_port"] = std::to_string(std::stol(all["cntl_port"]) + 1);
    }
    if (!all.count("signal_threads") && all.count("workers")) {
      all["signal_threads"] = std::to_string(2 * std::stol(all["workers"]));
    }
    std::string out;
    for (const std::string& line : lines) {
      std::string filled;
      if (!Fill(line, all, &filled)) return "";
      out += filled + "\n";
    }
    return out;
  }

  // The key of a line "key = value", and its value.
  static std::string Key(const std::string& line) { return Trim(line.substr(0, line.find('='))); }
  static std::string Value(const std::string& line) {
    const size_t eq = line.find('=');
    return eq == std::string::npos ? "" : Trim(line.substr(eq + 1));
  }

 private:
  static std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
  }

  std::vector<std::string> Lines(const std::string& group, bool* found) const {
    std::ifstream in(path_);
    if (!in) ADD_FAILURE() << "cannot read " << path_;
    std::vector<std::string> lines;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == ';') continue;
      if (line.front() == '[' && line.back() == ']') {
        inside = line == "[" + group + "]";
        if (inside && found != nullptr) *found = true;
        continue;
      }
      if (inside) lines.push_back(line);
    }
    return lines;
  }

  bool Fill(const std::string& line, const Values& values, std::string* out) const {
    size_t at = 0;
    for (size_t open; (open = line.find('{', at)) != std::string::npos;) {
      const size_t close = line.find('}', open);
      if (close == std::string::npos) break;
      const std::string name = line.substr(open + 1, close - open - 1);
      if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos) {
        *out += line.substr(at, open + 1 - at);  // not a {name}: as it stands
        at = open + 1;
        continue;
      }
      const auto it = values.find(name);
      if (it == values.end()) {
        ADD_FAILURE() << "no value for {" << name << "} in '" << line << "' of " << path_;
        return false;
      }
      *out += line.substr(at, open - at) + it->second;
      at = close + 1;
    }
    *out += line.substr(at);
    *out = out->substr(0, out->find_last_not_of(" \t") + 1);
    return true;
  }

  std::string path_;
};

}  // namespace zelbo::tolm::common::test
