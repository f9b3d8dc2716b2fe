// --rw=copy: the server of the target region copies one version of another
// region (of a server it reaches itself) into it. The same request starts
// the copy and, sent again, tells how far it is: quarload repeats it until
// the copy is finished or failed and times it.
#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "slotserverrpc.pb.h"
#include "tools/quarload/options.h"
#include "tools/quarload/slot_owner.h"

namespace zelbo::tolm::quarload {

enum class CopyEnd {
  kFinished,
  kFailed,       // the server's copy job failed (kError_Copy)
  kRefused,      // the call was refused: code and text
  kTimedOut,     // still processing after --copy_timeout_ms
  kUnreachable,  // a call failed in transport; the copy may go on
};

struct CopyResult {
  CopyEnd end = CopyEnd::kTimedOut;
  int code = 0;  // a refusal's or the transport's
  std::string text;
  std::string source;  // the source address sent
  // The first answer was kFinish_Copy: an earlier request copied it.
  bool earlier = false;
  // The first answer told the failure of an earlier job: asked again, the
  // server started it anew.
  bool restarted = false;
  uint64_t polls = 0;  // calls answered
  // Following the owners: times the copy started again at the source
  // slot's new owner after the job failed where the source had been.
  int source_moves = 0;
  double seconds = 0;  // from the first call to the answer that ended it
};

// The request for the options' copy from the server at `source`.
slotserverpb::CopyRegionsVersionRequest CopyRequest(const Options& o, const std::string& source);

// Sends the copy to `channel` (or, with `owners`, the slot's owner, found
// again after a refusal as the slot not served or a transport failure)
// and asks again every --poll_ms. A progress line a second on *progress.
CopyResult RunCopy(const Options& o, google::protobuf::RpcChannel* channel, OwnerFollow* owners,
                   std::ostream* progress);

// The outcome, with MiB/s for a region of `bytes`, as text or JSON.
std::string FormatCopy(const Options& o, const CopyResult& r, int64_t bytes);

}  // namespace zelbo::tolm::quarload
