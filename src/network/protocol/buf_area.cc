#include "network/protocol/buf_area.h"

#include <sys/mman.h>

#include <cerrno>
#include <mutex>

#include "network/transport/buf.h"
#include "network/transport/transport.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network::protocol {

int SetUpOwnBufArea(uint64_t bytes) {
  static std::mutex mu;
  static transport::qx_mr area;  // the pool keeps a pointer to it
  static bool ready = false;
  std::lock_guard<std::mutex> l(mu);
  if (ready) return 0;
  void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) {
    TLOG_ERROR(network_logger, "cannot map {} bytes of buffer memory, errno: {}", bytes, errno);
    return -ENOMEM;
  }
  int ret = qx_buf_domain_init();
  if (ret == 0) {
    area = transport::qx_mr{};
    area.addr = reinterpret_cast<uint64_t>(mem);
    area.len = bytes;
    area.flags = transport::kQxMrBuffer;
    ret = qx_buf_init(&area);
    if (ret != 0) qx_buf_domain_uninit();
  }
  if (ret != 0) {
    munmap(mem, bytes);
    TLOG_ERROR(network_logger, "cannot set up buffer domains over {} bytes, ret: {}", bytes, ret);
    return ret;
  }
  ready = true;
  TLOG_INFO(network_logger, "buffer domains set up over {} bytes of own memory", bytes);
  return 0;
}

}  // namespace zelbo::tolm::network::protocol
