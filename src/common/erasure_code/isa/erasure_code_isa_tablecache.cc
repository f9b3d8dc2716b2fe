/*
 * Keeps malloc'ed buffers in nested maps by matrix type, k and m. Coding matrices and encoding
 * tables share one mechanism: a getter hands out a heap cell that starts null, and the matching
 * setter fills it once. Decoding tables sit one level deeper, by signature, and are held directly
 * without a cell; a caller looks one up first and puts it only after a miss.
 */
#include "common/erasure_code/isa/erasure_code_isa_tablecache.h"

#include <cstdlib>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {

ErasureCodeIsaTableCache::~ErasureCodeIsaTableCache() {
  ReleaseSlots(encoding_coefficients_);
  ReleaseSlots(encoding_tables_);
  for (auto& [matrix, by_k] : decoding_tables_) {
    for (auto& [k, by_m] : by_k) {
      for (auto& [m, tables] : by_m) {
        for (auto& [signature, table] : tables) std::free(table);
      }
    }
  }
  decoding_tables_.clear();
}

unsigned char** ErasureCodeIsaTableCache::Slot(SlotMap& map, int matrix, int k, int m) {
  // Indexing inserts the missing levels with a null pointer, so even a plain lookup of a new
  // triple leaves an empty cell behind.
  unsigned char**& slot = map[matrix][k][m];
  if (slot == nullptr) slot = new unsigned char*(nullptr);
  return slot;
}

// The caller must go on with the returned pointer, since its own buffer may just have been freed.
// Passing the buffer the cell already holds would free it while the cell still points to it.
unsigned char* ErasureCodeIsaTableCache::SetSlot(unsigned char** slot, unsigned char* buffer) {
  if (*slot != nullptr) {
    // Another codec of the triple stored one first: share that.
    std::free(buffer);
  } else {
    *slot = buffer;
  }
  return *slot;
}

void ErasureCodeIsaTableCache::ReleaseSlots(SlotMap& map) {
  for (auto& [matrix, by_k] : map) {
    for (auto& [k, by_m] : by_k) {
      for (auto& [m, slot] : by_m) {
        // A cell that was looked up but never filled holds null, which free accepts.
        std::free(*slot);
        delete slot;
      }
    }
  }
  map.clear();
}

unsigned char** ErasureCodeIsaTableCache::getEncodingCoefficientNoLock(int matrix, int k, int m) {
  return Slot(encoding_coefficients_, matrix, k, m);
}

unsigned char** ErasureCodeIsaTableCache::getEncodingCoefficient(int matrix, int k, int m) {
  return getEncodingCoefficientNoLock(matrix, k, m);
}

unsigned char* ErasureCodeIsaTableCache::setEncodingCoefficient(int matrix, int k, int m, unsigned char* ec_coeff) {
  return SetSlot(getEncodingCoefficientNoLock(matrix, k, m), ec_coeff);
}

unsigned char** ErasureCodeIsaTableCache::getEncodingTableNoLock(int matrix, int k, int m) {
  return Slot(encoding_tables_, matrix, k, m);
}

unsigned char** ErasureCodeIsaTableCache::getEncodingTable(int matrix, int k, int m) {
  return getEncodingTableNoLock(matrix, k, m);
}

unsigned char* ErasureCodeIsaTableCache::setEncodingTable(int matrix, int k, int m, unsigned char* ec_in_table) {
  return SetSlot(getEncodingTableNoLock(matrix, k, m), ec_in_table);
}

bool ErasureCodeIsaTableCache::getDecodingTableFromCache(std::string_view signature, unsigned char** table, int matrix,
                                                         int k, int m) {
  TLOG_DEBUG(common_logger, "[ get table    ] = {}", signature);
  // Each level is searched with find, not indexed, so a miss adds no empty maps.
  const auto by_type = decoding_tables_.find(matrix);
  if (by_type == decoding_tables_.end()) return false;
  const auto by_k = by_type->second.find(k);
  if (by_k == by_type->second.end()) return false;
  const auto by_m = by_k->second.find(m);
  if (by_m == by_k->second.end()) return false;
  const auto hit = by_m->second.find(signature);
  if (hit == by_m->second.end()) return false;
  *table = hit->second;
  return true;
}

void ErasureCodeIsaTableCache::putDecodingTableToCache(const std::string& signature, unsigned char* table, int matrix,
                                                       int k, int m) {
  TLOG_DEBUG(common_logger, "[ put table    ] = {}", signature);
  // Assignment replaces an existing entry without freeing its table, hence the need for a prior
  // miss.
  decoding_tables_[matrix][k][m][signature] = table;
}

uint64_t ErasureCodeIsaTableCache::getDecodingTableCacheSize(int matrix) const {
  const auto by_type = decoding_tables_.find(matrix);
  if (by_type == decoding_tables_.end()) return 0;
  // Two signatures under 4+2 and one under 6+3 give 3.
  uint64_t count = 0;
  for (const auto& [k, by_m] : by_type->second) {
    for (const auto& [m, tables] : by_m) count += tables.size();
  }
  return count;
}

}  // namespace zelbo::tolm::common
