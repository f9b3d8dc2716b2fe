// Publishes a configuration snapshot for a test: the defaults of the reader
// "quarnode" with the given keys set and the door addresses on loopback.
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "kv/quarnode/conf.h"
#include "kv/quarnode/scheduler/scheduler.h"

namespace zelbo::tolm::kv::qn::test {

inline std::shared_ptr<Conf> MakeConf(const std::map<std::string, std::string>& keys) {
  auto conf = std::make_shared<Conf>("quarnode");
  for (const auto& [k, v] : keys) conf->SetRawVal(k, v);
  conf->cntl_addr = "127.0.0.1:" + std::to_string(conf->qn_cntl_port);
  conf->data_addr = "127.0.0.1:" + std::to_string(conf->qn_data_port);
  return conf;
}

// Publishes, then has each I/O worker of the process's scheduler take the
// snapshot before returning: a worker keeps the live settings it took at its
// turn's start, so a task posted right after a publish could run in a turn
// begun before it, with the old ones (on a loaded host, often). A worker
// that does not answer within seconds is left to its next turn.
inline void PublishConf(const std::map<std::string, std::string>& keys) {
  Conf::UpdateConf(MakeConf(keys));
  scheduler::Scheduler* s = scheduler::GetScheduler();
  if (s == nullptr || !s->started() || scheduler::IoWorker::GetTlsWorker() != nullptr) return;
  for (int i = 0; i < s->WorkerCount(); ++i) {
    auto taken = std::make_shared<std::promise<void>>();
    std::future<void> done = taken->get_future();
    if (!s->Schedule(static_cast<size_t>(i), "PublishConf", __LINE__, [taken] {
          LiveSettings::TakeNewest();
          taken->set_value();
        }))
      continue;
    done.wait_for(std::chrono::seconds(5));
  }
}

}  // namespace zelbo::tolm::kv::qn::test
