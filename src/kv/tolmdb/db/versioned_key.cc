/*
 * Builds versioned keys and splits them by counting back from the end, so a user key may hold any
 * bytes and needs no separator. Encoding has one implementation, the variant that fills a buffer,
 * and user-key comparison relies on the decoder. The prefix extractor cuts off the same fixed
 * suffix by itself, so a change of layout has to reach it too.
 */
#include "kv/tolmdb/db/versioned_key.h"

#include <algorithm>

namespace zelbo::tolm::kv::db {

std::string VersionedSliceEncode(const rocksdb::Slice& user_key, uint64_t version, KeyType type) {
  std::string out;
  VersionedSliceEncodeInto(user_key, version, type, &out);
  return out;
}

void VersionedSliceEncodeInto(const rocksdb::Slice& user_key, uint64_t version, KeyType type, std::string* out) {
  // user_key must not point into *out, whose bytes are overwritten from here on.
  out->clear();
  out->reserve(user_key.size() + kVersionSuffixBytes);
  out->append(user_key.data(), user_key.size());
  coding_detail::PutBig(out, version);
  out->push_back(static_cast<char>(type));
}

void VersionedSliceDecode(const rocksdb::Slice& key, rocksdb::Slice* user_key, uint64_t* version, KeyType* type) {
  const size_t n = key.size();
  if (n == 0) {
    if (user_key) *user_key = rocksdb::Slice();
    if (version) *version = 0;
    if (type) *type = static_cast<KeyType>(0);
    return;
  }
  if (type) *type = static_cast<KeyType>(static_cast<uint8_t>(key[n - 1]));
  if (n < kVersionSuffixBytes) {
    if (user_key) *user_key = rocksdb::Slice(key.data(), 0);
    if (version) *version = 0;
    return;
  }
  if (version) *version = coding_detail::GetBig<uint64_t>(key.data() + n - kVersionSuffixBytes);
  if (user_key) *user_key = rocksdb::Slice(key.data(), n - kVersionSuffixBytes);
}

namespace {

class UserKeyTransform final : public rocksdb::SliceTransform {
 public:
  const char* Name() const override { return kUserKeyExtractorName; }
  rocksdb::Slice Transform(const rocksdb::Slice& key) const override {
    // The unsigned subtraction would wrap on a shorter key, so InDomain must hold first.
    return rocksdb::Slice(key.data(), key.size() - kVersionSuffixBytes);
  }
  bool InDomain(const rocksdb::Slice& key) const override { return key.size() >= kVersionSuffixBytes; }
};

}  // namespace

std::shared_ptr<const rocksdb::SliceTransform> UserKeyExtractor() {
  static const std::shared_ptr<const rocksdb::SliceTransform> kTransform = std::make_shared<UserKeyTransform>();
  return kTransform;
}

int VersionedSlice::CompareUserKey(const rocksdb::Slice& a, const rocksdb::Slice& b) {
  rocksdb::Slice ua, ub;
  VersionedSliceDecode(a, &ua, nullptr, nullptr);
  VersionedSliceDecode(b, &ub, nullptr, nullptr);
  size_t n = std::min(ua.size(), ub.size());
  // This is no sort order: "ab" equals both "abc" and "abd", which differ from each other. An
  // empty user key equals every key.
  return n == 0 ? 0 : std::memcmp(ua.data(), ub.data(), n);
}

}  // namespace zelbo::tolm::kv::db
