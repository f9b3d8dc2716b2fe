// The server a slot lives on, as the cluster master sees it. Under
// --master without --server a run finds the slot's owner there and follows
// it: a call refused because the slot is not served where it went (moved
// away, not open yet, being moved) is sent again, to the owner the master
// names then, until a call's time-out from the first refusal.
#pragma once

#include <google/protobuf/service.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/mutex.h"

namespace zelbo::tolm::common::rpc {
struct ChannelOptions;
}  // namespace zelbo::tolm::common::rpc

namespace zelbo::tolm::quarload {

// The channel options of quarload's calls: `timeout_ms` each, never retried
// (a failed call is counted), and up to 5 s to connect (a loaded server may
// take longer than the layer's 200 ms to finish the handshake).
void SetCallOptions(int64_t timeout_ms, common::rpc::ChannelOptions* co);

// Server codes saying the slot is not served there now: not held (moved
// away, or never), opening, closing, closed, unwritable, in a move or
// switched off; its region not found, not ready or closed (while the slot
// closes at the old owner or opens at the new one); a worker the slot is not
// on. Nothing of the call was taken.
bool SlotNotServed(int code);

// Where slots' owners come from.
class OwnerSource {
 public:
  virtual ~OwnerSource() = default;
  // "" and *addr ("IP:PORT" of its RPC door), or what failed.
  virtual std::string Owner(int32_t slot, std::string* addr) = 0;
};

// The master's answer (SlotService.GetSingleSlotView) over `channel`.
class MasterOwners : public OwnerSource {
 public:
  MasterOwners(google::protobuf::RpcChannel* channel, int64_t timeout_ms)
      : channel_(channel), timeout_ms_(timeout_ms) {}
  std::string Owner(int32_t slot, std::string* addr) override;

 private:
  google::protobuf::RpcChannel* channel_;
  int64_t timeout_ms_;
};

// The owners a run follows, shared by its callers, with the RPC channels
// to each (kept for the run: a caller may hold one while another switches).
class OwnerFollow {
 public:
  // `channel_timeout_ms` is each channel's call time-out.
  OwnerFollow(OwnerSource* source, int64_t channel_timeout_ms)
      : source_(source), channel_timeout_ms_(channel_timeout_ms) {}
  ~OwnerFollow();

  // The slot's owner: the last answer, or the master asked for it.
  std::string Owner(int32_t slot, std::string* addr);
  // A call was refused as the slot not served where it went: the owner the
  // master names now (maybe the same while a move is under way). An answer
  // younger than kFresh serves every caller refused meanwhile.
  std::string Refused(int32_t slot, std::string* addr);
  // A channel to `addr`; `group` apart from 0 gives a connection of its own.
  google::protobuf::RpcChannel* Channel(const std::string& addr, int group);
  // Group 0's channel to `addr` from now on (a test's scripted server).
  void UseChannel(const std::string& addr, std::unique_ptr<google::protobuf::RpcChannel> channel);

  // Times an answer named another owner than the one before.
  uint64_t changes() const { return changes_.load(); }

  static constexpr std::chrono::milliseconds kFresh{20};

 private:
  struct Known {
    std::string addr;
    std::chrono::steady_clock::time_point asked;
  };
  std::string AskLocked(int32_t slot, std::string* addr) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  OwnerSource* const source_;
  const int64_t channel_timeout_ms_;
  common::Mutex mu_;  // one question at a time
  std::map<int32_t, Known> known_ GUARDED_BY(mu_);
  std::map<std::pair<std::string, int>, std::unique_ptr<google::protobuf::RpcChannel>> channels_ GUARDED_BY(mu_);
  std::atomic<uint64_t> changes_{0};
};

}  // namespace zelbo::tolm::quarload
