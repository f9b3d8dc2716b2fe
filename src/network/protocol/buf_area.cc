#include "network/protocol/buf_area.h"

#include <sys/mman.h>

#include <cerrno>
#include <mutex>

#include "common/mutex.h"
#include "network/transport/buf.h"
#include "network/transport/transport.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network::protocol {

int SetUpOwnBufArea(uint64_t bytes) {
  static common::Mutex mu;
  static transport::qx_mr area;  // the pool keeps a pointer to it
  static void* mem = nullptr;
  static uint64_t mapped = 0;
  common::MutexLock l(mu);
  // A real transport started and stopped meanwhile (tests do) ended the
  // domains, and may have ended the pool over this area: what is gone is
  // set up again over the same mapping.
  const bool pool_here = mem != nullptr && qx_buf_area() == &area;
  if (pool_here && qx_buf_domains_ready()) return 0;
  if (mem == nullptr) {
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
      TLOG_ERROR(network_logger, "cannot map {} bytes of buffer memory, errno: {}", bytes, errno);
      return -ENOMEM;
    }
    mem = m;
    mapped = bytes;
  }
  const bool had_domains = qx_buf_domains_ready();
  int ret = had_domains ? 0 : qx_buf_domain_init();
  if (ret == 0 && !pool_here) {
    area = transport::qx_mr{};
    area.addr = reinterpret_cast<uint64_t>(mem);
    area.len = mapped;
    area.flags = transport::kQxMrBuffer;
    ret = qx_buf_init(&area);
    if (ret != 0 && !had_domains) qx_buf_domain_uninit();
  }
  if (ret != 0) {
    TLOG_ERROR(network_logger, "cannot set up buffer domains over {} bytes, ret: {}", mapped, ret);
    return ret;
  }
  TLOG_INFO(network_logger, "buffer domains set up over {} bytes of own memory", mapped);
  return 0;
}

}  // namespace zelbo::tolm::network::protocol
