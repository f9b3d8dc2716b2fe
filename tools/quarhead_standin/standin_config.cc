#include "tools/quarhead_standin/standin_config.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "kv/communal/space.h"

namespace zelbo::tolm::tools::standin {

namespace {

// The whole text must be one number: "12x" stops at the x, so p differs from end and the call
// fails although *out may already hold 12. Callers must go by the return value.
bool ParseInt64(std::string_view text, int64_t* out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && p == end;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Collects parse errors of the text format with their line numbers.
class ErrorCollector : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    if (text.empty()) text = "line " + std::to_string(line + 1) + ":" + std::to_string(column + 1) + ": " + message;
  }
  std::string text;
};

}  // namespace

StandinOptions::StandinOptions() : space_config(DefaultSpaceConfig()) {}

slotmasterpb::SpaceConfig DefaultSpaceConfig() {
  slotmasterpb::SpaceConfig c;
  c.set_version(1);
  c.set_space_id(1);
  c.set_space_name("standin");
  c.set_meta_pool_id(1);
  c.add_data_pools(2);
  // CheckSpaceConfig refuses an empty meta_fs, so the default options would not start without
  // this.
  c.set_meta_fs("standin_meta");
  return c;
}

std::string CheckSpaceConfig(const slotmasterpb::SpaceConfig& c) {
  // The server's own test of a usable configuration comes first; the reasons
  // only name which of its rules failed.
  if (!kv::communal::space::IsValid(c)) {
    if (c.version() <= 0) return "version must be at least 1";
    if (c.space_name().empty()) return "space_name is empty";
    // Reached by elimination: the version and the name passed above.
    return "neither a meta_pool_id above 0 nor data_pools";
  }
  // Servers compare space ids as int32 and take 0 for "no space".
  if (c.space_id() == 0) return "space_id is 0";
  // 2147483647 is the largest id accepted; 2147483648 would turn negative as an int32.
  if (c.space_id() >= (uint32_t{1} << 31)) return "space_id must be below 2^31";
  const std::string& fs = c.meta_fs();
  if (fs.empty() || fs == "." || fs == ".." || fs.find('/') != std::string::npos ||
      fs.find('\0') != std::string::npos) {
    return "meta_fs must be one plain path element, not '" + fs + "'";
  }
  return "";
}

// Parses into a local message and moves it to *config only after the check, so a failed load
// leaves the caller's configuration alone.
bool LoadSpaceConfig(const std::string& path, slotmasterpb::SpaceConfig* config, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "space config " + path + ": cannot be read";
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  slotmasterpb::SpaceConfig c;
  google::protobuf::TextFormat::Parser parser;
  ErrorCollector errors;
  // Without a collector the parser writes its errors to the log, and the caller would learn only
  // "does not parse".
  parser.RecordErrorsTo(&errors);
  if (!parser.ParseFromString(text.str(), &c)) {
    *error = "space config " + path + ": " + (errors.text.empty() ? "does not parse" : errors.text);
    return false;
  }
  if (std::string why = CheckSpaceConfig(c); !why.empty()) {
    *error = "space config " + path + ": " + why;
    return false;
  }
  *config = std::move(c);
  return true;
}

