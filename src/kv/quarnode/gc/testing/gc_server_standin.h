// A GC server on 127.0.0.1 for the tests of the GC job client: serves
// GCService.GCJob over the RPC layer, accepts the job's stream, pushes what
// the test scripts (undecodable bytes too), records every request and every
// answer, and can fail the call, close the stream or drop the connections.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rpc/server.h"
#include "common/rpc/stream.h"
#include "gcservicerpc.pb.h"

namespace zelbo::tolm::kv::qn::test {

class GcServerStandin {
 public:
  GcServerStandin();
  ~GcServerStandin();
  GcServerStandin(const GcServerStandin&) = delete;
  GcServerStandin& operator=(const GcServerStandin&) = delete;

  // Listens on a port the system picks; 0 or the layer's code.
  int Start();
  // "127.0.0.1:<port>" once started.
  const std::string& address() const { return address_; }
  // Drops every connection and refuses new calls.
  void Stop();

  // The next calls fail with this code (0: they are accepted).
  void set_fail_code(int code);
  // The error code the accepted calls' response header carries.
  void set_response_error_code(int code);
  // Messages pushed on each accepted stream before the call is answered.
  void set_script(std::vector<std::string> messages);

  std::vector<gcservicepb::GCJobRequest> requests();
  // The serialized bytes of each request, as received.
  std::vector<std::string> raw_requests();

  // On the latest accepted stream: StreamWrite's result.
  int Push(const std::string& raw);
  int Push(const gcservicepb::StreamTask& task);
  // Closes the latest accepted stream from this end.
  int CloseStream();

  // Answers received on the latest accepted stream, in arrival order.
  std::vector<gcservicepb::GcStreamResponse> answers();
  std::vector<std::string> raw_answers();
  // Waits until at least n answers came (at most 20 s); false on time-out.
  bool WaitAnswers(size_t n);
  // Waits until the latest stream closed on this end (at most 20 s).
  bool WaitClosed();
  // Whether it closed, without waiting.
  bool stream_closed();
  bool has_stream();

  struct Recorder;

 private:
  class Service;
  std::shared_ptr<Recorder> Latest();

  std::unique_ptr<Service> service_;
  common::rpc::Server server_;
  std::string address_;
  bool stopped_ = false;
};

}  // namespace zelbo::tolm::kv::qn::test
