// Versioned keys and the big-endian coder pair.
//
// A versioned key is the user key followed by the version (8 bytes,
// big-endian) and one key-type byte, so RocksDB's bytewise order keeps all
// versions of a user key together in ascending version order, a value before
// a deletion marker at the same version. Every fixed-width integer of a
// database key or value is written and read big-endian (two's complement for
// signed values, no sign flip: negative numbers sort after positive ones).
// This is a stored format: do not change it.
#pragma once

#include <rocksdb/slice.h>
#include <rocksdb/slice_transform.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace zelbo::tolm::kv::db {

enum KeyType : uint8_t {
  kKeyTypeValue = 1,
  kKeyTypeDeletion = 255,  // from this version on the user key has no value
};

inline constexpr size_t kVersionSuffixBytes = 9;

// user key ‖ version (big-endian u64) ‖ type byte.
std::string VersionedSliceEncode(const rocksdb::Slice& user_key, uint64_t version, KeyType type);
// The same into `out`, replacing what it held: a batch of keys reuses one
// buffer.
void VersionedSliceEncodeInto(const rocksdb::Slice& user_key, uint64_t version, KeyType type, std::string* out);

// Splits an encoded key of length L; any out-parameter may be null. Never
// fails: L = 0 gives all zero; 1 ≤ L ≤ 8 gives the last byte as the type,
// version 0 and an empty user key. The user key is a view into `key`.
void VersionedSliceDecode(const rocksdb::Slice& key, rocksdb::Slice* user_key, uint64_t* version, KeyType* type);

// The prefix extractor that maps a versioned key to its user key, so that a
// prefix bloom filter answers "does this file hold any version of K". Keys
// shorter than the version suffix are outside its domain. Its name is stored
// in every table file built with it; a file built with another extractor (or
// none) keeps working, RocksDB just does not use its prefix filter.
inline constexpr char kUserKeyExtractorName[] = "tolmdb.VersionedUserKey";
std::shared_ptr<const rocksdb::SliceTransform> UserKeyExtractor();

// A decoded view of one versioned key; valid while the key's bytes live.
struct VersionedSlice {
  VersionedSlice(const rocksdb::Slice& key, uint64_t v, KeyType t) : type(t), version(v), user_key(key) {}
  explicit VersionedSlice(const rocksdb::Slice& encoded) { Decode(encoded); }

  std::string Encode() const { return VersionedSliceEncode(user_key, version, type); }
  void Decode(const rocksdb::Slice& encoded) { VersionedSliceDecode(encoded, &user_key, &version, &type); }

  // memcmp of the two user keys over the shorter length: a user key that
  // is a proper prefix of the other compares equal.
  static int CompareUserKey(const rocksdb::Slice& a, const rocksdb::Slice& b);
  static bool EqualUserKey(const rocksdb::Slice& a, const rocksdb::Slice& b) { return CompareUserKey(a, b) == 0; }

  KeyType type = static_cast<KeyType>(0);
  uint64_t version = 0;
  rocksdb::Slice user_key;
};

namespace coding_detail {
template <typename T>
inline void PutBig(std::string* dst, T value) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(value);
  char buf[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) buf[i] = static_cast<char>(u >> (8 * (sizeof(T) - 1 - i)));
  dst->append(buf, sizeof(T));
}
template <typename T>
inline T GetBig(const char* p) {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>((u << 8) | static_cast<uint8_t>(p[i]));
  return static_cast<T>(u);
}
}  // namespace coding_detail

// Appends to a string it does not own; never clears it.
class StringAppender {
 public:
  explicit StringAppender(std::string* target) : target_(target) {}
  StringAppender(std::string* target, int reserve) : target_(target) {
    if (reserve > 0) target_->reserve(static_cast<size_t>(reserve));
  }

  void Append(const void* data, int length) {
    if (length > 0) target_->append(static_cast<const char*>(data), static_cast<size_t>(length));
  }
  void Append(const char* str) { target_->append(str); }
  void Append(const std::string& str) { target_->append(str); }
  // One byte: a plain char would otherwise promote to a 4-byte int.
  void Append(char c) { target_->push_back(c); }
  void Append(int8_t v) { coding_detail::PutBig(target_, v); }
  void Append(uint8_t v) { coding_detail::PutBig(target_, v); }
  void Append(int16_t v) { coding_detail::PutBig(target_, v); }
  void Append(uint16_t v) { coding_detail::PutBig(target_, v); }
  void Append(int32_t v) { coding_detail::PutBig(target_, v); }
  void Append(uint32_t v) { coding_detail::PutBig(target_, v); }
  void Append(int64_t v) { coding_detail::PutBig(target_, v); }
  void Append(uint64_t v) { coding_detail::PutBig(target_, v); }

