// The console command "slot": list, open, close and inspect the slots of this
// server.
#pragma once

#include <boost/json/array.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {
class Command;
}

namespace zelbo::tolm::kv::qn {
class SlotService;
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::cli {

namespace slotcmd {

// One row of the slot list.
struct SlotEntry {
  int slot_sn = 0;
  int state = 0;        // a slot state of the master's schema
  uint32_t thread = 0;  // the slot's I/O worker
};

// One object per row: "slot_sn", "state" (its name; "" for a value without
// one), "thread". *ready gets the number of READY rows.
boost::json::array SlotListToJSON(const std::vector<SlotEntry>& entries, int* ready);

}  // namespace slotcmd

// Holds no state: the console service makes one per command.
class SlotCmd {
 public:
  // Works on `slots`, the server's (null: none yet).
  explicit SlotCmd(SlotService* slots) : slots_(slots) {}

  // Runs the command on its options (`cmd.args()`), on the console receiver
  // thread. 0 and the output on success; 22 and the usage text on invalid
  // usage; otherwise the failing step's code.
  int Execute(const ::cli::Command& cmd, std::string* output);

  // The sub-commands, picked by Execute; each replaces the output.
  int List(const ::cli::Command& cmd, std::string* output);
  // Starts opening the slot through to READY; the outcome is not awaited.
  int Load(const ::cli::Command& cmd, std::string* output);
  // Starts closing the slot (index flushed, an opening slot refused); the
  // outcome is not awaited.
  int Unload(const ::cli::Command& cmd, std::string* output);
  int Status(const ::cli::Command& cmd, std::string* output);
  int DBStats(const ::cli::Command& cmd, std::string* output);

 private:
  SlotService* Slots() const;

  SlotService* const slots_ = nullptr;
};

}  // namespace zelbo::tolm::kv::qn::cli
