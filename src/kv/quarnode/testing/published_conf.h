// Publishes a configuration snapshot for a test: the defaults of the reader
// "quarnode" with the given keys set and the door addresses on loopback.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "kv/quarnode/conf.h"

namespace zelbo::tolm::kv::qn::test {

inline std::shared_ptr<Conf> MakeConf(const std::map<std::string, std::string>& keys) {
  auto conf = std::make_shared<Conf>("quarnode");
  for (const auto& [k, v] : keys) conf->SetRawVal(k, v);
  conf->cntl_addr = "127.0.0.1:" + std::to_string(conf->qn_cntl_port);
  conf->data_addr = "127.0.0.1:" + std::to_string(conf->qn_data_port);
  return conf;
}

inline void PublishConf(const std::map<std::string, std::string>& keys) { Conf::UpdateConf(MakeConf(keys)); }

}  // namespace zelbo::tolm::kv::qn::test
