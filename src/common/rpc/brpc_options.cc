/*
 * Holds the process's one set of RPC client options and forwards some settings to the RPC layer's
 * flags as decimal text. SetBrpcOption reads a configuration file into a Configs and takes the
 * time-outs from it; the setters write flags only and leave the object unchanged.
 */
#include "common/rpc/brpc_options.h"

#include "common/config_read.h"
#include "common/error.h"
#include "common/rpc/settings.h"
#include "config/configs.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {

namespace {
// Initialised at compile time, so static constructors elsewhere can already use it.
constinit BrpcOptions g_options;
}  // namespace

BrpcOptions* BrpcOptions::GetInstance() { return &g_options; }

void BrpcOptions::SetClientThreadNum(int n) {
  if (n > 0) rpc::SetFlag("bthread_concurrency", std::to_string(n));
}

void BrpcOptions::SetSocketMaxUnwrittenBytes(int64_t n) {
  if (n > 0) rpc::SetFlag("socket_max_unwritten_bytes", std::to_string(n));
}

void BrpcOptions::SetHealthCheckInterval(int n) {
  if (n > 0) rpc::SetFlag("health_check_interval", std::to_string(n));
}

int BrpcOptions::SetBrpcOption(Configs& cfg) {
  // A failed read returns before the copies below, so both time-outs keep what an earlier call
  // stored.
  if (const Error err = ReadConfigFile(cfg, cfg.config_file); !err.ok()) {
    TLOG_WARN(common_logger, "load options from config failed: {}", err.Message());
    return error::kErrorReadConfigFailed;
  }
  connect_timeout_ms_ = static_cast<int32_t>(cfg.connect_timeout_ms);
  timeout_ms_ = static_cast<int32_t>(cfg.timeout_ms);
  if (cfg.bvar_dump_interval > 0) rpc::SetFlag("bvar_dump_interval", std::to_string(cfg.bvar_dump_interval));
  return 0;
}

int BrpcOptions::LoadBrpcOption(const std::string& name) {
  Configs cfg(name);
  return SetBrpcOption(cfg);
}

}  // namespace zelbo::tolm::common
