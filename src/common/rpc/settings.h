// Process-wide settings of the RPC layer. They carry the names of brpc's
// flags, so configuration and tools that set those keep working (but
// rpc_queue_pollers, the layer's own):
//
//   bthread_concurrency         threads that run user code: the worker pool
//                               (late `done` closures of clients, stream
//                               handlers, stream-call handlers) and, per
//                               server, the threads that take unary calls off
//                               the server's queue and run their handlers
//                               (default: the CPU count, at least 8). Raising
//                               it adds pool threads at once and counts for
//                               servers started later; lowering stops none.
//   socket_max_unwritten_bytes  bytes of requests a channel may have in flight
//                               before a new call fails with EOVERCROWDED
//                               (default 64 MiB; one call is always allowed).
//   health_check_interval       seconds between reconnect attempts of a
//                               channel whose server is down (default 3);
//                               read when a channel is initialised.
//   bvar_dump_interval          seconds between dumps of the layer's counters
//                               into the log; 0 turns the dump off (default).
//   graceful_quit_on_sigterm    "true" or "false" (also "1", "0"): whether the
//                               quit indication covers SIGTERM (quit.h).
//   rpc_queue_pollers           of the threads that take calls off the queue,
//                               how many poll it at once at most (default
//                               1; see the next setting): one
//                               reads every connection of the process in
//                               turn (a call costs no thread wake-up), more
//                               read several at once, each costing a
//                               wake-up now and then; never more than the
//                               process's servers have connections open
//                               (one connection is read by one thread at a
//                               time). A change counts at once for a
//                               running queue (fewer: as the threads'
//                               events end).
//   rpc_queue_pollers_follow_load  "true" (default) or "false" (also "1",
//                               "0"): whether the turns beyond the first are
//                               taken only while the load needs them: one
//                               more while every holder keeps finding calls
//                               waiting (for 2 ms), one fewer once a holder
//                               waited 1 ms for none. "false" holds all
//                               rpc_queue_pollers turns. Counts at once.
//   rpc_queue_reply_spin_us     microseconds a polling thread that finds the
//                               queue empty looks again without waiting
//                               while replies are due from handlers that
//                               returned before answering (0, the default:
//                               it waits at once; at most 10000): a reply
//                               queued meanwhile costs no thread wake-up.
//                               Looks that see no reply come stop after a
//                               few, but every 64th. Counts at once.
#pragma once

#include <cstdint>
#include <string>

namespace zelbo::tolm::common::rpc {

// Sets a setting from its text. False for an unknown name or a value that is
// not an integer in the setting's range (>= 1, or >= 0 for
// bvar_dump_interval) or, for graceful_quit_on_sigterm and
// rpc_queue_pollers_follow_load, not one of their four texts; the setting
// is then unchanged.
bool SetFlag(const std::string& name, const std::string& value);
// The current value as text; false for an unknown name.
bool GetFlag(const std::string& name, std::string* value);

int64_t FlagBthreadConcurrency();
int64_t FlagSocketMaxUnwrittenBytes();
int64_t FlagHealthCheckInterval();
int64_t FlagBvarDumpInterval();
int64_t FlagRpcQueuePollers();
bool FlagRpcQueuePollersFollowLoad();
inline constexpr int64_t kMaxReplySpinUs = 10000;
int64_t FlagRpcQueueReplySpinUs();

// Counters of the layer, also written by the periodic dump.
struct Counters {
  uint64_t client_calls = 0;
  uint64_t client_failures = 0;
  uint64_t client_retries = 0;
  uint64_t server_calls = 0;
  uint64_t server_failures = 0;
  // Unary replies completed off the server's pollers, sent by a poller.
  uint64_t server_replies_queued = 0;
  // Queue events raised for them: a reply queued while a poller was about
  // to look again raises none.
  uint64_t server_reply_wakes = 0;
  // Looks at the queue without waiting while replies were due.
  uint64_t server_reply_spins = 0;
  uint64_t stream_messages_sent = 0;
  uint64_t stream_messages_received = 0;
};
Counters GetCounters();

// Turns abseil's mutex deadlock detection (its lock graph) off for the
// process: it otherwise runs inside gRPC's locks on every call. Programs
// (the server, tools, benchmarks) call it first thing; test programs keep
// the checks, so that lock-order faults still show there.
void DisableMutexDeadlockDetection();

// Has gRPC read each completion queue's connections on the threads polling
// that queue ("poll" engine) instead of from one epoll set for the process,
// where any polling thread takes any connection's turn: servers with queues
// of their own (ServerOptions::own_queues) then read their connections on
// as many threads at once, each connection on one. Every server of the
// process polls queues of its own from then on (at least one), and each
// wake-up looks at all of a queue's connections, which suits a server with
// tens of connections, not thousands. It chooses only before the layer's
// first use, and a GRPC_POLL_STRATEGY in the environment goes first; it
// returns whether the poll engine is the one that runs (a later call
// changes nothing).
bool UsePollEngine();

}  // namespace zelbo::tolm::common::rpc