// Collects into a set, which sorts and drops duplicates: "1-3, 8,2" adds 1 to 3, then 8, then 2
// again, and gives 1,2,3,8.
bool ParseSlots(std::string_view text, std::vector<int32_t>* slots, std::string* error) {
  std::set<int32_t> out;
  size_t begin = 0;
  // Runs at least once, so an empty text is one empty item and is refused; so is the empty item
  // after a trailing comma.
  for (;;) {
    const size_t comma = text.find(',', begin);
    const std::string_view item =
        Trim(text.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
    int64_t lo = 0;
    int64_t hi = 0;
    // The search skips the first character, so a leading minus is a sign: "-3" parses as a number
    // and is refused for its value, not its form.
    const size_t dash = item.find('-', 1);
    const bool ok = dash == std::string_view::npos
                        ? ParseInt64(item, &lo) && (hi = lo, true)
                        : ParseInt64(Trim(item.substr(0, dash)), &lo) && ParseInt64(Trim(item.substr(dash + 1)), &hi);
    if (!ok) {
      *error = "slots: '" + std::string(item) + "' is neither a slot nor a range";
      return false;
    }
    // Servers refuse slot 0 and below.
    if (lo < 1 || hi < 1) {
      *error = "slots: '" + std::string(item) + "': slots start at 1";
      return false;
    }
    // Since lo <= hi, the upper bound on hi covers lo too, which makes the cast in the insert loop
    // exact.
    if (hi < lo || hi > INT32_MAX) {
      *error = "slots: '" + std::string(item) + "' is not a range of int32 slots";
      return false;
    }
    // Tested before inserting: "1-2147483647" would otherwise fill the set with two billion
    // entries.
    if (hi - lo + 1 > static_cast<int64_t>(kMaxSlots)) {
      *error = "slots: more than " + std::to_string(kMaxSlots) + " slots";
      return false;
    }
    // The counter is 64 bits wide because hi may be INT32_MAX, where an int32 counter would
    // overflow on its last step.
    for (int64_t s = lo; s <= hi; ++s) out.insert(static_cast<int32_t>(s));
    // Bounds the items together: "1-40000,40001-80000" passes the width test twice but makes 80000
    // slots. Repeated slots count once.
    if (out.size() > kMaxSlots) {
      *error = "slots: more than " + std::to_string(kMaxSlots) + " slots";
      return false;
    }
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  slots->assign(out.begin(), out.end());
  return true;
}

int64_t StreamKeepaliveMs(int64_t stream_keepalive_ms, int64_t ttl_ms) {
  // A ttl of 12000 gives 1000 and one of 120 gives 10. Below 12 the division would give 0, and the
  // master's Tick schedules itself with this period, so a fixed second is used instead.
  if (stream_keepalive_ms > 0) return stream_keepalive_ms;
  return ttl_ms >= 12 ? ttl_ms / 12 : 1000;
}

std::string CheckOptions(const StandinOptions& o) {
  common::ServerAddress listen;
  if (!ParseEndpoint(o.listen, &listen)) return "listen: '" + o.listen + "' is not ip:port";
  // Servers are told this address as the leader; it must be one they can dial.
  if (listen.ip() == 0) return "listen: " + o.listen + " is no address a server can reach; name the interface";
  if ((listen.ip() >> 24) != 127 && !o.allow_remote) {
    return "listen: " + o.listen + " is not a loopback address; the stand-in has no authentication (--allow_remote)";
  }
  if (!o.leader.empty()) {
    common::ServerAddress leader;
    // Unlike listen, where port 0 is replaced by the port the server got, this address is handed
    // out as it stands and needs a real port.
    if (!ParseEndpoint(o.leader, &leader) || leader.ip() == 0 || leader.port() == 0) {
      return "leader: '" + o.leader + "' is not ip:port";
    }
  }
  if (!o.reap_node.empty()) {
    common::ServerAddress reap;
    if (!ParseEndpoint(o.reap_node, &reap) || reap.ip() == 0 || reap.port() == 0) {
      return "reap_node: '" + o.reap_node + "' is not ip:port";
    }
  }
  if (o.ttl_ms < kMinTtlMs && !o.allow_kill_ttl) {
    return "ttl_ms: " + std::to_string(o.ttl_ms) + " is below " + std::to_string(kMinTtlMs) +
           "; a server ends itself on a lease shorter than its call latency (--allow_kill_ttl)";
  }
  // Reached with a negative ttl only under allow_kill_ttl; without it the minimum above has
  // already refused.
  if (o.ttl_ms < 0) return "ttl_ms: " + std::to_string(o.ttl_ms) + " is negative";
  if (o.stream_keepalive_ms < 0) return "stream_keepalive_ms: negative";
  // A server gives up a stream that stays silent for ttl/3.
  const int64_t keepalive = StreamKeepaliveMs(o.stream_keepalive_ms, o.ttl_ms);
  // With a ttl of 12000 the bound is 4000, so 3999 passes and 4000 does not. A ttl of 0 has no
  // third to compare and skips the test. A ttl of 1 to 11 fails with the default period of 1000
  // and needs an explicit shorter one.
  if (o.ttl_ms > 0 && keepalive >= o.ttl_ms / 3) {
    return "stream_keepalive_ms: " + std::to_string(keepalive) + " must stay below ttl_ms/3 (" +
           std::to_string(o.ttl_ms / 3) + "), or servers drop their slot streams";
  }
  // Checked here as well because code can fill o.slots without ParseSlots.
  for (int32_t s : o.slots) {
    if (s < 1) return "slots: slots start at 1";
  }
  if (o.slots.size() > kMaxSlots) return "slots: more than " + std::to_string(kMaxSlots) + " slots";
  if (o.expect_servers < 1 || o.expect_servers > kMaxExpectServers) {
    return "expect_servers: " + std::to_string(o.expect_servers) + " is not 1 to " + std::to_string(kMaxExpectServers);
  }
  if (o.db_fs != "local" && o.db_fs != "stream") return "db_fs: want local or stream, not '" + o.db_fs + "'";
  if (o.move_step_timeout_ms < 100) return "move_step_timeout_ms: at least 100";
  if (o.balance_moves < 0 || o.balance_moves > kMaxBalanceMoves) {
    return "balance_moves: " + std::to_string(o.balance_moves) + " is not 0 to " + std::to_string(kMaxBalanceMoves);
  }
  if (o.balance_delay_ms < 0) return "balance_delay_ms: below 0";
  if (o.move_interval_ms < 0) return "move_interval_ms: below 0";
  if (o.max_queued_moves < 1 || o.max_queued_moves > kMaxQueuedMoves) {
    return "max_queued_moves: " + std::to_string(o.max_queued_moves) + " is not 1 to " +
           std::to_string(kMaxQueuedMoves);
  }
  if (std::string why = CheckSpaceConfig(o.space_config); !why.empty()) return "space config: " + why;
  if (o.report_interval_sec == 0) return "report_interval_sec: must be at least 1";
  if (!o.chunkstore.empty()) {
    common::ServerAddress store;
    if (!ParseEndpoint(o.chunkstore, &store) || store.port() == 0)
      return "chunkstore: want ip:port, got " + o.chunkstore;
    // Matters only with a chunk store, since the polling thread is started only then.
    if (o.capacity_poll_ms < 10) return "capacity_poll_ms: at least 10";
  }
  // Together these mean 0 <= available <= total, so a negative total is refused too.
  if (o.available_capacity < 0 || o.total_capacity < o.available_capacity) {
    return "capacity: available must lie between 0 and total";
  }
  if (o.stream_max_buf_size <= 0) return "stream_max_buf_size: must be above 0";
  return "";
}

}  // namespace zelbo::tolm::tools::standin
