// The per-thread network context: attach, completion polling, detach.
#include "common/executor/local_timer.h"
#include "common/perf_clock/perf_clock.h"
#include "common/sysutils.h"
#include "network/counter/perf.h"
#include "network/interface.h"
#include "network/mempool/block_pool.h"
#include "network/network.h"
#include "network/protocol/env.h"
#include "network/protocol/protocol_client.h"
#include "network/protocol/protocol_server.h"
#include "network/transport/transport.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network {

namespace {
// Set once the pools, the transport worker and the init hook are all done, so an attach that
// failed can be tried again on the same thread.
thread_local bool thread_inited = false;
thread_local bool last_poll_set = false;
thread_local uint64_t last_poll_end = 0;
// One second in nanoseconds, the unit of the samples; the log line divides by 1000000 to print
// milliseconds.
constexpr uint64_t kSlowNs = 1000000000;
}  // namespace

common::Error ThreadLocalInit(const ThreadInitNetOption& option) {
  if (thread_inited) {
    TLOG_INFO(network_logger, "network local thread init success already. please do not init repeatly.");
    return common::Error::NoError();
  }
  // The pools come before the worker. An error return here or further down leaves thread_inited
  // false and undoes nothing, so ThreadLocalClear will not clear a pool that is already set up.
  int rc = mempool::BlockPool::GetHeadPool()->Init();
  if (rc != 0) {
    TLOG_ERROR(network_logger, "init data pool failed: ret: {}, sub_queue: {}", rc, option.sub_queue);
    return common::Error(rc);
  }
  rc = mempool::BlockPool::GetDataPool()->Init();
  if (rc != 0) {
    TLOG_ERROR(network_logger, "init data pool failed: ret: {}, sub_queue: {}", rc, option.sub_queue);
    return common::Error(rc);
  }
  transport::WorkerInitOptions worker;
  for (size_t i = 0; i < option.service_types.size(); ++i) {
    // The types are OR-ed as bits: {1, 2} gives mask 3, and an empty list leaves the default mask.
    worker.service_type_mask = static_cast<uint16_t>(worker.service_type_mask | option.service_types[i]);
    TLOG_INFO(network_logger, "get worker init option, seq: {}, sub_queue: {}, service type: {}", i, option.sub_queue,
              option.service_types[i]);
  }
  const int ret = TransportInterface::Get()->QxWorkerInit(static_cast<uint16_t>(option.sub_queue & 0xFFFF), &worker);
  if (ret != 0) {
    TLOG_ERROR(network_logger, "network local thread init failed. ret: {}", ret);
    return common::Error(ret);
  }
  // The hook runs when pools and worker are ready, so it may use both.
  if (g_env_init != nullptr) g_env_init();
  thread_inited = true;
  TLOG_INFO(network_logger, "network local thread init success. sub_queue: {}, tid: {}", option.sub_queue,
            common::sysutils::GetTid());
  return common::Error::NoError();
}

void ThreadLocalClear() {
  if (!thread_inited) {
    TLOG_INFO(network_logger, "network local thread clear already or not init yet.");
    return;
  }
  // The shutdown hook goes first, while the worker is still attached and the pools still hold
  // their blocks.
  if (g_env_shut != nullptr) g_env_shut();
  // Before the worker leaves: the requests waiting for a reply head give
  // their buffers back to it, the held replies their heads to the pool.
  ProtocolServer::DropHeldReplies();
  if (TransportInterface* t = TransportInterface::Get(); t != nullptr) {
    t->QxWorkerExit(static_cast<uint16_t>(GetTlsSubQueueId() & 0xFFFF));
  }
  mempool::BlockPool::GetDataPool()->Clear();
  mempool::BlockPool::GetHeadPool()->Clear();
  common::LocalTimer::Destroy();
  ProtocolClient::ClearPool();
  // Lowered last, after which the thread may attach again; its sub-queue id is kept.
  thread_inited = false;
  TLOG_INFO(network_logger, "network local thread clear success. tid: {}, subqueue: {}", common::sysutils::GetTid(),
            GetTlsSubQueueId());
}

int PollCompletion(uint16_t sub_queue, int service_type, int channel_priority, int num) {
  // The first poll of a thread takes the present as the end of a previous one, so its interval
  // sample is close to zero and not a time since the clock's origin.
  if (!last_poll_set) {
    last_poll_end = common::PerfClock::FioNow();
    last_poll_set = true;
  }
  // Records one sample; more than a second is logged.
  auto sample = [&](int point, uint64_t ns, const char* what) {
    perf_logger.Record(point, ns);
    if (ns > kSlowNs) {
      TLOG_INFO(network_logger,
                "{} interval(ms): {}, local_sub_queue: {}, service_type: {}, channel_priority: {}, num: {}", what,
                ns / 1000000, sub_queue, service_type, channel_priority, num);
    }
  };
  // Stays 0 while the logger is disabled, which also skips the API sample below.
  uint64_t start = 0;
  if (perf_logger.enabled() && last_poll_end != 0) {
    start = common::PerfClock::FioNow();
    sample(kNetPollInterval, start - last_poll_end, "poll interval time is too long.");
  }
  // The transport's result is kept and returned unchanged, negative values included; the steps
  // below run whatever it is.
  const int n = TransportInterface::Get()->PollCompletion(sub_queue, service_type, channel_priority, num);
  if (start != 0) sample(kNetPollApi, common::PerfClock::FioNow() - start, "PollCompletion too long.");
  // Timers run after the transport poll, so a reply it delivered is handled before a time-out that
  // is due in the same round.
  common::LocalTimer::GetInstance()->Process();
  // After the replies and time-outs of this poll: what they ended is not
  // ended again by a lost connection.
  ProtocolClient::ProcessLostConnections();
  ProtocolClient::SendWaiting();
  ProtocolServer::SendHeldReplies();
  if (g_env_poll != nullptr) g_env_poll();
  // Taken after timers and hooks, so the next interval covers just the caller's time between
  // polls. It is updated with the logger disabled too; otherwise the first sample after enabling
  // would span the whole pause.
  last_poll_end = common::PerfClock::FioNow();
  return n;
}

}  // namespace zelbo::tolm::network
