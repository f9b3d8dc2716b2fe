#include "tools/vantrel_standin/client/testing/standin_master.h"

#include <cstdlib>
#include <string_view>

namespace zelbo::tolm::vantrel::client::test {

StandinMaster::StandinMaster(uint32_t lease_s) {
  tools::vantrel_standin::StandinFsOptions options;
  options.listen = "127.0.0.1:0";
  options.lease_s = lease_s;
  options.file_systems = {{"fs1", 1, 1}, {"fs2", 2, 2}};
  options.log = [](std::string_view) {};
  fs_ = std::make_unique<tools::vantrel_standin::StandinFs>(options);
  const std::string why = fs_->Start();
  if (!why.empty()) std::abort();
  addr_ = fs_->listen_address().as_str();
}

StandinMaster::~StandinMaster() { fs_->Stop(); }

}  // namespace zelbo::tolm::vantrel::client::test
