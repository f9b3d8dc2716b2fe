// softverbs_peer <socket dir> [buffer bytes]: one software verbs device with
// the GID of 127.0.0.2, one RC queue pair and a registered buffer (64 KiB
// unless given) filled with byte i = (7 i + 3) mod 256. Talks with the test
// on its standard streams:
//   prints  "qp <number> addr <address> rkey <key>"
//   reads   "connect <number>"  (the test's queue pair, GID of 127.0.0.1)
//   prints  "ready"
//   reads   "sum <offset> <length>", prints "sum <byte sum>"
//   reads   "hash <offset> <length>", prints "hash <FNV-1a 64 in hex>"
//   reads   "pull <offset> <length> <address> <rkey>", READs that much of
//           the test's memory into the buffer at the offset, prints
//           "pulled <status>" once it completes (or "none" after 20 s)
//   reads   "recv <offset> <length>", posts a receive there, prints "posted"
//   reads   "wait-recv", prints "got <status> <bytes>" once a receive
//           completes (or "none" after 10 s)
//   reads   "quit" (or end of input) and exits 0.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "network/transport/softverbs/softverbs.h"
#include "network/transport/verbs_shim.h"

namespace tx = zelbo::tolm::network::transport;

namespace {

uint64_t Fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; ++i) {
    h = (h ^ p[i]) * 1099511628211ull;
  }
  return h;
}

