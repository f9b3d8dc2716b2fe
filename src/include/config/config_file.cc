// Reading the INI configuration file into a registry, and checking it first.
#include <sys/stat.h>

#include <algorithm>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <iostream>
#include <map>

#include "config/configs.h"
#include "config/member_attr.h"

namespace zelbo::tolm {

namespace {

// Leading and trailing white space off, as the INI reader trims its lines.
std::string Trim(const std::string& s) {
  const char* space = " \t\r\n\v\f";
  const size_t begin = s.find_first_not_of(space);
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(space) - begin + 1);
}

// Calls fn(where, section, key, value) for each key = value line of the
// file as the INI reader takes them: ';' and '#' begin a comment line,
// "[name]" a section. `where` is "path:line: [section] ".
template <class Fn>
void ForEachEntry(const std::string& path, Fn&& fn) {
  std::ifstream in(path);
  std::string section;
  int number = 0;
  for (std::string raw; std::getline(in, raw);) {
    ++number;
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      section = Trim(line.substr(1, line.find(']') - 1));
      continue;
    }
    const size_t eq = line.find('=');
    const std::string where =
        path + ":" + std::to_string(number) + ": " + (section.empty() ? "(before any section) " : "[" + section + "] ");
    fn(where, section, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
  }
}

}  // namespace

void Configs::ReadSection(boost::property_tree::ptree tree, std::string section) {
  // find() matches the child's key exactly; a path lookup would split at '.'.
  auto it = tree.find(section);
  if (it == tree.not_found()) return;
  for (const auto& entry : it->second) SetRawVal(entry.first, entry.second.data());
}

void Configs::ReadConfFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    std::cerr << "Configs cannot access file: " << path << ", maybe not exist" << std::endl;
    return;
  }
  boost::property_tree::ptree tree;
  boost::property_tree::ini_parser::read_ini(path, tree);
  ReadSection(tree, "global");
  auto dot = section_.find('.');
  if (dot != std::string::npos) ReadSection(tree, section_.substr(0, dot));
  ReadSection(tree, section_);
}

std::vector<std::string> Configs::CheckConfFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  std::vector<std::string> problems;
  try {
    // The reader's own refusals (a duplicate key or section, a line without
    // '=') come with its file and line.
    boost::property_tree::ptree tree;
    boost::property_tree::ini_parser::read_ini(path, tree);
  } catch (const std::exception& e) {
    problems.emplace_back(e.what());
    return problems;
  }
  ForEachEntry(path, [&problems](const std::string& where, const std::string&, const std::string& key,
                                 const std::string& value) {
    if (ValAttrMap().count(key) == 0) {
      const std::string nearest = NearestKeys(key);
      problems.push_back(where + key + ": no such configuration key" +
                         (nearest.empty() ? std::string() : " (did you mean " + nearest + "?)"));
      return;
    }
    if (std::string why = ValueError(key, value); !why.empty()) {
      problems.push_back(where + key + " = " + value + ": " + why);
    }
  });
  return problems;
}

std::vector<std::string> Configs::CheckBoundedValues(const std::string& path, std::vector<std::string>* warnings,
                                                     const ValueCheck& more) const {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  // The sections ReadConfFile applies, in its order: the last one that
  // names a key gives the value the server's readers get.
  std::vector<std::string> applied = {"global"};
  if (auto dot = section_.find('.'); dot != std::string::npos) applied.push_back(section_.substr(0, dot));
  applied.push_back(section_);
  struct Entry {
    size_t rank;
    int order;  // in the file
    std::string key, where, value;
  };
  std::map<std::string, Entry> effective;
  int order = 0;
  ForEachEntry(path, [&](const std::string& where, const std::string& section, const std::string& key,
                         const std::string& value) {
    ++order;
    const auto it = std::find(applied.rbegin(), applied.rend(), section);
    if (section.empty() || it == applied.rend()) return;
    const size_t rank = static_cast<size_t>(applied.rend() - it);
    if (auto old = effective.find(key); old == effective.end() || old->second.rank <= rank) {
      effective[key] = Entry{rank, order, key, where, value};
    }
  });
  std::vector<Entry> entries;
  for (auto& [key, e] : effective) entries.push_back(std::move(e));
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.order < b.order; });
  std::vector<std::string> problems;
  for (const Entry& e : entries) {
    std::string why = RuntimeRangeError(e.key, e.value);
    if (why.empty()) why = StartRangeError(e.key, e.value);
    if (why.empty() && more) why = more(e.key, e.value);
    if (why.empty()) continue;
    const std::string line = e.where + e.key + " = " + e.value + ": " + why;
    if (BelowRangeActsAsLow(e.key, e.value)) {
      if (warnings != nullptr) warnings->push_back(line + ", taken as its lower bound");
    } else {
      problems.push_back(line);
    }
  }
  return problems;
}

}  // namespace zelbo::tolm
