// Reading the INI configuration file into a registry.
#include <sys/stat.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <iostream>

#include "config/configs.h"

namespace zelbo::tolm {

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

}  // namespace zelbo::tolm
