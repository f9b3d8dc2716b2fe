// What the pool benchmarks share: the plain baseline (a generated gRPC
// unary call on loopback, run beside ours in the same process) and the
// loop that keeps a number of asynchronous operations in flight on a core.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/rpc/test_proto/echo_plain.grpc.pb.h"
#include "common/rpc/testing/echo_service.h"
#include "store/client/chunkclient/chunkclientimpl.h"

namespace zelbo::tolm::store::cc::bench {

using BenchClock = std::chrono::steady_clock;

// `total` plain unary calls of `req`, at most `inflight` at once, each
// answer checked to carry `answer_size` payload bytes; seconds taken, or
// -1 when a call failed.
inline double PlainCallSeconds(const rpctest::EchoRequest& req, size_t answer_size, uint32_t inflight, uint32_t total) {
  common::rpc::test::PlainCallbackEcho impl;
  int port = 0;
  grpc::ServerBuilder sb;
  sb.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  sb.SetMaxReceiveMessageSize(8 << 20);
  sb.RegisterService(&impl);
  std::unique_ptr<grpc::Server> server = sb.BuildAndStart();
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(8 << 20);
  args.SetMaxReceiveMessageSize(8 << 20);
  auto channel =
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
  auto stub = rpcplain::PlainEcho::NewStub(channel);

  struct Call {
    grpc::ClientContext ctx;
    rpctest::EchoResponse resp;
  };
  common::Mutex mu;
  common::CondVar cv;
  uint32_t outstanding = 0, done = 0;
  bool failed = false;
  const BenchClock::time_point start = BenchClock::now();
  for (uint32_t sent = 0; sent < total; ++sent) {
    {
      common::MutexLock l(mu);
      cv.wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu) { return outstanding < inflight; });
      ++outstanding;
    }
    auto* call = new Call;
    stub->async()->Echo(&call->ctx, &req, &call->resp, [&, call](grpc::Status st) {
      const bool whole = call->resp.payload().size() == answer_size;
      delete call;
      common::MutexLock l(mu);
      failed |= !st.ok() || !whole;
      --outstanding;
      ++done;
      cv.notify_all();
    });
  }
  common::MutexLock l(mu);
  cv.wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu) { return done == total; });
  const double secs = std::chrono::duration<double>(BenchClock::now() - start).count();
  l.unlock();
  server->Shutdown();
  return failed ? -1 : secs;
}

// Keeps `inflight` operations going on `core` until `total` have
// completed. `submit(i, done)` starts one in slot i (false: refused) and
// arranges for `done(failed)` to run at its completion; seconds taken, or
// -1 when one was refused or failed.
inline double InFlightSeconds(ChunkClientImpl& core, uint32_t inflight, uint32_t total,
                              const std::function<bool(uint32_t, std::function<void(bool)>)>& submit) {
  struct Slot {
    bool busy = false;
    bool failed = false;
  };
  std::vector<Slot> slots(inflight);
  uint32_t sent = 0, done = 0;
  const BenchClock::time_point start = BenchClock::now();
  while (done < total) {
    for (uint32_t i = 0; i < inflight && sent < total; ++i) {
      Slot& s = slots[i];
      if (s.busy) continue;
      s.busy = true;
      if (!submit(i, [&s](bool failed) {
            s.busy = false;
            s.failed = failed;
          })) {
        return -1;
      }
      ++sent;
    }
    const uint32_t before = sent;
    core.ProcessCompletion(16);
    uint32_t busy = 0;
    for (Slot& s : slots) {
      if (s.failed) return -1;
      busy += s.busy ? 1 : 0;
    }
    done = before - busy;
  }
  return std::chrono::duration<double>(BenchClock::now() - start).count();
}

}  // namespace zelbo::tolm::store::cc::bench
