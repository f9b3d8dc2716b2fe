// The states of a slot database (DBInstance), on their own for the headers
// that only pass a state along.
#pragma once

#include <cstdint>

namespace zelbo::tolm::kv::qn {

enum DBState : int32_t {
  kDBStateUndefined = 0,           // never opened; no handle
  kDBStateOpenReadWrite = 1,       // the only state that takes writes; db_
  kDBStateFlushedNotWritable = 2,  // writes refused, database flushed; db_
  kDBStateReadOnly = 3,            // reads from the read-only handle; ro_db_
  kDBStateClosed = 4,              // no handle
};
const char* DBStateName(DBState state);

}  // namespace zelbo::tolm::kv::qn