// A completion of `op` within `seconds`.
bool PollFor(ibv_cq* cq, ibv_wc_opcode op, int seconds, ibv_wc* wc) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (tx::qxv().poll_cq(cq, 1, wc) == 1 && wc->opcode == op) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: softverbs_peer <socket dir> [buffer bytes]\n");
    return 2;
  }
  const size_t buffer = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 64 * 1024;
  if (buffer == 0 || buffer > (size_t{1} << 30)) {
    std::fprintf(stderr, "buffer bytes must be 1 to 1 GiB\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  tx::softverbs::SoftVerbs sv;
  tx::softverbs::SoftDeviceParams params;
  params.name = "peer0";
  params.gids = {tx::softverbs::SoftGidOfIpv4("127.0.0.2")};
  sv.AddDevice(params);
  if (sv.ServeFabric(argv[1]) != 0) {
    std::fprintf(stderr, "cannot serve in %s\n", argv[1]);
    return 1;
  }
  const tx::qxv_table& v = tx::qxv();
  int num = 0;
  ibv_device** list = v.get_device_list(&num);
  ibv_context* ctx = v.open_device(list[0]);
  v.free_device_list(list);
  ibv_pd* pd = v.alloc_pd(ctx);
  ibv_cq* cq = v.create_cq(ctx, 64, nullptr, nullptr, 0);
  std::vector<uint8_t> buf(buffer);
  for (size_t i = 0; i < buf.size(); ++i) {
    buf[i] = static_cast<uint8_t>(7 * i + 3);
  }
  ibv_mr* mr =
      v.reg_mr(pd, buf.data(), buf.size(), IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_WRITE);
  ibv_qp_init_attr_ex init{};
  init.qp_type = IBV_QPT_RC;
  init.comp_mask = IBV_QP_INIT_ATTR_PD;
  init.pd = pd;
  init.send_cq = cq;
  init.recv_cq = cq;
  init.cap.max_send_wr = 64;
  init.cap.max_recv_wr = 64;
  init.cap.max_send_sge = 4;
  init.cap.max_recv_sge = 4;
  ibv_qp* qp = v.create_qp_ex(ctx, &init);
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_INIT;
  a.port_num = 1;
  a.qp_access_flags = IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_WRITE;
  if (qp == nullptr || mr == nullptr ||
      v.modify_qp(qp, &a, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS) != 0) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }
  std::printf("qp %u addr %" PRIu64 " rkey %u\n", qp->qp_num, reinterpret_cast<uint64_t>(buf.data()), mr->rkey);
  char line[256];
  while (std::fgets(line, sizeof(line), stdin) != nullptr) {
    unsigned remote = 0;
    size_t off = 0;
    size_t len = 0;
    uint64_t addr = 0;
    unsigned rkey = 0;
    if (std::sscanf(line, "connect %u", &remote) == 1) {
      ibv_qp_attr r{};
      r.qp_state = IBV_QPS_RTR;
      r.path_mtu = IBV_MTU_4096;
      r.dest_qp_num = remote;
      r.ah_attr.is_global = 1;
      r.ah_attr.port_num = 1;
      tx::softverbs::SoftGid g = tx::softverbs::SoftGidOfIpv4("127.0.0.1");
      std::memcpy(r.ah_attr.grh.dgid.raw, g.data(), 16);
      int rc = v.modify_qp(qp, &r,
                           IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                               IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER);
      ibv_qp_attr s{};
      s.qp_state = IBV_QPS_RTS;
      rc = rc != 0 ? rc
                   : v.modify_qp(qp, &s,
                                 IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN |
                                     IBV_QP_MAX_QP_RD_ATOMIC);
      std::printf(rc == 0 ? "ready\n" : "failed %d\n", rc);
    } else if (std::sscanf(line, "sum %zu %zu", &off, &len) == 2 && off + len <= buf.size()) {
      // The test's write landed before it asked (it saw the completion).
      sv.SeeRemoteAccesses();
      uint64_t sum = 0;
      for (size_t i = off; i < off + len; ++i) {
        sum += buf[i];
      }
      std::printf("sum %" PRIu64 "\n", sum);
    } else if (std::sscanf(line, "hash %zu %zu", &off, &len) == 2 && off + len <= buf.size()) {
      sv.SeeRemoteAccesses();
      std::printf("hash %016" PRIx64 "\n", Fnv1a(buf.data() + off, len));
    } else if (std::sscanf(line, "pull %zu %zu %" SCNu64 " %u", &off, &len, &addr, &rkey) == 4 &&
               off + len <= buf.size()) {
      ibv_sge sge{reinterpret_cast<uint64_t>(buf.data()) + off, static_cast<uint32_t>(len), mr->lkey};
      ibv_send_wr wr{};
      wr.wr_id = 2;
      wr.opcode = IBV_WR_RDMA_READ;
      wr.send_flags = IBV_SEND_SIGNALED;
      wr.sg_list = &sge;
      wr.num_sge = 1;
      wr.wr.rdma.remote_addr = addr;
      wr.wr.rdma.rkey = rkey;
      ibv_send_wr* bad = nullptr;
      if (int rc = v.post_send(qp, &wr, &bad); rc != 0) {
        std::printf("failed %d\n", rc);
        continue;
      }
      ibv_wc wc{};
      if (PollFor(cq, IBV_WC_RDMA_READ, 20, &wc)) {
        std::printf("pulled %d\n", static_cast<int>(wc.status));
      } else {
        std::printf("none\n");
      }
    } else if (std::sscanf(line, "recv %zu %zu", &off, &len) == 2 && off + len <= buf.size()) {
      ibv_sge sge{reinterpret_cast<uint64_t>(buf.data()) + off, static_cast<uint32_t>(len), mr->lkey};
      ibv_recv_wr wr{};
      wr.wr_id = 1;
      wr.sg_list = &sge;
      wr.num_sge = 1;
      ibv_recv_wr* bad = nullptr;
      int rc = v.post_recv(qp, &wr, &bad);
      std::printf(rc == 0 ? "posted\n" : "failed %d\n", rc);
    } else if (std::strncmp(line, "wait-recv", 9) == 0) {
      ibv_wc wc{};
      if (PollFor(cq, IBV_WC_RECV, 10, &wc)) {
        std::printf("got %d %u\n", static_cast<int>(wc.status), wc.byte_len);
      } else {
        std::printf("none\n");
      }
    } else if (std::strncmp(line, "quit", 4) == 0) {
      break;
    }
  }
  v.destroy_qp(qp);
  v.dereg_mr(mr);
  v.destroy_cq(cq);
  v.dealloc_pd(pd);
  v.close_device(ctx);
  return 0;
}
