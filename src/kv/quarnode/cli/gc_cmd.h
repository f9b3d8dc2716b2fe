// The console command "gc": the garbage-collection state of one region.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <string>

namespace cli {
class Command;
}

namespace slotserverpb {
class GcInfo;
}

namespace zelbo::tolm::kv::qn {
class Cluster;
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::cli {

// Holds no state: the console service makes one per command.
class GcCmd {
 public:
  // Asks `cluster`, the server's cluster client (null: none yet).
  explicit GcCmd(Cluster* cluster) : cluster_(cluster) {}

  // Runs the command on its options (`cmd.args()`), on the console receiver
  // thread. 0 and the output on success; 22 and the usage text on invalid
  // usage; otherwise the failing step's code.
  int Execute(const ::cli::Command& cmd, std::string* output);
  // --info --pool --slot --region: the region's last and current GC records
  // and its size as pretty JSON.
  int Info(const ::cli::Command& cmd, std::string* output);
  // The record under `key`: an empty value for a record never started.
  static void SaveGcInfo(const slotserverpb::GcInfo& info, const std::string& key, boost::property_tree::ptree* tree);

 private:
  Cluster* const cluster_ = nullptr;
};

}  // namespace zelbo::tolm::kv::qn::cli
