#include <cstdlib>

#include "network/ustk/base/log.h"
#include "network/ustk/config.h"
#include "network/ustk/core.h"

namespace zelbo::tolm::network::ustk {

namespace {

// Entries of CONFIG.layout: the core count it was dealt for, which the
// settings may change later.
int g_layout_count = 0;

}  // namespace

nic_q_tcp_layout* ustk_layout() { return static_cast<nic_q_tcp_layout*>(CONFIG.layout); }
int ustk_layout_count() { return CONFIG.layout != nullptr ? g_layout_count : 0; }

void ustk_free_layout() {
  nic_q_tcp_layout* layout = ustk_layout();
  if (layout == nullptr) return;
  for (int i = 0; i < g_layout_count; ++i) free(layout[i].queues);
  free(layout);
  CONFIG.layout = nullptr;
  g_layout_count = 0;
}

int ustk_hwq_and_tcp_port_assign() {
  ustk_free_layout();
  const unsigned n = static_cast<unsigned>(CONFIG.num_cores);
  const unsigned h = static_cast<unsigned>(CONFIG.hwq_num);
  if (n == 0) return -1;
  auto* layout = static_cast<nic_q_tcp_layout*>(calloc(n, sizeof(nic_q_tcp_layout)));
  if (layout == nullptr) {
    USTK_LOG(kUstkLogError, "out of memory, failed to calloc nic_q_tcp_layout memory.\n");
    return -1;
  }
  unsigned q = h / n;
  if (q == 0) {
    USTK_LOG(kUstkLogError, "nic hw queue num(%u) less-than cpu num(%u).\n", h, n);
    free(layout);
    return -1;
  }
  if (h % n > 0) ++q;
  const uint16_t span =
      static_cast<uint16_t>((static_cast<unsigned>(CONFIG.port_max) + 1 - static_cast<unsigned>(CONFIG.port_min)) / n);
  unsigned block = 1;
  while (block * 2 <= span) block *= 2;
  const bool whole = CONFIG.s_hash || CONFIG.vorun_hash;
  for (unsigned i = 0; i < n; ++i) {
    layout[i].queues = static_cast<uint16_t*>(calloc(q, sizeof(uint16_t)));
    if (layout[i].queues == nullptr) {
      USTK_LOG(kUstkLogError, "out of memory, failed to calloc queue memory.\n");
      for (unsigned j = 0; j < i; ++j) free(layout[j].queues);
      free(layout);
      return -1;
    }
    uint16_t taken = 0;
    for (unsigned k = 0; k < q && i + k * n < h; ++k) layout[i].queues[taken++] = static_cast<uint16_t>(i + k * n);
    layout[i].queue_cnt = taken;
    if (whole) {
      layout[i].port_min = static_cast<uint16_t>(CONFIG.port_min);
      layout[i].port_max = static_cast<uint16_t>(CONFIG.port_max);
    } else {
      layout[i].port_min = static_cast<uint16_t>(CONFIG.port_min + i * block);
      layout[i].port_max = static_cast<uint16_t>(CONFIG.port_min + i * block + block - 1);
    }
  }
  CONFIG.layout = layout;
  g_layout_count = static_cast<int>(n);
  return 0;
}

}  // namespace zelbo::tolm::network::ustk
