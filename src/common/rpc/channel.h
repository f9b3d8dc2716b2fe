// Client end of the layer: a google::protobuf::RpcChannel that generated
// stubs (`XxxService_Stub`) call into.
//
// CallMethod is synchronous when `done` is null and asynchronous otherwise:
// it then returns at once and runs done->Run() on a worker thread of the
// layer when the call is over (on the completion queue's thread when the
// controller says the closure does not block and no retry follows). Failed calls are retried only when the
// connection failed (EFAILEDSOCKET, EHOSTDOWN, ELOGOFF), up to max_retry
// times and within the call's time-out. A server that accepted the
// connection but did not finish its handshake within the connect attempt (a
// loaded one) is tried again while the call's time-out lasts, without using
// up a retry (the request never left). A call that could not connect to the
// server at all ends with EHOSTDOWN; one whose connection broke ends with
// EFAILEDSOCKET. A call that carries a stream is never retried. A call that
// finds the channel in its reconnect back-off (one before it could not
// connect) asks first whether anybody listens there, and connects at once if
// so (no retry: nothing was sent). A channel
// may be shared by any number of threads; it must outlive the synchronous
// calls made through it (calls in flight keep what they need alive).
#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/rpc/controller.h"
#include "common/server_address.h"

namespace zelbo::tolm::common::rpc {

struct ChannelOptions {
  // The least time a connect attempt gets (TCP and the handshake); an
  // attempt also lasts as long as the reconnect interval
  // (health_check_interval).
  int32_t connect_timeout_ms = 200;
  // Whole-call time-out, retries included; <= 0: none. A controller's own
  // time-out wins.
  int32_t timeout_ms = 500;
  int max_retry = 3;
  // Accepted for brpc compatibility and ignored: there is one protocol and
  // one kind of connection.
  std::string protocol;
  std::string connection_type;
  // A channel of a non-empty group gets a connection of its own, shared
  // with no other channel (a long-lived stream then does not ride on the
  // connection of ordinary calls); channels of the default group ("") share
  // the process-wide connections.
  std::string connection_group;
  // TLS with a client certificate when all three PEM files are given: the
  // server must present a certificate signed by ca_file, and this channel
  // presents cert_file/key_file. With none given the channel speaks plain
  // text; with only some, Init fails.
  std::string cert_file;
  std::string key_file;
  std::string ca_file;
  // Name to check the server's certificate against, when not the address.
  std::string tls_server_name;
  // The kind of peer the channel calls ("master", "gc", ...): with no TLS
  // file named above, a kind given its own TLS (SetChannelTlsFor) takes
  // that, any other the process's default.
  std::string peer_kind;
};

// Mutual TLS for every channel of the process whose options name no TLS
// file and whose peer kind has no TLS of its own (all three PEM files, or
// none to go back to plain text). Before the channels are made; later
// channels only.
void SetDefaultChannelTls(const std::string& cert_file, const std::string& key_file, const std::string& ca_file);
// The TLS of the channels of one peer kind that name no TLS file: all three
// PEM files, or none for plain text whatever the default. Later channels
// only.
void SetChannelTlsFor(const std::string& peer_kind, const std::string& cert_file, const std::string& key_file,
                      const std::string& ca_file);
// Forgets every kind's own TLS and the default (tests).
void ResetChannelTls();

class Channel : public google::protobuf::RpcChannel {
 public:
  Channel();
  ~Channel() override;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // "ip:port" (or a gRPC target such as "dns:host:port"). 0 or -1; -1 also
  // for a text without a scheme that is not a valid "a.b.c.d:port".
  int Init(const char* server_addr_and_port, const ChannelOptions* options);
  int Init(const std::string& server_addr_and_port, const ChannelOptions* options) {
    return Init(server_addr_and_port.c_str(), options);
  }
  int Init(const ServerAddress& server, const ChannelOptions* options);
  int Init(const char* ip, int port, const ChannelOptions* options);

  void CallMethod(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override;

  const ChannelOptions& options() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelbo::tolm::common::rpc
