// The version a run writes at. A block client learns a region's version
// from the cluster master, not from the storage server; the region's GC
// raises it there, and the server then refuses writes at the older one
// (-13168), after which the client asks again and resends.
#pragma once

#include <google/protobuf/service.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/mutex.h"

namespace zelbo::tolm::quarload {

// The text of a master's error answer (its code and message): the
// message, else the catalogue's text of the code, with the code.
std::string MasterErrorText(int code, const std::string& msg);

// Where the region's current version comes from.
class VersionSource {
 public:
  virtual ~VersionSource() = default;
  // "" and *version, or what failed.
  virtual std::string Current(int64_t region, int64_t* version) = 0;
};

// The master's answer (RegionService.QueryRegionSnVersion) over `channel`.
class MasterVersions : public VersionSource {
 public:
  MasterVersions(google::protobuf::RpcChannel* channel, int64_t timeout_ms)
      : channel_(channel), timeout_ms_(timeout_ms) {}
  std::string Current(int64_t region, int64_t* version) override;

 private:
  google::protobuf::RpcChannel* channel_;
  int64_t timeout_ms_;
};

// A run's write version: fixed (--version=N), or followed from the source
// (--version=0). Shared by the run's callers.
class VersionFollow {
 public:
  // fixed > 0 writes at it and never asks; 0 follows `source`.
  VersionFollow(int64_t fixed, VersionSource* source, int64_t region)
      : source_(source), region_(region), fixed_(fixed), current_(fixed) {}

  bool follows() const { return source_ != nullptr && fixed_ == 0; }
  // The first question, before any write; "" or what failed. Nothing to
  // ask for a fixed version.
  std::string Start();
  int64_t current() const { return current_.load(); }
  // A write at `refused` came back as older than the region's version: the
  // version to resend it at, or 0 when there is none newer (*why says
  // what the master answered). An answer to a question asked after the
  // refusal came in serves every caller refused until then: only such an
  // answer can know of the rise that refused it.
  int64_t Refused(int64_t refused, std::string* why);
  // Rises of the version written at, the first answer not counted.
  uint64_t moves() const { return moves_.load(); }

 private:
  VersionSource* source_;
  const int64_t region_;
  const int64_t fixed_;
  common::Mutex mu_;                    // one question to the master at a time
  std::atomic<uint64_t> questions_{0};  // started, counted under mu_
  int64_t last_answer_ GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> current_;
  std::atomic<uint64_t> moves_{0};
};

}  // namespace zelbo::tolm::quarload
