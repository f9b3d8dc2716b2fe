/*
 * Drives one region copy by sending its request again and again until an answer ends it. RunCopy
 * holds the loop: each round CopyRoute picks the server to call and the source address,
 * CopyRequest builds the message, and AskCopy sends it and reduces the reply to a CopyAnswer.
 * RunCopy then sorts that answer into an end, a restart or another wait. With an OwnerFollow the
 * addresses are looked up anew in every round, so a slot that changes servers is followed.
 * FormatCopy turns the CopyResult into a text line or JSON.
 */
#include "tools/quarload/region_copy.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "common/rpc/controller.h"
#include "tools/quarload/load_run.h"

namespace zelbo::tolm::quarload {

// `source` is passed apart from the options because o.source_server is empty when the master names
// the source. Nothing else varies between rounds, so an unchanged source gives an equal request.
slotserverpb::CopyRegionsVersionRequest CopyRequest(const Options& o, const std::string& source) {
  slotserverpb::CopyRegionsVersionRequest req;
  req.set_slot_sn(o.slot);
  auto* p = req.add_copy_paremeters();
  p->set_source_slot_sn(o.source_slot);
  p->set_source_region_sn(o.source_region);
  p->set_source_slot_addr(source);
  p->set_copy_version(o.version);
  p->set_region_sn(o.region);
  return req;
}

namespace {

// One call's answer: the transport's failure, the server's refusal or the
// region's status.
struct CopyAnswer {
  // The fields are read in this order: transport, then a code other than 0, then status. The
  // status stays kInit_Copy unless the call got through with one result for the asked region.
  bool transport = false;
  int code = 0;
  std::string text;
  slotserverpb::CopyStatus status = slotserverpb::kInit_Copy;
};

CopyAnswer AskCopy(const Options& o, google::protobuf::RpcChannel* channel,
                   const slotserverpb::CopyRegionsVersionRequest& req) {
  CopyAnswer a;
  slotserverpb::RegionService_Stub stub(channel);
  slotserverpb::CopyRegionsVersionResponse resp;
  common::rpc::Controller cntl;
  cntl.set_timeout_ms(o.timeout_ms);
  // No done closure is passed, so the call has to be complete when it returns: cntl and resp live
  // on this stack frame and are read right below.
  stub.CopyRegionsVersion(&cntl, &req, &resp, nullptr);
  if (cntl.Failed()) {
    a.transport = true;
    a.code = cntl.ErrorCode();
    a.text = cntl.ErrorText();
    return a;
  }
  a.code = resp.header().err().code();
  if (a.code != 0) {
    a.text = resp.header().err().msg().empty() ? CodeText(a.code) : resp.header().err().msg();
    return a;
  }
  // One entry was sent: one result comes back for it.
  if (resp.results_size() != 1 || resp.results(0).region_sn() != o.region) {
    // An answer that does not match the request is filed as a transport failure with code 0.
    // RunCopy then leaves it out of the polls and, with owners, tries again.
    a.transport = true;
    a.text = "the server answered " + std::to_string(resp.results_size()) + " results for one region";
    return a;
  }
  a.status = resp.results(0).status();
  return a;
}

// The server the request goes to and the source address it carries;
// "" or what failed (asking the master, under --master without --server).
std::string CopyRoute(const Options& o, google::protobuf::RpcChannel* channel, OwnerFollow* owners,
                      google::protobuf::RpcChannel** to, std::string* source) {
  *to = channel;
  // Without owners the caller's channel and --source_server are used as they are, and this
  // function cannot fail.
  if (owners == nullptr) {
    *source = o.source_server;
    return "";
  }
  std::string owner;
  if (std::string failed = owners->Owner(o.slot, &owner); !failed.empty()) return failed;
  *to = owners->Channel(owner, 0);
  if (*to == nullptr) return "the master named slot " + std::to_string(o.slot) + "'s owner '" + owner + "'";
  *source = o.source_server;
  // A source address given in the options wins over the master's; only an empty one is asked for.
  if (source->empty()) return owners->Owner(o.source_slot, source);
  return "";
}

// Restarts of a copy at its source slot's new owner before it gives up.
constexpr int kCopySourceMoves = 3;

// The job failed reading a source the master named: asks the master again
// until it names another owner than `from` (into *moved_to) or a call's
// time-out passed (*moved_to left empty). "" or what failed asking.
std::string SourceMoved(const Options& o, OwnerFollow* owners, const std::string& from, std::string* moved_to) {
  // The wait is bounded by one call's time-out, not by the copy's. The clock is checked after the
  // question, so the master is asked at least once.
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(o.timeout_ms);
  for (;;) {
    std::string addr;
    if (std::string failed = owners->Refused(o.source_slot, &addr); !failed.empty()) return failed;
    // The owner that just failed is no news: the master may still name it for a while after a
    // move, so only a different address ends the wait.
    if (addr != from) {
      *moved_to = addr;
      return "";
    }
    if (Clock::now() >= until || RunsStopped()) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(o.poll_ms));
  }
}

}  // namespace

