/*
 * Collects the addresses of the libibverbs entry points in one constant table and keeps an atomic
 * pointer to the table in use. A caller goes through qxv(), which loads that pointer on each call
 * and so reaches the table stored last by qxv_set_backend. The libibverbs table stays reachable
 * through qxv_libibverbs() whatever back-end is set.
 */
#include "network/transport/verbs_shim.h"

#include <atomic>

namespace zelbo::tolm::network::transport {
namespace {

// Several verbs are inline functions or macros of the header: each gets a
// plain function here so that the table holds addresses.
int QueryPort(ibv_context* c, uint8_t port, ibv_port_attr* attr) { return ibv_query_port(c, port, attr); }
int PollCq(ibv_cq* cq, int num, ibv_wc* wc) { return ibv_poll_cq(cq, num, wc); }
ibv_mr* RegMr(ibv_pd* pd, void* addr, size_t length, int access) { return ibv_reg_mr(pd, addr, length, access); }
ibv_qp* CreateQpEx(ibv_context* c, ibv_qp_init_attr_ex* attr) { return ibv_create_qp_ex(c, attr); }
int ModifyQp(ibv_qp* qp, ibv_qp_attr* attr, int mask) { return ibv_modify_qp(qp, attr, mask); }
int PostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad) { return ibv_post_send(qp, wr, bad); }
int PostRecv(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr** bad) { return ibv_post_recv(qp, wr, bad); }
ibv_xrcd* OpenXrcd(ibv_context* c, ibv_xrcd_init_attr* attr) { return ibv_open_xrcd(c, attr); }
int CloseXrcd(ibv_xrcd* xrcd) { return ibv_close_xrcd(xrcd); }
ibv_srq* CreateSrqEx(ibv_context* c, ibv_srq_init_attr_ex* attr) { return ibv_create_srq_ex(c, attr); }
int GetSrqNum(ibv_srq* srq, uint32_t* num) { return ibv_get_srq_num(srq, num); }
int PostSrqRecv(ibv_srq* srq, ibv_recv_wr* wr, ibv_recv_wr** bad) { return ibv_post_srq_recv(srq, wr, bad); }
ibv_device** GetDeviceList(int* num) { return ibv_get_device_list(num); }

// Initialised by position: the order must follow the fields of qxv_table. An entry left off the
// end would become a null pointer.
const qxv_table kLibibverbs = {
    &GetDeviceList,
    &ibv_free_device_list,
    &ibv_get_device_name,
    &ibv_open_device,
    &ibv_close_device,
    &ibv_query_device,
    &QueryPort,
    &ibv_query_gid,
    &ibv_alloc_pd,
    &ibv_dealloc_pd,
    &ibv_create_cq,
    &ibv_destroy_cq,
    &PollCq,
    &RegMr,
    &ibv_dereg_mr,
    &ibv_get_async_event,
    &ibv_ack_async_event,
    &CreateQpEx,
    &ibv_open_qp,
    &ModifyQp,
    &ibv_query_qp,
    &ibv_destroy_qp,
    &PostSend,
    &PostRecv,
    &OpenXrcd,
    &CloseXrcd,
    &CreateSrqEx,
    &ibv_destroy_srq,
    &GetSrqNum,
    &PostSrqRecv,
};

// Holds only the address, so a table put here must outlive its use. It is never null, which lets
// qxv() dereference it unchecked.
std::atomic<const qxv_table*> g_backend{&kLibibverbs};

}  // namespace

const qxv_table& qxv() { return *g_backend.load(std::memory_order_acquire); }
const qxv_table& qxv_libibverbs() { return kLibibverbs; }

void qxv_set_backend(const qxv_table* table) {
  // The release store pairs with the acquire load in qxv(): a thread that sees the new pointer
  // also sees the entries written before this call. A reference taken from qxv() earlier still
  // names the old table.
  g_backend.store(table != nullptr ? table : &kLibibverbs, std::memory_order_release);
}

}  // namespace zelbo::tolm::network::transport
