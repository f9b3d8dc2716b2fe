// Objects that own threads, and a group that starts them in order and stops
// them in reverse.
#pragma once

#include <cstddef>
#include <vector>

namespace zelbo::tolm::common {

// Life of an object that owns threads:
//   Start    creates the threads; 0 on success.
//   Stop     asks the threads to finish; never waits. May be called again.
//   Join     waits for the threads to end (calls Stop first).
//   Shutdown Join, then drops what is still queued; afterwards the object
//            accepts no work and can only be destroyed.
// Stop, Join and Shutdown are called from a thread that is not one of the
// object's own.
class ThreadOwner {
 public:
  virtual ~ThreadOwner() = default;
  virtual int Start() = 0;
  virtual void Stop() = 0;
  virtual void Join() = 0;
  virtual void Shutdown() = 0;
};

// Starts its members in the order they were added and stops, joins and shuts
// them down in the reverse order, so that an object feeding work into another
// (a timer handing closures to an executor) is added after it and stops first.
// The group does not own its members; they must outlive it.
class ThreadOwnerGroup {
 public:
  ThreadOwnerGroup() = default;
  ThreadOwnerGroup(const ThreadOwnerGroup&) = delete;
  ThreadOwnerGroup& operator=(const ThreadOwnerGroup&) = delete;

  // Adds a member; null is ignored. Members added after StartAll are started
  // by the next StartAll.
  void Add(ThreadOwner* owner);

  // Starts every member not started yet, in order. On the first failure stops
  // there and returns its code; the members started before keep running and
  // are stopped by the calls below.
  int StartAll();

  // Each walks the started members from the last started to the first.
  void StopAll();
  void JoinAll();
  void ShutdownAll();

  size_t size() const { return owners_.size(); }
  size_t started() const { return started_; }

 private:
  std::vector<ThreadOwner*> owners_;
  size_t started_ = 0;  // owners_[0, started_) have been started
};

}  // namespace zelbo::tolm::common