CopyResult RunCopy(const Options& o, google::protobuf::RpcChannel* channel, OwnerFollow* owners,
                   std::ostream* progress) {
  CopyResult r;
  // Taken before the first owner lookup, so the reported seconds include lookups, sleeps and
  // restarts.
  const Clock::time_point start = Clock::now();
  const Clock::time_point until = start + std::chrono::milliseconds(o.copy_timeout_ms);
  Clock::time_point next_line = start + std::chrono::seconds(1);
  bool said = false;
  for (;;) {
    google::protobuf::RpcChannel* to = nullptr;
    CopyAnswer a;
    // The route is worked out in every round because the Refused calls below can change the
    // owners. r.source is overwritten each time and ends up as the last source used.
    if (std::string failed = CopyRoute(o, channel, owners, &to, &r.source); !failed.empty()) {
      a.transport = true;
      a.text = "asking the master " + o.master + " for the owner failed: " + failed;
    } else {
      if (!said && progress != nullptr) {
        *progress << "copy: version " << o.version << " of region " << o.source_region << " of slot " << o.source_slot
                  << " at " << r.source << " into region " << o.region << " of slot " << o.slot << std::endl;
        said = true;
      }
      a = AskCopy(o, to, CopyRequest(o, r.source));
    }
    const Clock::time_point now = Clock::now();
    r.seconds = std::chrono::duration<double>(now - start).count();
    // Has to be read before polls is raised. A transport failure does not count as a poll, so the
    // first real answer still counts as first after failed calls.
    const bool first = r.polls == 0;
    if (!a.transport) ++r.polls;
    // Following the owner, a slot not served there is asked for again.
    const bool follow_on = owners != nullptr && (a.transport || SlotNotServed(a.code));
    // Once the deadline has passed, this branch is skipped and the same failure is reported as
    // unreachable or refused, with its code and text, instead of as a time-out.
    if (follow_on && now < until) {
      std::string ignored;
      // A failure to ask is dropped here, since CopyRoute asks for the owner in the next round and
      // reports it there. Control goes on to the deadline check and the sleep.
      owners->Refused(o.slot, &ignored);
    } else if (a.transport) {
      r.end = CopyEnd::kUnreachable;
      r.code = a.code;
      r.text = a.text;
      return r;
    } else if (a.code != 0) {
      r.end = CopyEnd::kRefused;
      r.code = a.code;
      r.text = a.text;
      return r;
    } else if (a.status == slotserverpb::kFinish_Copy) {
      r.end = CopyEnd::kFinished;
      // A job started by this run would have answered processing first, so a finish in the very
      // first answer means that there is no copy time to measure.
      r.earlier = first;
      return r;
    } else if (a.status == slotserverpb::kError_Copy && first && !r.restarted) {
      // The failure of a job before this run, told once: the request
      // after it starts the copy again.
      r.restarted = true;
      if (progress != nullptr)
        *progress << "copy: an earlier copy of this version failed; starting it again" << std::endl;
      // Skips the sleep and the deadline check, so the request that starts the copy anew goes out
      // at once.
      continue;
    } else if (a.status == slotserverpb::kError_Copy) {
      // With a source fixed by the options there is no other owner to look for, and the failure is
      // final.
      if (owners != nullptr && o.source_server.empty()) {
        // The source slot may have moved under the job (its reads answered
        // "slot not found"): the copy starts again at the new owner.
        std::string moved_to;
        const std::string failed = SourceMoved(o, owners, r.source, &moved_to);
        // With the limit of 3, the first three moves restart the copy. A fourth one falls through,
        // and the text below counts it as source_moves + 1 = 4.
        if (failed.empty() && !moved_to.empty() && r.source_moves < kCopySourceMoves) {
          ++r.source_moves;
          if (progress != nullptr)
            *progress << "copy: failed at source " << r.source << "; slot " << o.source_slot << " moved to " << moved_to
                      << ", starting the copy again there" << std::endl;
          continue;
        }
        if (!failed.empty()) {
          r.text = "asking the master " + o.master + " for the source's owner failed: " + failed;
        } else if (!moved_to.empty()) {
          r.text = fmt::format("the source slot {} moved {} times during the copy, last to {}; gave up", o.source_slot,
                               r.source_moves + 1, moved_to);
        }
      }
      r.end = CopyEnd::kFailed;
      return r;
    }
    // Reached while the copy is still running or the slot's owner is being looked for. A stop of
    // the run ends here too and is reported as kTimedOut.
    if (now >= until || RunsStopped()) {
      r.end = CopyEnd::kTimedOut;
      return r;
    }
    if (progress != nullptr && now >= next_line) {
      *progress << fmt::format("[{:4d}s] copy {} polls={}",
                               static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()),
                               follow_on ? "waiting for the slot's owner" : "processing", r.polls)
                << std::endl;
      // Steps from the previous due time and not from `now`, so the lines stay on whole seconds
      // after the start.
      next_line += std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(o.poll_ms));
  }
}

