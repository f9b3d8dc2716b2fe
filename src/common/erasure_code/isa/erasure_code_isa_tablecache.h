// The coding tables of the Reed-Solomon codecs of one plugin: coding matrices
// and encoding tables per (matrix type, k, m), decoding tables per loss
// pattern. Each is computed once and shared by every codec that needs it.
//
// Every buffer is malloc'ed by a codec and, once stored, belongs to the cache,
// which frees it when it is destroyed; nothing is evicted. A slot (a cell
// holding one buffer pointer) keeps its address for the cache's life, so
// codecs may keep what it holds.
//
// Confined to the thread of its plugin: no lock is taken. The forms with and
// without NoLock are the same operation.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace zelbo::tolm::common {

class ErasureCodeIsaTableCache {
 public:
  ErasureCodeIsaTableCache() = default;
  virtual ~ErasureCodeIsaTableCache();
  ErasureCodeIsaTableCache(const ErasureCodeIsaTableCache&) = delete;
  ErasureCodeIsaTableCache& operator=(const ErasureCodeIsaTableCache&) = delete;

  // The slot of the triple, created empty on first lookup.
  unsigned char** getEncodingCoefficientNoLock(int matrix, int k, int m);
  unsigned char** getEncodingCoefficient(int matrix, int k, int m);
  // Stores `ec_coeff` unless the slot holds a matrix already, in which case
  // `ec_coeff` is freed. Returns the matrix to use.
  unsigned char* setEncodingCoefficient(int matrix, int k, int m, unsigned char* ec_coeff);

  unsigned char** getEncodingTableNoLock(int matrix, int k, int m);
  unsigned char** getEncodingTable(int matrix, int k, int m);
  unsigned char* setEncodingTable(int matrix, int k, int m, unsigned char* ec_in_table);

  // On a hit stores the table in *table and returns true; a miss leaves
  // *table alone.
  // Takes a view, so that a decode's signature need not be a heap string.
  bool getDecodingTableFromCache(std::string_view signature, unsigned char** table, int matrix, int k, int m);
  // Stores a table under a key that just missed.
  void putDecodingTableToCache(const std::string& signature, unsigned char* table, int matrix, int k, int m);
  // The decoding tables held for one matrix type.
  uint64_t getDecodingTableCacheSize(int matrix) const;

 private:
  // matrix type -> k -> m -> slot
  using SlotMap = std::map<int, std::map<int, std::map<int, unsigned char**>>>;
  // signature -> table; transparent, so that a lookup copies no string
  using SignatureMap = std::map<std::string, unsigned char*, std::less<>>;
  // matrix type -> k -> m -> signatures
  using DecodingMap = std::map<int, std::map<int, std::map<int, SignatureMap>>>;

  static unsigned char** Slot(SlotMap& map, int matrix, int k, int m);
  static unsigned char* SetSlot(unsigned char** slot, unsigned char* buffer);
  static void ReleaseSlots(SlotMap& map);

  DecodingMap decoding_tables_;
  SlotMap encoding_tables_;
  SlotMap encoding_coefficients_;
};

}  // namespace zelbo::tolm::common
