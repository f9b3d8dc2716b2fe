// Process-wide RPC client options: pushes settings into the RPC layer's
// process-wide flags and reads the RPC time-outs of a configuration file.
// Used during client start-up, before RPC traffic; not locked.
#pragma once

#include <cstdint>
#include <string>

namespace zelbo::tolm {
class Configs;
}

namespace zelbo::tolm::common {

class BrpcOptions {
 public:
  static BrpcOptions* GetInstance();

  // Each sets the layer's flag of the same meaning when n > 0 and does
  // nothing otherwise.
  void SetClientThreadNum(int n);              // "bthread_concurrency"
  void SetSocketMaxUnwrittenBytes(int64_t n);  // "socket_max_unwritten_bytes"
  void SetHealthCheckInterval(int n);          // "health_check_interval"

  // Reads cfg's configuration file (its `config_file`) into cfg, copies
  // connect_timeout_ms and timeout_ms, and sets "bvar_dump_interval" when
  // positive. 0, or kErrorReadConfigFailed when reading threw; values
  // copied before the failure stay.
  int SetBrpcOption(Configs& cfg);
  // SetBrpcOption on a fresh Configs for section `name`.
  int LoadBrpcOption(const std::string& name);

  int32_t connect_timeout_ms() const { return connect_timeout_ms_; }
  int32_t timeout_ms() const { return timeout_ms_; }
  // The stream file-system client's RDMA switch; nothing sets it.
  bool use_rdma() const { return use_rdma_; }

  constexpr BrpcOptions() = default;

 private:
  int32_t connect_timeout_ms_ = 0;
  int32_t timeout_ms_ = 0;
  bool use_rdma_ = false;
};

}  // namespace zelbo::tolm::common
