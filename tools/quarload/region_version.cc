/*
 * Finds a region's current version at the master and keeps it for callers whose version was
 * refused. MasterVersions asks over RPC, and VersionFollow holds the last answer, which Start
 * fills and Refused renews. Callers refused at the same time share one question through a counter
 * and a mutex.
 */
#include "tools/quarload/region_version.h"

#include "common/error.h"
#include "common/mutex.h"
#include "common/rpc/controller.h"
#include "slotmasterrpc.pb.h"

namespace zelbo::tolm::quarload {

std::string MasterErrorText(int code, const std::string& msg) {
  // The lookup needs the positive code, but the text shows the code as it came: message "x" with
  // -5 gives "x (-5)".
  const int positive = code < 0 ? -code : code;
  const std::string text = !msg.empty()                   ? msg
                           : error::IsTolmError(positive) ? error::GetErrorMessage(positive)
                                                          : "master error";
  return text + " (" + std::to_string(code) + ")";
}

std::string MasterVersions::Current(int64_t region, int64_t* version) {
  slotmasterpb::RegionService_Stub stub(channel_);
  slotmasterpb::QueryRegionSnVersionRequest req;
  req.set_pool_id(1);
  req.set_region_sn(region);
  slotmasterpb::QueryRegionSnVersionResponse resp;
  common::rpc::Controller cntl;
  cntl.set_timeout_ms(timeout_ms_);
  // As the owner's question: a master started again is asked at once.
  cntl.set_max_retry(1);
  stub.QueryRegionSnVersion(&cntl, &req, &resp, nullptr);
  if (cntl.Failed()) return cntl.ErrorText() + " (" + std::to_string(cntl.ErrorCode()) + ")";
  if (resp.header().has_err() && resp.header().err().code() != 0) {
    return MasterErrorText(resp.header().err().code(), resp.header().err().msg());
  }
  // Versions start at 1, so a lower one counts as a failure and *version stays untouched.
  if (resp.region_version() < 1) return "the master gave version " + std::to_string(resp.region_version());
  *version = resp.region_version();
  return "";
}

std::string VersionFollow::Start() {
  if (!follows()) return "";
  common::MutexLock l(mu_);
  int64_t v = 0;
  questions_.fetch_add(1);
  std::string err = source_->Current(region_, &v);
  if (err.empty()) {
    current_.store(v);
    last_answer_ = v;
  }
  return err;
}

int64_t VersionFollow::Refused(int64_t refused, std::string* why) {
  if (!follows()) {
    *why = "the version is fixed";
    return 0;
  }
  // Read before waiting for the lock. Two callers both see 4; the first raises it to 5 and asks,
  // the second then finds 5 > 4 and takes that answer.
  const uint64_t seen = questions_.load();
  common::MutexLock l(mu_);
  int64_t v = 0;
  if (questions_.load() > seen) {
    // Asked by another caller after this refusal came in.
    v = last_answer_;
  } else {
    questions_.fetch_add(1);
    if (std::string err = source_->Current(region_, &v); !err.empty()) {
      *why = "asking the master for the region's version failed: " + err;
      return 0;
    }
    last_answer_ = v;
  }
  if (v <= refused) {
    *why = "the master's version " + std::to_string(v) + " is not above " + std::to_string(refused);
    return 0;
  }
  // Callers sharing an answer get here one by one, and only the first counts the move.
  if (v > current_.load()) {
    current_.store(v);
    moves_.fetch_add(1);
  }
  return v;
}
}  // namespace zelbo::tolm::quarload
