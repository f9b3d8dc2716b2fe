// The thread's network performance logger: fourteen latency points of the
// message library, and the statistics dumps of the library that the
// console and the master report read.
//
// A thread's logger records from the thread's start; its points (about
// 10 MB of address space) are allocated on the first recording and only
// the pages touched take memory. Everything named Tls reads or changes the
// calling thread's data only: run it on the thread to be looked at.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <iosfwd>
#include <memory>
#include <string>

#include "common/perf_clock/perf_clock.h"

namespace zelbo::tolm::network {

enum PointNames : int {
  kNetClientSendApi = 0,
  kNetClientTransportApi,
  kNetClientSendDone,
  kNetClientRtt,
  kNetClientTotalDispatch,
  kNetClientUpperHandle,
  kNetServerDispatch,
  kNetServerUpperHandle,
  kNetServerReplyApi,
  kNetServerTransportApi,
  kNetServerReplyDone,
  kNetTransportRtt,
  kNetPollApi,
  kNetPollInterval,
  kNetPointCount,
};

// "net client send api", ... in point order.
const char* PointName(int id);

class NetPerfLogger {
 public:
  bool enabled() const { return enabled_; }
  void set_enabled(bool on) { enabled_ = on; }
  // Null until something was recorded, or for an id out of range.
  common::PerfPoint* Point(int id);
  // An interval of the point starts (its started count), while enabled.
  void Begin(int id) {
    if (enabled_ && id >= 0 && id < kNetPointCount) Points()[id].count_in += 1;
  }
  void Record(int id, uint64_t latency_ns) {
    if (enabled_ && id >= 0 && id < kNetPointCount) Points()[id].Record(latency_ns);
  }
  // New period on every point: in-flight intervals carry over.
  void Reset();

 private:
  struct Free {
    void operator()(common::PerfPoint* p) const { std::free(p); }
  };
  common::PerfPoint* Points() {
    if (!points_) Allocate();
    return points_.get();
  }
  void Allocate();

  bool enabled_ = true;
  std::unique_ptr<common::PerfPoint, Free> points_;
};

// Local-exec: every user is in the executable. An initial-exec access lets
// GCC 12 test the flags of the address add for a sanitizer null check, and
// the linker turns that add into a lea, which sets none.
extern thread_local NetPerfLogger perf_logger [[gnu::tls_model("local-exec")]];

// The thread's points as a table: a header row and one row per point, the
// name right-aligned in 32 characters and nine numbers in 13 each.
std::string TlsDumpPerfTable();
// The same as a compact JSON array of 14 objects whose values are all
// strings.
std::string TlsDumpPerfJson();
// Switch the thread's recording on or off; points recorded stay.
void TlsStartPerf();
void TlsStopPerf();

// The thread's message counters of its server connections (after pruning
// those that left the server's set), of its clients and context pools, and
// its buffer reference counts.
std::ostream& TlsDumpServerMsgStatus(std::ostream& os);
std::ostream& TlsDumpClientMsgStatus(std::ostream& os);
std::ostream& TlsDumpBufReferenceCount(std::ostream& os);

// The client and the server connections: a compact JSON array of the two
// objects, and the client text followed by the server text.
std::string GlobalDumpConnInfoJson();
std::string GlobalDumpConnInfoTable();

}  // namespace zelbo::tolm::network
