// Test sinks for the logging front end: one keeps records in memory, one
// appends them to a file (for records written by a death-test child).
#pragma once

#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace zelbo::tolm::test {

struct CapturedRecord {
  int severity = -1;
  std::string channel;
  std::string message;
};

class CaptureBackend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
 public:
  explicit CaptureBackend(std::string path = std::string()) : path_(std::move(path)) {}

  void consume(const boost::log::record_view& rec) {
    CapturedRecord r;
    if (auto s = rec["Severity"].extract<boost::log::trivial::severity_level>()) {
      r.severity = static_cast<int>(*s);
    }
    if (auto c = rec["Channel"].extract<std::string>()) {
      r.channel = *c;
    }
    if (auto m = rec["Message"].extract<std::string>()) {
      r.message = *m;
    }
    if (!path_.empty()) {
      std::ofstream out(path_, std::ios::app);
      out << r.message << "\n";
    }
    std::lock_guard<std::mutex> guard(mu_);
    records_.push_back(std::move(r));
  }

  std::vector<CapturedRecord> Records() {
    std::lock_guard<std::mutex> guard(mu_);
    return records_;
  }

 private:
  std::string path_;
  std::mutex mu_;
  std::vector<CapturedRecord> records_;
};

// Adds a capturing sink to the core for its lifetime.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::string path = std::string())
      : backend_(boost::make_shared<CaptureBackend>(std::move(path))), sink_(boost::make_shared<Sink>(backend_)) {
    boost::log::core::get()->add_sink(sink_);
  }
  // A record that another thread is still writing into the sink holds the
  // sink's lock: taking it once after the removal orders that write before
  // the sink goes. A record also keeps a reference to each sink it went to,
  // which its thread drops inside Boost.Log, out of TSan's sight: a removed
  // sink is kept until the process ends, so no thread ever frees it.
  ~ScopedCapture() {
    boost::log::core::get()->remove_sink(sink_);
    sink_->locked_backend();
    Retire(std::move(sink_));
  }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedRecord> Records() { return backend_->Records(); }

 private:
  using Sink = boost::log::sinks::synchronous_sink<CaptureBackend>;

  // Out of line: inlined into every capture's scope it upsets GCC's flow
  // analysis of the log statements around it.
  [[gnu::noinline]] static void Retire(boost::shared_ptr<Sink> sink) {
    static std::mutex retired_mu;
    static auto* retired = new std::vector<boost::shared_ptr<Sink>>();  // guarded by retired_mu
    std::lock_guard<std::mutex> guard(retired_mu);
    retired->push_back(std::move(sink));
  }
  boost::shared_ptr<CaptureBackend> backend_;
  boost::shared_ptr<Sink> sink_;
};

}  // namespace zelbo::tolm::test
