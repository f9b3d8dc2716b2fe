/*
 * Turns messages and attachments into gRPC byte buffers and back, and converts the metadata, error
 * codes, error text and addresses that go with them. Attachments travel as slice references:
 * SerializeBody shares the IOBuf's slices with the byte buffer, and ParseBody hands received
 * slices to an IOBuf, so much depends on who holds which reference. ParseBody needs the number
 * AttachmentSize reads from the metadata to find where the protobuf bytes end. Its per-thread
 * slice vector is the only state kept between calls, and it is emptied on return.
 */
#include "common/rpc/protocol.h"

#include <absl/container/inlined_vector.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <grpc/slice.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "common/rpc/errno.h"

namespace zelbo::tolm::common::rpc::internal {

// Checks the size only; the casts between the two types below also rely on grpc::Slice holding
// nothing but the handle.
static_assert(sizeof(grpc::Slice) == sizeof(grpc_slice));

namespace {

// Reads an IOBuf's blocks in place.
class IOBufInputStream final : public google::protobuf::io::ZeroCopyInputStream {
 public:
  // Keeps a reference to `buf`, which must outlive the stream and stay unchanged while it is read.
  explicit IOBufInputStream(const IOBuf& buf) : buf_(buf) {}
  bool Next(const void** data, int* size) override {
    if (backed_up_ > 0) {
      // block_ is already past the block handed out last, so the returned tail lies in block_ - 1.
      // Of a 10-byte block with 4 backed up, the last 4 bytes are given again.
      const std::string_view b = buf_.backing_block(block_ - 1);
      *data = b.data() + b.size() - backed_up_;
      *size = static_cast<int>(backed_up_);
      byte_count_ += backed_up_;
      backed_up_ = 0;
      return true;
    }
    if (block_ >= buf_.backing_block_num()) return false;
    const std::string_view b = buf_.backing_block(block_++);
    *data = b.data();
    *size = static_cast<int>(b.size());
    byte_count_ += static_cast<int64_t>(b.size());
    return true;
  }
  void BackUp(int count) override {
    backed_up_ = count;
    byte_count_ -= count;
  }
  // Takes whole blocks and backs up the excess: skipping 12 over two 10-byte blocks leaves 2 after
  // the first, takes the second and backs up 8, so ByteCount is 12. False when the data ends
  // first.
  bool Skip(int count) override {
    const void* d;
    int n;
    while (count > 0 && Next(&d, &n)) {
      if (n > count) {
        BackUp(n - count);
        return true;
      }
      count -= n;
    }
    return count == 0;
  }
  int64_t ByteCount() const override { return byte_count_; }

