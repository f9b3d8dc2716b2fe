/*
 * Turns the text of one fault switch, words joined by colons, into a FaultCommand, and keeps the
 * operation names such switches use. ParseFaultCommand splits the text, picks a branch by the
 * first word and checks the rest with the number and chunk id helpers and IsFaultOp. The caller's
 * command is written only on success and the reason only on failure.
 */
#include "tools/chunkstore_standin/fault_command.h"

#include <charconv>
#include <vector>

#include "chunk_server.pb.h"

namespace zelbo::tolm::tools::chunkstore {

namespace {

// The first seven are the names ChunkOpName returns; a name changed in one place must change in
// the other.
constexpr std::string_view kOps[] = {"read",  "write", "seal",      "query",    "purge",        "attr", "sparse_read",
                                     "alloc", "map",   "pool_list", "pool_cap", "cluster_info", "ask"};

// Accepts only text that is a number to its last character, with both bounds included. *out may be
// written even when the answer is false: "12x" stores 12.
bool Int(std::string_view text, int64_t lo, int64_t hi, int64_t* out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out);
  return !text.empty() && ec == std::errc() && p == end && *out >= lo && *out <= hi;
}

bool ChunkId(std::string_view text, uint64_t* out) {
  int base = 10;
  // Needs a digit after the prefix: "0x10" is 16, while a bare "0x" is read as decimal and refused
  // at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out, base);
  return !text.empty() && ec == std::errc() && p == end;
}

}  // namespace

bool IsFaultOp(std::string_view op) {
  for (std::string_view o : kOps) {
    if (o == op) return true;
  }
  return false;
}

std::string_view ChunkOpName(int type) {
  switch (type) {
    case store::READ:
      return "read";
    case store::WRITE:
      return "write";
    case store::SEAL:
      return "seal";
    case store::QUERY:
      return "query";
    case store::PURGE:
      return "purge";
    case store::ATTR:
      return "attr";
    case store::SPARSE_READ:
      return "sparse_read";
    default:
      return "";
  }
}

bool ParseFaultCommand(std::string_view text, FaultCommand* c, std::string* why) {
  std::vector<std::string_view> w;
  // Empty words are kept, so "hang:" has one empty argument, which Int refuses, and empty text
  // still gives a w[0].
  for (size_t begin = 0;;) {
    const size_t colon = text.find(':', begin);
    w.push_back(text.substr(begin, colon == std::string_view::npos ? std::string_view::npos : colon - begin));
    if (colon == std::string_view::npos) break;
    begin = colon + 1;
  }
  const std::string_view verb = w[0];
  const size_t args = w.size() - 1;
  auto bad = [&](const std::string& what) {
    *why = "fault '" + std::string(text) + "': " + what;
    return false;
  };
  // Filled in place of *c, since a helper may store a number before a later check fails.
  FaultCommand out;
  struct Simple {
    std::string_view verb;
    FaultCommand::Kind kind;
    int64_t lo;
    int64_t hi;
  };
  // Verbs of one number.
  static constexpr Simple kSimple[] = {
      {"hang", FaultCommand::kHang, 1, 1024},    {"release", FaultCommand::kRelease, 1, 1024},
      {"gone", FaultCommand::kGone, 1, 1024},    {"back", FaultCommand::kBack, 1, 1024},
      {"down", FaultCommand::kDown, 1, 1024},    {"up", FaultCommand::kUp, 1, 1024},
      {"leader", FaultCommand::kLeader, 0, 1024}};
  for (const Simple& s : kSimple) {
    if (verb != s.verb) continue;
    // The count is tested first, so w[1] is read only when it exists.
    if (args != 1 || !Int(w[1], s.lo, s.hi, &out.value)) {
      return bad("takes one number from " + std::to_string(s.lo) + " to " + std::to_string(s.hi));
    }
    out.kind = s.kind;
    *c = out;
    return true;
  }
  if (verb == "clear" || verb == "status" || verb == "memory") {
    if (args != 0) return bad("takes nothing");
    out.kind = verb == "clear"    ? FaultCommand::kClear
               : verb == "status" ? FaultCommand::kStatus
                                  : FaultCommand::kMemory;
  } else if (verb == "code" || verb == "delay" || verb == "short") {
    if (args < 1 || !IsFaultOp(w[1])) return bad("names no operation");
    out.op = std::string(w[1]);
    if (verb == "code") {
      out.kind = FaultCommand::kCode;
      // "code:read:5:3" gives value 5 and times 3; without the last word, times keeps its default.
      if ((args != 2 && args != 3) || !Int(w[2], 1, 99999, &out.value) ||
          (args == 3 && !Int(w[3], 0, 1 << 30, &out.times))) {
        return bad("is code:OP:CODE[:TIMES] with CODE 1 to 99999");
      }
    } else if (verb == "delay") {
      out.kind = FaultCommand::kDelay;
      if (args != 2 || !Int(w[2], 0, 3600 * 1000, &out.value)) return bad("is delay:OP:MS with MS up to an hour");
    } else {
      out.kind = FaultCommand::kShort;
      if (args > 2 || (args == 2 && !Int(w[2], 0, 1 << 30, &out.times))) return bad("is short:OP[:TIMES]");
    }
  } else if (verb == "flip" || verb == "unflip") {
    out.kind = verb == "flip" ? FaultCommand::kFlip : FaultCommand::kUnflip;
    // The highest block number accepted is 16384, that is 64 MiB over 4096.
    if (args != 2 || !ChunkId(w[1], &out.chunk_id) || !Int(w[2], 0, (64 << 20) / 4096, &out.value)) {
      return bad("is flip:CHUNK:BLOCK");
    }
  } else if (verb == "shard_ver_check") {
    out.kind = FaultCommand::kShardVerCheck;
    if (args != 1 || (w[1] != "on" && w[1] != "off")) return bad("is shard_ver_check:on|off");
    out.value = w[1] == "on" ? 1 : 0;
  } else {
    return bad("unknown switch");
  }
  *c = out;
  return true;
}

}  // namespace zelbo::tolm::tools::chunkstore
