// The server name of a node: the configuration section the server reads,
// the name of its local console channel, the name it joins the cluster with.
#pragma once

#include <string>

namespace zelbo::tolm::kv::qn {

// "" gives "quarnode"; a name that begins with "quarnode" (quarnode,
// quarnode.7, quarnode2) stays as it is; any other (7) gets the prefix
// "quarnode." (quarnode.7).
inline std::string ServerNameOfNode(const std::string& node) {
  if (node.empty()) return "quarnode";
  if (node.rfind("quarnode", 0) == 0) return node;
  return "quarnode." + node;
}

}  // namespace zelbo::tolm::kv::qn
