// The text form of the stand-in's fault switches, shared by --fault and the
// admin service:
//
//   code:OP:C[:N]    the next N (1) calls of OP answer code C; N 0 clears
//   delay:OP:MS      calls of OP answer MS ms late; 0 clears
//   short:OP[:N]     the next N (1) replies of OP lose their last attachment byte
//   hang:S release:S hold calls to server S until released
//   gone:S back:S    server S stops listening; back, with its data
//   down:V up:V      vdisk V down (its groups degraded) or up again
//   leader:E         master endpoint E (0 the first) leads
//   flip:CHUNK:B unflip:CHUNK:B
//                    reads of CHUNK carry block B's first byte flipped
//   shard_ver_check:on|off
//   clear            every switch off, servers back, vdisks up, endpoint 0 leads
//   status           reports leader, map versions and held calls
//   memory           reports what the shards keep in memory and on disk
//
// OP is a chunk operation (read write seal query purge attr sparse_read) or
// a master method (alloc map pool_list pool_cap cluster_info ask).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelbo::tolm::tools::chunkstore {

struct FaultCommand {
  enum Kind {
    kCode,
    kDelay,
    kShort,
    kHang,
    kRelease,
    kGone,
    kBack,
    kDown,
    kUp,
    kLeader,
    kFlip,
    kUnflip,
    kShardVerCheck,
    kClear,
    kStatus,
    kMemory
  };
  Kind kind = kClear;
  std::string op;
  int64_t value = 0;  // code, ms, server, vdisk, endpoint, block, or 1/0 for on/off
  int64_t times = 1;
  uint64_t chunk_id = 0;
};

bool IsFaultOp(std::string_view op);
// The op a chunk I/O request type is switched by ("" for types no op names).
std::string_view ChunkOpName(int type);

bool ParseFaultCommand(std::string_view text, FaultCommand* command, std::string* why);

}  // namespace zelbo::tolm::tools::chunkstore
