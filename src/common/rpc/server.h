// Server end of the layer: hosts protobuf services generated with
// `option cc_generic_services = true;` and serves each method on the gRPC
// path "/<package>.<Service>/<Method>".
//
// Handlers run on the layer's threads and may block: a unary handler runs on
// the thread that received its call, which hands the polling of the queue to
// another within about a millisecond when the handler blocks; at most
// bthread_concurrency unary handlers block at once. The queue is the
// process's: every server's calls and every asynchronous client call of the
// process complete there, on one set of bthread_concurrency threads, so the
// thread that reads a call is the one that runs its handler. No server's
// stop touches client calls: those still running when it stops and joins
// complete as they would have (calls to that server fail at its stop). A handler may
// run `done` later, on any thread; the call's controller, request and
// response live until then. A unary reply completed off the server's
// threads is only queued there: the queue thread that polls serialises and
// sends it between two of its events (all replies queued by then, in their
// order; woken only when it was not about to look again), so the completing
// thread (an I/O worker, say) never writes to the transport. Two or more
// replies sent so for one connection leave in one write where the server
// knows the connection's descriptor (it tracks the calls of its connections
// for evict_idle_after_ms), so that its peer reads them at once. Stop() refuses
// new calls and, after closewait_ms, cancels those in progress (their
// callers see EFAILEDSOCKET, as for a server gone); the answers given before
// it, queued replies among them, reach their callers: each connection is
// closed once its peer confirmed it read them, or cut a second after the
// last answer was written, so Stop returns within closewait_ms and a
// second. Join() waits until every handler has run `done`.
#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/server_address.h"

namespace zelbo::tolm::common::rpc {

enum ServiceOwnership { SERVER_OWNS_SERVICE, SERVER_DOESNT_OWN_SERVICE };

struct ServerOptions {
  // Calls in progress at which a new one fails with ELIMIT; <= 0: no limit.
  int max_concurrency = 0;
  // TLS when all three PEM files are given; clients must then present a
  // certificate signed by ca_file. With none the server speaks plain text;
  // with only some, Start fails.
  std::string cert_file;
  std::string key_file;
  std::string ca_file;

  // Largest request message (protobuf plus attachment) the server reads;
  // larger ones fail before any handler runs. <= 0: the layer's maximum.
  int64_t max_request_bytes = 0;
  // Bytes of requests received and not yet answered, and of unary answers
  // not yet written to their peer, over all calls: a call that would pass
  // it fails at once with ELIMIT when its peer (address) holds its share of
  // it, the bound over the peers holding bytes; a peer alone has all of it,
  // and one holding none always gets a call in. A peer that reads no answer
  // so never shuts out the others, and the door may pass the bound by what
  // peers take below their share. Bounds the memory that queued and
  // running calls hold. <= 0: no bound.
  int64_t max_held_request_bytes = 0;

  // Memory the transport may hold for the server's connections (read
  // buffers, request bodies still arriving or not yet answered): past it the
  // transport shrinks its flow-control windows, then closes idle connections
  // and cancels calls. <= 0: unbounded.
  int64_t memory_quota_bytes = 0;
  // Calls open at once on one connection (announced to the peer, which
  // queues more); <= 0: the transport's default (unbounded).
  int max_streams_per_connection = 0;
  // Time from a call's headers to the end of its request message: a call
  // whose request is not complete by then is cancelled and logged. A call
  // whose announced attachment ("x-attachment-size") alone passes
  // max_request_bytes is refused before its body is read. <= 0: no limit.
  int request_body_timeout_ms = 0;
  // A connection without a call for this long is closed (GOAWAY), and one
  // whose calls stay silent for this long is pinged and closed when the
  // ping goes unanswered; <= 0: kept for ever.
  int idle_timeout_ms = 0;
  // A connection that has not finished its handshake (TLS, then the HTTP/2
  // preface and settings) within this time is closed; <= 0: the transport's
  // default (120 s).
  int handshake_timeout_ms = 0;

  // The connections, of a plain-text and of a TLS server alike: the server
  // accepts them itself and hands each to the transport. A connection is
  // closed at once, before a byte of it is read, when `accept_peer` refuses
  // its peer, or when `max_connections` (in total) or
  // `max_connections_per_peer` (from one address) would be passed; <= 0: no
  // such cap. When the process runs out of file descriptors the server keeps
  // the pending connections waiting and accepts again as soon as descriptors
  // are free. (An address other than IPv4 "a.b.c.d:port" is left to the
  // transport's own listener, without these caps.)
  int max_connections = 0;
  int max_connections_per_peer = 0;
  // At max_connections, the connection that has gone longest without a
  // call, once it has for at least this long, is closed (the transport
  // then drops it; its client connects again at its next call) to admit the
  // new one, and at max_connections_per_peer the one of that address: idle
  // connections never shut a caller out. A connection with a call open (a
  // stream among them) is never closed so. <= 0: a full door refuses.
  int evict_idle_after_ms = 0;
  // A connection whose peer cancels more than this many calls within a
  // second, before their answers, is closed (as a connection evicted is):
  // opening calls and resetting them at once costs the peer nothing and the
  // transport a call each, which unbounded starves every other caller and
  // the process's own calls. Time-outs of a client's calls stay far below
  // it, at most the streams open on the connection per time-out. Only for
  // connections the server accepts itself (see max_connections). <= 0: no
  // limit.
  int max_peer_cancels_per_second = 0;
  std::function<bool(const ServerAddress& peer)> accept_peer;

