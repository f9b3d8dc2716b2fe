#include "network/protocol/buf_area.h"

#include <sys/mman.h>

#include <cerrno>

#include "common/mutex.h"
#include "network/transport/buf.h"
#include "network/transport/transport.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network::protocol {
namespace {

// The process's one own area; built on first use, never freed.
struct OwnBufArea {
  common::Mutex mu;
  transport::qx_mr area GUARDED_BY(mu);  // the pool keeps a pointer to it
  void* mem GUARDED_BY(mu) = nullptr;
  uint64_t mapped GUARDED_BY(mu) = 0;
};

OwnBufArea& Own() {
  static OwnBufArea own;
  return own;
}

}  // namespace

int SetUpOwnBufArea(uint64_t bytes) {
  OwnBufArea& own = Own();
  common::MutexLock l(own.mu);
  // A real transport started and stopped meanwhile (tests do) ended the
  // domains, and may have ended the pool over this area: what is gone is
  // set up again over the same mapping.
  const bool pool_here = own.mem != nullptr && qx_buf_area() == &own.area;
  if (pool_here && qx_buf_domains_ready()) return 0;
  if (own.mem == nullptr) {
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
      TLOG_ERROR(network_logger, "cannot map {} bytes of buffer memory, errno: {}", bytes, errno);
      return -ENOMEM;
    }
    own.mem = m;
    own.mapped = bytes;
  }
  const bool had_domains = qx_buf_domains_ready();
  int ret = had_domains ? 0 : qx_buf_domain_init();
  if (ret == 0 && !pool_here) {
    own.area = transport::qx_mr{};
    own.area.addr = reinterpret_cast<uint64_t>(own.mem);
    own.area.len = own.mapped;
    own.area.flags = transport::kQxMrBuffer;
    ret = qx_buf_init(&own.area);
    if (ret != 0 && !had_domains) qx_buf_domain_uninit();
  }
  if (ret != 0) {
    TLOG_ERROR(network_logger, "cannot set up buffer domains over {} bytes, ret: {}", own.mapped, ret);
    return ret;
  }
  TLOG_INFO(network_logger, "buffer domains set up over {} bytes of own memory", own.mapped);
  return 0;
}

}  // namespace zelbo::tolm::network::protocol