std::string FormatCopy(const Options& o, const CopyResult& r, int64_t bytes) {
  // Indexed by the value of CopyEnd, so the names must keep the order of the enumerators.
  static const char* const kEnd[] = {"finished", "failed", "refused", "timed_out", "unreachable"};
  const char* end = kEnd[static_cast<int>(r.end)];
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  // `bytes` is the region's size as the caller gives it, so a rate makes sense only for a copy
  // this run saw through: 16 MiB in 2 s gives 8.00. Other ends show 0, and so does a time of 0,
  // which would divide by zero.
  const double mibs = r.seconds > 0 && r.end == CopyEnd::kFinished && !r.earlier ? mib / r.seconds : 0;
  if (o.json) {
    // Doubled braces print as single ones. The text has no quotes in the format because JsonString
    // adds them along with the escapes.
    return fmt::format(
        "{{\"copy\":\"{}\",\"seconds\":{:.3f},\"bytes\":{},\"mib_per_s\":{:.2f},\"polls\":{},\"earlier\":{},"
        "\"restarted\":{},\"code\":{},\"text\":{}}}\n",
        end, r.seconds, bytes, mibs, r.polls, r.earlier, r.restarted, r.code, JsonString(r.text));
  }
  std::string line;
  // There is no default case: a new CopyEnd needs a case here and a name in kEnd, or its line
  // starts out empty.
  switch (r.end) {
    case CopyEnd::kFinished:
      line = r.earlier
                 ? fmt::format(
                       "copy: finished before this run (an earlier request copied it; nothing copied "
                       "now), {:.1f} MiB region",
                       mib)
                 : fmt::format("copy: finished in {:.3f} s, {:.1f} MiB region at {:.2f} MiB/s", r.seconds, mib, mibs);
      break;
    case CopyEnd::kFailed:
      line = fmt::format(
          "copy: failed after {:.3f} s (the server's copy job answered kError_Copy; the same command "
          "starts it again)",
          r.seconds);
      // The text is set for a failed copy only when following the source's owner had something to
      // tell.
      if (!r.text.empty()) line += ": " + r.text;
      break;
    case CopyEnd::kRefused:
      line = fmt::format("copy: refused by the server after {:.3f} s: {} ({})", r.seconds, r.text, r.code);
      break;
    case CopyEnd::kTimedOut:
      line = fmt::format(
          "copy: not finished after {:.3f} s (--copy_timeout_ms={}): the copy goes on at the server; "
          "the same command asks again",
          r.seconds, o.copy_timeout_ms);
      break;
    case CopyEnd::kUnreachable:
      line = fmt::format(
          "copy: a call failed after {:.3f} s: {} ({}); the copy may go on at the server, the same "
          "command asks again",
          r.seconds, r.text, r.code);
      break;
  }
  return line + fmt::format(" (polls={}{}{})\n", r.polls, r.restarted ? ", restarted after an earlier failure" : "",
                            r.source_moves > 0 ? fmt::format(", source moved {}", r.source_moves) : "");
}

}  // namespace zelbo::tolm::quarload
