#pragma once

// gRPC is not built for ThreadSanitizer, so the order it gives between a
// call's operation handed to it and the completion-queue event that reports
// it is invisible there. A TSan build marks the two ends on the event's
// completion-queue tag; other builds compile nothing.
#if defined(QN_TSAN)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
extern "C" void __sanitizer_syscall_pre_impl_close(long fd);
#endif

namespace zelbo::tolm::common::rpc::internal {

// Before handing an operation whose event carries `tag` to gRPC.
inline void HandOffToGrpc([[maybe_unused]] void* tag) {
#if defined(QN_TSAN)
  __tsan_release(tag);
#endif
}

// When the completion queue hands `tag` back.
inline void TakeBackFromGrpc([[maybe_unused]] void* tag) {
#if defined(QN_TSAN)
  __tsan_acquire(tag);
#endif
}

// gRPC's C++ layer is inline code, instrumented in our objects, while the
// order it relies on sits in the library: what it does on our thread to start
// an operation, and to finish one before the completion queue hands the tag
// back, races with itself on the next thread that touches the call. Its
// memory accesses inside such a call are not recorded (locks still are).
class InsideGrpc {
 public:
  InsideGrpc() {
#if defined(QN_TSAN)
    ++Depth();
    __tsan_ignore_thread_begin();
#endif
  }
  ~InsideGrpc() {
#if defined(QN_TSAN)
    __tsan_ignore_thread_end();
    --Depth();
#endif
  }
  InsideGrpc(const InsideGrpc&) = delete;
  InsideGrpc& operator=(const InsideGrpc&) = delete;

  // How many are open on this thread.
  static int& Depth() {
    thread_local int depth = 0;
    return depth;
  }
};

// Opens each callback of ours that gRPC may run inline, inside a call that an
// InsideGrpc covers (a call's start can run the callbacks that completed
// meanwhile): our own accesses are recorded again until it closes.
class OurCallback {
 public:
  OurCallback() {
#if defined(QN_TSAN)
    depth_ = InsideGrpc::Depth();
    for (int i = 0; i < depth_; ++i) __tsan_ignore_thread_end();
    InsideGrpc::Depth() = 0;
#endif
  }
  ~OurCallback() {
#if defined(QN_TSAN)
    for (int i = 0; i < depth_; ++i) __tsan_ignore_thread_begin();
    InsideGrpc::Depth() = depth_;
#endif
  }
  OurCallback(const OurCallback&) = delete;
  OurCallback& operator=(const OurCallback&) = delete;

 private:
  [[maybe_unused]] int depth_ = 0;
};

// A call's bytes cross a socket inside gRPC, so the order between what the
// sender wrote before it sent and what the receiver reads once it received is
// invisible as well. Both ends of a door mark it on one key per port, as a
// socket would order it: the client before it sends and once a reply or the
// call's end came back, the server once a request came and before it answers.
#if defined(QN_TSAN)
inline void* DoorKey(int port) {
  static char keys[65536];
  return &keys[port & 0xffff];
}
#endif

inline void SendOnDoor([[maybe_unused]] int port) {
#if defined(QN_TSAN)
  __tsan_release(DoorKey(port));
#endif
}

inline void ReceivedOnDoor([[maybe_unused]] int port) {
#if defined(QN_TSAN)
  __tsan_acquire(DoorKey(port));
#endif
}

// A connection's descriptor handed to the transport is gRPC's from then on:
// gRPC closes it in code whose calls TSan does not record, and the number is
// then reused by a later open of ours. Told at the hand-over that the
// descriptor is gone, TSan does not take that reuse for a race on the old
// connection. Nothing of ours touches the descriptor after it.
inline void DescriptorHandedToGrpc([[maybe_unused]] int fd) {
#if defined(QN_TSAN)
  __sanitizer_syscall_pre_impl_close(fd);
#endif
}

}  // namespace zelbo::tolm::common::rpc::internal
