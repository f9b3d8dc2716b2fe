// A small transport buffer pool for a test: chunks of a chosen size over an
// area of its own, and the calling thread's IOSlice blocks taken from it as
// the message library's allocator takes them from the real pool. So a case
// sees the largest message the transport carries (network::MaxMessageData)
// and runs out of buffers where the pool does.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"
#include "network/transport/buf.h"

namespace zelbo::tolm::network::test {

class SmallBufPool {
 public:
  // `chunks` chunks of `chunk_bytes` (at least 4096; a multiple of 4096).
  SmallBufPool(uint32_t chunk_bytes, uint32_t chunks) : len_(uint64_t{chunk_bytes} * chunks) {
    base_ = mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    EXPECT_NE(base_, MAP_FAILED);
    mr_.addr = reinterpret_cast<uint64_t>(base_);
    mr_.len = len_;
    mr_.flags = transport::kQxMrBuffer;
    setenv("QX_CHUNK_SIZE", std::to_string(chunk_bytes).c_str(), 1);
    EXPECT_EQ(qx_buf_domain_init(), 0);
    EXPECT_EQ(qx_buf_init(&mr_), 0);
    domain_ = qx_domain_id_alloc();
    EXPECT_GE(domain_, 0);
    tls_domain = domain_;
    common::ioslice::set_handle_allocator(&Alloc, &Free);
  }
  ~SmallBufPool() {
    common::ioslice::remove_tls_block_chain();
    common::ioslice::reset_block_allocator();
    for (qx_buf_t* b : held_) qx_buf_put(b);
    qx_domain_id_free(domain_);
    tls_domain = -1;
    qx_buf_uninit();
    qx_buf_domain_uninit();
    unsetenv("QX_CHUNK_SIZE");
    munmap(base_, len_);
  }
  SmallBufPool(const SmallBufPool&) = delete;
  SmallBufPool& operator=(const SmallBufPool&) = delete;

  // Takes every chunk the pool has left, until the destructor.
  void HoldAll() {
    while (qx_buf_t* b = qx_buf_get(domain_, qx_buf_max_len(), 0)) held_.push_back(b);
  }
  // Whether `p` lies in the pool's area.
  bool Holds(const void* p) const {
    const auto* c = static_cast<const char*>(p);
    return c >= static_cast<const char*>(base_) && c < static_cast<const char*>(base_) + len_;
  }

 private:
  static void* Alloc(size_t size, void** handle) {
    qx_buf_t* b = tls_domain >= 0 ? qx_buf_get(tls_domain, static_cast<uint32_t>(size), 0) : nullptr;
    *handle = b;
    return b != nullptr ? b->addr : nullptr;
  }
  static void Free(void* handle) { qx_buf_put(static_cast<qx_buf_t*>(handle)); }

  static inline thread_local int tls_domain = -1;
  uint64_t len_;
  void* base_;
  transport::qx_mr mr_;
  int domain_ = -1;
  std::vector<qx_buf_t*> held_;
};

}  // namespace zelbo::tolm::network::test