  StringAppender& operator<<(const char* str) { return Append(str), *this; }
  StringAppender& operator<<(const std::string& str) { return Append(str), *this; }
  StringAppender& operator<<(char c) { return Append(c), *this; }
  StringAppender& operator<<(int8_t v) { return Append(v), *this; }
  StringAppender& operator<<(uint8_t v) { return Append(v), *this; }
  StringAppender& operator<<(int16_t v) { return Append(v), *this; }
  StringAppender& operator<<(uint16_t v) { return Append(v), *this; }
  StringAppender& operator<<(int32_t v) { return Append(v), *this; }
  StringAppender& operator<<(uint32_t v) { return Append(v), *this; }
  StringAppender& operator<<(int64_t v) { return Append(v), *this; }
  StringAppender& operator<<(uint64_t v) { return Append(v), *this; }

  std::string ToString() const { return *target_; }

 private:
  std::string* target_;
};

// Reads bytes it does not own, with bounds checks: a short read or an
// out-of-range seek returns false and changes nothing.
class StringReader {
 public:
  StringReader(const void* data, size_t length)
      : start_(static_cast<const char*>(data)), end_(start_ + length), pos_(start_) {}
  explicit StringReader(const char* str) : StringReader(str, std::strlen(str)) {}
  explicit StringReader(const std::string& str) : StringReader(str.data(), str.size()) {}

  // Moves by n (relative, may be negative). The new position must not be
  // before the start and must be strictly before the end.
  bool Seekg(int n) {
    const char* p = pos_ + n;
    if (p < start_ || p >= end_) return false;
    pos_ = p;
    return true;
  }
  long Getg() const { return static_cast<long>(pos_ - start_); }

  bool Read(void* dst, int length) {
    if (length <= 0) return true;
    if (end_ - pos_ < length) return false;
    std::memcpy(dst, pos_, static_cast<size_t>(length));
    pos_ += length;
    return true;
  }
  bool Read(char* dst, int length) { return Read(static_cast<void*>(dst), length); }
  // Replaces *dst with the next length bytes.
  bool Read(std::string* dst, int length) {
    if (length <= 0) {
      dst->clear();
      return true;
    }
    if (end_ - pos_ < length) return false;
    dst->assign(pos_, static_cast<size_t>(length));
    pos_ += length;
    return true;
  }
  bool Read(int8_t* v) { return ReadInt(v); }
  bool Read(uint8_t* v) { return ReadInt(v); }
  bool Read(int16_t* v) { return ReadInt(v); }
  bool Read(uint16_t* v) { return ReadInt(v); }
  bool Read(int32_t* v) { return ReadInt(v); }
  bool Read(uint32_t* v) { return ReadInt(v); }
  bool Read(int64_t* v) { return ReadInt(v); }
  bool Read(uint64_t* v) { return ReadInt(v); }

  // The success flag is dropped: use Read to detect a short read.
  StringReader& operator>>(int8_t& v) { return ReadInt(&v), *this; }
  StringReader& operator>>(uint8_t& v) { return ReadInt(&v), *this; }
  StringReader& operator>>(int16_t& v) { return ReadInt(&v), *this; }
  StringReader& operator>>(uint16_t& v) { return ReadInt(&v), *this; }
  StringReader& operator>>(int32_t& v) { return ReadInt(&v), *this; }
  StringReader& operator>>(uint32_t& v) { return ReadInt(&v), *this; }
  StringReader& operator>>(int64_t& v) { return ReadInt(&v), *this; }
  StringReader& operator>>(uint64_t& v) { return ReadInt(&v), *this; }

 private:
  template <typename T>
  bool ReadInt(T* v) {
    if (end_ - pos_ < static_cast<ptrdiff_t>(sizeof(T))) return false;
    *v = coding_detail::GetBig<T>(pos_);
    pos_ += sizeof(T);
    return true;
  }

  const char* start_;
  const char* end_;
  const char* pos_;
};

}  // namespace zelbo::tolm::kv::db