  // Completion queues of the server's own, each with threads of its own
  // (bthread_concurrency shared out, at least four each: one polling at a
  // time, others taking the turn of one blocked in a handler); the
  // connections go to them in turn. With the poll engine
  // (UsePollEngine) each connection is then read, and its calls answered,
  // on its queue's thread only, so that the queues read their connections
  // at once without contending for them. <= 0: the process's shared queue
  // (queue.h), or one of its own under the poll engine. At most 64.
  int own_queues = 0;
  // Methods (by name, as "WriteRegion", of any of the server's services)
  // whose calls come in bursts on one connection. On queues of the server's
  // own each of them keeps 64 requests posted, so that a burst read from one
  // connection is matched on that connection's queue (a call matched on
  // another queue makes that queue read the connection too); every other
  // method keeps 4 there, as every method does on the shared queue, and a
  // burst of it waits in the transport for the requests posted again. Empty:
  // every method keeps 64. Fewer is cheaper for every call: the transport's
  // build here checks each completion against every request outstanding on
  // its queue, one by one, under the queue's lock. A name that no service
  // has is logged at the start.
  std::vector<std::string> busy_methods;
};

// What the door did with its connections and calls so far.
struct ConnectionStats {
  int open = 0;                    // admitted and not yet seen closed
  uint64_t accepted = 0;           // admitted in all
  uint64_t refused = 0;            // closed at accept: peer refused or a cap reached
  uint64_t refused_full = 0;       // of these, for max_connections
  uint64_t evicted_idle = 0;       // idle connections closed to admit another (evict_idle_after_ms)
  uint64_t closed_cancelling = 0;  // closed for max_peer_cancels_per_second
  // Descriptors looked up to find connections the transport closed: a few
  // per admission and per sweep, never one per open connection at each
  // accept.
  uint64_t liveness_checks = 0;
  uint64_t body_timeouts = 0;  // calls cancelled for a request not complete in time
};

class Server {
 public:
  Server();
  ~Server();  // Stop(0) and Join()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Before Start. -1 when a method of the service is already served.
  int AddService(google::protobuf::Service* service, ServiceOwnership ownership = SERVER_DOESNT_OWN_SERVICE);
  // Listens on exactly this "ip:port" (port 0 picks a free one). 0 or -1.
  int Start(const char* ip_and_port, const ServerOptions* options);
  int Start(const std::string& ip_and_port, const ServerOptions* options) {
    return Start(ip_and_port.c_str(), options);
  }
  int Start(const ServerAddress& address, const ServerOptions* options);
  int Stop(int closewait_ms = 0);
  int Join();
  bool IsRunning() const;

  // The server's life, numbered as brpc numbers it: UNINITIALIZED with no
  // service added, READY once one is added and again after Join, RUNNING
  // between Start and Stop, STOPPING from Stop until Join. IsRunning,
  // status, open_connections, accept_starved, accept_full,
  // connection_stats, held_request_bytes and replies_due may be read from any thread (a
  // health check) while the owner stops and joins.
  enum Status { UNINITIALIZED = 0, READY = 1, RUNNING = 2, STOPPING = 3 };
  Status status() const;
  ServerAddress listen_address() const;
  int listen_port() const;

  // Connections accepted and still open (as last checked: a closed one is
  // seen within about a second), whether the accept loop found descriptors
  // missing within the last 2 s, and whether the door is full: its
  // connections at max_connections, or a connection refused for it within
  // the last 2 s (only the refusal when idle connections make room). A
  // starved or full door is not healthy.
  int open_connections() const;
  bool accept_starved() const;
  bool accept_full() const;
  ConnectionStats connection_stats() const;
  // Bytes of requests received and not yet answered, and of answers not
  // yet written.
  int64_t held_request_bytes() const;
  // True while those bytes are at or past max_held_request_bytes (never
  // without a bound) and every peer holding bytes holds its share:
  // answers made now would only wait to be written. The second: while the
  // bytes are there and that peer holds its share.
  bool held_full() const;
  bool held_full(const ServerAddress& peer) const;
  // Calls whose handler returned before it answered (an I/O worker answers
  // later, say), not answered yet.
  int64_t replies_due() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelbo::tolm::common::rpc
