// The memory budget of the memory store (-m): chunks live in process memory
// and every overwritten block stays there until its chunk is deleted, so the
// store needs a bound of its own. Read once, at start, from the environment.
#pragma once

#include <cstdint>

#include "kv/quarnode/door_settings.h"

namespace zelbo::tolm::kv::qn {

inline constexpr uint64_t kMinMemStoreBudget = uint64_t{64} << 20;
inline constexpr uint64_t kMaxMemStoreBudget = uint64_t{1} << 50;

// The machine's physical memory in bytes; 0 when the system does not say.
uint64_t PhysicalMemoryBytes();

// QUARNODE_MEMSTORE_MAX_BYTES (bytes, kMinMemStoreBudget..kMaxMemStoreBudget)
// from `env` (the process environment by default); unset, or a value that
// does not parse (logged): half of `physical`, at least kMinMemStoreBudget.
// Every size here is digits with an optional K, M, G or T (binary) after
// them, as the run script's QN_STORE_BYTES: 1G is 1073741824.
uint64_t ReadMemStoreBudget(const EnvLookup& env = EnvLookup(), uint64_t physical = PhysicalMemoryBytes());

inline constexpr uint64_t kDefaultMemStorePrefault = uint64_t{64} << 20;

// Bytes of the memory store's blocks faulted in at start, so that the first
// writes touch no fresh page: QUARNODE_MEMSTORE_PREFAULT_BYTES (bytes, 0 for
// none) from `env`, never above half of `budget`; unset, or a value that
// does not parse (logged): kDefaultMemStorePrefault within the same bound.
uint64_t ReadMemStorePrefault(uint64_t budget, const EnvLookup& env = EnvLookup());

inline constexpr uint64_t kDefaultBufferPrefault = uint64_t{512} << 20;

// Bytes of the message buffers' memory (the blocks every request and reply
// is copied into) faulted in at start: QUARNODE_BUFFER_PREFAULT_BYTES (bytes,
// 0 for none, within the buffers' memory) from `env`; unset, or a value that
// does not parse (logged): kDefaultBufferPrefault, which covers the default
// buffers' memory whole. The buffers are lent in turn over all of it, so
// within the first minute of load every page is touched anyway: at start
// it costs no memory a loaded server would not hold.
uint64_t ReadBufferPrefault(const EnvLookup& env = EnvLookup());

}  // namespace zelbo::tolm::kv::qn
