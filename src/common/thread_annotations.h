// Lock contracts the compiler checks: clang's thread-safety analysis
// (-Wthread-safety, on in every clang build) reads these annotations; other
// compilers see nothing.
//
//   common::Mutex mu_;
//   int pending_ GUARDED_BY(mu_);            // read or written only under mu_
//   void DrainLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
//   void Stop() LOCKS_EXCLUDED(mu_);         // takes mu_ itself
//
// The macros are Abseil's (GUARDED_BY, PT_GUARDED_BY, EXCLUSIVE_LOCKS_REQUIRED,
// SHARED_LOCKS_REQUIRED, LOCKS_EXCLUDED, LOCK_RETURNED, ACQUIRED_BEFORE,
// ACQUIRED_AFTER, LOCKABLE, SCOPED_LOCKABLE, EXCLUSIVE_LOCK_FUNCTION,
// SHARED_LOCK_FUNCTION, UNLOCK_FUNCTION, EXCLUSIVE_TRYLOCK_FUNCTION,
// SHARED_TRYLOCK_FUNCTION, ASSERT_EXCLUSIVE_LOCK, ASSERT_SHARED_LOCK,
// NO_THREAD_SAFETY_ANALYSIS): one definition, whichever header comes first.
// The lock types that carry them are in common/mutex.h.
#pragma once

#include <absl/base/thread_annotations.h>
