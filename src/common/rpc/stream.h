// Streams in brpc's style, riding on the gRPC call of the RPC that creates
// them.
//
// Client: StreamCreate(&id, cntl, &opts), then issue the RPC with cntl. When
// the server's handler called StreamAccept and the call succeeded, the stream
// is open both ways; otherwise it is closed (on_closed runs).
// Server: inside the handler, StreamAccept(&id, *cntl, &opts) before running
// `done`; messages written before `done` go out after the response.
//
// Messages of a stream arrive in order, in batches of at most
// `messages_in_batch`, on a worker thread of the layer; one batch at a time
// per stream. Back-pressure follows brpc: StreamWrite returns EAGAIN while
// the bytes written minus the bytes the peer's handler has consumed reach
// `max_buf_size`; StreamWait tells when writing may go on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/rpc/controller.h"
#include "common/rpc/iobuf.h"

namespace zelbo::tolm::common::rpc {

using StreamId = uint64_t;
inline constexpr StreamId INVALID_STREAM_ID = static_cast<StreamId>(-1);

class StreamInputHandler {
 public:
  virtual ~StreamInputHandler() = default;
  // A batch of messages in arrival order. The buffers belong to the layer and
  // are valid during the call (take them with swap/append to keep them).
  virtual int on_received_messages(StreamId id, IOBuf* const messages[], size_t size) = 0;
  // Nothing arrived for idle_timeout_ms; repeats every period of silence.
  virtual void on_idle_timeout(StreamId id) = 0;
  // The stream is closed both ways; the last call for this stream.
  virtual void on_closed(StreamId id) = 0;
};

struct StreamOptions {
  // Bytes written but not yet consumed by the peer's handler at which
  // StreamWrite returns EAGAIN; also the received-but-unconsumed bytes at
  // which this end stops reading. <= 0: no limit.
  int64_t max_buf_size = 2 * 1024 * 1024;
  // on_idle_timeout after this long without a message; < 0: never.
  int64_t idle_timeout_ms = -1;
  size_t messages_in_batch = 128;
  // Not owned; must outlive the stream (until on_closed). May be null.
  StreamInputHandler* handler = nullptr;
};

// Client, before the RPC is issued with cntl. 0, or EINVAL when cntl already
// has a stream.
int StreamCreate(StreamId* request_stream, Controller& cntl, const StreamOptions* options);
// Server, inside the handler of a call that carries a stream. 0, or EINVAL
// when the call has no stream or one was accepted already.
int StreamAccept(StreamId* response_stream, Controller& cntl, const StreamOptions* options);
// 0; EAGAIN when the peer has too much unconsumed; EINVAL when the stream is
// closed or unknown, or the message is larger than 256 MiB - 64 bytes. The
// message's blocks are shared, not copied.
int StreamWrite(StreamId stream_id, const IOBuf& message);
// Calls on_writable(id, arg, error) on a worker thread once the stream is
// writable (error 0), closed (EINVAL) or due_time passed (ETIMEDOUT).
// due_time is absolute on CLOCK_REALTIME; null waits without limit.
void StreamWait(StreamId stream_id, const timespec* due_time, void (*on_writable)(StreamId, void*, int), void* arg);
// Blocking form; returns the error the callback would get.
int StreamWait(StreamId stream_id, const timespec* due_time);
// Closes both directions after the queued messages are sent. 0, or EINVAL
// for an unknown stream.
int StreamClose(StreamId stream_id);

}  // namespace zelbo::tolm::common::rpc
