// Buffer domains: the transport lends buffers that lie inside its registered
// buffer memory, so that any transport can send or receive them without a
// copy. The buffer area is cut into equal chunks; a buffer domain (a small
// id owned by one thread at a time) carves its buffers one after the other
// out of its current chunk, and a chunk goes back to the pool as soon as the
// last buffer carved from it is put back.
//
// Only the chunk pool and the id pool are locked. Everything of one domain
// (its current chunk, chunk headers, descriptors) is touched by the
// domain's owner only: every qx_buf_get and qx_buf_put of a domain must come
// from one thread at a time. Set-up and teardown are not locked against
// use: the table before the workers, the pool before traffic, teardown
// after.
//
// Settings (environment, read at set-up): "QX_NUM_DOMAINS", the number of
// domain ids (decimal, leading zeros too, or 0x hex; 0 to 4096, default 64);
// "QX_CHUNK_SIZE", bytes per chunk (same bases, a K or M suffix multiplies;
// default 4 MiB; it must fit 32 bits and hold a chunk header, a descriptor
// and 64 bytes).
//
// Exported as plain functions for the message library's buffer interface.
#pragma once

#include <time.h>

#include <cstdint>

#include "network/transport/transport.h"

extern "C" {

struct qx_buf_mr_t;
struct qx_buf_t;

// At the end of every lent chunk. Buffer data grows up from the chunk's
// first byte, descriptors grow down from the header.
struct qx_chunk_t {
  qx_buf_mr_t* owner;
  char* data;     // next free data byte
  qx_buf_t* buf;  // where the next descriptor goes
  uint32_t idx;
  int32_t refs;  // buffers carved and not yet put back
};

// A lent buffer, inside its chunk.
struct qx_buf_t {
  void* addr;
  uint32_t len;                // as asked; the chunk reserves a multiple of 64
  struct timespec alloc_time;  // CLOCK_MONOTONIC
  uint64_t user_tag;           // the caller's, never read here
  uint32_t domain;
  qx_chunk_t* chunk;
};

// Bytes of the chunks lent now and at most since set-up or the last reset.
struct qx_buf_stats_t {
  uint64_t cur_used;
  uint64_t max_used;
};

// The domain-id table: 0; -12 without memory; -22 for a bad
// "QX_NUM_DOMAINS" (one error line names it).
int qx_buf_domain_init(void);
void qx_buf_domain_uninit(void);
// The domain-id table is set up.
bool qx_buf_domains_ready(void);
// Sets up the chunk pool over a registered buffer area: 0; -12 without
// memory; -22 for a bad "QX_CHUNK_SIZE"; -16 while another area is set up.
// On failure no pool is set up.
int qx_buf_init(const zelbo::tolm::network::transport::qx_mr* area);
// Tears the pool down (nothing without one); every buffer must be back.
void qx_buf_uninit(void);
// The area the pool is set up over, or null.
const zelbo::tolm::network::transport::qx_mr* qx_buf_area(void);
// Raised by every set-up and teardown of the pool: a buffer lent under one
// generation has no place in the pool of another (its chunk may be lent
// anew), so whoever keeps buffers for later can tell them apart.
uint64_t qx_buf_pool_generation(void);
// A free id, or -1 (none left, no table).
int qx_domain_id_alloc(void);
// Gives the id back; its current chunk is forgotten (returned to the pool
// at once when it holds no buffer). Ids out of range are refused with a
// warning.
void qx_domain_id_free(int id);
// A buffer of `size` bytes from the domain, or null (no chunk left, too
// large for a chunk, an id out of range or no table: logged).
qx_buf_t* qx_buf_get(int domain, uint32_t size, uint64_t user_tag);
// Null is ignored.
void qx_buf_put(qx_buf_t* buf);
// The largest size qx_buf_get can give (0 without a pool).
uint32_t qx_buf_max_len(void);
// Faults in the first `bytes` of the pool's area (within it, whole pages),
// keeping what they hold: the chunks are lent from the area's start, so the
// first buffers then land on memory that is there already instead of one
// fresh page per buffer. Any time, any thread. The bytes faulted in; 0
// without a pool or where the kernel cannot do it (logged).
uint64_t qx_buf_prefault(uint64_t bytes);
// Logs the chunk bitmap and the usage; fills `stats` when given. 0.
int qx_buf_stats_dump(qx_buf_stats_t* stats);
// The high-water mark drops to the present use.
void qx_buf_stats_reset(void);

}  // extern "C"
