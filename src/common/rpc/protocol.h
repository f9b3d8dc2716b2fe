// Wire conventions of the layer on top of gRPC.
//
// A call is a gRPC call on path "/<package>.<Service>/<Method>" whose message
// is the protobuf bytes followed by the attachment bytes. Metadata
// "x-attachment-size" (decimal) says how many trailing bytes are attachment
// (client initial metadata for the request, server initial metadata for the
// response); without it the whole message is protobuf, which is what a plain
// gRPC peer sends and expects. "x-log-id" (decimal, client metadata) carries
// the caller's log id.
//
// Errors travel as a gRPC status plus trailers "x-error-code" (decimal) and
// "x-error-text" (percent-encoded). A handler's SetFailed gives status
// UNKNOWN; the layer's own refusals use the matching gRPC code.
//
// A call that creates a stream is a bidirectional gRPC call on path
// "<method path>/stream" with metadata "stream-create: 1". Its first messages
// are the request and the response (server initial metadata
// "stream-accepted: 1" when the handler accepted the stream); then stream
// frames flow both ways (see stream_impl.h).
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/string_ref.h>

#include <map>
#include <string>

#include "common/rpc/iobuf.h"
#include "common/server_address.h"

namespace zelbo::tolm::common::rpc::internal {

inline constexpr char kAttachmentSizeKey[] = "x-attachment-size";
inline constexpr char kErrorCodeKey[] = "x-error-code";
inline constexpr char kErrorTextKey[] = "x-error-text";
inline constexpr char kLogIdKey[] = "x-log-id";
inline constexpr char kStreamCreateKey[] = "stream-create";
inline constexpr char kStreamAcceptedKey[] = "stream-accepted";
inline constexpr char kStreamPathSuffix[] = "/stream";

// Send and receive limit of one message (protobuf plus attachment).
inline constexpr int kMaxMessageSize = 256 << 20;

using Metadata = std::multimap<grpc::string_ref, grpc::string_ref>;

std::string MethodPath(const google::protobuf::MethodDescriptor* md);

// Protobuf bytes in one new slice, then the attachment's blocks by reference.
grpc::ByteBuffer SerializeBody(const google::protobuf::Message& msg, const IOBuf& attachment);
// attachment_size < 0: no attachment. The attachment's slices are adopted by
// reference. False when the message does not parse or the size is too big.
bool ParseBody(const grpc::ByteBuffer& body, int64_t attachment_size, google::protobuf::Message* msg,
               IOBuf* attachment);

grpc::ByteBuffer ToByteBuffer(const IOBuf& buf);
void AppendByteBuffer(const grpc::ByteBuffer& bb, IOBuf* out);

// -1 when absent or malformed.
int64_t AttachmentSize(const Metadata& md);
// The caller's log id (decimal); 0 when absent or malformed.
uint64_t LogId(const Metadata& md);
bool HasKey(const Metadata& md, const char* key);
std::string MetaValue(const Metadata& md, const char* key, bool* found);

// Status for an error of the layer or a handler, with the trailers to send.
grpc::StatusCode ToGrpcCode(int error_code, bool from_handler);
int FromGrpcCode(grpc::StatusCode code);
std::string EncodeErrorText(const std::string& text);
std::string DecodeErrorText(const std::string& text);

// "ipv4:127.0.0.1:5000" -> 127.0.0.1:5000; IPv6 and others give 0.0.0.0:0.
ServerAddress ParsePeer(const std::string& peer);

// "a.b.c.d:port" -> "ipv4:a.b.c.d:port" (no resolver); other targets as given.
std::string ToGrpcTarget(const std::string& addr);

}  // namespace zelbo::tolm::common::rpc::internal
