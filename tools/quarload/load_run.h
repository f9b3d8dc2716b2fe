// One quarload run over a RegionService channel: jobs x iodepth callers,
// each making one synchronous call at a time.
#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>

#include "tools/quarload/latency_histogram.h"
#include "tools/quarload/options.h"

namespace zelbo::tolm::quarload {

struct Summary {
  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t bytes = 0;
  uint64_t errors = 0;
  uint64_t mismatches = 0;  // 4 KiB units failing the check
  double seconds = 0;
  LatencyHistogram latency;                                     // successful calls
  std::map<std::pair<int, std::string>, uint64_t> error_kinds;  // (code, text) -> calls
};

// NewRegion with the options' slot, region, size and version. "" or what
// failed, with the code and its text.
std::string CreateRegion(const Options& o, google::protobuf::RpcChannel* channel);

// Runs the load. A progress line goes to *progress every second when it is
// not null, and the first call failing with a given code and text is shown
// there at once (never retried: the channel must not retry either). A call
// the transport fails (no server, a time-out) ends the run.
Summary RunLoad(const Options& o, google::protobuf::RpcChannel* channel, std::ostream* progress);

// The summary as text lines or as one JSON object.
std::string FormatSummary(const Options& o, const Summary& s);

}  // namespace zelbo::tolm::quarload
