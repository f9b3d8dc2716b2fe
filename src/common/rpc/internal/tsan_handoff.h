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

}  // namespace zelbo::tolm::common::rpc::internal
