#pragma once

// gRPC is not built for ThreadSanitizer, so the order it gives between a
// call's operation handed to it and the completion-queue event that reports
// it is invisible there. A TSan build marks the two ends on the event's
// completion-queue tag; other builds compile nothing.
#if defined(QN_TSAN)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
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

}  // namespace zelbo::tolm::common::rpc::internal
