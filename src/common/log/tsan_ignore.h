// What the logger's TSan builds leave unrecorded (see logger.cc and
// logger_setup.cc): the hand-over of a record to the file sink's thread.
#pragma once

#if defined(QN_TSAN)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

namespace zelbo::tolm::logger {

// The file sink's thread takes each record from a queue inside Boost.Log, and
// whichever thread drops a record's last reference frees it there too: both
// orders are kept by code not built for TSan, so they cannot be marked on the
// record. A TSan build does not record the sink thread's accesses to a record
// it was handed (taking it, formatting it, dropping it); everything else the
// sink and the statements do stays checked.
class IgnoredHere {
 public:
  IgnoredHere() { __tsan_ignore_thread_begin(); }
  ~IgnoredHere() { __tsan_ignore_thread_end(); }
  IgnoredHere(const IgnoredHere&) = delete;
  IgnoredHere& operator=(const IgnoredHere&) = delete;
};

}  // namespace zelbo::tolm::logger
#endif