 private:
  const IOBuf& buf_;
  size_t block_ = 0;
  int64_t backed_up_ = 0;
  int64_t byte_count_ = 0;
};

}  // namespace

std::string MethodPath(const google::protobuf::MethodDescriptor* md) {
  std::string p;
  p.reserve(md->service()->full_name().size() + md->name().size() + 2);
  p += '/';
  p += md->service()->full_name();
  p += '/';
  p += md->name();
  return p;
}

grpc::ByteBuffer SerializeBody(const google::protobuf::Message& msg, const IOBuf& attachment) {
  const size_t n = msg.ByteSizeLong();
  absl::InlinedVector<grpc_slice, 8> slices;
  slices.reserve(1 + attachment.backing_block_num());
  grpc_slice pb{};
  if (n > 0) {
    pb = grpc_slice_malloc_large(n);
    // Uses the sizes cached by ByteSizeLong above, so the message must not change in between.
    msg.SerializeWithCachedSizesToArray(GRPC_SLICE_START_PTR(pb));
    slices.push_back(pb);
  }
  // These handles are copied without taking a reference; `attachment` keeps the blocks alive until
  // the byte buffer has its own.
  for (const auto& b : attachment.blocks()) {
    grpc_slice s;
    std::memcpy(&s, b.raw, sizeof(s));
    slices.push_back(s);
  }
  // grpc::Slice is exactly a grpc_slice (gRPC relies on this itself); the
  // byte buffer takes its own reference on every slice.
  grpc::ByteBuffer bb(reinterpret_cast<const grpc::Slice*>(slices.data()), slices.size());
  // Gives back the reference from grpc_slice_malloc_large; without this the slice would leak.
  if (n > 0) grpc_slice_unref(pb);
  return bb;
}

grpc::ByteBuffer ToByteBuffer(const IOBuf& buf) {
  static_assert(sizeof(IOBuf::Block) == sizeof(grpc::Slice));
  return grpc::ByteBuffer(reinterpret_cast<const grpc::Slice*>(buf.blocks().data()), buf.blocks().size());
}

namespace {

// `out` takes over the reference `ref` holds.
void AdoptSlice(const grpc_slice& ref, IOBuf* out) {
  IOBuf::Block b;
  // The bitwise copy leaves the reference count alone, so the caller must not unref `ref`
  // afterwards.
  std::memcpy(b.raw, &ref, sizeof(ref));
  out->AdoptBlock(b);
}

void AppendSlices(const std::vector<grpc::Slice>& slices, IOBuf* out) {
  for (const auto& s : slices) AdoptSlice(s.c_slice(), out);  // c_slice: a new reference
}

}  // namespace

void AppendByteBuffer(const grpc::ByteBuffer& bb, IOBuf* out) {
  if (!bb.Valid()) return;
  std::vector<grpc::Slice> slices;
  if (!bb.Dump(&slices).ok()) return;
  AppendSlices(slices, out);
}

// The message is parsed before anything is added to `attachment`, so a false return leaves
// `attachment` as it was, while `msg` may be partly filled. A size of 0 is handled like a negative
// one: the whole body is protobuf.
bool ParseBody(const grpc::ByteBuffer& body, int64_t attachment_size, google::protobuf::Message* msg,
               IOBuf* attachment) {
  const size_t total = body.Valid() ? body.Length() : 0;
  if (attachment_size > 0) {
    if (static_cast<uint64_t>(attachment_size) > total) return false;
    const size_t pb_len = total - static_cast<size_t>(attachment_size);
    // The body's slices, each with a reference of its own. The vector's
    // room stays with the thread: a call's parse allocates nothing.
    thread_local std::vector<grpc::Slice> slices;
    if (!body.Dump(&slices).ok() || slices.empty()) return false;
    // Drops the slice references on every way out; left in the thread's vector they would pin the
    // call's memory.
    struct Release {
      std::vector<grpc::Slice>& s;
      ~Release() { s.clear(); }
    } release{slices};
    if (pb_len > slices[0].size()) {
      // Protobuf bytes across slices (a large message): cut them apart.
      IOBuf all;
      AppendSlices(slices, &all);
      IOBuf pb;
      // With 42 protobuf bytes in slices of 3, 7 and 39, `pb` gets the first 42 and `all` keeps
      // the last 7, the start of the attachment.
      all.cutn(&pb, pb_len);
      IOBufInputStream in(pb);
      if (!msg->ParseFromZeroCopyStream(&in)) return false;
      attachment->append(std::move(all));
      return true;
    }
    // The common case: the protobuf bytes lie in the first slice, parsed in
    // place; the attachment takes the rest of that slice and the others.
    if (!msg->ParseFromArray(slices[0].begin(), static_cast<int>(pb_len))) return false;
    for (size_t i = 0; i < slices.size(); ++i) {
      const size_t from = i == 0 ? pb_len : 0;
      const size_t n = slices[i].size();
      // Protobuf bytes that fill the first slice exactly leave nothing of it to adopt.
      if (from == n) continue;
      // Read in place, as c_slice() would add a reference. Either call below yields one reference,
      // which AdoptSlice takes over.
      const grpc_slice& raw = *reinterpret_cast<const grpc_slice*>(&slices[i]);
      AdoptSlice(from == 0 ? grpc_slice_ref(raw) : grpc_slice_sub(raw, from, n), attachment);
    }
    return true;
  }
  if (total == 0) {
    msg->Clear();
    return true;
  }
  grpc::Slice single;
  if (body.TrySingleSlice(&single).ok()) {
    return msg->ParseFromArray(single.begin(), static_cast<int>(single.size()));
  }
  grpc::ByteBuffer copy(body);  // shares slices; the reader needs a mutable one
  grpc::ProtoBufferReader reader(&copy);
  return msg->ParseFromZeroCopyStream(&reader);
}

int64_t AttachmentSize(const Metadata& md) {
  auto it = md.find(kAttachmentSizeKey);
  if (it == md.end()) return -1;
  int64_t v = -1;
  const char* b = it->second.data();
  auto [p, ec] = std::from_chars(b, b + it->second.size(), v);
  // -2 tells a malformed value from an absent one; ParseBody treats both as no attachment.
  // Overflow, an empty value, trailing text as in "12x" and negative numbers end here.
  if (ec != std::errc() || p != b + it->second.size() || v < 0) return -2;  // malformed
  return v;
}

uint64_t LogId(const Metadata& md) {
  auto it = md.find(kLogIdKey);
  if (it == md.end()) return 0;
  uint64_t v = 0;
  const char* b = it->second.data();
  auto [p, ec] = std::from_chars(b, b + it->second.size(), v);
  // The whole value must be consumed: "12x" stops at the x, and "-1" fails at once because an
  // unsigned parse takes no sign. 18446744073709551615 is the largest id accepted.
  if (ec != std::errc() || p != b + it->second.size()) return 0;
  return v;
}

bool HasKey(const Metadata& md, const char* key) { return md.find(key) != md.end(); }

std::string MetaValue(const Metadata& md, const char* key, bool* found) {
  auto it = md.find(key);
  *found = it != md.end();
  return *found ? std::string(it->second.data(), it->second.size()) : std::string();
}

grpc::StatusCode ToGrpcCode(int code, bool from_handler) {
  if (code == 0) return grpc::StatusCode::OK;
  // A call the server dropped unserved while stopping is UNAVAILABLE to
  // plain gRPC peers too; other handler failures are the handler's business.
  if (from_handler && code != ELOGOFF) return grpc::StatusCode::UNKNOWN;
  switch (code) {
    case ERPCTIMEDOUT:
      return grpc::StatusCode::DEADLINE_EXCEEDED;
    case ENOSERVICE:
    case ENOMETHOD:
      return grpc::StatusCode::UNIMPLEMENTED;
    case EREQUEST:
      return grpc::StatusCode::INVALID_ARGUMENT;
    case ELIMIT:
      return grpc::StatusCode::RESOURCE_EXHAUSTED;
    case ELOGOFF:
    case EFAILEDSOCKET:
      return grpc::StatusCode::UNAVAILABLE;
    case ERPCAUTH:
      return grpc::StatusCode::UNAUTHENTICATED;
    case EINTERNAL:
      return grpc::StatusCode::INTERNAL;
    default:
      return grpc::StatusCode::UNKNOWN;
  }
}

// Not the inverse of ToGrpcCode, which maps several errors to one status: ENOSERVICE comes back as
// ENOMETHOD, ELOGOFF as EFAILEDSOCKET and UNKNOWN as EINTERNAL.
int FromGrpcCode(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return 0;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return ERPCTIMEDOUT;
    case grpc::StatusCode::UNIMPLEMENTED:
      return ENOMETHOD;
    case grpc::StatusCode::INVALID_ARGUMENT:
      return EREQUEST;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return ELIMIT;
    case grpc::StatusCode::UNAVAILABLE:
      return EFAILEDSOCKET;
    case grpc::StatusCode::CANCELLED:
      return ECANCELED;
    case grpc::StatusCode::UNAUTHENTICATED:
    case grpc::StatusCode::PERMISSION_DENIED:
      return ERPCAUTH;
    default:
      return EINTERNAL;
  }
}

std::string EncodeErrorText(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // '%' is escaped too, which keeps decoding unambiguous: "100%" becomes "100%25".
    if (c >= 0x20 && c <= 0x7E && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string DecodeErrorText(const std::string& text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the '%', otherwise the '%' stays as text. Decoded
    // output is not scanned again: "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() + 0 && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

ServerAddress ParsePeer(const std::string& peer) {
  constexpr std::string_view kV4 = "ipv4:";
  if (peer.compare(0, kV4.size(), kV4) != 0) return ServerAddress();
  return ServerAddress(peer.substr(kV4.size()));
}

std::string ToGrpcTarget(const std::string& addr) {
  uint16_t port = 0;
  if (addr.find("://") == std::string::npos && addr.compare(0, 5, "ipv4:") != 0 && StrToInAddr(addr, &port) != 0 &&
      port != 0) {
    return "ipv4:" + addr;
  }
  if (addr.compare(0, 8, "0.0.0.0:") == 0) return "ipv4:" + addr;
  return addr;
}

}  // namespace zelbo::tolm::common::rpc::internal
